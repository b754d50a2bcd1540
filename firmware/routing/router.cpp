/*
 * Builds and tears down the router context, joins devices to the two sides of an instance and
 * follows their starts and stops. Initialization runs through the registration event, which calls
 * create; later control calls pack their arguments on the caller's stack and go through call to
 * the global handler, where api picks the operation by its code. Ports are added after that, and
 * an instance becomes active once both of its sides have started. Device events come in through
 * the device handler, which passes frames on to forwarding. The shared state hangs off rtrCtx, and
 * shutdown is refused while a side is started.
 */
#include "firmware/routing/router.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/routing/router_file.h"
#include "firmware/routing/router_fwd.h"
#include "firmware/routing/router_nm.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/unitmem.h"

namespace {

// Bounds the file clean-up in destroy. While create reads the global file, instance_count may be
// -1 or a stored count that does not match the array, so it cannot serve as the loop limit there.
int32_t g_allocated;  // instance records of the context (its count may come from a file)

// Event 0's argument: the record travels in the registration's user value.
struct RtrInitArgs {
  const TavroRtrInitParams* params;
  // Starts as 4 and is overwritten with create's result, so a registration that never delivers the
  // init event still reports a failure.
  int result;
};
// Filled on the stack task and read by call after the API call returns. The handle is written by
// the far-side request; other codes leave it at 0.
struct RtrApiOut {
  int result;
  KdiHandle handle;
};

// Indexed by the algorithm number, so the order must follow the TAVRO_RTR_ algorithm values.
constexpr const char* kAlgName[4] = {"CONFIGURED", "LEARNING", "BRIDGE", "REPEATER"};

// Forgets the context without freeing it; releasing memory and files is the work of destroy. The
// CN/IP operations are dropped as well and have to be set again through RouterSetCnipOps.
void reset_router() {
  rtrCtx = nullptr;
  rtrCnip = {};
  g_allocated = 0;
}

// Port, group and CRI slot are -1 when unused because 0 is a valid value for them. A handle of 0
// is what marks the side as free.
void clear_side(RtrSide* s) { *s = RtrSide{0, -1, nullptr, -1, 0, nullptr, -1, 0}; }

// Resets the persistent half of an instance: tables, stored ports, flood settings, disabled flag
// and algorithm. The RAM copy is not touched, and nothing reaches the file until the caller writes
// the records.
void clear_stored(RtrInstance* in) {
  std::memset(in->eeprom.t, 0, sizeof in->eeprom.t);
  in->stored_port[0] = in->stored_port[1] = -1;
  in->flood[0] = in->flood[1] = 0;
  in->disabled = 0;
  in->eeprom_alg = TAVRO_RTR_CONFIGURED;
}

// Also runs on a half-built context: a null instance array skips the loop, and free accepts null
// pointers. Results of the file shutdowns are dropped, so a caller that needs them must close the
// files itself first, as RouterShutdownHandler does.
void destroy() {
  if (rtrCtx == nullptr) return;
  for (int32_t i = 0; rtrCtx->instances != nullptr && i < g_allocated; ++i) {
    RouterFileShutdown(&rtrCtx->instances[i].file);
  }
  RouterFileShutdown(&rtrCtx->file);
  std::free(rtrCtx->instances);
  std::free(rtrCtx->channels);
  std::free(rtrCtx->port_disabled);
  std::free(rtrCtx->port_flooded);
  std::free(rtrCtx);
  rtrCtx = nullptr;
  TavroExtModuleUnregisterGlobal(RouterCbHandlerGlobal, 0);
}

int32_t file_version() { return stackInitGlobals.w[TAVRO_IP_FILE_VERSION]; }
int32_t storage() { return stackInitGlobals.w[TAVRO_IP_STORAGE]; }

// ---- creation --------------------------------------------------------------------------

int create(const TavroRtrInitParams* p) {
  // The instance records exist before the files are read.
  if (rtrCtx != nullptr) return 5;
  // Repeats the checks of TavroRtrInit and adds the upper limit on instances, which that function
  // does not test.
  if (p == nullptr || p->instances < 1 || p->instances > int32_t(RTR_FILE_INSTANCE_MAX) || p->groups < 0 ||
      p->port_count < 1) {
    return 3;
  }
  auto* c = static_cast<RtrContext*>(std::calloc(1, sizeof(RtrContext)));
  if (c == nullptr) return 7;
  // Published before the context is complete, because destroy and the file functions called below
  // without a context argument work through rtrCtx.
  rtrCtx = c;
  c->instance_count = p->instances;
  c->group_count = p->groups;
  c->instances = static_cast<RtrInstance*>(std::calloc(size_t(p->instances), sizeof(RtrInstance)));
  g_allocated = c->instances != nullptr ? p->instances : 0;
  if (p->groups != 0) {
    c->channels = static_cast<RtrChannelEntry*>(std::calloc(size_t(p->groups * p->instances), sizeof(RtrChannelEntry)));
  }
  c->port_disabled = static_cast<uint32_t*>(std::calloc(size_t(p->port_count), sizeof(uint32_t)));
  c->port_flooded = static_cast<uint32_t*>(std::calloc(size_t(p->port_count), sizeof(uint32_t)));
  if (c->instances == nullptr || (p->groups != 0 && c->channels == nullptr) || c->port_disabled == nullptr ||
      c->port_flooded == nullptr) {
    destroy();
    return 7;
  }
  for (int32_t i = 0; i < p->instances; ++i) {
    RtrInstance& in = c->instances[i];
    clear_side(&in.side[0]);
    clear_side(&in.side[1]);
    // Learning starts locked. The lock request refuses this algorithm, so that path can neither
    // set nor clear this entry; the other entries are zero, hence unlocked, from calloc.
    in.locked[TAVRO_RTR_LEARNING] = 1;
  }
  // On failure the memory is freed by hand: no file has been opened and no handler registered, and
  // destroy would try to undo both.
  if (TavroExtModuleRegisterGlobal(RouterCbHandlerGlobal, 0) != 0) {
    std::free(c->instances);
    std::free(c->channels);
    std::free(c->port_disabled);
    std::free(c->port_flooded);
    std::free(c);
    rtrCtx = nullptr;
    return 4;
  }
  c->file.storage = storage();
  // A file without its record matches no counts.
  c->instance_count = c->group_count = -1;
  int r = RouterFileInit(&c->file, RTR_FILE_GLOBAL, file_version(), CFG_KIND_ROUTER);
  if (r == 0) r = RouterFileMapGlb();
  if (r != 0) {
    destroy();
    return r;
  }
  // Set when the stored global data cannot be used with the requested counts. It leads to fresh
  // instance files here and, through the instance's changed flag, to unconfigured nodes once both
  // sides have been added.
  bool changed = false;
  if (!c->file.valid) {
    r = RouterFileRecreate(&c->file, RTR_FILE_GLOBAL, CFG_KIND_ROUTER, uint8_t(CFG_KIND_ROUTER));
    if (r != 0) {
      destroy();
      return r;
    }
    c->glb_offset = 0;
    _TavroErrorFunctionLong(0x01000387, "");
    changed = true;
  } else if (c->instance_count != p->instances || c->group_count != p->groups) {
    // The callback and its user value go in ahead of the other parameters so that the count
    // mismatch can be reported already here. Instance -1 stands for the module as a whole.
    c->error_cb = p->error_cb;
    c->user = p->user;
    RouterError(-1, 1);
    changed = true;
  }
  if (changed) {
    // Runs before the new counts are stored, while instance_count still holds the value left by
    // the mapping, or -1 when no record set it.
    RouterFileRemoveInst();
    c->instance_count = p->instances;
    c->group_count = p->groups;
    r = RouterFileWriteGlbCntRec(1);
    if (r == 0) r = RouterFileSync(&c->file, 1);
    if (r != 0) {
      destroy();
      return r;
    }
  }
  // Needed on the unchanged path too, and from here on instance_count equals the size of the
  // allocated array again.
  c->instance_count = p->instances;
  c->group_count = p->groups;
  c->error_cb = p->error_cb;
  c->status_cb = p->status_cb;
  c->activity_cb = p->activity_cb;
  c->user = p->user;
  c->port_count = p->port_count;
  for (int32_t i = 0; i < p->instances; ++i) {
    RtrInstance& in = c->instances[i];
    clear_stored(&in);
    in.file.storage = storage();
    // One file per instance, numbered upwards: instance 2 uses RTR_FILE_INSTANCE + 2, and its
    // error log code below is 0x01000390 + 2 = 0x01000392.
    const uint32_t id = RTR_FILE_INSTANCE + uint32_t(i);
    r = RouterFileInit(&in.file, id, file_version(), CFG_KIND_ROUTER_INSTANCE);
    if (r == 0) r = RouterFileMapInst(i);
    if (r != 0) {
      destroy();
      return r;
    }
    // An unusable instance file is replaced by one with blank settings. Failing to recreate it
    // ends the creation, but a failed write of the two records is just reported, and the router
    // goes on with the values in memory.
    if (!in.file.valid) {
      r = RouterFileRecreate(&in.file, id, CFG_KIND_ROUTER_INSTANCE, uint8_t(CFG_KIND_ROUTER_INSTANCE));
      if (r != 0) {
        destroy();
        return r;
      }
      _TavroErrorFunctionLong(0x01000390 + uint32_t(i), "");
      clear_stored(&in);
      in.eeprom_offset = in.cnt_offset = 0;
      r = RouterFileWriteInstEEPROMRec(i, 1);
      if (r == 0) r = RouterFileSync(&in.file, 1);
      if (r != 0) RouterError(i, uint32_t(r));
      r = RouterFileWriteInstCntRec(i, 1);
      if (r == 0) r = RouterFileSync(&in.file, 1);
      if (r != 0) RouterError(i, uint32_t(r));
    }
    // Comes after the file has been read or rebuilt, since the working table and algorithm are
    // taken from the stored ones.
    RouterCopyRtrTable(i);
    RouterCopyRtrAlgorithm(i);
    // Remembered until add_port has both sides and can take their nodes out of the configured
    // state.
    in.changed = changed ? 1 : 0;
  }
  if (c->channels != nullptr) std::memset(c->channels, 0, sizeof(RtrChannelEntry) * size_t(p->groups * p->instances));
  std::memset(c->port_disabled, 0, sizeof(uint32_t) * size_t(p->port_count));
  std::memset(c->port_flooded, 0, sizeof(uint32_t) * size_t(p->port_count));
  return 0;
}

// ---- sides ------------------------------------------------------------------------------

bool find_side(KdiHandle h, int32_t* instance, int32_t* side) {
  // Free sides hold handle 0, so a search for 0 would match the first free side instead of
  // failing.
  if (rtrCtx == nullptr || h == 0) return false;
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    for (int32_t s = 0; s < 2; ++s) {
      if (rtrCtx->instances[i].side[s].handle == h) {
        *instance = i;
        *side = s;
        return true;
      }
    }
  }
  return false;
}

