// The router: router instances joining pairs of CEA-709 devices (chip
// ports, internal ports, the CN/IP port), each with two sides, per side and
// domain a subnet and a group forwarding table in a persistent ("EEPROM")
// and a working ("RAM") copy, and an algorithm.  It is an extension module
// of the stack: all of its state belongs to the stack task; other threads
// reach it only through the extension-module API call (codes 1-8).
//
// The records and lookups that every part of the router reads are
// router_core; the files are router_file, the configuration changes that
// the API and the commands share router_cfg, forwarding router_fwd, and the
// network-management commands and module 0x8F router_nm.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/include/cnip_records.h"
#include "firmware/kdi/kdi.h"
#include "firmware/routing/router_core.h"
#include "firmware/routing/router_cfg.h"

struct TavroUnitCtx;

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
