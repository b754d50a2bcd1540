// The requests of the server's synchronous calls: the records they carry
// and the call record that holds them.  Shared by the caller and the owner
// thread: each holds a reference, and the one that lets go last frees it
// with its semaphore.  The owner thread works only on the copies inside it.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

// ---------------------------------------------------------------- the API records

// Operation codes.
constexpr uint32_t CNIP_CS_OP_CS = 0;
constexpr uint32_t CNIP_CS_OP_CHNL = 1;
constexpr uint32_t CNIP_CS_OP_CHNL_ADD = 2;
constexpr uint32_t CNIP_CS_OP_CHNL_DEL = 3;
constexpr uint32_t CNIP_CS_OP_CHNL_INDEX = 4;
constexpr uint32_t CNIP_CS_OP_CHNL_REG_CB = 5;
constexpr uint32_t CNIP_CS_OP_MEMBER_ADD = 6;
constexpr uint32_t CNIP_CS_OP_MEMBER_GET = 7;
constexpr uint32_t CNIP_CS_OP_MEMBER_SET = 8;
constexpr uint32_t CNIP_CS_OP_MEMBER_DEL = 9;
constexpr uint32_t CNIP_CS_OP_MEMBER_MOVE = 10;
constexpr uint32_t CNIP_CS_OP_MEMBER_ENABLE = 11;
constexpr uint32_t CNIP_CS_OP_MEMBER_DISABLE = 12;
constexpr uint32_t CNIP_CS_OP_MEMBER_RESTART = 13;
constexpr uint32_t CNIP_CS_OP_PROPAGATE = 14;
constexpr uint32_t CNIP_CS_OP_ACC_DCUPD = 15;
constexpr uint32_t CNIP_CS_OP_VNDR_CB = 16;
constexpr uint32_t CNIP_CS_OP_NONAUTH_MSG = 17;
constexpr uint32_t CNIP_CS_OP_FLUSH = 18;
constexpr uint32_t CNIP_CS_OP_MEMBER_LIST = 19;

// The most members one MEMBER_LIST reads.
constexpr uint32_t CNIP_CS_MEMBER_LIST_MAX = 64;

// One request.  `data` points at the copies the call record holds.
struct cnip_cs_api_req {
  uint32_t op;
  OssiSemId sem;
  int32_t result;
  uint32_t arg1;   // channel index, member UID, vendor code (and packet type in bits 16-23)
  uint32_t arg2;   // user value of a callback
  int32_t arg3;    // position offset of MEMBER_GET; target channel index of MEMBER_MOVE
  void* data;
};

// The server settings and status (36 bytes).
struct cnip_cs_config {
  uint32_t ip;
  uint32_t nat_ip;
  uint16_t port;
  uint16_t nat_port;
  uint16_t flags;
  uint16_t spare;
  uint32_t run_state;
  uint32_t max_chnls;
  uint32_t max_members;
  uint32_t num_chnls;
  uint32_t static_alloc;
};
static_assert(sizeof(cnip_cs_config) == 36);

// One channel (80 bytes).
struct cnip_cs_chnl_info {
  uint16_t members;
  uint8_t md5;
  uint8_t mode;
  uint32_t capacity;
  uint32_t cto;
  uint32_t ts_ip[2];
  uint32_t ts_port[2];
  uint8_t secret[16];
  char name[16];
  uint32_t cm_datetime;
  uint32_t index;
  uint32_t uid;
  uint32_t first_uid;
  uint32_t static_alloc;
};
static_assert(sizeof(cnip_cs_chnl_info) == 80);

// One member device.
struct cnip_cs_member_info {
  uint32_t uid;
  uint32_t cfg_state;
  uint32_t ip;
  uint16_t port;
  uint16_t nat_port;   // 0 on a get when it equals the port
  uint32_t nat_ip;
  uint32_t chnl_uid;
  uint32_t dc_datetime;
  uint32_t cr_datetime;
  uint32_t cr_listed;
  uint16_t cr_rec;
  uint16_t flags;
  char name[16];
  uint32_t dc_upd;
  uint32_t crs;
  cnip_cr* cr;         // in: a decoded CR record to fill, or null
  uint32_t dest_ip;
  uint16_t dest_port;
  uint16_t spare;
};

struct cnip_cs_member_index_entry {
  uint32_t ip;
  uint16_t port;
  uint32_t nat_ip;
  uint16_t nat_port;
  uint32_t uid;
};
static_assert(sizeof(cnip_cs_member_index_entry) == 20);

struct cnip_cs_member_index {
  uint16_t count;
  uint16_t capacity;
  cnip_cs_member_index_entry* entries;
};

// The members of a MEMBER_LIST: the UIDs asked for and, in the same
// order, what the server holds of each (uid 0: no member of that UID).
struct cnip_cs_member_rows {
  uint32_t count;
  uint32_t uids[CNIP_CS_MEMBER_LIST_MAX];
  cnip_cs_member_info members[CNIP_CS_MEMBER_LIST_MAX];
};

// ---------------------------------------------------------------- the call record

struct cnip_cs_call {
  cnip_cs_api_req req;
  uint32_t refs;
  cnip_cs_config cfg;
  cnip_cs_chnl_info chnl;
  cnip_cs_member_info member;
  cnip_cr cr;                    // the decoded CR of a MEMBER_GET
  cnip_cs_member_index index;    // the member list of a CHNL_INDEX
  cnip_cs_member_rows* rows;     // the members of a MEMBER_LIST
  uint32_t acc;                  // ACC_DCUPD
  bool stop;                     // the stop request: the last side drops the
                                 // server's pool and timer references
};

// Frees the call with its semaphore and copies.
void cnip_cs_call_free(cnip_cs_call* c);
// The owner thread is done with the call.
void cnip_cs_call_done(cnip_cs_call* c);
inline cnip_cs_call* cnip_cs_call_of(cnip_cs_api_req* req) { return reinterpret_cast<cnip_cs_call*>(req); }