// Takes an added, not started side out again.
bool undo_side(KdiHandle h) {
  // Gives back what add_port acquired: the CRI slot, then the device handler, then the record. The
  // stored port stays, so adding the same port again finds its old side. False means either an
  // unknown handle or a started side; remove_port tells them apart by searching first.
  int32_t i = 0, s = 0;
  if (!find_side(h, &i, &s)) return false;
  RtrSide& side = rtrCtx->instances[i].side[s];
  if (side.started) return false;
  if (side.cnip != nullptr && side.cri_slot >= 0 && rtrCnip.cri_release != nullptr) {
    rtrCnip.cri_release(side.cnip, side.cri_slot);
  }
  if (side.dev != nullptr) TavroExtModuleUnregisterDevice(side.dev->index, RouterCbHandlerDevice, 0);
  clear_side(&side);
  return true;
}

// Makes a node unconfigured and stores its state: false when the flags
// record could not be written.
bool unconfigure(TavroUnitCtx* dev, bool started) {
  // A started node is also sent through GoUnconfiguredNode; one that is just opened gets the state
  // alone. Both records are queued for writing, and the flags record alone decides the result.
  if (started) {
    TavroSetNodeState(dev, TAVRO_NODE_UNCONFIGURED);
    GoUnconfiguredNode(dev);
  } else {
    TavroSetNodeState(dev, TAVRO_NODE_UNCONFIGURED);
  }
  WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
  return WriteFlagsRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) >= 0;
}

