/*
 * Publishes the channel statistics of a node's ports as network variables, and takes limits, the
 * interval and clear requests from the network. TavroChannelObjInit must come first: it builds the
 * node's context and variables; TavroChannelObjStart then hands interval and limits to the
 * statistics service and registers StatIvalCb. After each interval the callback stores the records
 * and signals an event, on which TavroChannelObjHandleEvent converts them and sends what has
 * changed. TavroChannelObjPacketIn serves polls and updates from the last converted values. The
 * module's mutex guards the contexts, while the records shared with the callback are copied with
 * dispatching off.
 */
#include "firmware/lonmark/chanmon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/routing/stat.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// The type index sits above seven flag bits: type 8 with flags 0x3B gives 1024 + 59 = 0x43B. Flags
// must stay below 0x80.
constexpr uint16_t desc(uint32_t snvt, uint32_t flags) { return uint16_t(snvt << 7 | flags); }
constexpr uint32_t SNVT_LEV_CONT = 21;
constexpr uint32_t SNVT_COUNT_16 = 8;
// A bit number, not a mask: make_nvs passes 1 << OPT_CONFIG when configuration variables are
// wanted.
constexpr uint8_t OPT_CONFIG = 1;

constexpr uint16_t kCount32 = desc(SNVT_COUNT_32, 0x39);
constexpr uint16_t kLevCont = desc(SNVT_LEV_CONT, 0x39);

// Indexed by the CHANMON slot numbers, so the rows must keep the order of those constants;
// width_of, the send order and the nv and entry arrays depend on it.
constexpr FbNvRow kPortRows[CHANMON_PORT_NVS] = {
    {"nvoPort", desc(SNVT_COUNT_16, 0x3B), 0x0012, "@%d|1", 1, {0, 0}, 0, 0},
    {"nvoElapsedTime", desc(SNVT_ELAPSED_TM, 0x3B), 0x0012, "@%d|2", 1, {0, 0}, 0, 0},
    {"nvoAvgPackets", kCount32, 0x0012, "@%d|3", 1, {0, 0}, 0, 0},
    {"nvoIvalBandUtil", kLevCont, 0x0012, "@%d|4", 1, {0, 0}, 0, 0},
    {"nvoIvalCrcError", kLevCont, 0x0012, "@%d|5", 1, {0, 0}, 0, 0},
    {"nvoIvalMissPkt", kLevCont, 0x0012, "@%d|6", 1, {0, 0}, 0, 0},
    {"nvoIvalPackets", kCount32, 0x0012, "@%d|7", 1, {0, 0}, 0, 0},
    {"nvoTotalCrcError", kCount32, 0x0012, "@%d|8", 1, {0, 0}, 0, 0},
    {"nvoTotalMissPkt", kCount32, 0x0012, "@%d|9", 1, {0, 0}, 0, 0},
    {"nvoTotalPackets", kCount32, 0x0012, "@%d|10", 1, {0, 0}, 0, 0},
    {"nvoMaxBandUtil", kLevCont, 0x0012, "@%d|11", 1, {0, 0}, 0, 0},
    {"nvoMaxCrcError", kLevCont, 0x0012, "@%d|12", 1, {0, 0}, 0, 0},
    {"nvoMaxMissPkt", kLevCont, 0x0012, "@%d|13", 1, {0, 0}, 0, 0},
    {"nvoMaxPackets", kCount32, 0x0012, "@%d|14", 1, {0, 0}, 0, 0},
    {"nvoIvalMissPrea", kCount32, 0x0012, "@%d|15", 1, {0, 0}, 0, 0},
    {"nvoTotalMissPrea", kCount32, 0x0012, "@%d|16", 1, {0, 0}, 0, 0},
    {"nvoMaxMissPrea", kCount32, 0x0012, "@%d|17", 1, {0, 0}, 0, 0},
    {"nvoOverload", desc(SNVT_SWITCH, 0x39), 0x0010, "@%d|18", 1, {0, 0}, 0, 0},
    {"nvoOverloadRatio", kLevCont, 0x0012, "@%d|19", 1, {0, 0}, 0, 0},
    {"nciObjMajVer", desc(0, 0x7B), 0x0060, "&1,%d,0\x84,167;", 1, {0, 0}, OPT_CONFIG, 0},
    {"nciObjMinVer", desc(0, 0x7B), 0x0060, "&1,%d,0\xA4,168;", 1, {0, 0}, OPT_CONFIG, 0},
    {"nciBandUtilLimit", desc(SNVT_LEV_CONT, 0x79), 0x0020, "&2,%d,0\x80,9;", 2,
     {CHANMON_NVO_IVAL_BAND_UTIL, CHANMON_NVO_IVAL_BAND_UTIL}, OPT_CONFIG, 0},
    {"nciCrcErrorLimit", desc(SNVT_LEV_CONT, 0x79), 0x0020, "&2,%d,0\x80,9;", 2,
     {CHANMON_NVO_IVAL_CRC_ERROR, CHANMON_NVO_IVAL_CRC_ERROR}, OPT_CONFIG, 0},
    {"nciMissPreaLimit", desc(SNVT_COUNT_32, 0x79), 0x0020, "&2,%d,0\x80,9;", 2,
     {CHANMON_NVO_IVAL_MISS_PREA, CHANMON_NVO_IVAL_MISS_PREA}, OPT_CONFIG, 0},
};

