// SNVT helpers: the names and network sizes of the standard network
// variable types (index 1..187 of the LonMark master list; 0 is no SNVT),
// the names of the file-transfer status values, the conversion of a host
// record (native integers, natural alignment, bit fields from bit 0 up) to
// the network form (packed, big-endian, bit fields from bit 7 down), the
// conversions between the SNVT time types and the OS time types, the bits
// of SNVT_state_64, the LonMark channel type of a transceiver and the
// manufacturer id of a program id.  Pure functions, callable from any
// thread; pointer arguments that are null are refused with 22.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/ossi/ossi_clock.h"

constexpr uint32_t SNVT_COUNT = 188;  // indices 0..187

// Indices the firmware uses.
constexpr uint32_t SNVT_STR_ASC = 36;
constexpr uint32_t SNVT_TEMP = 39;
constexpr uint32_t SNVT_VOLT = 44;
constexpr uint32_t SNVT_FILE_REQ = 73;
constexpr uint32_t SNVT_FILE_STATUS = 74;
constexpr uint32_t SNVT_STATE = 83;
constexpr uint32_t SNVT_TIME_STAMP = 84;
constexpr uint32_t SNVT_ELAPSED_TM = 87;
constexpr uint32_t SNVT_ALARM = 88;
constexpr uint32_t SNVT_FILE_POS = 90;
constexpr uint32_t SNVT_OBJ_REQUEST = 92;
constexpr uint32_t SNVT_OBJ_STATUS = 93;
constexpr uint32_t SNVT_SWITCH = 95;
constexpr uint32_t SNVT_TIME_SEC = 107;
constexpr uint32_t SNVT_ALARM_2 = 164;
constexpr uint32_t SNVT_STATE_64 = 165;
constexpr uint32_t SNVT_DATE_EVENT = 176;
constexpr uint32_t SNVT_COUNT_32 = 183;