// Writes and syncs the table record, then the count record. A failure of the first is reported and
// does not keep the second from being tried.
void sync_direct(int32_t i) {
  int r = RouterFileWriteInstEEPROMRec(i, 1);
  if (r == 0) r = RouterFileSync(&rtrCtx->instances[i].file, 1);
  if (r != 0) RouterError(i, uint32_t(r));
  r = RouterFileWriteInstCntRec(i, 1);
  if (r == 0) r = RouterFileSync(&rtrCtx->instances[i].file, 1);
  if (r != 0) RouterError(i, uint32_t(r));
}

// Checks the request, chooses a side, fills it, acquires the CN/IP slot and registers the device
// handler, in that order. Each later failure releases what was acquired before it, but a stored
// port that was assigned on the way is kept.
int add_port(const TavroRtrPortParams* p) {
  if (rtrCtx == nullptr || p == nullptr) return 3;
  TavroUnitCtx* dev = GetQnCtxFromHandle(p->handle);
  if (dev == nullptr || !RtrInstanceOk(p->instance) || p->port < 0 || p->port >= rtrCtx->port_count) return 3;
  if (p->type < 0 || p->type > TAVRO_RTR_PORT_CHANNEL) return 3;
  if (p->type != TAVRO_RTR_PORT_PLAIN && p->type_arg < 0) return 3;
  // The group later selects a row of the channel table, so it has to be below group_count.
  if (p->type == TAVRO_RTR_PORT_CHANNEL && p->type_arg >= rtrCtx->group_count) return 3;
  // Covers every instance, not just the requested one: a device or a port can serve one side in
  // the whole router. Free sides cannot match a valid port, as theirs is -1.
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    for (const RtrSide& s : rtrCtx->instances[i].side) {
      if (s.handle == p->handle || s.port == p->port) return 6;
    }
  }
  if (dev->state != TAVRO_DEV_OPENED) return 14;
  RtrInstance& in = rtrCtx->instances[p->instance];
  int32_t side = -1;
  // A port goes back to the side it had before, so that the stored tables of that side still
  // belong to it, whatever order the ports are added in.
  for (int32_t s = 0; s < 2 && side < 0; ++s) {
    if (in.stored_port[s] == p->port) side = s;
  }
  // For an unknown port the first unassigned side is taken and written to the file at once. A
  // write failure is reported, yet the port is still added.
  for (int32_t s = 0; s < 2 && side < 0; ++s) {
    if (in.stored_port[s] == -1) {
      in.stored_port[s] = p->port;
      int r = RouterFileWriteInstCntRec(p->instance, 1);
      if (r == 0) r = RouterFileSync(&in.file, 1);
      if (r != 0) RouterError(p->instance, uint32_t(r));
      side = s;
    }
  }
  // Example: ports 2 and 5 are stored, side 0 is in use by port 2, and port 7 is added. No stored
  // side matches or is free, so the stored settings are cleared, port 2 is kept, port 7 replaces
  // port 5 on side 1, and changed is set. The cleared settings reach the file through sync_direct
  // below, after both sides are present.
  if (side < 0) {
    // The stored sides belong to other ports: start over with this one.
    const bool taken0 = in.side[0].handle != 0, taken1 = in.side[1].handle != 0;
    if (taken0 && taken1) return 13;
    const int32_t keep0 = taken0 ? in.side[0].port : -1, keep1 = taken1 ? in.side[1].port : -1;
    clear_stored(&in);
    in.stored_port[0] = keep0;
    in.stored_port[1] = keep1;
    side = taken0 ? 1 : 0;
    in.stored_port[side] = p->port;
    in.changed = 1;
    RouterError(p->instance, 2);
  }
  RtrSide& s = in.side[side];
  s.handle = p->handle;
  s.port = p->port;
  s.dev = dev;
  s.group = p->type == TAVRO_RTR_PORT_CHANNEL ? p->type_arg : -1;
  s.cnip = nullptr;
  s.cri_slot = -1;
  // Without operations from RouterSetCnipOps the port fails with 11. If the device opens but gives
  // no slot the result is 12. The device handler is not registered yet at this point, so clearing
  // the side is enough to back out.
  if (p->type == TAVRO_RTR_PORT_CNIP) {
    cnip_ccrtr_inst* c = nullptr;
    if (rtrCnip.open == nullptr || rtrCnip.open(p->type_arg, &c) != 0 || c == nullptr) {
      clear_side(&s);
      return 11;
    }
    const int32_t slot = rtrCnip.cri_register != nullptr ? rtrCnip.cri_register(c) : -1;
    if (slot < 0) {
      clear_side(&s);
      return 12;
    }
    s.cnip = c;
    s.cri_slot = slot;
  }
  // Done after the side is filled in, because the handler finds its instance by looking up the
  // device among the sides.
  if (TavroExtModuleRegisterDevice(dev->index, RouterCbHandlerDevice, 0) != 0) {
    if (s.cnip != nullptr && rtrCnip.cri_release != nullptr) rtrCnip.cri_release(s.cnip, s.cri_slot);
    clear_side(&s);
    return 4;
  }
  // Old node configurations do not fit the new pairing, so both nodes become unconfigured. The new
  // device is merely opened, while the other one may already run. The flag is cleared last: if a
  // flags record cannot be written, the new side is taken out and the next add tries again.
  if (in.changed && in.side[0].handle != 0 && in.side[1].handle != 0) {
    RtrSide& o = in.side[1 - side];
    if (!unconfigure(dev, false) || !unconfigure(o.dev, o.started != 0)) {
      undo_side(p->handle);
      return 4;
    }
    sync_direct(p->instance);
    in.changed = 0;
  }
  return 0;
}