// The order in which an interval's values are worked out and sent.
constexpr int kSendOrder[] = {
    CHANMON_NVO_AVG_PACKETS,     CHANMON_NVO_IVAL_BAND_UTIL, CHANMON_NVO_IVAL_CRC_ERROR,  CHANMON_NVO_IVAL_MISS_PKT,
    CHANMON_NVO_IVAL_PACKETS,    CHANMON_NVO_IVAL_MISS_PREA, CHANMON_NVO_TOTAL_CRC_ERROR, CHANMON_NVO_TOTAL_MISS_PKT,
    CHANMON_NVO_TOTAL_PACKETS,   CHANMON_NVO_TOTAL_MISS_PREA, CHANMON_NVO_MAX_BAND_UTIL, CHANMON_NVO_MAX_CRC_ERROR,
    CHANMON_NVO_MAX_MISS_PKT,    CHANMON_NVO_MAX_PACKETS,    CHANMON_NVO_MAX_MISS_PREA,   CHANMON_NVO_OVERLOAD,
    CHANMON_NVO_OVERLOAD_RATIO,
};

constexpr uint8_t kMajorVersion = 1;
constexpr uint8_t kMinorVersion = 0;
// 200 steps of 0.5 % are 100 %.
constexpr uint32_t kMaxLevCont = 200;
// Upper bound for the missed-preamble limit, whether set from the network or by the application.
constexpr uint32_t kMaxPreambles = 1000;

// The network width of a statistics output: 1 (SNVT_lev_cont), 2
// (SNVT_switch) or 4 (SNVT_count_32).
constexpr uint32_t width_of(int slot) {
  // Holds only for the slots in kSendOrder. Others, such as nvoPort with its two bytes, are
  // encoded separately in port_nv.
  return fb_snvt_index(kPortRows[slot].snvtDesc) == SNVT_LEV_CONT ? 1 : slot == CHANMON_NVO_OVERLOAD ? 2 : 4;
}

// State of one monitored port. Its place in Ctx::ports is the position that the application uses
// in calls and gets in the setters.
struct Port {
  TavroChannelObjPortInit init;
  // Network variable index of each slot, searched by FbFindSlot when a packet comes in.
  int32_t nv[CHANMON_PORT_NVS];
  // Table entry of each slot, from which the expected length of an update is taken.
  uint16_t entry[CHANMON_PORT_NVS];
  // The records the service handed over last (copied with dispatching off).
  TavroStatTotals totals;
  TavroStatIval ival;
  TavroStatIval maxima;
  // The last converted value of each statistics output, by slot (the
  // overload switch as value << 8 | state).
  uint32_t value[CHANMON_PORT_NVS];
  // One bit per slot, so the slot numbers have to stay below 32.
  uint32_t unsent;  // slots whose last send failed
  // Lets a repeated start skip ports already registered, and tells shutdown which callbacks to
  // remove.
  bool registered;
};

// Everything kept for one node. It comes from calloc, so each field starts as zero: not started,
// offline, no value known.
struct Ctx {
  Ctx* next;
  KdiHandle node;
  // A copy of the caller's parameters, updated in place when the interval changes.
  TavroChannelObjInitParams init;
  Port* ports;
  int32_t nv[CHANMON_OBJ_NVS];
  uint16_t entry[CHANMON_OBJ_NVS];
  // The last clear request received; polls read it back.
  SNVT_switch clear;
  bool started;
  bool online;
  // 64 bits wide, since the 32-bit system tick count it is fed from wraps.
  uint64_t up_ticks;  // since Start
  uint32_t last_tick;
};

// Searched under the module's mutex; links are changed with dispatching off as well.
Ctx* g_list;  // newest first
FbModuleMutex g_mux;

// The module's mutex for a scope.
struct Lock : FbMutexLock {
  // The holder must check ok() before it uses any context.
  Lock() : FbMutexLock(g_mux.ready(), g_mux.id) {}
};

int make_mutex() { return FbModuleMutexMake(&g_mux); }

// The caller holds the mutex, and the pointer is good only as long as it does, because shutdown
// frees the context.
Ctx* find(KdiHandle node) {
  for (Ctx* c = g_list; c != nullptr; c = c->next) {
    if (c->node == node) return c;
  }
  return nullptr;
}

Port* port_of_object(Ctx* c, uint16_t object_index) {
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    if (c->ports[i].init.object_index == object_index) return &c->ports[i];
  }
  return nullptr;
}

// A 0.1 % value as SNVT_lev_cont (0.5 % steps, rounded).
uint32_t lev_cont(uint32_t per_mille) {
  // Adding 2 rounds to the nearest step: 122 gives 24 (12.0 %) and 123 gives 25 (12.5 %). From
  // 1003 upwards the result would pass 200 and is capped.
  const uint32_t v = (per_mille + 2) / 5;
  return v > kMaxLevCont ? kMaxLevCont : v;
}

