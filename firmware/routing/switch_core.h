// The switch object and the lookups, masks and marks that its parts share
// (the API and device events, file, configuration, learning and
// forwarding, router commands, management).
// Everything here runs on the stack task.
#pragma once

#include <cstdint>
#include <cstring>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/routing/switch_records.h"

struct TavroUnitCtx;
struct TavroMsgIn;

constexpr int32_t SW_PORTS = 8;
constexpr int32_t SW_SLOTS = 4;      // learned-domain slots
constexpr uint32_t SW_GROUPS = 256;
constexpr uint32_t SW_SUBNETS = 256;
constexpr uint32_t SW_NODES = 128;
constexpr uint8_t SW_UNKNOWN = 255;  // table entry: all ports
constexpr uint8_t SW_FREE = 255;     // domain length of a free slot or entry

constexpr uint32_t SW_FILE_ID = 2048;
constexpr uint32_t SW_TIMER_MS = 24000;
constexpr uint32_t SW_WRITE_MIN_S = 600;
constexpr uint32_t SW_WRITE_MAX_S = 86400;
constexpr uint32_t SW_SLOT_MAX_AGE = 150;   // timer ticks without traffic
constexpr uint8_t SW_LEARN_COUNTDOWN = 5;   // flooded frames after a move
constexpr uint8_t SW_GROUP_RETRIES = 10;

// API codes.
constexpr uint32_t SW_API_SHUTDOWN = 257;
constexpr uint32_t SW_API_ADD_PORT = 258;
constexpr uint32_t SW_API_REMOVE_PORT = 259;
constexpr uint32_t SW_API_GET_FAR_SIDE = 260;
constexpr uint32_t SW_API_GET_CONFIG = 261;
constexpr uint32_t SW_API_SET_CONFIG = 262;
constexpr uint32_t SW_API_ADD_LDOMAIN = 263;
constexpr uint32_t SW_API_GET_LDOMAIN = 264;
constexpr uint32_t SW_API_DEL_LDOMAIN = 265;
constexpr uint32_t SW_API_GET_STATISTICS = 266;
constexpr uint32_t SW_API_TICK = 511;

// The argument record of every API call (its `in`).
struct SwApiCall {
  int32_t result;
  KdiHandle handle;
  int32_t slot;
  int32_t index;
  const TavroSwPortParams* port;
  const void* in;
  void* out;
};

// File record types and lengths.
constexpr uint32_t SW_REC_GLOBAL = 0, SW_LEN_GLOBAL = 16;
constexpr uint32_t SW_REC_PORT = 1, SW_LEN_PORT = 16;
constexpr uint32_t SW_REC_LDOMAIN = 2, SW_LEN_LDOMAIN = 24;
constexpr uint32_t SW_REC_DOMAIN = 3, SW_LEN_DOMAIN = 24;
constexpr uint32_t SW_REC_GROUP = 4, SW_LEN_GROUP = 272;
constexpr uint32_t SW_REC_SUBNET = 5, SW_LEN_SUBNET = 144;

struct SwFileRec {
  OssiFileHandle* file;
  uint8_t valid;
  int32_t version;
  int32_t partition;
  uint32_t eof;  // where the next new record goes
};

struct SwGroupCandidate {
  uint32_t start;  // ticks
  uint8_t ports;
  uint8_t retries;
  uint8_t spare[2];
};

struct SwLearnedNode {
  uint32_t subnet;
  uint32_t node;
  uint32_t countdown;
  SwLearnedNode* next;
};

struct SwPortRecord {
  KdiHandle handle;
  int32_t port;  // -1 none
  TavroUnitCtx* dev;
  int32_t arg;   // -1
  uint32_t started;
};

struct SwLockedDomain {
  uint8_t length;  // 255 free
  uint8_t id[6];
  uint8_t spare;
  uint32_t offset;
};

struct SwDomainSlot {
  uint8_t length;  // 255 free
  uint8_t id[6];
  uint8_t fixed;
  uint8_t group[SW_GROUPS];
  uint8_t node[SW_SUBNETS][SW_NODES];
  uint32_t dom_offset;
  uint32_t grp_offset;
  uint32_t sn_offset[SW_SUBNETS];
};

struct SwSlotWrite {
  uint8_t dom_dirty;
  uint8_t grp_dirty;
  uint8_t sn_dirty[SW_SUBNETS];
  uint32_t force;
  uint32_t last_write;  // ticks
  uint32_t interval;    // ticks
  uint32_t age;         // timer ticks since the last frame
};

struct SwContext {
  int32_t port_count;
  int32_t group_count;
  uint32_t started_once;
  OssiThreadId timer_thread;
  uint32_t timer_running;
  uint32_t sn_learning, sb_flooding, gp_learning, block_domains;
  uint32_t learning[SW_PORTS];
  uint8_t fw_mask[SW_PORTS];
  uint8_t fl_mask[SW_PORTS];
  uint32_t isolated[SW_PORTS];
  uint32_t flooded[SW_PORTS];
  SwSlotWrite wr[SW_SLOTS];
  uint32_t group_ticks_seen;
  SwGroupCandidate cand[SW_GROUPS][SW_SLOTS];
  SwLearnedNode* learned[SW_SLOTS];
  SwPortRecord ports[2][SW_PORTS];
  TavroSwErrorCb error_cb;
  TavroSwStatusCb status_cb;
  TavroSwActivityCb activity_cb;
  TavroSwWriteAllowedCb write_allowed_cb;
  uintptr_t user;
  uint32_t task;  // the stack task
  SwStatistics stats;
  TavroSwConfig cfg;
  uint32_t glb_offset;
  uint32_t port_offset[SW_PORTS];
  SwLockedDomain locked[TAVRO_SW_LOCKED_DOMAINS];
  SwDomainSlot* slots;
  SwFileRec file;
  uint32_t rtr_mode[SW_PORTS];
  SwWriteFn write;  // KdiWritePacket
};

extern SwContext* sw;

// ---- lookups and what the parts share ---------------------------------------------------
int32_t SwCtx2Instance(const TavroUnitCtx* dev);
int32_t SwCtx2Side(int32_t slot, const TavroUnitCtx* dev);
TavroUnitCtx* SwSide2Ctx(int32_t slot, int32_t side);
TavroUnitCtx* SwFarCtx(int32_t slot, const TavroUnitCtx* dev);
KdiHandle SwFarQn(int32_t slot, const TavroUnitCtx* dev);
int SwRtrActive(int32_t slot);
int SwRtrOnline(int32_t slot);
void WriteSwitchSnTable(int32_t slot, uint32_t subnet);
void WriteSwitchGpTable(int32_t slot);
void WriteSwitchDomTable(int32_t slot);
void ResetDomain(int32_t slot);
void SwitchRecalcFwMask();
void SwitchRecalcFlMask();
void SwitchRecalcStatus();
void SwitchError(int32_t slot, uint32_t code);
// Saturating counter step.
inline void sw_count(uint32_t* c) {
  if (*c != 0xFFFFFFFFu) ++*c;
}
// Lengths 0, 1, 3 and 6 are CEA-709 domains.
inline bool sw_domain_length_ok(uint8_t l) { return l == 0 || l == 1 || l == 3 || l == 6; }
inline bool sw_same_domain(uint8_t la, const uint8_t* a, uint8_t lb, const uint8_t* b) {
  return la == lb && la <= 6 && std::memcmp(a, b, la) == 0;
}
// Frees the learned nodes of a domain slot.
void sw_free_learned(SwContext* s, int32_t slot);
// The slots whose port is started, as a mask.
uint8_t sw_started_ports();