// An unknown handle gives 3, a started side 14.
int remove_port(KdiHandle h) {
  int32_t i = 0, s = 0;
  if (!find_side(h, &i, &s)) return 3;
  return undo_side(h) ? 0 : 14;
}

// Returns 0 for an unknown device and also when the other side is still free.
KdiHandle far_side(KdiHandle h) {
  int32_t i = 0, s = 0;
  if (!find_side(h, &i, &s)) return 0;
  return rtrCtx->instances[i].side[1 - s].handle;
}

// ---- starts and stops -------------------------------------------------------------------

void leave_channels(int32_t instance) {
  if (rtrCtx->channels == nullptr) return;
  const int32_t n = rtrCtx->instance_count;
  for (int32_t g = 0; g < rtrCtx->group_count; ++g) {
    RtrChannelEntry* e = rtrCtx->channels + g * n;
    int32_t w = 0;
    for (int32_t k = 0; k < n; ++k) {
      if (e[k].instance != nullptr && e[k].index != instance) e[w++] = e[k];
    }
    for (; w < n; ++w) e[w] = RtrChannelEntry{};
  }
}

// The first side to start is just marked. The second one registers the management part, activates
// the instance, copies the tables and joins the channel.
void device_started(TavroUnitCtx* dev) {
  const int32_t i = Ctx2Instance(dev);
  if (i < 0) return;
  RtrInstance& in = rtrCtx->instances[i];
  const int32_t s = Ctx2Side(i, dev);
  // A repeated start event must not register the instance twice.
  if (in.side[s].started) return;
  in.side[s].started = 1;
  if (!in.side[1 - s].started) return;
  if (!RouterRegisterMgmt(i)) {
    RouterError(i, 4);
    // Taken back so that a later stop event for this side is ignored and a new start event can try
    // again.
    in.side[s].started = 0;
    return;
  }
  in.active = 1;
  RouterSyncRAM(i);
  // An instance gets one channel entry, for the first side that has a group; the break ends the
  // search there. An entry that cannot be placed is reported while the instance stays active.
  for (int32_t t = 0; t < 2; ++t) {
    const int32_t g = in.side[t].group;
    if (g < 0 || rtrCtx->channels == nullptr) continue;
    RtrChannelEntry* e = rtrCtx->channels + g * rtrCtx->instance_count;
    int32_t k = 0;
    while (k < rtrCtx->instance_count && e[k].instance != nullptr) ++k;
    if (k == rtrCtx->instance_count) {
      RouterError(i, 4);
    } else {
      e[k] = RtrChannelEntry{&in, t, i};
    }
    break;
  }
  RouterCalculateStatus();
}

