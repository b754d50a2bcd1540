/*
 * Runs the network diagnostic node as one thread: it opens the node's device, builds the loop
 * monitor, device monitor, twin router and channel monitor on it, and then serves their events.
 * Stack callbacks, timers and the service button reach the thread as event bits, and packets are
 * offered to the handlers in turn until one takes them. The settings live in one memory image
 * mapped onto an NV area; the blocks receive their values at init and write changes back through
 * small setters that sync the image. The image must therefore be mapped before any block is set
 * up, and all blocks must be initialised before the node is started. A separate entry merges the
 * chip ports into one redundant port.
 */
#include "firmware/lonmark/rednode.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "firmware/app/boardstate.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/ident.h"
#include "firmware/app/product.h"
#include "firmware/app/rednodecfg.h"
#include "firmware/app/sysmon.h"
#include "firmware/app/upper.h"
#include "firmware/app/wink.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/led.h"
#include "firmware/kdi/kdi_rdnt.h"
#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redfile.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/hw/trace.h"

namespace {

// Event bits of the thread.
constexpr uint32_t EV_PACKET = 0x01;
constexpr uint32_t EV_SERVICE_PIN = 0x02;
constexpr uint32_t EV_FT = 0x04;
constexpr uint32_t EV_HEARTBEAT = 0x08;
constexpr uint32_t EV_LOOP = 0x10;
constexpr uint32_t EV_LOOP_HB = 0x20;
constexpr uint32_t EV_TWIN_NEAR = 0x40;
constexpr uint32_t EV_TWIN_FAR = 0x80;
constexpr uint32_t EV_TWIN_FILE = 0x100;
constexpr uint32_t EV_TWIN_PARAM = 0x200;
constexpr uint32_t EV_TWIN_HB = 0x400;
constexpr uint32_t EV_MON_POLL = 0x800;
constexpr uint32_t EV_MON_HB = 0x1000;
// The two channel bits must stay adjacent and in this order, because init_blocks derives the
// second one by shifting the first.
constexpr uint32_t EV_CHANNEL0 = 0x2000;
constexpr uint32_t EV_CHANNEL1 = 0x4000;
// The OR of the fifteen bits above, 0x0001 to 0x4000. A further bit has to be added here too, or
// the thread would not wait for it.
constexpr uint32_t EV_ALL = 0x7FFF;
// The group masks only select which handler dispatch calls; the handler then receives the full set
// of bits and tells its own apart.
constexpr uint32_t EV_LOOP_ALL = EV_LOOP | EV_LOOP_HB;
constexpr uint32_t EV_TWIN_ALL = EV_TWIN_NEAR | EV_TWIN_FAR | EV_TWIN_FILE | EV_TWIN_PARAM | EV_TWIN_HB;
constexpr uint32_t EV_MON_ALL = EV_MON_POLL | EV_MON_HB;
constexpr uint32_t EV_CHANNEL_ALL = EV_CHANNEL0 | EV_CHANNEL1;

// Error reports.
constexpr uint32_t ERR_SYNC = 0x03000500;
constexpr uint32_t ERR_NEW_CONFIG = 0x01000501;
constexpr uint32_t ERR_INIT = 0x00000503;
constexpr uint32_t ERR_START = 0x00000504;
constexpr uint32_t ERR_EVENTS = 0x03000505;
constexpr uint32_t ERR_CONFIRM = 0x03000506;
constexpr uint32_t ERR_AREA = 0x00000507;
constexpr uint32_t ERR_SIGNAL = 0x03000508;
constexpr uint32_t ERR_NV = 0x00000509;
// A reset of the node that goes wrong is told, never taken out on the
// board: these two are warnings.
constexpr uint32_t ERR_RESET_OBJECTS = 0x0000050A;
constexpr uint32_t ERR_FAST_RESET = 0x0000050B;
constexpr uint32_t ERR_REDUNDANT = 0x00000114;
constexpr uint32_t ERR_REDUNDANT_PORTS = 0x03000114;

constexpr const char* kSyncFailed = "Could not sync NV memory area for monitoring node configuration";
constexpr const char* kMapFailed = "Could not map NV memory area for monitoring node configuration";

// The node's program id, a setting of the product (the maker's id); byte 6
// takes the channel type of the node's transceiver.
constexpr uint8_t kProgramId[8] = {0x90, 0x01, 0xB3, 0x01, 0x05, 0x00, 0x00, 0x10};
// The channel type is known only once the stack is configured, so init_node patches this byte in a
// copy and sets the id a second time.
constexpr int kProgIdChannelByte = 6;
constexpr uint32_t kChannelXcvr = 100;  // the channel's transceiver, for a sub-port
// The result of TavroConfigInterface that means try again; init_node sleeps and repeats on it,
// while other non-zero results end the start.
constexpr int kNotReady = 25;
constexpr uint32_t kPollTicks = 100;
constexpr uint32_t kFastResetSeconds = 10;
constexpr const char* kNodeDevice = "KdiPortR1R2-001";
// The blocks after the "@" stand in the order of their object index: 0 the node object, 1 the loop
// monitor, 2 the device monitor, 3 the twin router, and "[2]" takes 4 and 5 for the channels.
// init_blocks hands out the same indices, so both change together.
constexpr const char* kSelfDoc =
    "&3.3@0,137Bus Loop Monitor,136Device Monitor,20001Twin Router,132[2]Channel Monitor;Network Diagnostic Node";

// Fills the seconds field alone, without a carry into minutes, so s should stay below 60; the
// defaults use 2 and 15.
constexpr SNVT_elapsed_tm seconds(uint8_t s) { return SNVT_elapsed_tm{0, 0, 0, s, 0}; }

// The type number goes above the seven flag bits: type 1 with flags 0x39 gives 0x80 | 0x39 = 0xB9.
// Types from 512 up would be cut off by the 16-bit result.
uint16_t desc(uint32_t snvt, uint32_t flags) { return uint16_t(snvt << 7 | flags); }

// Node-level NVs.
enum : int { NV_DEV_MAJ_VER, NV_DEV_MIN_VER, NV_SYSTEM_TEMP_, NV_SUPPLY_VOLT_, NV_NODE_COUNT };
// The rows follow the slot enum, since make_node_nvs and node_nv use the same number for the row,
// for nvIdx and for the value to answer with.
const FbNvRow kNodeRows[NV_NODE_COUNT] = {
    {"nciDevMajVer", 0x7B, 0x62, "&0,,0\x84,165;", 0, {0, 0}, 0, 0},
    {"nciDevMinVer", 0x7B, 0x62, "&0,,0\xA4,166;", 0, {0, 0}, 0, 0},
    {"nvoSystemTemp", desc(SNVT_TEMP, 0x39), 0x32, "@0#128;system temperature", 0, {0, 0}, 0, 0},
    {"nvoSupplyVolt", desc(SNVT_VOLT, 0x39), 0x32, "@0#129;supply voltage", 0, {0, 0}, 0, 0},
};
constexpr uint8_t kDevMajorVersion = 1;
constexpr uint8_t kDevMinorVersion = 0;

// The thread that receives the events; 0 until init_node runs, which RedNodeServbtnDeliver uses to
// refuse early presses.
OssiThreadId redEvent;
KdiHandle redQnHandle;
// A slot stays -1 when its variable could not be created.
int32_t nvIdx[NV_NODE_COUNT] = {-1, -1, -1, -1};
uint16_t nvEntry[NV_NODE_COUNT];
// The working copy of the settings. A change becomes permanent only through sync_cfg.
RedNodeCfg redNodeCfg;
// A reset of the node by network management waits for its end.
bool resetPending;
// A tick count, meaningful only while resetPending is set.
uint32_t resetDue;
// Written by the node's thread and read from others through RedNodeState, hence volatile.
volatile int nodeState = RED_NODE_STARTING;
bool cfgMapped;  // NV area 770 is mapped onto redNodeCfg

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

// The stored image keeps its pad bytes zero (an elapsed time has one
// behind its seconds).
void tidy(RedNodeCfg* c) {
  // Assigning a whole elapsed time may bring along whatever its source had in the pad byte, so
  // this runs before each sync and not just once for the defaults.
  for (SNVT_elapsed_tm* t : {&c->max_sts_send_t, &c->min_red_snd_t, &c->min_mon_snd_t, &c->monitor_ival}) {
    reinterpret_cast<uint8_t*>(t)[offsetof(SNVT_elapsed_tm, second) + 1] = 0;
  }
  std::memset(c->pad0, 0, sizeof c->pad0);
  std::memset(c->pad1, 0, sizeof c->pad1);
}

// Until the area is mapped, a change stays in memory only. A failed sync is reported but not
// returned, and the new value remains in force in memory.
void sync_cfg() {
  tidy(&redNodeCfg);
  if (cfgMapped && OssiNvMemSync(RED_NODE_NV_AREA) != OSSI_OK) report(ERR_SYNC, kSyncFailed);
}

// ---- the setters through which the blocks persist their settings ------------------
void SetRedLoopEnabledVal(const uint8_t* v) {
  // The setters store the value as given, without a range check, and then sync the whole image.
  redNodeCfg.loop_enabled = *v;
  sync_cfg();
}
void SetRedTwinEnabledVal(const uint8_t* v) {
  redNodeCfg.twin_enabled = *v;
  sync_cfg();
}
void SetMinRedSndT(const SNVT_elapsed_tm* v) {
  redNodeCfg.min_red_snd_t = *v;
  sync_cfg();
}
void SetMaxRetries(const uint16_t* v) {
  redNodeCfg.max_retries = *v;
  sync_cfg();
}
void SetHistorySize(const uint16_t* v) {
  redNodeCfg.history_size = *v;
  sync_cfg();
}
void SetWarningLimit(const uint16_t* v) {
  redNodeCfg.warning_limit = *v;
  sync_cfg();
}
void SetMinMsgs(const uint16_t* v) {
  redNodeCfg.min_msgs = *v;
  sync_cfg();
}
void SetRedMonEnabledVal(const uint8_t* v) {
  redNodeCfg.mon_enabled = *v;
  sync_cfg();
}
void SetMinMonSndT(const SNVT_elapsed_tm* v) {
  redNodeCfg.min_mon_snd_t = *v;
  sync_cfg();
}
void SetLoopMaxSendTime(const uint16_t* v) {
  redNodeCfg.loop_max_send_time = *v;
  sync_cfg();
}
void SetMonMaxSendTime(const uint16_t* v) {
  redNodeCfg.mon_max_send_time = *v;
  sync_cfg();
}
void SetTwinMaxSendTime(const uint16_t* v) {
  redNodeCfg.twin_max_send_time = *v;
  sync_cfg();
}
void SetChannelObjEnabledVal(const uint8_t* v, uint32_t i) {
  // The per-channel arrays have two elements, index 0 for the near port and 1 for the IP port.
  // Another index is dropped before anything is written or synced.
  if (i > 1) return;
  redNodeCfg.channel_enabled[i] = *v;
  sync_cfg();
}
void SetBandUtilLimit(const uint8_t* v, uint32_t i) {
  if (i > 1) return;
  redNodeCfg.band_util_limit[i] = *v;
  sync_cfg();
}
void SetCrcErrorLimit(const uint8_t* v, uint32_t i) {
  if (i > 1) return;
  redNodeCfg.crc_error_limit[i] = *v;
  sync_cfg();
}
void SetMissPreaLimit(const uint32_t* v, uint32_t i) {
  if (i > 1) return;
  redNodeCfg.miss_prea_limit[i] = *v;
  sync_cfg();
}
void SetMonitorIval(const SNVT_elapsed_tm* v) {
  redNodeCfg.monitor_ival = *v;
  sync_cfg();
}

// ---- callbacks of the blocks ------------------------------------------------------------
// The twin router's state on the LED of the second chip port, which the
// redundant port leaves free.
void TwinStatusCb(KdiHandle, const RedTwinStatusWords* s, uintptr_t) {
  const uint32_t led = PortLed(1);
  // Holds for the codes the switch does not name; a flash of -1 means no flashing.
  uint32_t steady = LED_SECOND;
  int32_t flash = -1;
  switch (s->code) {
    case RED_TWIN_DISABLED:
      steady = LED_FIRST;
      break;
    case RED_TWIN_NEGOTIATE_PASSIVE:
    case RED_TWIN_NEGOTIATE_ACTIVE:
    // The hot standby looks the same as the two negotiating states.
    case RED_TWIN_SECONDARY_HOTSTANDBY:
      steady = LED_BOTH;
      flash = LED_BOTH;
      break;
    case RED_TWIN_PRIMARY:
      // A healthy primary has the first colour as both steady and flash colour, a healthy
      // secondary flashes that colour over a dark LED. A path error gives both roles the same
      // two-colour look, so the role cannot be read from the LED then.
      steady = s->ip_path_error ? LED_BOTH : LED_FIRST;
      flash = s->ip_path_error ? LED_BOTH : LED_FIRST;
      break;
    case RED_TWIN_SECONDARY:
      steady = s->ip_path_error ? LED_BOTH : LED_OFF;
      flash = s->ip_path_error ? LED_BOTH : LED_FIRST;
      break;
    default:
      break;
  }
  led_set(led, 10, steady);
  if (flash >= 0) {
    led_flash(led, 9, uint32_t(flash), 50);
  } else {
    // Gives up the flash level, so that a flash from an earlier state does not outlive it.
    led_release(led, 9);
  }
}

// Every ring check: the warning of the redundant port, a new poll round.
void LoopStatusCb(KdiHandle, const RedLoopState* state, uintptr_t) {
  // Other states change neither the warning nor the poll round. Of these three only the open ring
  // sets the warning; inactive and closed clear it.
  if (*state != RED_LOOP_INACTIVE && *state != RED_LOOP_OPEN && *state != RED_LOOP_CLOSED) return;
  SetPortWarning(0, *state == RED_LOOP_OPEN ? 1 : 0);
  RedMonObjRestartMonitor();
}

// Called by the stack for this node's device. It just wakes the thread, so the packets are handled
// there and not in the caller's context.
void SignalFunction(KdiHandle, uintptr_t) {
  if (_OssiEventSend(redEvent, EV_PACKET) != OSSI_OK) report(ERR_SIGNAL, "Could not send event");
}

// Ends the use of a packet. Each one is confirmed once, by the handler that took it or else by
// receive_packets, and must not be touched afterwards.
void confirm(void* packet) {
  if (TavroConfirmPacket(packet) != 0) report(ERR_CONFIRM, "Error confirming packet");
}

// ---- the node-level NVs and the last packets --------------------------------------------
void node_nv(int slot, TavroMsgIn* in) {
  // Only polls get an answer; updates of these variables leave here and are simply confirmed by
  // RedPacketIn.
  if (in->head.kind != TAVRO_PK_NVPOLL_IN) return;
  uint8_t net[2];
  switch (slot) {
    case NV_DEV_MAJ_VER:
      net[0] = kDevMajorVersion;
      FbAnswerPoll(in, net, 1);
      break;
    case NV_DEV_MIN_VER:
      net[0] = kDevMinorVersion;
      FbAnswerPoll(in, net, 1);
      break;
    case NV_SYSTEM_TEMP_:
      snvt_put16(net, nvoSystemTemp);
      FbAnswerPoll(in, net, 2);
      break;
    // The supply voltage, the one slot left, as the caller passes only found slots. A slot added
    // to the enum needs its own case, or it would be answered with the voltage.
    default:
      // The cast keeps the bit pattern, so a negative value goes out in two's complement.
      snvt_put16(net, uint16_t(nvoSupplyVolt));
      FbAnswerPoll(in, net, 2);
      break;
  }
}

int RedPacketIn(void* packet) {
  // The first byte of a packet tells its kind, and with it whether the incoming or the outgoing
  // layout applies.
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  switch (kind) {
    case TAVRO_PK_NV_OUT:
    case TAVRO_PK_NV_IN:
    case TAVRO_PK_NVPOLL_IN: {
      const bool out = kind == TAVRO_PK_NV_OUT;
      const int32_t index =
          out ? static_cast<TavroMsgOut*>(packet)->nv_index : static_cast<TavroMsgIn*>(packet)->nv_index;
      const int slot = FbFindSlot(nvIdx, NV_NODE_COUNT, index);
      // Not one of the node-level variables: the packet stays unconsumed and receive_packets
      // confirms it.
      if (slot < 0) return 0;
      if (!out) node_nv(slot, static_cast<TavroMsgIn*>(packet));
      confirm(packet);
      return 1;
    }
    case TAVRO_PK_RESET_BEGIN: {
      // The first block that fails ends the loop, so the later ones are not reset. The reset is
      // still confirmed and awaited like a good one.
      for (int (*reset)() : {RedLoopObjReset, RedMonObjReset, RedTwinObjReset, TavroChannelObjReset}) {
        if (reset() != 0) {
          report(ERR_RESET_OBJECTS, "Could not reset objects");
          break;
        }
      }
      confirm(packet);
      // The end of the reset is awaited while the node's packets go on.
      resetPending = true;
      // Ten seconds from now, in ticks; at 100 ticks per second that is 1000 ticks. RedNodeThread
      // checks the deadline.
      resetDue = rtems_clock_ticks_since_boot() + kFastResetSeconds * time_ticks_per_second();
      return 1;
    }
    case TAVRO_PK_RESET_DONE:
      // An end that was not awaited, or that comes after the deadline has cleared the flag, is
      // left for receive_packets to confirm.
      if (!resetPending) return 0;
      resetPending = false;
      confirm(packet);
      return 1;
    case TAVRO_PK_WINK:
      Wink(0);
      confirm(packet);
      return 1;
    default:
      return 0;
  }
}

using PacketFn = int (*)(void* packet);
// Asked in this order until one returns non-zero. RedPacketIn is last, so it sees a reset or a
// wink only when the five blocks before it have declined the packet.
const PacketFn PacketProcessFn[6] = {TavroNodeObjPacketIn, RedLoopObjPacketIn, RedMonObjPacketIn,
                                     RedTwinObjPacketIn,   TavroChannelObjPacketIn, RedPacketIn};

void receive_packets() {
  // The queue is emptied on each wake-up, because an event bit does not count: three packets
  // signalled before the thread runs set the bit once.
  while (void* p = TavroReceivePacketEx(redQnHandle)) {
    bool taken = false;
    for (PacketFn fn : PacketProcessFn) {
      if (fn(p) != 0) {
        taken = true;
        break;
      }
    }
    if (!taken) confirm(p);
  }
}

// ---- start ----------------------------------------------------------------------------
bool map_config() {
  // The size reported by the create call tells the cases apart: 0 is a new area, which gets the
  // defaults, and the size of RedNodeCfg is a stored image to be used as it is.
  uint32_t size = 0;
  if (OssiNvMemCreate(RED_NODE_NV_AREA, &size, 0) != OSSI_OK) {
    report(ERR_AREA, "Could not create NV memory area for monitoring node configuration");
    return false;
  }
  // An image of another size has a different layout. It is left untouched and the node does not
  // start, rather than reading settings from the wrong offsets.
  if (size != 0 && size != sizeof(RedNodeCfg)) {
    report(ERR_AREA, kMapFailed);
    return false;
  }
  if (OssiNvMemMap(RED_NODE_NV_AREA, &redNodeCfg, sizeof redNodeCfg, OSSI_NVMEM_SHADOW, 0) != OSSI_OK) {
    report(ERR_AREA, kMapFailed);
    return false;
  }
  // Must come before the defaults are stored, as sync_cfg skips the NV area while this is false.
  cfgMapped = true;
  if (size == 0) {
    report(ERR_NEW_CONFIG, "");
    redNodeCfg = RedNodeDefaultCfg();
    sync_cfg();
  }
  return true;
}

// Reads the status send time from redNodeCfg, so the settings must be mapped first. Fields not
// named here are zero.
TavroNodeObjInitRec node_object_record() {
  TavroNodeObjInitRec r{};
  r.event_thread = redEvent;
  r.opt_config = 1;
  r.opt_time_set = 0;
  r.opt_file_transfer = 1;
  r.ft_event = EV_FT;
  r.lookup = RedFileLookup;
  r.count = RedFileCnt;
  r.open = RedFileOpen;
  r.close = RedFileClose;
  r.seek = nullptr;
  r.read = RedFileRead;
  r.write = RedFileWrite;
  r.file_user = 0;
  r.opt_heartbeat = 1;
  r.hb_event = EV_HEARTBEAT;
  r.max_sts_send_t = redNodeCfg.max_sts_send_t;
  r.max_sts_send_t_cb = RedNodeObjSetMaxStsSendT;
  r.opt_alarms = 1;
  r.opt_date_event = 0;
  return r;
}

TavroQnInitParams device_record(const TavroNodeObjInitRec& rec) {
  TavroQnInitParams p{};
  p.w[TAVRO_QN_DOMAINS] = 2;
  p.w[TAVRO_QN_ADDRESSES] = 15;
  // The variables made outside the node object, the four rows above and those of the blocks, have
  // to fit into these 84. Blocks that gain variables may need a larger number.
  p.w[TAVRO_QN_NVS] = TavroNodeObjNvCnt(&rec) + 84;
  p.w[TAVRO_QN_ALIASES] = 128;
  p.w[TAVRO_QN_TAGS] = 0;
  std::memcpy(&p.w[TAVRO_QN_PROGRAM_ID], kProgramId, sizeof kProgramId);
  p.w[7] = 1;
  p.w[11] = 32;
  p.w[TAVRO_QN_CLOCK_HZ] = 20000000;
  p.w[TAVRO_QN_CLOCK_CODE] = 6;
  p.w[TAVRO_QN_MARKER] = TAVRO_INIT_MARKER;
  p.w[TAVRO_QN_FILE_VERSION] = 0;
  p.w[TAVRO_QN_CLASSIC] = 1;
  return p;
}

void make_node_nvs() {
  for (int s = 0; s < NV_NODE_COUNT; ++s) {
    int32_t index = -1;
    // One row per call, so a failure costs just that variable: the others are still made and the
    // start goes on.
    if (FbCreateNvs(redQnHandle, &kNodeRows[s], 1, 0, 0, &index, &nvEntry[s]) != 0) {
      report(ERR_NV, "Could not create network variable");
      continue;
    }
    nvIdx[s] = index;
  }
}

// near is the handle of port 0 and far that of the IP port; both must be valid. The blocks take
// their settings from redNodeCfg as it is at this moment.
int init_blocks(KdiHandle near, KdiHandle far) {
  RedLoopObjInitParams loop{};
  loop.pair = 0;
  loop.event_thread = redEvent;
  loop.loop_event = EV_LOOP;
  loop.hb_event = EV_LOOP_HB;
  loop.object_index = 1;
  loop.present = 1;
  loop.enabled = redNodeCfg.loop_enabled;
  loop.enable_setter = SetRedLoopEnabledVal;
  loop.max_send_time = redNodeCfg.loop_max_send_time;
  loop.max_send_time_setter = SetLoopMaxSendTime;
  loop.status_cb = LoopStatusCb;
  loop.status_user = 0;
  if (RedLoopObjInit(redQnHandle, &loop) != 0) return -1;

  RedMonObjInitParams mon{};
  mon.event_thread = redEvent;
  mon.ping_event = EV_MON_POLL;
  mon.hb_event = EV_MON_HB;
  mon.object_index = 2;
  mon.present = 1;
  // The loop monitor above can switch ring-side tracking on only with this option; without it
  // those calls return 134.
  mon.loop_option = 1;
  mon.enabled = redNodeCfg.mon_enabled;
  mon.enable_setter = SetRedMonEnabledVal;
  mon.max_send_time = redNodeCfg.mon_max_send_time;
  mon.max_send_time_setter = SetMonMaxSendTime;
  mon.ping_interval = redNodeCfg.min_mon_snd_t;
  mon.ping_interval_setter = SetMinMonSndT;
  if (RedMonObjInit(redQnHandle, &mon) != 0) return -1;

  RedTwinObjInitParams twin{};
  twin.event_thread = redEvent;
  twin.near_event = EV_TWIN_NEAR;
  twin.far_event = EV_TWIN_FAR;
  twin.file_event = EV_TWIN_FILE;
  twin.param_event = EV_TWIN_PARAM;
  twin.hb_event = EV_TWIN_HB;
  twin.object_index = 3;
  twin.option = 1;
  twin.enabled = redNodeCfg.twin_enabled;
  twin.enabled_setter = SetRedTwinEnabledVal;
  twin.max_send_time = redNodeCfg.twin_max_send_time;
  twin.max_send_time_setter = SetTwinMaxSendTime;
  twin.min_red_snd_t = redNodeCfg.min_red_snd_t;
  twin.min_red_snd_t_setter = SetMinRedSndT;
  twin.max_retries = redNodeCfg.max_retries;
  twin.max_retries_setter = SetMaxRetries;
  twin.history_size = redNodeCfg.history_size;
  twin.history_size_setter = SetHistorySize;
  twin.warning_limit = redNodeCfg.warning_limit;
  twin.warning_limit_setter = SetWarningLimit;
  twin.min_msgs = redNodeCfg.min_msgs;
  twin.min_msgs_setter = SetMinMsgs;
  twin.router_instance = 0;
  twin.near_node = near;
  twin.far_node = far;
  twin.status_cb = TwinStatusCb;
  twin.status_user = 0;
  if (RedTwinObjInit(redQnHandle, &twin) != 0) return -1;

  TavroChannelObjInitParams ch{};
  ch.event_thread = redEvent;
  ch.port_count = 2;
  ch.config_nvs = 1;
  ch.interval = redNodeCfg.monitor_ival;
  ch.enable_setter = SetChannelObjEnabledVal;
  ch.band_limit_setter = SetBandUtilLimit;
  ch.crc_limit_setter = SetCrcErrorLimit;
  ch.preamble_limit_setter = SetMissPreaLimit;
  ch.interval_setter = SetMonitorIval;
  TavroChannelObjPortInit ports[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    // Channel i gets object 4 + i, port number i + 1 and event 0x2000 << i; the second one is thus
    // object 5, port 2, event 0x4000.
    ports[i].object_index = uint16_t(4 + i);
    ports[i].port_number = uint16_t(i + 1);
    ports[i].handle = i == 0 ? near : far;
    ports[i].event = EV_CHANNEL0 << i;
    ports[i].enabled = redNodeCfg.channel_enabled[i];
    ports[i].band_limit = redNodeCfg.band_util_limit[i];
    ports[i].crc_limit = redNodeCfg.crc_error_limit[i];
    ports[i].preamble_limit = redNodeCfg.miss_prea_limit[i];
  }
  return TavroChannelObjInit(redQnHandle, &ch, ports) == 0 ? 0 : -1;
}

// A start step that failed, for the trace.
int failed(int step) {
  hw::trace::line("rednode", "start step %d failed", step);
  return -1;
}

// Start-up steps 1-15 (0), else -1 with the report given.
int init_node() {
  // The events go to the calling thread, so this must run on the node's own thread. It comes first
  // because the packet callback registered below sends to it.
  redEvent = rtems_task_self();
  if (!map_config()) return failed(2);
  TavroNodeObjInitRec rec = node_object_record();
  const KdiHandle node = TavroOpenQn(kNodeDevice);
  if (node == 0) return failed(7);
  redQnHandle = node;
  if (TavroRegisterCallback(node, SignalFunction, 0) != 0) return failed(8);
  // The chip port must be port 0 exactly; a missing one fails here as well. The waiting loop below
  // relies on that number.
  if (PortGetClassPort(PORT_CLASS_CHIP, 0) != 0) return failed(9);
  const int32_t ip = PortGetClassPort(PORT_CLASS_IP, 0);
  if (ip < 0) return failed(9);
  while (Port2Qn(0) == 0 || Port2Qn(ip) == 0) _OssiThreadDelay(kPollTicks);
  // Both are non-zero here, as the loop above waits until the two ports have their handles.
  const KdiHandle near = Port2Qn(0), far = Port2Qn(ip);
  TavroQnInitParams params = device_record(rec);
  int r = 0;
  while ((r = TavroConfigInterface(node, kChannelXcvr, &params, 0)) == kNotReady) _OssiThreadDelay(kPollTicks);
  if (r != 0) return failed(10);
  uint32_t xcvr = 0;
  // Asked only after the interface is configured, as the node takes over the channel's transceiver
  // with that step.
  if (TavroGetCurrentXcvr(node, &xcvr) != 0) return failed(11);
  uint8_t prog_id[8];
  std::memcpy(prog_id, kProgramId, sizeof prog_id);
  prog_id[kProgIdChannelByte] = uint8_t(TavroXcvrId2LonMarkChannelType(xcvr));
  if (TavroSetProgIdString(node, prog_id) != 0) return failed(11);
  if (TavroSetSdString(node, kSelfDoc) != 0) return failed(12);
  RedAlarmInitParams alarms{RED_ALARM_COUNT};
  if (RedAlarmInit(&alarms) != 0) return failed(13);
  if (TavroNodeObjInit(node, &rec) != 0) return failed(14);
  make_node_nvs();
  return init_blocks(near, far) == 0 ? 0 : failed(15);
}

// Start-up steps 16-22.
int start_node() {
  const KdiHandle node = redQnHandle;
  // The stack runs before the blocks start. The steps keep their numbers from init_node's list, so
  // the trace names the exact one that failed.
  if (TavroStart(node, 0) != 0) return failed(16);
  if (TavroNodeObjStart(node) != 0) return failed(17);
  // An index is -1 here when make_node_nvs could not create the variable.
  if (SysMonAddIf(node, nvIdx[NV_SYSTEM_TEMP_], nvIdx[NV_SUPPLY_VOLT_]) != 0) return failed(18);
  if (RedLoopObjStart(node) != 0) return failed(19);
  if (RedMonObjStart(node) != 0) return failed(20);
  if (RedTwinObjStart(node) != 0) return failed(21);
  return TavroChannelObjStart(node) == 0 ? 0 : failed(22);
}

// One wait can return several bits, and all of them are served in this pass. Packets come last,
// after the timers and block events that were pending with them.
void dispatch(uint32_t bits) {
  if (bits & EV_LOOP_ALL) RedLoopObjHandleLoopEvent(bits);
  if (bits & EV_SERVICE_PIN) TavroSPMessageSend(redQnHandle);
  if (bits & EV_FT) TavroNodeObjHandleFtEvent(redQnHandle, bits);
  if (bits & EV_HEARTBEAT) TavroNodeObjHandleHbEvent(redQnHandle, bits);
  if (bits & EV_MON_ALL) RedMonObjHandleMonEvent(bits);
  if (bits & EV_TWIN_ALL) RedTwinObjHandleEvent(bits);
  if (bits & EV_CHANNEL_ALL) TavroChannelObjHandleEvent(redQnHandle, bits);
  if (bits & EV_PACKET) receive_packets();
}

// Puts the state back to what it is before the first start. The handles are only forgotten, not
// closed.
void rednode_reset() {
  redEvent = 0;
  redQnHandle = 0;
  for (int32_t& i : nvIdx) i = -1;
  std::memset(&redNodeCfg, 0, sizeof redNodeCfg);
  resetPending = false;
  nodeState = RED_NODE_STARTING;
  cfgMapped = false;
}

}  // namespace