// The service's totals can outgrow a 32-bit output; they stick at the maximum and do not wrap.
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// 90061 seconds become 1 day, 1 hour, 1 minute and 1 second. The day count stops at 0xFFFE, which
// keeps 0xFFFF out of the field, while the smaller units go on running.
void elapsed_of(uint64_t seconds, SNVT_elapsed_tm* out) {
  const uint64_t days = seconds / 86400;
  out->day = days > 0xFFFE ? 0xFFFE : uint16_t(days);
  out->hour = uint8_t(seconds / 3600 % 24);
  out->minute = uint8_t(seconds / 60 % 60);
  out->second = uint8_t(seconds % 60);
  out->millisecond = 0;
}

// Writes seven bytes: day in 0 and 1, hour, minute, second, milliseconds in 5 and 6. Going field
// by field keeps the host's padding and byte order out of the packet.
void elapsed_net(const SNVT_elapsed_tm& t, uint8_t* net) {
  snvt_put16(net, t.day);
  net[2] = t.hour;
  net[3] = t.minute;
  net[4] = t.second;
  snvt_put16(net + 5, t.millisecond);
}

// Reverses elapsed_net without any range check; object_nv checks the fields before it uses them.
SNVT_elapsed_tm elapsed_host(const uint8_t* net) {
  return SNVT_elapsed_tm{snvt_get16(net), net[2], net[3], net[4], snvt_get16(net + 5)};
}

// Adds the ticks since the last call to the running total, so it changes the context and needs the
// mutex.
void up_time(Ctx* c, SNVT_elapsed_tm* out) {
  const uint32_t now = rtems_clock_ticks_since_boot();
  // The unsigned 32-bit difference survives one wrap: from 0xFFFFFFF0 to 0x10 it is 0x20. More
  // than one wrap between calls would be lost.
  c->up_ticks += uint32_t(now - c->last_tick);
  c->last_tick = now;
  elapsed_of(c->up_ticks / time_ticks_per_second(), out);
}

// The value of a statistics output worked out from the records.
uint32_t compute(const Port& p, int slot) {
  // Uses only the three records of p, so a copy with nothing else filled in will do.
  switch (slot) {
    case CHANMON_NVO_AVG_PACKETS: return p.totals.avg_fps;
    case CHANMON_NVO_IVAL_BAND_UTIL: return lev_cont(p.ival.utilisation);
    case CHANMON_NVO_IVAL_CRC_ERROR: return lev_cont(p.ival.crc_ratio);
    case CHANMON_NVO_IVAL_MISS_PKT: return lev_cont(p.ival.missed_ratio);
    case CHANMON_NVO_IVAL_PACKETS: return p.ival.frames_per_s;
    case CHANMON_NVO_IVAL_MISS_PREA: return p.ival.preambles_per_s;
    case CHANMON_NVO_TOTAL_CRC_ERROR: return clamp32(p.totals.crc);
    case CHANMON_NVO_TOTAL_MISS_PKT: return clamp32(p.totals.missed);
    case CHANMON_NVO_TOTAL_PACKETS: return clamp32(p.totals.frames);
    case CHANMON_NVO_TOTAL_MISS_PREA: return clamp32(p.totals.preambles);
    case CHANMON_NVO_MAX_BAND_UTIL: return lev_cont(p.maxima.utilisation);
    case CHANMON_NVO_MAX_CRC_ERROR: return lev_cont(p.maxima.crc_ratio);
    case CHANMON_NVO_MAX_MISS_PKT: return lev_cont(p.maxima.missed_ratio);
    case CHANMON_NVO_MAX_PACKETS: return p.maxima.frames_per_s;
    case CHANMON_NVO_MAX_MISS_PREA: return p.maxima.preambles_per_s;
    // Packs the switch as value 200 (100 %) and state 1, that is 0xC801, or 0 for off.
    case CHANMON_NVO_OVERLOAD: return p.totals.overload != 0 ? (200u << 8 | 1u) : 0u;
    case CHANMON_NVO_OVERLOAD_RATIO: {
      // Doubling turns whole percent into half-percent steps: 37 becomes 74.
      const uint32_t r = 2u * p.totals.overload_ratio;
      return r > kMaxLevCont ? kMaxLevCont : r;
    }
    default: return 0;
  }
}

// The network form of a statistics output's value.
uint32_t value_net(uint32_t v, int slot, uint8_t* net) {
  // net needs room for four bytes. The two-byte case carries the packed switch, so its value goes
  // ahead of its state, the layout object_nv uses too.
  const uint32_t w = width_of(slot);
  if (w == 1) {
    net[0] = uint8_t(v);
  } else if (w == 2) {
    snvt_put16(net, v);
  } else {
    snvt_put32(net, v);
  }
  return w;
}

// Sends a port's changed and unsent values (online and enabled only):
// 0, or 10000 when a send failed (those values go again next time).
int send_port(Ctx* c, Port* p, uint32_t changed) {
  // Values that failed to go out earlier are sent along, even when they have not changed since.
  uint32_t todo = changed | p->unsent;
  // While the node is offline or the port disabled, unsent stays as it is and nothing goes out;
  // polls still get the latest value.
  if (todo == 0 || !c->online || p->init.enabled == 0) return 0;
  int result = 0;
  for (int slot : kSendOrder) {
    if ((todo >> slot & 1) == 0) continue;
    uint8_t net[4];
    const uint32_t n = value_net(p->value[slot], slot, net);
    if (FbSendOutput(c->node, p->nv[slot], net, n) != 0) {
      // The failed slot is remembered and the loop goes on, so one failure does not hold back the
      // other values.
      p->unsent |= 1u << slot;
      result = FB_EOS;
    } else {
      p->unsent &= ~(1u << slot);
    }
  }
  return result;
}