// Stopping either side takes the whole instance down, in roughly the reverse order of the start.
// When the second side stops, the instance is already inactive and just the mark is cleared.
void device_stopped(TavroUnitCtx* dev) {
  const int32_t i = Ctx2Instance(dev);
  if (i < 0) return;
  RtrInstance& in = rtrCtx->instances[i];
  const int32_t s = Ctx2Side(i, dev);
  if (!in.side[s].started) return;
  in.side[s].started = 0;
  if (!in.active) return;
  leave_channels(i);
  RouterDeregisterMgmt(i);
  in.active = 0;
  RouterSyncRAM(i);
  RouterCalculateStatus();
}

// ---- the table dump ------------------------------------------------------------------

void dump_table(FILE* out, const uint8_t* t) {
  for (uint32_t e = 0; e < RTR_TABLE_ENTRIES; ++e) {
    // Breaks the line every 32 entries and prints the index of the first one, so the third line
    // starts with 064.
    if (e % 32 == 0) std::fprintf(out, "\n%03u:", unsigned(e));
    std::fprintf(out, " %d", t[e]);
  }
  std::fprintf(out, "\n");
}

void dump(FILE* out) {
  if (out == nullptr) return;
  std::fprintf(out, "\nRouter Configuration\n====================\n\n");
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    const RtrInstance& in = rtrCtx->instances[i];
    // Active instances have both sides started, so the device pointers used for the domain queries
    // below are set.
    if (!in.active) continue;
    for (int32_t s = 0; s < 2; ++s) {
      const RtrSide& sd = in.side[s];
      std::fprintf(out, "Router Instance %d Side %d: Port %d Handle %d Index %d\n", int(i), int(s), int(sd.port),
                   int(sd.handle), sd.dev != nullptr ? int(sd.dev->index) : -1);
    }
    // Masking with 3 keeps the index inside the four algorithm names.
    std::fprintf(out, "Algorithm: RAM: %s EEPROM: %s\nStatus: %s/%s\nFlood: Side 0: %u Side 1: %u\n",
                 kAlgName[in.ram_alg & 3], kAlgName[in.eeprom_alg & 3], RtrOnline(i) ? "ONLINE" : "OFFLINE",
                 in.disabled ? "DISABLED" : "ENABLED", unsigned(in.flood[0]), unsigned(in.flood[1]));
    for (int32_t s = 0; s < 2; ++s) {
      for (int32_t d = 0; d < 2; ++d) {
        uint8_t dom[16];
        RouterGetDomain(in.side[s].dev, d, dom);
        std::fprintf(out, "Domain %d/Side %d: Len: %d ID:", int(d), int(s), dom[8]);
        // A length of 255 marks an unused domain, whose tables are left out further down as well.
        if (dom[8] == 255) {
          std::fprintf(out, " unused\n");
        } else {
          for (int k = 0; k < 6; ++k) std::fprintf(out, " %02x", dom[k]);
          std::fprintf(out, "\n");
        }
      }
    }
    for (int32_t s = 0; s < 2; ++s) {
      for (int32_t d = 0; d < 2; ++d) {
        uint8_t dom[16];
        RouterGetDomain(in.side[s].dev, d, dom);
        if (dom[8] == 255) continue;
        for (uint32_t kind = 0; kind < 2; ++kind) {
          for (int copy = 0; copy < 2; ++copy) {
            std::fprintf(out, "Domain %d/Side %d %s %s", int(d), int(s), copy == 0 ? "RAM" : "EEPROM",
                         kind == 0 ? "SUBNET" : "GROUP");
            const RtrTables& t = copy == 0 ? in.ram : in.eeprom;
            dump_table(out, t.t + rtr_table(uint32_t(s), kind, uint32_t(d)));
          }
        }
      }
    }
  }
}