RedNodeCfg RedNodeDefaultCfg() {
  RedNodeCfg c;
  // Clears the pad bytes along with the fields, so that two default images are identical byte for
  // byte.
  std::memset(&c, 0, sizeof c);
  c.max_sts_send_t = SNVT_elapsed_tm{0, 0, 0, 0, 0};
  c.loop_enabled = 1;
  c.twin_enabled = 1;
  c.min_red_snd_t = seconds(15);
  c.max_retries = 2;
  c.history_size = 3;
  c.warning_limit = 14000;
  c.min_msgs = 5;
  c.mon_enabled = 1;
  c.min_mon_snd_t = seconds(15);
  c.loop_max_send_time = 0;
  // 0 turns the device monitor's heartbeat off.
  c.mon_max_send_time = 0;
  c.twin_max_send_time = 0;
  for (int i = 0; i < 2; ++i) {
    c.channel_enabled[i] = 1;
    c.band_util_limit[i] = 140;
    c.crc_error_limit[i] = 10;
    c.miss_prea_limit[i] = 0;
  }
  c.monitor_ival = seconds(2);
  tidy(&c);
  return c;
}

void RedNodeObjSetMaxStsSendT(KdiHandle, const SNVT_elapsed_tm* value) {
  redNodeCfg.max_sts_send_t = *value;
  sync_cfg();
}

