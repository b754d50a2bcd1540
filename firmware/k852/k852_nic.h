// The remote network interface messages (the Wendel-R protocol) of the K852
// codec: the requests (0x93) and responses (0xD3) with their operation
// bodies, the data message (0x81) that carries a port's CEA-709 frame to
// the tools attached to it, the button message (0x95), and the allocators
// that build whole K852 packets of them.  Both sides are here: the router
// decodes requests and encodes responses, data, button and log polls; a
// tool does the opposite with the same layouts.
//
// Integers are big-endian, written and read byte by byte; every byte the
// layouts do not name is written 0 and ignored on reading.  Each encoder
// takes (record, buffer, length) and gives the bytes written, 0 when the
// buffer is too short; each decoder takes (buffer, length, record) and
// gives the bytes read, 0 when the input is too short.  The decoders that
// read lists grow the record's entry array (malloc'd, the caller frees it)
// when it is too small.  No state: `k852_alloc_data_msg` is called from
// the port side's thread, the others from the back-end's.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/include/k852_records.h"

// Operation codes.
constexpr uint8_t K852_NIC_OP_IL = 0;      // interface list
constexpr uint8_t K852_NIC_OP_LOG = 1;     // attach (1) or detach (0) as a log peer
constexpr uint8_t K852_NIC_OP_FIXED = 2;   // fixed information
constexpr uint8_t K852_NIC_OP_XCVR = 3;    // transceiver list
constexpr uint8_t K852_NIC_OP_CONFIG = 4;  // set configuration
constexpr uint8_t K852_NIC_OP_COUNTERS = 5;
constexpr uint8_t K852_NIC_OP_LED = 6;       // LED mode
constexpr uint8_t K852_NIC_OP_BUTTON = 7;    // button subscription
constexpr uint8_t K852_NIC_OP_LOG_POLL = 8;  // router to its log peers
constexpr uint8_t K852_NIC_OP_REG_READ = 32;
constexpr uint8_t K852_NIC_OP_REG_WRITE = 33;
constexpr uint8_t K852_NIC_OP_RAM_READ = 34;

constexpr uint8_t K852_NIC_ALL = 255;  // interface index: every interface

// Sizes of the headers and bodies.
constexpr int K852_NIC_REQ_SIZE = 16;
constexpr int K852_NIC_RES_SIZE = 12;
constexpr int K852_NIC_ACTION_SIZE = 4;  // attach/detach, button subscription
constexpr int K852_NIC_IL_HEAD = 4;
constexpr int K852_NIC_IL_ENTRY = 12;
constexpr int K852_NIC_FIXED_SIZE = 16;
constexpr int K852_NIC_XCVR_HEAD = 4;
constexpr int K852_NIC_XCVR_ENTRY = 8;
constexpr int K852_NIC_CONFIG_SIZE = 136;
constexpr int K852_NIC_RESULT_SIZE = 8;
constexpr int K852_NIC_COUNTERS_SIZE = 4 * int(K852_NIC_COUNTERS);
constexpr int K852_NIC_LED_SIZE = 8;
constexpr int K852_NIC_REGRAM_HEAD = 4;
// The most data a register access response carries: a read of more has
// an answer that no CEA-852 packet holds.
constexpr int K852_NIC_REGRAM_RES_DATA_MAX = CNIP_PAYLOAD_MAX - K852_NIC_RES_SIZE - K852_NIC_REGRAM_HEAD;
constexpr int K852_NIC_DATA_TAIL = 10;  // time stamp, interface index, tail length
constexpr int K852_NIC_BUTTON_SIZE = 8;

// The request header (16 bytes; the first 8 are a CEA-852 request head).
struct k852_nic_req {
  uint32_t datetime;
  uint8_t flags;
  uint8_t seg;
  uint16_t req_id;
  uint8_t op;
  uint8_t tag;    // echoed in the response
  uint8_t index;  // interface, K852_NIC_ALL for all where allowed
};

// The response header (12 bytes).
struct k852_nic_res {
  uint16_t req_id;
  uint32_t datetime;
  uint8_t op;
  uint8_t tag;
  uint8_t index;
};

// The response header that answers the request.
k852_nic_res k852_make_nic_res(const k852_nic_req* req);

// The interface list: count entries of a `capacity`-long array.
struct k852_nic_il {
  uint32_t count;
  uint32_t capacity;
  k852_nic_il_item* entries;
};

// The transceivers of an interface.
struct k852_nic_xcvr {
  uint16_t count;
  uint32_t capacity;
  k852_nic_xcvr_item* entries;
};

// The result of a set configuration: the exporter's result and a second
// word (written 0).
struct k852_nic_result {
  int32_t result;
  uint32_t second;
};

// A register or memory access: the data travels in `data` (size bytes of
// room; none for a request without data).
struct k852_nic_regram {
  uint16_t address;
  uint16_t length;
  uint8_t* data;
  uint32_t size;
};