// Writes a port's limits into the service, keeping its other fields.
int write_limits(const Port& p) {
  TavroStatPortCfg cfg{};
  if (TavroStatGetPortConfig(p.init.handle, &cfg) != 0) return FB_EOS;
  // The service counts in 0.1 %, the limits in 0.5 %: a limit of 150 (75 %) is written as 750.
  // This is the reverse of lev_cont.
  cfg.bandwidth = uint16_t(p.init.band_limit * 5u);
  cfg.crc = uint16_t(p.init.crc_limit * 5u);
  cfg.preambles = p.init.preamble_limit;
  return TavroStatSetPortConfig(p.init.handle, &cfg) == 0 ? 0 : FB_EOS;
}

// Accepts an interval only if it converts and lasts at least one second; ticks is looked at only
// after a successful conversion.
bool interval_ticks(const SNVT_elapsed_tm& t, uint32_t* ticks) {
  return SNVT_elapsed_tm2OssiInterval(ticks, &t) == 0 && *ticks >= time_ticks_per_second();
}

// The service's interval is set without a port handle, so it is not separate for each port or
// node. The configuration is read first so that its other fields are kept.
int write_interval(const Ctx& c) {
  uint32_t ticks = 0;
  if (!interval_ticks(c.init.interval, &ticks)) return FB_EINVAL;
  TavroStatConfig cfg{};
  if (TavroStatGetConfig(&cfg) != 0) return FB_EOS;
  cfg.interval = ticks;
  return TavroStatSetConfig(&cfg) == 0 ? 0 : FB_EOS;
}

void set_enabled(Ctx* c, uint32_t position, uint8_t value) {
  Port& p = c->ports[position];
  // The application's setter hears only of real changes, with a pointer to the stored value and
  // the port's position.
  if (p.init.enabled == value) return;
  p.init.enabled = value;
  if (c->init.enable_setter != nullptr) c->init.enable_setter(&p.init.enabled, position);
}

// The caller has checked v against kMaxLevCont or kMaxPreambles; the casts to a byte rely on that.
// The value is stored and handed to the setter even when the service then refuses it, which shows
// only in the result.
int set_limit(Ctx* c, uint32_t position, int slot, uint32_t v) {
  Port& p = c->ports[position];
  if (slot == CHANMON_NCI_MISS_PREA_LIMIT) {
    p.init.preamble_limit = v;
    if (c->init.preamble_limit_setter != nullptr) c->init.preamble_limit_setter(&p.init.preamble_limit, position);
  } else if (slot == CHANMON_NCI_BAND_UTIL_LIMIT) {
    p.init.band_limit = uint8_t(v);
    if (c->init.band_limit_setter != nullptr) c->init.band_limit_setter(&p.init.band_limit, position);
  } else {
    p.init.crc_limit = uint8_t(v);
    if (c->init.crc_limit_setter != nullptr) c->init.crc_limit_setter(&p.init.crc_limit, position);
  }
  return write_limits(p);
}

int reset_statistics(const Ctx& c) {
  int r = 0;
  for (uint32_t i = 0; i < c.init.port_count; ++i) {
    // A failing port does not keep the others from being reset; the error is reported at the end.
    if (TavroStatResetChannelStats(c.ports[i].init.handle) != 0) r = FB_EOS;
  }
  return r;
}

// Serves one port variable: a poll is answered for each slot, but an update is taken only for the
// three limits and ignored for the rest.
void port_nv(Ctx* c, Port* p, int slot, TavroMsgIn* in) {
  const uint8_t kind = in->head.kind;
  const uint32_t length = fb_nv_length(p->entry[slot]);
  if (kind == TAVRO_PK_NVPOLL_IN) {
    // Seven bytes hold the longest answer, the elapsed time.
    uint8_t net[7] = {};
    uint32_t n = 0;
    switch (slot) {
      case CHANMON_NVO_PORT:
        snvt_put16(net, p->init.port_number);
        n = 2;
        break;
      case CHANMON_NVO_ELAPSED_TIME: {
        SNVT_elapsed_tm t{};
        // Comes straight from the latest record, unlike the statistics below, which are those of
        // the last handled event.
        elapsed_of(p->totals.seconds, &t);
        elapsed_net(t, net);
        n = 7;
        break;
      }
      case CHANMON_NCI_MAJ_VER:
        net[0] = kMajorVersion;
        n = 1;
        break;
      case CHANMON_NCI_MIN_VER:
        net[0] = kMinorVersion;
        n = 1;
        break;
      case CHANMON_NCI_BAND_UTIL_LIMIT:
        net[0] = p->init.band_limit;
        n = 1;
        break;
      case CHANMON_NCI_CRC_ERROR_LIMIT:
        net[0] = p->init.crc_limit;
        n = 1;
        break;
      case CHANMON_NCI_MISS_PREA_LIMIT:
        snvt_put32(net, p->init.preamble_limit);
        n = 4;
        break;
      default:
        // Answers with the stored value that was last compared for sending, so a poll and the sent
        // output agree.
        n = value_net(p->value[slot], slot, net);
        break;
    }
    FbAnswerPoll(in, net, n);
    return;
  }
  // The exact length is required before any data byte is read; for the preamble limit four bytes
  // must be there.
  if (kind != TAVRO_PK_NV_IN || in->length != length) return;
  const uint32_t position = uint32_t(p - c->ports);
  if (slot == CHANMON_NCI_BAND_UTIL_LIMIT || slot == CHANMON_NCI_CRC_ERROR_LIMIT) {
    // A limit above 200 is dropped without a reply and the old one stays in force.
    if (in->data[0] <= kMaxLevCont) set_limit(c, position, slot, in->data[0]);
  } else if (slot == CHANMON_NCI_MISS_PREA_LIMIT) {
    const uint32_t v = snvt_get32(in->data);
    if (v <= kMaxPreambles) set_limit(c, position, slot, v);
  }
}