// Replaces the chip ports by one redundant port. Returns 0, -1 when memory or the redundancy
// setting fails, or -2 when no chip port is present or a change to the ports fails; the two
// failures are reported with different codes.
int RedNodeEnableIf() {
  std::printf("\n");
  const int printed = std::printf("Enabling redundant mode (Port %d & Port %d)", 1, 2);
  std::fflush(stdout);
  int result = 0;
  // Port 0 leads when it is present, else port 1. The redundant port inherits the transceiver and
  // its configurations from this one.
  const int32_t base = PortPresent(0) ? 0 : PortPresent(1) ? 1 : -1;
  uint32_t* cfgs = nullptr;
  uint32_t count = 0;
  if (base < 0) {
    result = -2;
  } else {
    const bool both = PortPresent(0) && PortPresent(1);
    // The && keeps an absent port from being asked for its transceiver.
    const bool equal = both && PortGetXcver(0) == PortGetXcver(1) && PortGetXcverPort(0) == PortGetXcverPort(1);
    const uint32_t xcvr = PortGetXcver(base), xport = PortGetXcverPort(base);
    for (const XcvrCfgNode* n = PortGetXcvrCfgList(base); n != nullptr; n = n->next) ++count;
    // At least one element, because malloc may return null for size 0, which would look like a
    // lack of memory.
    cfgs = static_cast<uint32_t*>(std::malloc((count == 0 ? 1 : count) * sizeof(uint32_t)));
    if (cfgs == nullptr) {
      result = -1;
    } else {
      uint32_t k = 0;
      // The ids are copied out because the ports, and with them the list, are about to be removed.
      for (const XcvrCfgNode* n = PortGetXcvrCfgList(base); n != nullptr; n = n->next) cfgs[k++] = n->id;
      // The pair uses both chips with equal transceivers, else the base
      // port's chip alone.
      uint32_t mode = equal ? 12u : base == 0 ? 4u : 8u;
      // Two present ports with different transceivers give base 0 and mode 4; port 1 alone gives
      // 8, and an equal pair 12, which is 4 and 8 together.
      if (RdntSetConfig(0, &mode) != 0) {
        result = -1;
      } else if (PortRemove(base) != 0 || (both && PortRemove(1) != 0)) {
        result = -2;
      } else {
        // The new port always becomes port 0, also when port 1 was the base; init_node expects the
        // chip port there.
        PortDesc d{};
        std::snprintf(d.device_name, sizeof d.device_name, "KdiPortR%uR%u-000", 1u, 2u);
        std::snprintf(d.display_name, sizeof d.display_name, "Port R%uR%u", 1u, 2u);
        d.xcvr_type = xcvr;
        d.xcvr_port = xport;
        d.flags = PORT_FLAG_MNI | PORT_FLAG_REDUNDANT;
        d.port_class = PORT_CLASS_CHIP;
        // The configurations are added before the port is allocated; the first failure ends the
        // loop and skips the allocation.
        for (uint32_t i = 0; i < count && result == 0; ++i) {
          if (PortAddXcvrCfg(0, cfgs[i]) != 0) result = -2;
        }
        if (result == 0 && PortAlloc(0, &d) != 0) result = -2;
      }
    }
  }
  std::free(cfgs);
  PrintTestStatus(printed, result == 0 ? 1 : 0);
  if (result == -1) report(ERR_REDUNDANT, "Activating redundant mode failed");
  if (result == -2) report(ERR_REDUNDANT_PORTS, "Activating redundant mode failed");
  return result;
}