// ---- host forms of the types the firmware keeps ---------------------------------
struct SNVT_time_stamp {
  int16_t year;
  uint8_t month;  // 1-12
  uint8_t day;    // 1-31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

struct SNVT_elapsed_tm {
  uint16_t day;  // 0xFFFF: invalid
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint16_t millisecond;
};

struct SNVT_state_64 {
  uint8_t bits[8];  // bit n is bit n % 8 of byte n / 8
};

struct SNVT_switch {
  uint8_t value;  // 0.5 % steps
  int8_t state;
};

struct SNVT_obj_request {
  uint16_t object_id;
  uint8_t object_request;
};

// The 32 status flags, the ones the blocks set named; flags[0] bit 0 is
// the first flag of the standard's order (invalid id is flag 1).
struct SNVT_obj_status {
  uint16_t object_id;
  uint8_t flags[4];
};
// Flag numbers (1-based, in the standard's order).
constexpr int OBJ_ST_INVALID_ID = 1;
constexpr int OBJ_ST_INVALID_REQUEST = 2;
constexpr int OBJ_ST_DISABLED = 3;
constexpr int OBJ_ST_IN_ALARM = 18;
constexpr int OBJ_ST_REPORT_MASK = 20;
constexpr int OBJ_ST_RESET_COMPLETE = 24;
void SNVT_obj_status_set(SNVT_obj_status* s, int flag, bool on);
bool SNVT_obj_status_get(const SNVT_obj_status* s, int flag);

// A receiver address of a file request: type 1 subnet/node, 0x80 | size a
// group, anything else none.
struct SNVT_file_req_addr {
  uint8_t type;
  uint8_t domain;      // index 0 or 1
  uint8_t member;      // node, or group member
  uint8_t retry;       // 0-15
  uint8_t tx_timer;    // 0-15
  uint8_t subnet;      // subnet, or group
};

struct SNVT_file_req {
  uint8_t request;
  uint16_t file_index;
  uint16_t timeout;  // milliseconds
  SNVT_file_req_addr rcv;
  uint8_t authenticate;
  uint8_t priority;
};

struct SNVT_file_status {
  uint8_t status;  // 0xFF: never set
  uint16_t num_files;
  uint16_t file_index;
  // status 1: the directory entry
  uint8_t dir_entry[16];
  uint32_t size;
  uint16_t type;
  // any other status: where the request came from
  uint8_t domain_id[6];
  uint8_t domain_length;  // 0xFF: unknown
  uint8_t subnet;
  uint8_t node;
};

struct SNVT_file_pos {
  uint32_t position;
  uint16_t length;
};

struct SNVT_alarm {
  uint8_t location[6];
  uint16_t object_id;
  uint8_t alarm_type;
  uint8_t priority_level;
  uint16_t index_to_SNVT;
  uint8_t value[4];
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint16_t millisecond;
  uint8_t alarm_limit[4];
};

struct SNVT_alarm_2 {
  uint8_t alarm_type;
  uint8_t priority_level;
  uint32_t alarm_time;  // seconds since 2000-01-01 00:00 UTC
  uint16_t milliseconds;
  uint8_t sequence_number;
  uint8_t description[22];
};

struct SNVT_date_event {
  uint16_t first;
  uint16_t second;
  uint8_t description[22];
};

// File-transfer status values.
constexpr uint8_t FS_XFER_OK = 0;
constexpr uint8_t FS_LOOKUP_OK = 1;
constexpr uint8_t FS_OPEN_FAIL = 2;
constexpr uint8_t FS_LOOKUP_ERR = 3;
constexpr uint8_t FS_XFER_UNDERWAY = 4;
constexpr uint8_t FS_IO_ERR = 5;
constexpr uint8_t FS_TIMEOUT_ERR = 6;
constexpr uint8_t FS_WINDOW_ERR = 7;
constexpr uint8_t FS_AUTH_ERR = 8;
constexpr uint8_t FS_ACCESS_UNAVAIL = 9;
constexpr uint8_t FS_SEEK_INVALID = 10;
constexpr uint8_t FS_SEEK_WAIT = 11;
constexpr uint8_t FS_NUL = 0xFF;

// ---- tables ------------------------------------------------------------------------------
// "FS_NUL" for 0xFF, the name for 0..11, "invalid" otherwise.
const char* SNVT_file_status2str(uint8_t status);
// The index 1..187 of the first type of that exact name; 0 for none.
uint32_t SNVT_name2index(const char* name);
// The network size of the type (0 for index 0, the unused ones and above 187).
uint32_t SNVT_get_size(uint32_t index);
// The name ("" for 0; null above 187).
const char* SNVT_get_name(uint32_t index);
// The host record size the conversion reads for the type (0 for none).
uint32_t SNVT_get_host_size(uint32_t index);

// Writes the network form of the host record into net (at least
// SNVT_get_size(index) bytes; nothing beyond them is written).  An index
// without a conversion prints "SNVT_hton: unknown SNVT ID n" and writes
// nothing.
void SNVT_hton(uint32_t index, const void* host, uint8_t* net);

// ---- time ------------------------------------------------------------------------------
// 0, or 22 for null or day 0xFFFF; ticks beyond 32 bits saturate.
int SNVT_elapsed_tm2OssiInterval(uint32_t* ticks, const SNVT_elapsed_tm* time);
// 0, or 22 for null; ticks beyond 32 bits saturate.
int SNVT_time_sec2OssiInterval(uint32_t* ticks, const uint16_t* time);
// As UTC; 0, or 22 for null, a year <= 0, month 0 or day 0, or a field out
// of its calendar range.
int SNVT_time_stamp2OssiTimeval(OssiTimeval* out, const SNVT_time_stamp* ts);
// As UTC; 0, or 22 for null.
int OssiTimeval2SNVT_time_stamp(SNVT_time_stamp* out, const OssiTimeval* time);

// ---- SNVT_state_64 ---------------------------------------------------------------------
// 0, or 22 for null, a bit above 63 or a value above 1.
int SNVT_state_64_set_bit(SNVT_state_64* s, uint32_t bit, uint32_t value);
// 0 or 1; all ones for a bit above 63 (or null).
uint32_t SNVT_state_64_get_bit(const SNVT_state_64* s, uint32_t bit);

// ---- program ids ----------------------------------------------------------------------
// The LonMark channel-type code of a transceiver id (30 for any other).
uint32_t TavroXcvrId2LonMarkChannelType(uint32_t xcvr_id);
// The 20-bit manufacturer id of an 8-byte program id (0 for null).
uint32_t TavroLonMarkManufacturerID(const uint8_t* prog_id);

// ---- network-form helpers of the blocks -------------------------------------------------
inline void snvt_put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void snvt_put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint16_t snvt_get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t snvt_get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// A byte of single-bit fields with its bit order mirrored.
uint8_t snvt_mirror(uint8_t b);

// Decoders of the network forms the blocks receive; false for a length
// other than the type's.
bool SNVT_file_req_ntoh(SNVT_file_req* out, const uint8_t* net, size_t length);
bool SNVT_file_status_ntoh(SNVT_file_status* out, const uint8_t* net, size_t length);
bool SNVT_file_pos_ntoh(SNVT_file_pos* out, const uint8_t* net, size_t length);

// Hands the helpers the application uses to it (run at start).
extern "C" void lonmark_snvt_register();
