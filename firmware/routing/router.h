// The router: router instances joining pairs of CEA-709 devices (chip
// ports, internal ports, the CN/IP port), each with two sides, per side and
// domain a subnet and a group forwarding table in a persistent ("EEPROM")
// and a working ("RAM") copy, and an algorithm.  It is an extension module
// of the stack: all of its state belongs to the stack task; other threads
// reach it only through the extension-module API call (codes 1-8).
//
// Forwarding is router_fwd, the network-management commands and module
// 0x8F router_nm, the files router_file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/include/cnip_records.h"
#include "firmware/kdi/kdi.h"
#include "firmware/routing/router_file.h"

struct TavroUnitCtx;

// Callbacks of the application, with the init record's user value: error
// (instance, -1 for the module, code), port status (port index, bits: 0
// flooded, 1 instance disabled), activity (port index, 0 received, 1 sent).
using TavroRtrErrorCb = void (*)(int32_t instance, uint32_t code, uintptr_t user);
using TavroRtrStatusCb = void (*)(int32_t port, uint32_t bits, uintptr_t user);
using TavroRtrActivityCb = void (*)(int32_t port, uint32_t direction, uintptr_t user);

struct TavroRtrInitParams {
  int32_t instances;
  int32_t groups;
  int32_t port_count;
  TavroRtrErrorCb error_cb;
  TavroRtrStatusCb status_cb;
  TavroRtrActivityCb activity_cb;
  uintptr_t user;
};

// Port types of TavroRtrAddPort.
constexpr int32_t TAVRO_RTR_PORT_PLAIN = 0;
constexpr int32_t TAVRO_RTR_PORT_CNIP = 1;
constexpr int32_t TAVRO_RTR_PORT_CHANNEL = 2;  // member of the shared internal channel

struct TavroRtrPortParams {
  KdiHandle handle;
  int32_t instance;
  int32_t port;
  int32_t type;
  int32_t type_arg;  // type 1: the CN/IP device instance; type 2: the channel group
};

// Router algorithms (RtrAlgorithm).
constexpr uint32_t TAVRO_RTR_CONFIGURED = 0;
constexpr uint32_t TAVRO_RTR_LEARNING = 1;
constexpr uint32_t TAVRO_RTR_BRIDGE = 2;
constexpr uint32_t TAVRO_RTR_REPEATER = 3;

// API codes.
constexpr uint32_t RTR_API_SHUTDOWN = 1;
constexpr uint32_t RTR_API_ADD_PORT = 2;
constexpr uint32_t RTR_API_REMOVE_PORT = 3;
constexpr uint32_t RTR_API_FAR_SIDE = 4;
constexpr uint32_t RTR_API_DUMP = 5;
constexpr uint32_t RTR_API_FWD = 6;
constexpr uint32_t RTR_API_ALG_LOCK = 7;
constexpr uint32_t RTR_API_STATS = 8;

struct TavroRtrFwdArgs {
  int32_t instance;
  uint32_t disable;
};
struct TavroRtrLockArgs {
  int32_t instance;
  uint32_t algorithm;
  uint32_t lock;
};
struct TavroRtrStats {
  KdiHandle handle[2];
  int32_t port[2];
  uint32_t forwarded[2];
};
struct TavroRtrStatsArgs {
  int32_t instance;
  TavroRtrStats* stats;
};

// ---- the module's records ---------------------------------------------------------

// Eight tables of 256 entries: table = side x 4 + kind x 2 + domain (kind 0
// subnets, 1 groups).
constexpr uint32_t RTR_TABLE_ENTRIES = 256;
constexpr uint32_t RTR_TABLES_SIZE = 2048;
struct RtrTables {
  uint8_t t[RTR_TABLES_SIZE];
};
constexpr uint32_t rtr_table(uint32_t side, uint32_t group, uint32_t domain) {
  return (side * 4 + group * 2 + domain) * RTR_TABLE_ENTRIES;
}

struct RtrSide {
  KdiHandle handle;  // 0: no device
  int32_t port;      // -1: none
  TavroUnitCtx* dev;
  int32_t group;     // -1: not on a shared internal channel
  uint32_t started;
  cnip_ccrtr_inst* cnip;  // the CN/IP device of the CN/IP port
  int32_t cri_slot;       // -1: none
  uint32_t forwarded;     // frames written to this side
};

struct RtrInstance {
  uint32_t eeprom_offset;
  uint32_t eeprom_alg;
  RtrTables eeprom;
  uint32_t cnt_offset;
  int32_t stored_port[2];  // which port was on which side when the tables were written
  uint32_t flood[2];       // frames received on the side cross whatever the tables say
  uint32_t disabled;       // from the port enable mask
  uint32_t ram_alg;
  uint32_t mode;           // the last router mode command
  RtrTables ram;
  uint32_t changed;        // make both halves unconfigured once both sides are there
  uint32_t active;         // both sides started, registered for management
  uint32_t fwd_disabled;   // API 6: counted, not written
  uint32_t locked[4];
  RtrSide side[2];
  RtrFile file;
};