// Serves the variables that belong to the whole node. The up time is brought up to date at each
// poll, the other two are read from the context.
void object_nv(Ctx* c, int slot, TavroMsgIn* in) {
  const uint8_t kind = in->head.kind;
  const uint32_t length = fb_nv_length(c->entry[slot]);
  if (kind == TAVRO_PK_NVPOLL_IN) {
    uint8_t net[7] = {};
    if (slot == CHANMON_NVI_CLEAR_STAT) {
      net[0] = c->clear.value;
      net[1] = uint8_t(c->clear.state);
      FbAnswerPoll(in, net, 2);
    } else if (slot == CHANMON_NVO_UP_TIME) {
      SNVT_elapsed_tm t{};
      up_time(c, &t);
      elapsed_net(t, net);
      FbAnswerPoll(in, net, 7);
    } else {
      elapsed_net(c->init.interval, net);
      FbAnswerPoll(in, net, 7);
    }
    return;
  }
  if (kind != TAVRO_PK_NV_IN || in->length != length) return;
  if (slot == CHANMON_NVI_CLEAR_STAT) {
    c->clear.value = in->data[0];
    c->clear.state = int8_t(in->data[1]);
    // Only state 1 starts the reset; any other state is just stored for later polls.
    if (c->clear.state == 1) reset_statistics(*c);
  } else if (slot == CHANMON_NCI_MONITOR_IVAL) {
    const SNVT_elapsed_tm t = elapsed_host(in->data);
    uint32_t ticks = 0;
    // The longest interval accepted from the network is 17:59:59.999. All fields are checked
    // before anything is stored, so a bad update leaves the old interval running.
    if (t.day != 0 || t.hour > 17 || t.minute > 59 || t.second > 59 || t.millisecond > 999) return;
    if (!interval_ticks(t, &ticks)) return;
    c->init.interval = t;
    if (c->init.interval_setter != nullptr) c->init.interval_setter(&c->init.interval);
    write_interval(*c);
  }
}

// The interval callback of the statistics service (stack task): copies the
// records and signals the port's bit.  It takes no lock, so that the stack
// task never waits for a thread that waits for the stack.
void StatIvalCb(KdiHandle handle, const TavroStatTotals* totals, const TavroStatIval* last,
                const TavroStatIval* maxima, uintptr_t user) {
  // The context pointer was given at registration. It stays valid because shutdown unregisters the
  // callback before it frees the context.
  auto* c = reinterpret_cast<Ctx*>(user);
  uint32_t event = 0;
  OssiThreadId thread = 0;
  {
    // Dispatching is off so that a thread reading the records cannot see half of a copy; the time
    // is kept to three structure copies.
    FbNoDispatch guard;
    for (uint32_t i = 0; c != nullptr && i < c->init.port_count; ++i) {
      Port& p = c->ports[i];
      // The handle picks the port; the first match ends the search.
      if (p.init.handle != handle) continue;
      if (totals != nullptr) p.totals = *totals;
      if (last != nullptr) p.ival = *last;
      if (maxima != nullptr) p.maxima = *maxima;
      event = p.init.event;
      thread = c->init.event_thread;
      break;
    }
  }
  // Sent after dispatching is on again. An event of 0 means that no port matched, since
  // initialisation refuses ports with event 0.
  if (event != 0) _OssiEventSend(thread, event);
}

// Answers requests addressed to a port's object. Normal and enable switch the port on, disabled
// switches it off, and other requests only get the present state.
int ChannelObjRequestFn(KdiHandle node, const SNVT_obj_request* rq, SNVT_obj_status* st, uintptr_t) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  Port* p = c != nullptr ? port_of_object(c, rq->object_id) : nullptr;
  if (p == nullptr) return FB_EINVAL;
  const uint32_t position = uint32_t(p - c->ports);
  if (rq->object_request == RQ_NORMAL || rq->object_request == RQ_ENABLE) set_enabled(c, position, 1);
  if (rq->object_request == RQ_DISABLED) set_enabled(c, position, 0);
  // Comes after the change, so the status already shows the new state.
  FbAnswerRequest(rq, st, p->init.enabled != 0);
  return 0;
}