void RedNodeThread(uintptr_t, uintptr_t) {
  nodeState = RED_NODE_STARTING;
  if (init_node() != 0) {
    report(ERR_INIT, "Could not init monitoring node");
    nodeState = RED_NODE_FAILED;
    // A node that cannot be set up ends its own thread; the state stays failed for RedNodeState.
    _OssiThreadDelete(0);
    return;
  }
  if (start_node() != 0) {
    report(ERR_START, "Could not start monitoring node");
    nodeState = RED_NODE_FAILED;
    _OssiThreadDelete(0);
    return;
  }
  nodeState = RED_NODE_RUNNING;
  // Settings a configuration change cut short by a power loss left for it.
  RedNodeCfgReady();
  for (;;) {
    uint32_t bits = 0;
    uint32_t wait = OSSI_WAIT_FOREVER;
    if (resetPending) {
      // The signed difference stays right when the tick counter wraps: due at 0x10 and now
      // 0xFFFFFFF0 leaves 0x20, that is 32 ticks.
      const int32_t left = int32_t(resetDue - rtems_clock_ticks_since_boot());
      if (left <= 0) {
        // Cleared before the next round, so the warning comes once and the wait is unlimited
        // again.
        resetPending = false;
        report(ERR_FAST_RESET, "Fast reset of monitoring node failed");
        continue;
      }
      wait = uint32_t(left);
    }
    const int r = _OssiEventWait(EV_ALL, &bits, OSSI_EVENT_ANY, wait);
    // Not an error: the loop goes round and works out the remaining time anew, which is where an
    // expired reset is noticed.
    if (r == OSSI_EBUSY) continue;
    if (r != OSSI_OK) {
      report(ERR_EVENTS, "Error receiving events");
      continue;
    }
    dispatch(bits);
  }
}

