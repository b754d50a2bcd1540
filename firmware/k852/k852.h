// The K852 packets: the maker's own requests and answers carried in
// ordinary CEA-852 packets whose vendor code (header bytes 6-7) is
// `k852_vendor_code`; the packet type (header byte 3) names the K852 type
// and the payload holds its body, big-endian, written and read byte by
// byte.  This module holds the in-memory records of the bodies, their
// codecs (`*_to_buffer` writes a record, `k852_buffer_to_*` reads one) and
// the allocators that build a whole outgoing packet (the caller addresses
// and sends it).  The remote network interface bodies have their own
// module.
//
// Every codec is bounded by the length it is given: it returns the body
// bytes written or read, 0 when the buffer is too short or the body is
// malformed (the record is then left as it was, or only partly written).
// Null records or buffers are reported with the consistency line.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/include/k852_fmw_push.h"

// ---------------------------------------------------------------- the vendor code

// The 16-bit CEA-852 vendor code of the maker, a setting of the board
// (system tag SYSTAG_K852_VENDOR, made from the board description); never
// 0 or 1, which CEA-852 uses itself.
constexpr uint16_t K852_VENDOR_CODE_DEFAULT = 0x0852;
extern uint16_t k852_vendor_code;
// The code of a board setting, or the default for 0, 1 or no setting.
uint16_t k852_vendor_code_of(uint32_t setting);
// Takes the board's setting into `k852_vendor_code` (the back-ends call it
// when they start).
void k852_vendor_code_load();
// True when the message is a CEA-852 packet under `k852_vendor_code`.
bool k852_is_vendor_msg(const cnip_msg* msg);
// The K852 packet type of a message (header byte 3).
uint8_t k852_msg_type(const cnip_msg* msg);

// ---------------------------------------------------------------- packet types and codes

constexpr uint8_t K852_PKT_DATA = 0x81;        // remote interface data
constexpr uint8_t K852_PKT_ACK = 0x87;
constexpr uint8_t K852_PKT_REBOOT = 0x90;
constexpr uint8_t K852_PKT_NATPROBE = 0x91;
constexpr uint8_t K852_PKT_NIC_REQ = 0x93;
constexpr uint8_t K852_PKT_FMW_PUSH = 0x94;
constexpr uint8_t K852_PKT_BUTTON = 0x95;
constexpr uint8_t K852_PKT_DEVSIGNAL = 0x96;
constexpr uint8_t K852_PKT_NATPROBE_RES = 0xD1;
constexpr uint8_t K852_PKT_NIC_RES = 0xD3;
constexpr uint8_t K852_PKT_FMW_PUSH_RES = 0xD4;
constexpr uint8_t K852_PKT_DC_REQ = 0xE3;
constexpr uint8_t K852_PKT_NONAUTH_DIAG = 0xEF;
constexpr uint8_t K852_PKT_DC = 0xF1;

// Sub-codes of the non-authenticated diagnostics (body byte 0).
constexpr uint8_t K852_DIAG_AUTH_REQ = 0x01;
constexpr uint8_t K852_DIAG_AUTH_RES = 0x81;
constexpr uint8_t K852_DIAG_NAT_REQ = 0x03;
constexpr uint8_t K852_DIAG_NAT_RES = 0x83;
constexpr uint8_t K852_DIAG_RESPONSE = 0x80;  // set on every answer

// ACK status (byte 4 of the ACK body).
constexpr uint8_t K852_ACK_OK = 0;
constexpr uint8_t K852_ACK_MALFORMED = 2;
constexpr uint8_t K852_ACK_REFUSED = 3;
constexpr uint8_t K852_ACK_NOT_SUPPORTED = 5;

// DC flags (byte 3), device flags (byte 34), feature flags 2 (byte 31).
constexpr uint8_t K852_DCF_POLL_NAT = 0x01;
constexpr uint8_t K852_DEVF_MD5 = 0x02;
constexpr uint8_t K852_FF2_NIC = 0x10;

// Authentication flags of the authentication body.
constexpr uint8_t K852_AUTHF_ON = 0x02;

// Body sizes.
constexpr int K852_REQ_SIZE = 16;       // the CEA-852 request body
constexpr int K852_DC_FIXED = 50;       // the K852 DC before its location
constexpr int K852_LOCATION_MAX = 255;
constexpr int K852_NATPROBE_RES_SIZE = 24;
constexpr int K852_NATPROBE_RES_MIN = 16;
constexpr int K852_FMW_PUSH_REQ_FIXED = 24;
constexpr int K852_FMW_PUSH_RES_SIZE = 16;
constexpr int K852_DEVSIGNAL_SIZE = 16;
constexpr int K852_DIAG_HEAD_SIZE = 8;
constexpr int K852_DIAG_AUTH_SIZE = 8;
constexpr int K852_DIAG_NAT_SIZE = 24;

// ---------------------------------------------------------------- records

// The K852 DC, the router's extended device configuration (300 bytes).
struct k852_dc {
  uint16_t req_id;
  uint8_t dc_flags;
  uint32_t stored_word;
  uint16_t device_id;
  uint16_t platform_id;
  uint8_t fmw_version[4];  // as on the wire, most significant byte first
  uint16_t vendor_id;
  uint32_t ip;
  uint16_t port;
  uint8_t ato;  // aggregation timeout, ms
  uint8_t eto;  // escrow timeout, ms
  uint8_t feature_flags1;
  uint8_t feature_flags2;
  uint8_t dev_flags;
  uint8_t cfg_byte;
  uint8_t serial[9];
  char location[K852_LOCATION_MAX + 1];
};
static_assert(sizeof(k852_dc) == 300);