int make_nvs(Ctx* c) {
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    Port& p = c->ports[i];
    // Without config_nvs the option bit stays clear for the rows marked OPT_CONFIG.
    const uint32_t options = c->init.config_nvs != 0 ? 1u << OPT_CONFIG : 0;
    if (FbCreateNvs(c->node, kPortRows, CHANMON_PORT_NVS, options, p.init.object_index, p.nv, p.entry) != 0) {
      return FB_ENOMEM;
    }
    if (TavroNodeObjRegisterReqFn(c->node, p.init.object_index, ChannelObjRequestFn, 0) != 0) return FB_EOS;
  }
  char ival_doc[40];
  // The interval's text names the ports' objects as a range: first index 5 with four ports gives
  // 5.8. The object indexes are therefore expected to follow one another without gaps.
  const uint16_t first = c->ports[0].init.object_index;
  std::snprintf(ival_doc, sizeof ival_doc, "&1,%u.%u,0\x80,22;", unsigned(first),
                unsigned(first + c->init.port_count - 1));
  const FbNvRow rows[CHANMON_OBJ_NVS] = {
      {"nviClearStat", desc(SNVT_SWITCH, 0x39), 0x0000, "@0|12", 0, {0, 0}, 0, 0},
      {"nvoUpTime", desc(SNVT_ELAPSED_TM, 0x3B), 0x0012, "@0|13", 0, {0, 0}, 0, 0},
      {"nciMonitorIval", desc(SNVT_ELAPSED_TM, 0x79), 0x0020, ival_doc, 0, {0, 0}, OPT_CONFIG, 0},
  };
  const uint32_t options = c->init.config_nvs != 0 ? 1u << OPT_CONFIG : 0;
  // The rows stand in the order of the object slots, so c->nv and c->entry can be indexed by them.
  return FbCreateNvs(c->node, rows, CHANMON_OBJ_NVS, options, 0, c->nv, c->entry) == 0 ? 0 : FB_ENOMEM;
}

}  // namespace

int TavroChannelObjInit(KdiHandle node, const TavroChannelObjInitParams* init, const TavroChannelObjPortInit* ports) {
  if (node == 0 || init == nullptr || ports == nullptr || init->port_count == 0) return FB_EINVAL;
  for (uint32_t i = 0; i < init->port_count; ++i) {
    // A zero event would look like "no port found" in StatIvalCb, and a port could then never wake
    // its thread.
    if (ports[i].handle == 0 || ports[i].event == 0) return FB_EINVAL;
  }
  // Comes before Lock, which needs the mutex to exist.
  if (int r = make_mutex(); r != 0) return r;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  auto* c = static_cast<Ctx*>(std::calloc(1, sizeof(Ctx)));
  auto* p = static_cast<Port*>(std::calloc(init->port_count, sizeof(Port)));
  // Either allocation may have failed alone; free accepts a null pointer, so both can be released.
  if (c == nullptr || p == nullptr) {
    std::free(c);
    std::free(p);
    return FB_ENOMEM;
  }
  c->node = node;
  c->init = *init;
  c->ports = p;
  // Parameters and ports are copied, so the caller's arrays need not outlive the call.
  for (uint32_t i = 0; i < init->port_count; ++i) p[i].init = ports[i];
  {
    FbNoDispatch guard;
    c->next = g_list;
    g_list = c;
  }
  // The context is already in the list at this point. If the variables cannot be made, it stays
  // there until TavroChannelObjShutdown frees it.
  return make_nvs(c);
}

int TavroChannelObjStart(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr) return FB_EINVAL;
  // Up time counts from this call, and a second start sets it back to zero.
  c->up_ticks = 0;
  c->last_tick = rtems_clock_ticks_since_boot();
  c->started = true;
  uint8_t status[TAVRO_STATUS_SIZE] = {};
  // Picks up a node that went online before the start; later changes arrive as packets. If the
  // status cannot be read, the state known so far is kept.
  if (TavroRetrieveStatus(node, status) == 0) c->online = status[0] == 4;
  if (write_interval(*c) != 0) return FB_EOS;
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    Port& p = c->ports[i];
    // Limits are in place before the port's callback is registered. An error ends the start early,
    // and a later call goes on with the ports that are not yet registered.
    if (write_limits(p) != 0) return FB_EOS;
    if (!p.registered) {
      if (TavroStatRegisterIvalCb(p.init.handle, StatIvalCb, reinterpret_cast<uintptr_t>(c)) != 0) return FB_EOS;
      p.registered = true;
    }
  }
  return 0;
}

int TavroChannelObjShutdown(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr) return FB_EINVAL;
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    Port& p = c->ports[i];
    // Has to come before the memory is released, as the service holds the raw context pointer.
    if (p.registered) TavroStatUnregisterIvalCb(p.init.handle, StatIvalCb, reinterpret_cast<uintptr_t>(c));
    p.registered = false;
  }
  {
    FbNoDispatch guard;
    // Walks the links themselves, so removing the first context needs no special case.
    for (Ctx** pp = &g_list; *pp != nullptr; pp = &(*pp)->next) {
      if (*pp == c) {
        *pp = c->next;
        break;
      }
    }
  }
  std::free(c->ports);
  std::free(c);
  return 0;
}

int TavroChannelObjReset() { return 0; }