// Returns 1 when the code belongs to the router and 0 otherwise, in which case the output record
// stays untouched. The input pointer's type depends on the code and must match what the public
// function passed.
int api(const TavroExtApiArgs* a) {
  auto* out = static_cast<RtrApiOut*>(a->out);
  int r = 0;
  switch (a->code) {
    case RTR_API_SHUTDOWN:
      // May free the context, so nothing after the switch may use rtrCtx.
      r = RouterShutdownHandler();
      break;
    case RTR_API_ADD_PORT:
      r = add_port(static_cast<const TavroRtrPortParams*>(a->in));
      break;
    case RTR_API_REMOVE_PORT:
      r = remove_port(*static_cast<const KdiHandle*>(a->in));
      break;
    case RTR_API_FAR_SIDE:
      // The result stays 0 even when there is no far side; a zero handle is what tells the caller.
      if (out != nullptr) out->handle = far_side(*static_cast<const KdiHandle*>(a->in));
      break;
    case RTR_API_DUMP:
      dump(static_cast<FILE*>(a->in));
      break;
    case RTR_API_FWD: {
      const auto* f = static_cast<const TavroRtrFwdArgs*>(a->in);
      if (!RtrInstanceOk(f->instance)) {
        r = 3;
      } else {
        rtrCtx->instances[f->instance].fwd_disabled = f->disable ? 1 : 0;
      }
      break;
    }
    case RTR_API_ALG_LOCK: {
      const auto* l = static_cast<const TavroRtrLockArgs*>(a->in);
      if (!RtrInstanceOk(l->instance) || l->algorithm == TAVRO_RTR_LEARNING || l->algorithm > TAVRO_RTR_REPEATER) {
        r = 3;
        break;
      }
      RtrInstance& in = rtrCtx->instances[l->instance];
      // An algorithm in use in either copy can be neither locked nor unlocked.
      if (l->algorithm == in.ram_alg || l->algorithm == in.eeprom_alg) {
        r = 3;
        break;
      }
      in.locked[l->algorithm] = l->lock ? 1 : 0;
      break;
    }
    case RTR_API_STATS: {
      const auto* s = static_cast<const TavroRtrStatsArgs*>(a->in);
      if (!RtrInstanceOk(s->instance)) {
        r = 3;
        break;
      }
      RtrInstance& in = rtrCtx->instances[s->instance];
      for (int k = 0; k < 2; ++k) {
        // A null record just resets the counters. Otherwise the counts are added to what the
        // record holds: 10 in the record and 5 on the side give 15, so a caller who wants plain
        // values has to zero it first.
        if (s->stats != nullptr) {
          s->stats->handle[k] = in.side[k].handle;
          s->stats->port[k] = in.side[k].port;
          s->stats->forwarded[k] += in.side[k].forwarded;
        }
        in.side[k].forwarded = 0;
      }
      break;
    }
    default:
      return 0;
  }
  if (out != nullptr) out->result = r;
  return 1;
}

