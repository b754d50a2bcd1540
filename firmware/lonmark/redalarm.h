// The alarm log of the redundant edition: a ring of records in NV memory
// area 772 of every alarm the redundancy blocks raise (each also set as an
// alarm of the diagnostic node's node object), read and cleared by the web
// pages and, as the file "Alarm Log", over the network.  One recursive
// mutex guards the ring; a change is synced at once unless the last sync
// was less than 60 s before, and then by the log's own sync thread when
// those 60 s have passed.  Results: 0 or the block result codes.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi_clock.h"

constexpr uint32_t RED_ALARM_NV_AREA = 772;
constexpr int32_t RED_ALARM_COUNT = 256;
constexpr uint32_t RED_ALARM_FILE_RECORD = 34;
constexpr uint32_t RED_ALARM_SYNC_SECONDS = 60;

// Alarm codes.
constexpr int32_t RED_ALARM_LOG_CLEARED = -1;
constexpr int32_t RED_ALARM_RING_OPEN = 1;
constexpr int32_t RED_ALARM_TWIN_ERR_709 = 2;
constexpr int32_t RED_ALARM_TWIN_ERR_IP = 3;
constexpr int32_t RED_ALARM_FWD_WARN_709 = 4;
constexpr int32_t RED_ALARM_FWD_WARN_IP = 5;
constexpr int32_t RED_ALARM_FWD_ERR_709 = 6;
constexpr int32_t RED_ALARM_FWD_ERR_IP = 7;
constexpr int32_t RED_ALARM_DEVICE = 8;  // "%s error", with the device's name
constexpr int32_t RED_ALARM_SIDE1_DISC = 9;
constexpr int32_t RED_ALARM_SIDE2_DISC = 10;
constexpr int32_t RED_ALARM_CODES = 11;

// One stored record, 48 bytes in the processor's byte order.
struct RedAlarmEntry {
  uint32_t seq;
  int32_t code;  // 0: an empty slot
  uint8_t text[22];
  uint8_t pad[2];
  OssiTimeval set;
  OssiTimeval clear;  // seconds 0: still open
};
static_assert(sizeof(RedAlarmEntry) == 48);

// A record as readers get it.
struct RedAlarmLogRec {
  int32_t code;
  uint8_t text[22];
  OssiTimeval set;
  OssiTimeval clear;
};

struct RedAlarmInitParams {
  int32_t count;
};

// The texts of the codes (0-10; "%s" takes the poster's argument).
extern const char* const red_alarm_desc[RED_ALARM_CODES];

int RedAlarmInit(const RedAlarmInitParams* params);
// Logs the alarm unless it is open already and sets it in the node object.
int RedAlarmPost(KdiHandle node, int32_t code, const char* arg);
// Closes the newest open entry of that alarm and clears it in the node object.
int RedAlarmClear(KdiHandle node, int32_t code, const char* arg);
// Up to n records, oldest first, the rest zeroed; 22 without records or n <= 0.
int RedAlarmLogGet(RedAlarmLogRec* records, int32_t n);
// Clears the log; the open alarms are logged again behind "Log Cleared".
int RedAlarmLogClear();

// The "Alarm Log" file: count x 34 bytes, oldest first, big-endian (code,
// set and clear seconds, text).  Read and write return the bytes moved, 0
// at the end and -1 past it; writing discards the data, and its commit
// clears the log.
uint32_t RedAlarmFileGetSize(int slot);
int RedAlarmFileRead(int slot, uint32_t* position, uint8_t* buffer, uint32_t length);
int RedAlarmFileWrite(int slot, uint32_t* position, const uint8_t* data, uint32_t length);
int RedAlarmFileBackout(int slot);
int RedAlarmFileCommit(int slot);

// Waits until no change waits for its sync; 0, or 16 after max_ticks.
int RedAlarmSyncIdle(uint32_t max_ticks);
// Forgets the log (tests: a fresh start of the module).
void RedAlarmTestReset();