int k852_nic_req_to_buffer(const k852_nic_req* req, uint8_t* buf, int len);
int k852_buffer_to_nic_req(const uint8_t* buf, int len, k852_nic_req* req);
int k852_nic_res_to_buffer(const k852_nic_res* res, uint8_t* buf, int len);
int k852_buffer_to_nic_res(const uint8_t* buf, int len, k852_nic_res* res);
// Names are counted to their terminator (at most 15 characters).
int k852_nic_il_to_buffer(const k852_nic_il* il, uint8_t* buf, int len);
// Names are cut to 15 characters and to the name area.
int k852_buffer_to_nic_il(const uint8_t* buf, int len, k852_nic_il* il);
// On the wire the option byte comes before the five identification bytes.
int k852_nic_fixed_to_buffer(const k852_nic_fixed* fixed, uint8_t* buf, int len);
int k852_buffer_to_nic_fixed(const uint8_t* buf, int len, k852_nic_fixed* fixed);
int k852_nic_xcvr_to_buffer(const k852_nic_xcvr* xcvr, uint8_t* buf, int len);
int k852_buffer_to_nic_xcvr(const uint8_t* buf, int len, k852_nic_xcvr* xcvr);
int k852_nic_config_to_buffer(const k852_nic_config* config, uint8_t* buf, int len);
int k852_buffer_to_nic_config(const uint8_t* buf, int len, k852_nic_config* config);
int k852_nic_result_to_buffer(const k852_nic_result* result, uint8_t* buf, int len);
int k852_buffer_to_nic_result(const uint8_t* buf, int len, k852_nic_result* result);
int k852_nic_counters_to_buffer(const uint32_t* counters, uint8_t* buf, int len);
// The 14 counters are zeroed first.
int k852_buffer_to_nic_counters(const uint8_t* buf, int len, uint32_t* counters);
int k852_nic_led_mode_to_buffer(const uint32_t* mode, uint8_t* buf, int len);
int k852_buffer_to_nic_led_mode(const uint8_t* buf, int len, uint32_t* mode);
// Address, length and up to min(length, room, size) data bytes.
int k852_nic_regram_to_buffer(const k852_nic_regram* rr, uint8_t* buf, int len);
// Address and length (4); the data only when the input holds length bytes
// after the head, length is not 0 and the record has a buffer: then
// min(length, size) bytes are copied and counted.
int k852_buffer_to_nic_regram(const uint8_t* buf, int len, k852_nic_regram* rr);

// Payload sizes.
int k852_calc_il_pkt_size(const k852_nic_il* il);
int k852_calc_nic_xcvr_pkt_size(const k852_nic_xcvr* xcvr);
int k852_calc_nic_regram_req_pkt_size(const k852_nic_regram* rr);
int k852_calc_nic_regram_res_pkt_size(const k852_nic_regram* rr);

// Allocators: whole K852 packets, or null (pool empty, encoding refused).
// A header naming another operation than the allocator's body is reported
// and the packet built all the same.
cnip_msg* k852_alloc_nic_request(const k852_nic_req* req, int length);
cnip_msg* k852_alloc_nic_response(const k852_nic_res* res, int length);
cnip_msg* k852_alloc_nic_log_request(const k852_nic_req* req, uint8_t action);
cnip_msg* k852_alloc_nic_setconfig_request(const k852_nic_req* req, const k852_nic_config* config);
cnip_msg* k852_alloc_nic_led_mode_request(const k852_nic_req* req, uint32_t mode);
cnip_msg* k852_alloc_nic_btnsubscr_request(const k852_nic_req* req, uint8_t subscribe);
cnip_msg* k852_alloc_nic_log_poll_request(uint8_t index);
cnip_msg* k852_alloc_nic_regram_request(const k852_nic_req* req, const k852_nic_regram* rr);
cnip_msg* k852_alloc_nic_il_response(const k852_nic_res* res, const k852_nic_il* il);
cnip_msg* k852_alloc_nic_fixed_response(const k852_nic_res* res, const k852_nic_fixed* fixed);
cnip_msg* k852_alloc_nic_xcvr_response(const k852_nic_res* res, const k852_nic_xcvr* xcvr);
cnip_msg* k852_alloc_nic_counters_response(const k852_nic_res* res, const uint32_t* counters);
cnip_msg* k852_alloc_nic_config_response(const k852_nic_res* res, const k852_nic_result* result);
cnip_msg* k852_alloc_nic_regram_response(const k852_nic_res* res, const k852_nic_regram* rr);
// The frame, its trailer and extra bytes, then the NTP time stamp, the
// interface index and the tail length (trailer + extra + 8, mod 256).
cnip_msg* k852_alloc_data_msg(const uint8_t* frame, uint32_t frame_len, const uint8_t* trailer, uint32_t trailer_len,
                              const uint8_t* extra, uint32_t extra_len, uint8_t index, uint32_t ntp_seconds,
                              uint32_t ntp_fraction);
cnip_msg* k852_alloc_button_msg(uint8_t index);