// The API's way to the stack task: 4 when the call did not get through.
int call(uint32_t code, void* in, KdiHandle* handle = nullptr) {
  // The record and the arguments live on the caller's stack, so the API call must not return
  // before the stack task is done with them.
  RtrApiOut out{0, 0};
  if (TavroExtModuleAPICall(code, in, &out) != 0) return 4;
  if (handle != nullptr) *handle = out.handle;
  return out.result;
}

// Touches the user value for the init event alone, as it points into the stack frame of
// TavroRtrInit.
int registered_init(uint32_t event, void*, uintptr_t user) {
  if (event != TAVRO_EXT_INIT) return 0;
  auto* a = reinterpret_cast<RtrInitArgs*>(user);
  a->result = create(a->params);
  return 1;
}

}  // namespace

BSP_STARTUP_ENTRY(routing_router, "router", 70, nullptr, reset_router);

// Copies the operations, so the caller's record may go away afterwards. A null pointer removes
// them, and CN/IP ports can then no longer be added.
void RouterSetCnipOps(const RtrCnipOps* ops) { rtrCnip = ops != nullptr ? *ops : RtrCnipOps{}; }

// ---- API ---------------------------------------------------------------------------------

int TavroRtrInit(const TavroRtrInitParams* params) {
  if (params == nullptr || params->instances < 1 || params->groups < 0 || params->port_count < 1) return 3;
  RtrInitArgs a{params, 4};
  if (TavroExtModuleRegister(registered_init, 0, reinterpret_cast<uintptr_t>(&a)) != 0) return 4;
  return a.result;
}

int TavroRtrShutdown() { return call(RTR_API_SHUTDOWN, nullptr); }

int TavroRtrAddPort(KdiHandle handle, int32_t instance, int32_t port, int32_t type, int32_t type_arg) {
  // Checks what can be judged without the context. Ranges that depend on it, such as the port
  // count and the group count, are tested in add_port on the stack task.
  if (handle == 0 || instance < 0 || port < 0 || type < 0 || type > TAVRO_RTR_PORT_CHANNEL) return 3;
  if (type != TAVRO_RTR_PORT_PLAIN && type_arg < 0) return 3;
  TavroRtrPortParams p{handle, instance, port, type, type_arg};
  return call(RTR_API_ADD_PORT, &p);
}

int TavroRtrRemovePort(KdiHandle handle) {
  if (handle == 0) return 3;
  return call(RTR_API_REMOVE_PORT, &handle);
}

KdiHandle TavroRtrGetFarSide(KdiHandle handle) {
  KdiHandle far = 0;
  // A failed call and a missing far side both come back as 0.
  if (handle == 0 || call(RTR_API_FAR_SIDE, &handle, &far) != 0) return 0;
  return far;
}

int TavroRtrDumpTables(FILE* out) {
  if (out == nullptr) return 3;
  return call(RTR_API_DUMP, out);
}

int TavroRtrInstanceDisableFwd(int32_t instance) {
  if (instance < 0) return 3;
  TavroRtrFwdArgs a{instance, 1};
  return call(RTR_API_FWD, &a);
}

int TavroRtrInstanceEnableFwd(int32_t instance) {
  if (instance < 0) return 3;
  TavroRtrFwdArgs a{instance, 0};
  return call(RTR_API_FWD, &a);
}