// Returns 1 when the packet belonged to one of this module's variables and has been confirmed
// here, and 0 to leave it to others. Without the mutex it returns 0 too.
int TavroChannelObjPacketIn(void* packet) {
  if (packet == nullptr) return 0;
  Lock lock;
  if (!lock.ok()) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  if (kind == TAVRO_PK_ONLINE || kind == TAVRO_PK_OFFLINE) {
    // The state is noted but the packet is not claimed, so other modules can also see it.
    if (Ctx* c = find(static_cast<TavroIndication*>(packet)->handle)) c->online = kind == TAVRO_PK_ONLINE;
    return 0;
  }
  if (kind != TAVRO_PK_NV_OUT && kind != TAVRO_PK_NV_IN && kind != TAVRO_PK_NVPOLL_IN) return 0;
  // The two message types are read through different structures, so the kind has to be settled
  // before handle and index are fetched.
  const bool out = kind == TAVRO_PK_NV_OUT;
  const KdiHandle h = out ? static_cast<TavroMsgOut*>(packet)->handle : static_cast<TavroMsgIn*>(packet)->handle;
  const int32_t index = out ? static_cast<TavroMsgOut*>(packet)->nv_index : static_cast<TavroMsgIn*>(packet)->nv_index;
  Ctx* c = find(h);
  if (c == nullptr) return 0;
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    Port& p = c->ports[i];
    const int slot = FbFindSlot(p.nv, CHANMON_PORT_NVS, index);
    if (slot < 0) continue;
    // An outgoing packet of one of these variables needs no work beyond the confirmation. An
    // incoming one is handled first and confirmed last.
    if (!out) port_nv(c, &p, slot, static_cast<TavroMsgIn*>(packet));
    TavroConfirmPacket(packet);
    return 1;
  }
  const int slot = FbFindSlot(c->nv, CHANMON_OBJ_NVS, index);
  if (slot < 0) return 0;
  if (!out) object_nv(c, slot, static_cast<TavroMsgIn*>(packet));
  TavroConfirmPacket(packet);
  return 1;
}

// bits may hold the events of several ports at once; each port whose bit is set is handled in
// turn, and a send failure in one does not stop the next.
int TavroChannelObjHandleEvent(KdiHandle node, uint32_t bits) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr) return FB_EINVAL;
  int result = 0;
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    Port& p = c->ports[i];
    if ((bits & p.init.event) == 0) continue;
    // A scratch port for the three records: they are copied with dispatching off, and the slower
    // conversion and sending run on the copy with dispatching on.
    Port snap{};
    {
      FbNoDispatch guard;
      snap.totals = p.totals;
      snap.ival = p.ival;
      snap.maxima = p.maxima;
    }
    uint32_t changed = 0;
    for (int slot : kSendOrder) {
      const uint32_t v = compute(snap, slot);
      // Only differences from the last converted value are sent. Stored values start at 0, so a
      // statistic that is still 0 at the first event is not sent.
      if (v == p.value[slot]) continue;
      p.value[slot] = v;
      changed |= 1u << slot;
    }
    // Called even when nothing changed, so that earlier failed sends get another try.
    if (send_port(c, &p, changed) != 0) result = FB_EOS;
  }
  if (c->started) {
    SNVT_elapsed_tm t{};
    up_time(c, &t);  // keeps the tick count from wrapping unseen
  }
  return result;
}

// A negative position means all ports. One beyond the last port is refused before anything
// changes.
int TavroChannelObjEnableObj(KdiHandle node, int32_t position) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr || (position >= 0 && uint32_t(position) >= c->init.port_count)) return FB_EINVAL;
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    if (position < 0 || uint32_t(position) == i) set_enabled(c, i, 1);
  }
  return 0;
}

// Takes positions as TavroChannelObjEnableObj does. A disabled port keeps collecting and
// converting records; only its sending stops.
int TavroChannelObjDisableObj(KdiHandle node, int32_t position) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr || (position >= 0 && uint32_t(position) >= c->init.port_count)) return FB_EINVAL;
  for (uint32_t i = 0; i < c->init.port_count; ++i) {
    if (position < 0 || uint32_t(position) == i) set_enabled(c, i, 0);
  }
  return 0;
}