int RedNodeServbtnDeliver(int32_t port) {
  // Port 0 is the node's chip port; a press on another port is no failure but sends nothing.
  if (port != 0) return 0;
  if (redEvent == 0) return -1;
  return _OssiEventSend(redEvent, EV_SERVICE_PIN) == OSSI_OK ? 0 : -1;
}

// 0 until init_node has opened the device.
KdiHandle RedNodeGetHandle() { return redQnHandle; }

int RedNodeState() { return nodeState; }

// Replaces all settings at once, or returns -1 with nothing changed. The blocks are not told here;
// they hold the values they were given at init. A failed sync is reported but still returns 0.
int RedNodeSetCfg(const RedNodeCfg* cfg) {
  if (cfg == nullptr || !cfgMapped) return -1;
  {
    // Covers only the copy, so that RedNodeGetCfg, under the same guard, cannot read a mix of old
    // and new settings; the NV sync runs outside it.
    FbNoDispatch guard;
    redNodeCfg = *cfg;
  }
  sync_cfg();
  return 0;
}

// Before the area is mapped this gives an all-zero image, not the defaults.
void RedNodeGetCfg(RedNodeCfg* out) {
  if (out == nullptr) return;
  FbNoDispatch guard;
  *out = redNodeCfg;
}

// The application reaches the node through these hooks.
extern "C" void lonmark_rednode_register() {
  appUpper.RedNodeEnableIf = RedNodeEnableIf;
  appUpper.RedNodeThread = RedNodeThread;
  appUpper.RedNodeServbtnDeliver = RedNodeServbtnDeliver;
}

namespace {
void rednode_startup_reset() {
  // The state is cleared first, then the hooks are set again, so a repeated start begins like the
  // first one.
  rednode_reset();
  lonmark_rednode_register();
}
}  // namespace

BSP_STARTUP_ENTRY(lonmark_rednode, "rednode", 80, lonmark_rednode_register, rednode_startup_reset);