int TavroRtrDisableRtrAlgorithm(int32_t instance, uint32_t algorithm) {
  if (instance < 0 || algorithm == TAVRO_RTR_LEARNING || algorithm > TAVRO_RTR_REPEATER) return 3;
  TavroRtrLockArgs a{instance, algorithm, 1};
  return call(RTR_API_ALG_LOCK, &a);
}

int TavroRtrEnableRtrAlgorithm(int32_t instance, uint32_t algorithm) {
  if (instance < 0 || algorithm == TAVRO_RTR_LEARNING || algorithm > TAVRO_RTR_REPEATER) return 3;
  TavroRtrLockArgs a{instance, algorithm, 0};
  return call(RTR_API_ALG_LOCK, &a);
}

int TavroRtrGetStats(int32_t instance, TavroRtrStats* stats) {
  if (instance < 0) return 3;
  TavroRtrStatsArgs a{instance, stats};
  return call(RTR_API_STATS, &a);
}

int TavroRtrClearNVMem(int32_t storage_sel, int32_t instances) {
  // Works on the files directly in the calling thread, so it is refused while a context exists
  // that has them in use.
  if (rtrCtx != nullptr) return 5;
  int first = RouterFileDelete(storage_sel, RTR_FILE_GLOBAL);
  for (int32_t i = 0; i < instances; ++i) {
    const int r = RouterFileDelete(storage_sel, RTR_FILE_INSTANCE + uint32_t(i));
    // Goes on deleting after a failure and keeps the first error.
    if (first == 0) first = r;
  }
  return first;
}

// ---- handlers -----------------------------------------------------------------------------

int RouterCbHandlerGlobal(uint32_t event, void* arg, uintptr_t) {
  switch (event) {
    case TAVRO_EXT_SHUTDOWN:
      RouterShutdownHandler();
      return 0;
    case TAVRO_EXT_API:
      return api(static_cast<const TavroExtApiArgs*>(arg));
    default:
      return 0;
  }
}

int RouterCbHandlerDevice(uint32_t event, void* arg, uintptr_t) {
  if (rtrCtx == nullptr) return 0;
  switch (event) {
    case TAVRO_EXT_FRAME_RECEIVED:
      RouterRcvHandler(static_cast<TavroExtFrameReceived*>(arg)->packet);
      return 0;
    case TAVRO_EXT_MODE_CHANGE: {
      auto* m = static_cast<TavroExtModeChange*>(arg);
      int32_t i = 0, s = 0;
      // A router has to receive frames that are addressed to other nodes. The filter is widened
      // for devices that sit on a side and already take part, and left alone for the rest.
      if (m->filter != nullptr && find_side(m->handle, &i, &s) && (*m->filter & KDI_FILTER_TAKES_PART)) {
        *m->filter |= KDI_FILTER_SEE_ALL;
      }
      return 0;
    }
    case TAVRO_EXT_STARTED:
      device_started(GetQnCtxFromHandle(*static_cast<KdiHandle*>(arg)));
      return 0;
    case TAVRO_EXT_STOPPED:
      device_stopped(GetQnCtxFromHandle(*static_cast<KdiHandle*>(arg)));
      return 0;
    default:
      return 0;
  }
}

// Checks all sides before releasing anything, so a refusal with 14 leaves the router fully
// working. After that, errors do not stop the shutdown; the first one is returned.
int RouterShutdownHandler() {
  if (rtrCtx == nullptr) return 0;
  // A started side keeps the whole module as it is.
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    for (const RtrSide& s : rtrCtx->instances[i].side) {
      if (s.handle != 0 && s.started) return 14;
    }
  }
  int first = 0;
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    for (RtrSide& s : rtrCtx->instances[i].side) {
      if (s.handle == 0) continue;
      if (s.cnip != nullptr && s.cri_slot >= 0 && rtrCnip.cri_release != nullptr) {
        rtrCnip.cri_release(s.cnip, s.cri_slot);
      }
      if (s.dev != nullptr && TavroExtModuleUnregisterDevice(s.dev->index, RouterCbHandlerDevice, 0) != 0 &&
          first == 0) {
        first = 4;
      }
      clear_side(&s);
    }
  }
  // Closed here because destroy ignores the results. It calls RouterFileShutdown once more on the
  // same files, so that function has to accept a file that is already closed.
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    if (RouterFileShutdown(&rtrCtx->instances[i].file) != 0 && first == 0) first = 10;
  }
  if (RouterFileShutdown(&rtrCtx->file) != 0 && first == 0) first = 10;
  destroy();
  return first;
}