struct RtrChannelEntry {
  RtrInstance* instance;  // 0: free
  int32_t side;           // the side on the shared channel
  int32_t index;
};

struct RtrContext {
  RtrInstance* instances;
  RtrChannelEntry* channels;  // groups x instances
  uint32_t* port_disabled;
  uint32_t* port_flooded;
  TavroRtrErrorCb error_cb;
  TavroRtrStatusCb status_cb;
  TavroRtrActivityCb activity_cb;
  uintptr_t user;
  int32_t port_count;
  RtrFile file;
  uint32_t glb_offset;
  int32_t instance_count;
  int32_t group_count;
};

extern RtrContext* rtrCtx;

// The CN/IP device's calls, registered from above (the CN/IP layer sits
// over the routing layer).  Without them a CN/IP port cannot be added.
struct RtrCnipOps {
  int32_t (*open)(int32_t number, cnip_ccrtr_inst** handle);
  int32_t (*cri_register)(cnip_ccrtr_inst* handle);
  int32_t (*cri_set)(cnip_ccrtr_inst* handle, int32_t slot, const cnip_cri* cri);
  void (*cri_release)(cnip_ccrtr_inst* handle, int32_t slot);
};
void RouterSetCnipOps(const RtrCnipOps* ops);

// ---- the API (any thread) -----------------------------------------------------------
// 0; 3 bad counts; 4 registration failed; 5 already created; 7 out of
// memory; 8 file open or read error; 9 file write or sync error.
int TavroRtrInit(const TavroRtrInitParams* params);
// 0; the first failure of the shutdown (14 a side still started, 10, 4).
int TavroRtrShutdown();
// 0; 3 bad argument; 4; 6 already in an instance; 11 CN/IP device not
// opened; 12 CRI slot not registered; 13 both sides taken; 14 device not
// in the opened state.
int TavroRtrAddPort(KdiHandle handle, int32_t instance, int32_t port, int32_t type, int32_t type_arg);
// 0; 3 unknown device; 14 the side is started.
int TavroRtrRemovePort(KdiHandle handle);
// The device handle of the other side of the device's instance, 0 when none.
KdiHandle TavroRtrGetFarSide(KdiHandle handle);
int TavroRtrDumpTables(FILE* out);
// 0; 3 instance out of range.
int TavroRtrInstanceDisableFwd(int32_t instance);
int TavroRtrInstanceEnableFwd(int32_t instance);
// 0; 3 bad instance, algorithm 1 or above 3, or the algorithm in use.
int TavroRtrDisableRtrAlgorithm(int32_t instance, uint32_t algorithm);
int TavroRtrEnableRtrAlgorithm(int32_t instance, uint32_t algorithm);
// 0; 3.  Adds the forwarded counts to the record and zeroes them.
int TavroRtrGetStats(int32_t instance, TavroRtrStats* stats);
// Deletes file 1792 and 1793 .. 1792 + count: 5 while the module exists,
// else the first failure (15) or 0.
int TavroRtrClearNVMem(int32_t storage, int32_t instances);

// ---- the handlers (stack task) ----------------------------------------------------------
int RouterCbHandlerGlobal(uint32_t event, void* arg, uintptr_t user);
int RouterCbHandlerDevice(uint32_t event, void* arg, uintptr_t user);
int RouterShutdownHandler();

// ---- lookups -------------------------------------------------------------------------------
KdiHandle Side2Qn(int32_t instance, int32_t side);
int32_t Side2Port(int32_t instance, int32_t side);
TavroUnitCtx* Side2Ctx(int32_t instance, int32_t side);
int32_t Ctx2Side(int32_t instance, const TavroUnitCtx* dev);
int32_t Ctx2Instance(const TavroUnitCtx* dev);
bool RtrOnline(int32_t instance);
// 16 bytes of domain entry index: id[6], subnet, node, length, the key.
void RouterGetDomain(const TavroUnitCtx* dev, int32_t index, uint8_t* out16);

// ---- persistence and tables -------------------------------------------------------------------
void RouterSyncEEPROM(int32_t instance, int direct);
void RouterSyncConfig(int32_t instance, int direct);
void RouterCopyRtrTable(int32_t instance);
void RouterCopyRtrAlgorithm(int32_t instance);
void RouterSyncRAM(int32_t instance);
void RouterCalculateStatus();
void RouterSetPortEnableMask(uint32_t mask);
void RouterGetPortEnableMask(uint32_t* mask);
void RouterSetPortFloodMask(uint8_t m1, uint8_t m2);
void RouterGetPortFloodMask(uint8_t* m1, uint8_t* m2);
// The error callback, when there is one.
void RouterError(int32_t instance, uint32_t code);