// A NAT probe response; the addresses stored plain (the wire inverts them).
struct k852_nat_probe_res {
  uint16_t req_id;
  uint32_t datetime;  // of the request
  uint32_t src_ip;    // the address the request came from
  uint16_t src_port;
  uint32_t nat_ip;    // the responder's public address, 0 = none
};

struct k852_devsignal {
  uint16_t req_id;
  uint8_t mode;  // 1 = wink
};

struct k852_nonauth_diag {
  uint8_t sub;
  uint16_t req_id;
};

struct k852_diag_auth_res {
  uint8_t flags;  // K852_AUTHF_ON
  uint16_t device_id;
  uint8_t digest[CNIP_DIGEST_SIZE];
};

struct k852_diag_addr {
  uint32_t ip;
  uint16_t port;
};

// A NAT diagnostics body.  Request: first the sender's own address, then
// the reply-to address (0 parts: the source's).  Response: first the
// responder's own address, then the address the request came from.
struct k852_diag_nat {
  uint32_t ticks;
  k852_diag_addr first;
  k852_diag_addr second;
};

// ---------------------------------------------------------------- codecs

int k852_dc_to_buffer(const k852_dc* dc, uint8_t* buf, int len);
int k852_buffer_to_dc(const uint8_t* buf, int len, k852_dc* dc);
int k852_calc_dc_pkt_size(const k852_dc* dc);
int k852_nat_probe_res_to_buffer(const k852_nat_probe_res* res, uint8_t* buf, int len);
int k852_buffer_to_nat_probe_res(const uint8_t* buf, int len, k852_nat_probe_res* res);
// A request with data needs a data pointer; the reader allocates the data
// (malloc; the caller frees it), none for a length of 0.
int k852_fmw_push_req_to_buffer(const k852_fmw_push* push, uint8_t* buf, int len);
int k852_buffer_to_fmw_push_req(const uint8_t* buf, int len, k852_fmw_push* push);
int k852_fmw_push_res_to_buffer(const k852_fmw_push* push, uint8_t* buf, int len);
int k852_buffer_to_fmw_push_res(const uint8_t* buf, int len, k852_fmw_push* push);
int k852_devsignal_to_buffer(const k852_devsignal* sig, uint8_t* buf, int len);
int k852_buffer_to_devsignal(const uint8_t* buf, int len, k852_devsignal* sig);
int k852_nonauth_diag_to_buffer(const k852_nonauth_diag* head, uint8_t* buf, int len);
int k852_buffer_to_nonauth_diag(const uint8_t* buf, int len, k852_nonauth_diag* head);
// The writer leaves the digest out; the reader copies it (at most 16).
int k852_diag_auth_res_to_buffer(const k852_diag_auth_res* res, uint8_t* buf, int len);
int k852_buffer_to_diag_auth_res(const uint8_t* buf, int len, k852_diag_auth_res* res);
int k852_diag_nat_req_to_buffer(const k852_diag_nat* nat, uint8_t* buf, int len);
int k852_buffer_to_diag_nat_req(const uint8_t* buf, int len, k852_diag_nat* nat);
int k852_diag_nat_res_to_buffer(const k852_diag_nat* nat, uint8_t* buf, int len);
int k852_buffer_to_diag_nat_res(const uint8_t* buf, int len, k852_diag_nat* nat);

// ---------------------------------------------------------------- allocators

// A K852 packet of the type: the header with the vendor code, payload_len
// zero bytes of payload; null when the pool is empty.
cnip_msg* k852_alloc_msg(uint8_t type, int payload_len);

// Each builds the whole packet (header, vendor code, body) or gives null
// (pool empty, body not encodable).
cnip_msg* k852_alloc_request(const cnip_req* req, uint8_t type);
cnip_msg* k852_alloc_acknowledge(const cnip_ack* ack);
cnip_msg* k852_alloc_dc_response(const k852_dc* dc);
cnip_msg* k852_alloc_nat_probe_response(const cnip_addr* src, uint32_t nat_ip, const cnip_req* req);
cnip_msg* k852_alloc_fmw_push_request(const k852_fmw_push* push);
cnip_msg* k852_alloc_fmw_push_response(const k852_fmw_push* push);
cnip_msg* k852_alloc_devsignal(const k852_devsignal* sig);
// The head written; `extra` payload bytes behind it for the sub-code body.
cnip_msg* k852_alloc_nonauth_diag(const k852_nonauth_diag* head, int extra);
cnip_msg* k852_alloc_diag_auth_request(uint16_t req_id);
// With K852_AUTHF_ON the digest over the packet (its length reading 36),
// 16 zero bytes and the secret is counted into the body: 32 payload bytes
// and a header length of 52; the packet's digest flag stays clear.
cnip_msg* k852_alloc_diag_auth_response(const k852_diag_auth_res* res, uint16_t req_id, const uint8_t* secret);
cnip_msg* k852_alloc_diag_nat_request(const k852_diag_nat* nat, uint16_t req_id);
cnip_msg* k852_alloc_diag_nat_response(const k852_diag_nat* nat, uint16_t req_id);

// Two words of fresh random bits from the board's cryptographic generator
// (a tool's initial values); false when it cannot give them.
bool k852_random_iv(uint32_t iv[2]);
