// The router's records and the lookups over them, shared by its modules
// (instances and API, forwarding, network management, files): the
// instances with their two sides and tables, the shared internal channel
// and the module context.  Everything here belongs to the stack task.
#pragma once

#include <cstdint>

#include "firmware/include/cnip_records.h"
#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi_file.h"

struct TavroUnitCtx;

// Callbacks of the application, with the init record's user value: error
// (instance, -1 for the module, code), port status (port index, bits: 0
// flooded, 1 instance disabled), activity (port index, 0 received, 1 sent).
using TavroRtrErrorCb = void (*)(int32_t instance, uint32_t code, uintptr_t user);
using TavroRtrStatusCb = void (*)(int32_t port, uint32_t bits, uintptr_t user);
using TavroRtrActivityCb = void (*)(int32_t port, uint32_t direction, uintptr_t user);

// Router algorithms (RtrAlgorithm).
constexpr uint32_t TAVRO_RTR_CONFIGURED = 0;
constexpr uint32_t TAVRO_RTR_LEARNING = 1;
constexpr uint32_t TAVRO_RTR_BRIDGE = 2;
constexpr uint32_t TAVRO_RTR_REPEATER = 3;

// ---- the module's records ---------------------------------------------------------

// An open record file of the router (router_file).
struct RtrFile {
  OssiFileHandle* file;  // null: closed
  uint8_t valid;
  int32_t version;
  int32_t storage;
};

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
extern RtrCnipOps rtrCnip;  // RouterSetCnipOps

// ---- lookups -------------------------------------------------------------------------------
// Whether the instance index names an instance of the module.
bool RtrInstanceOk(int32_t instance);
KdiHandle Side2Qn(int32_t instance, int32_t side);
int32_t Side2Port(int32_t instance, int32_t side);
TavroUnitCtx* Side2Ctx(int32_t instance, int32_t side);
int32_t Ctx2Side(int32_t instance, const TavroUnitCtx* dev);
int32_t Ctx2Instance(const TavroUnitCtx* dev);
bool RtrOnline(int32_t instance);
// 16 bytes of domain entry index: id[6], subnet, node, length, the key.
void RouterGetDomain(const TavroUnitCtx* dev, int32_t index, uint8_t* out16);