int TavroChannelObjGetStatus(KdiHandle node, SNVT_elapsed_tm* up, TavroChannelObjPortStatus* ports, uint32_t count) {
  if (up == nullptr || ports == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  // count must equal the number of ports exactly, which guards the caller's array.
  if (c == nullptr || count != c->init.port_count) return FB_EINVAL;
  up_time(c, up);
  for (uint32_t i = 0; i < count; ++i) {
    const Port& p = c->ports[i];
    TavroChannelObjPortStatus& s = ports[i];
    s = {};
    s.enabled = p.init.enabled;
    s.port_number = p.init.port_number;
    elapsed_of(p.totals.seconds, &s.elapsed);
    // The statistics are those of the last handled event, already in network units, while the
    // elapsed time above comes from the latest record.
    s.avg_packets = p.value[CHANMON_NVO_AVG_PACKETS];
    s.ival_band_util = uint8_t(p.value[CHANMON_NVO_IVAL_BAND_UTIL]);
    s.ival_crc_error = uint8_t(p.value[CHANMON_NVO_IVAL_CRC_ERROR]);
    s.ival_miss_pkt = uint8_t(p.value[CHANMON_NVO_IVAL_MISS_PKT]);
    s.ival_packets = p.value[CHANMON_NVO_IVAL_PACKETS];
    s.total_crc_error = p.value[CHANMON_NVO_TOTAL_CRC_ERROR];
    s.total_miss_pkt = p.value[CHANMON_NVO_TOTAL_MISS_PKT];
    s.total_packets = p.value[CHANMON_NVO_TOTAL_PACKETS];
    s.max_band_util = uint8_t(p.value[CHANMON_NVO_MAX_BAND_UTIL]);
    s.max_crc_error = uint8_t(p.value[CHANMON_NVO_MAX_CRC_ERROR]);
    s.max_miss_pkt = uint8_t(p.value[CHANMON_NVO_MAX_MISS_PKT]);
    s.max_packets = p.value[CHANMON_NVO_MAX_PACKETS];
    s.ival_miss_prea = p.value[CHANMON_NVO_IVAL_MISS_PREA];
    s.total_miss_prea = p.value[CHANMON_NVO_TOTAL_MISS_PREA];
    s.max_miss_prea = p.value[CHANMON_NVO_MAX_MISS_PREA];
    // Unpacks the switch: 0xC801 gives value 200 and state 1.
    s.overload.value = uint8_t(p.value[CHANMON_NVO_OVERLOAD] >> 8);
    s.overload.state = int8_t(p.value[CHANMON_NVO_OVERLOAD] & 0xFF);
    s.overload_ratio = uint8_t(p.value[CHANMON_NVO_OVERLOAD_RATIO]);
  }
  return 0;
}

int TavroChannelObjGetConfigProps(KdiHandle node, SNVT_elapsed_tm* interval, TavroChannelObjLimits* limits,
                                  uint32_t count) {
  if (interval == nullptr || limits == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr || count != c->init.port_count) return FB_EINVAL;
  *interval = c->init.interval;
  for (uint32_t i = 0; i < count; ++i) {
    // Reads the limits stored here, in 0.5 % steps, without asking the service.
    limits[i] = {c->ports[i].init.band_limit, c->ports[i].init.crc_limit, c->ports[i].init.preamble_limit};
  }
  return 0;
}

// Sets the interval and the limits of all ports in one call. The range checks run through the
// complete input first, so an invalid entry changes nothing at all.
int TavroChannelObjSetConfigProps(KdiHandle node, const SNVT_elapsed_tm* interval,
                                  const TavroChannelObjLimits* limits, uint32_t count) {
  if (interval == nullptr || limits == nullptr) return FB_EINVAL;
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr || count != c->init.port_count) return FB_EINVAL;
  uint32_t ticks = 0;
  if (!interval_ticks(*interval, &ticks)) return FB_EINVAL;
  for (uint32_t i = 0; i < count; ++i) {
    if (limits[i].band > kMaxLevCont || limits[i].crc > kMaxLevCont || limits[i].preambles > kMaxPreambles) {
      return FB_EINVAL;
    }
  }
  // From here on failures no longer stop the work: the remaining values are still stored and
  // written, and the result tells only that some step failed.
  int result = 0;
  c->init.interval = *interval;
  if (c->init.interval_setter != nullptr) c->init.interval_setter(&c->init.interval);
  if (write_interval(*c) != 0) result = FB_EOS;
  for (uint32_t i = 0; i < count; ++i) {
    // Each of these calls writes all three limits of the port to the service, so the last one
    // leaves the complete new set there.
    if (set_limit(c, i, CHANMON_NCI_BAND_UTIL_LIMIT, limits[i].band) != 0) result = FB_EOS;
    if (set_limit(c, i, CHANMON_NCI_CRC_ERROR_LIMIT, limits[i].crc) != 0) result = FB_EOS;
    if (set_limit(c, i, CHANMON_NCI_MISS_PREA_LIMIT, limits[i].preambles) != 0) result = FB_EOS;
  }
  return result;
}

int TavroChannelObjResetStatistics(KdiHandle node) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr) return FB_EINVAL;
  return reset_statistics(*c);
}

// Either array may be null if it is not wanted; otherwise it needs CHANMON_PORT_NVS or
// CHANMON_OBJ_NVS entries, in slot order.
int TavroChannelObjGetNvIdx(KdiHandle node, uint32_t position, int32_t* port_nvs, int32_t* object_nvs) {
  Lock lock;
  if (!lock.ok()) return FB_EOS;
  Ctx* c = find(node);
  if (c == nullptr || position >= c->init.port_count) return FB_EINVAL;
  if (port_nvs != nullptr) std::memcpy(port_nvs, c->ports[position].nv, sizeof c->ports[position].nv);
  if (object_nvs != nullptr) std::memcpy(object_nvs, c->nv, sizeof c->nv);
  return 0;
}

namespace {
void chanmon_reset() {
  while (g_list != nullptr) {  // the run before's objects
    Ctx* c = g_list;
    // The link is read before the context that holds it is freed.
    g_list = c->next;
    std::free(c->ports);
    std::free(c);
  }
  // Marks the mutex as not made, so the next initialisation starts from that state.
  g_mux.state = FbModuleMutex::State::None;
}
}  // namespace

BSP_STARTUP_ENTRY(lonmark_chanmon, "chanmon", 80, nullptr, chanmon_reset);
