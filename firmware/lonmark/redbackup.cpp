/*
 * Turns the diagnostic node's configuration record into the body of a backup section and back, and
 * converts the device monitor's list between its own entries and those of the backup file. A
 * restore decodes the body into a scratch record, checks its values, stores the record and then
 * passes the values to the blocks. The scratch records and lists are static, so calls of one
 * function must not overlap. Other code reaches these functions through appUpper once
 * lonmark_redbackup_register has run.
 */
#include "firmware/lonmark/redbackup.h"

#include <cstring>
#include <initializer_list>

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"
#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/util/timeh.h"

// Both lists are walked with RED_MON_ENTRIES, so a shorter list from the caller would be overrun.
static_assert(RED_MON_ENTRIES == APP_RED_MON_ENTRIES);

namespace {

bool valid_elapsed(const SNVT_elapsed_tm& t) {
  return t.day != 0xFFFF && t.hour < 24 && t.minute < 60 && t.second < 60 && t.millisecond < 1000;
}

bool at_least_a_second(const SNVT_elapsed_tm& t) {
  uint32_t ticks = 0;
  // The range check comes first, so only valid fields are converted. An all-zero time passes
  // valid_elapsed but fails here, having fewer ticks than a second.
  return valid_elapsed(t) && SNVT_elapsed_tm2OssiInterval(&ticks, &t) == 0 && ticks >= time_ticks_per_second();
}

// Writes at p and moves it on without checking the space left: callers must provide
// RED_NODE_BACKUP_BODY bytes.
struct Out {
  uint8_t* p;
  void u8(uint32_t v) { *p++ = uint8_t(v); }
  void u16(uint32_t v) {
    snvt_put16(p, v);
    p += 2;
  }
  void u32(uint32_t v) {
    snvt_put32(p, v);
    p += 4;
  }
  // Seven bytes: 2 for the day, 1 each for hour, minute and second, 2 for the milliseconds.
  void elapsed(const SNVT_elapsed_tm& t) {
    u16(t.day);
    u8(t.hour);
    u8(t.minute);
    u8(t.second);
    u16(t.millisecond);
  }
};

// The counterpart of Out; each call must read the width that was written, or the fields after it
// shift.
struct In {
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint16_t u16() {
    const uint16_t v = snvt_get16(p);
    p += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t v = snvt_get32(p);
    p += 4;
    return v;
  }
  SNVT_elapsed_tm elapsed() {
    SNVT_elapsed_tm t{};
    t.day = u16();
    t.hour = u8();
    t.minute = u8();
    t.second = u8();
    t.millisecond = u16();
    return t;
  }
};

// The order and widths are the stored format, so a change here needs the same change in read_body
// and in RED_NODE_BACKUP_BODY. The bytes add up to 7 + 2 + 7 + 8 + 1 + 7 + 6 + 14 + 7 = 59.
void write_body(const RedNodeCfg& c, uint8_t* body) {
  Out o{body};
  o.elapsed(c.max_sts_send_t);
  o.u8(c.loop_enabled);
  o.u8(c.twin_enabled);
  o.elapsed(c.min_red_snd_t);
  o.u16(c.max_retries);
  o.u16(c.history_size);
  o.u16(c.warning_limit);
  o.u16(c.min_msgs);
  o.u8(c.mon_enabled);
  o.elapsed(c.min_mon_snd_t);
  o.u16(c.loop_max_send_time);
  o.u16(c.mon_max_send_time);
  o.u16(c.twin_max_send_time);
  for (int i = 0; i < 2; ++i) {
    o.u8(c.channel_enabled[i]);
    o.u8(c.band_util_limit[i]);
    o.u8(c.crc_error_limit[i]);
    o.u32(c.miss_prea_limit[i]);
  }
  o.elapsed(c.monitor_ival);
}

// Sets only the fields the body holds; the restore paths zero the record beforehand so that the
// others have a known value.
void read_body(const uint8_t* body, RedNodeCfg* c) {
  In in{body};
  c->max_sts_send_t = in.elapsed();
  c->loop_enabled = in.u8();
  c->twin_enabled = in.u8();
  c->min_red_snd_t = in.elapsed();
  c->max_retries = in.u16();
  c->history_size = in.u16();
  c->warning_limit = in.u16();
  c->min_msgs = in.u16();
  c->mon_enabled = in.u8();
  c->min_mon_snd_t = in.elapsed();
  c->loop_max_send_time = in.u16();
  c->mon_max_send_time = in.u16();
  c->twin_max_send_time = in.u16();
  for (int i = 0; i < 2; ++i) {
    c->channel_enabled[i] = in.u8();
    c->band_util_limit[i] = in.u8();
    c->crc_error_limit[i] = in.u8();
    c->miss_prea_limit[i] = in.u32();
  }
  c->monitor_ival = in.elapsed();
}

// Every value of a restored record within what its block takes.
bool valid_cfg(const RedNodeCfg& c) {
  auto flag = [](uint8_t v) { return v <= 1; };
  // max_sts_send_t may be zero, while the other three times must reach a second.
  if (!valid_elapsed(c.max_sts_send_t) || !at_least_a_second(c.min_red_snd_t) ||
      !at_least_a_second(c.min_mon_snd_t) || !at_least_a_second(c.monitor_ival)) {
    return false;
  }
  if (!flag(c.loop_enabled) || !flag(c.twin_enabled) || !flag(c.mon_enabled)) return false;
  if (c.max_retries == 0 || c.history_size < 1 || c.history_size > 10) return false;
  for (uint16_t t : {c.loop_max_send_time, c.mon_max_send_time, c.twin_max_send_time}) {
    if (t > RED_MAX_SEND_TIME_LIMIT) return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (!flag(c.channel_enabled[i]) || c.band_util_limit[i] > 200 || c.crc_error_limit[i] > 200 ||
        c.miss_prea_limit[i] > 1000) {
      return false;
    }
  }
  return true;
}

// The restored values through the blocks, which persist what they take.
int apply_cfg(const RedNodeCfg& c) {
  const KdiHandle node = RedNodeGetHandle();
  int failed = 0;
  // A refusal is noted but does not stop the rest, so the blocks that follow still get their
  // values.
  auto check = [&failed](int r) {
    if (r != 0) failed = 1;
  };
  check(TavroNodeObjSetMaxStsSendT(node, &c.max_sts_send_t));
  RedTwinObjConfigProps twin{c.twin_max_send_time, {0, 0},        c.min_red_snd_t, c.max_retries,
                             c.history_size,       c.warning_limit, c.min_msgs};
  // Twin, monitor and loop get their settings before they are enabled or disabled.
  check(RedTwinObjSetConfigProps(&twin));
  check(c.twin_enabled ? RedTwinObjEnableObj() : RedTwinObjDisableObj());
  check(RedMonObjSetMinMonSndT(&c.min_mon_snd_t));
  check(RedMonObjSetMaxSendTime(&c.mon_max_send_time));
  check(c.mon_enabled ? RedMonObjEnableObj() : RedMonObjDisableObj());
  check(RedLoopObjSetMaxSendTime(&c.loop_max_send_time));
  check(c.loop_enabled ? RedLoopObjEnableObj() : RedLoopObjDisableObj());
  for (int32_t i = 0; i < 2; ++i) {
    check(c.channel_enabled[i] ? TavroChannelObjEnableObj(node, i) : TavroChannelObjDisableObj(node, i));
  }
  TavroChannelObjLimits limits[2];
  for (int i = 0; i < 2; ++i) limits[i] = {c.band_util_limit[i], c.crc_error_limit[i], c.miss_prea_limit[i]};
  check(TavroChannelObjSetConfigProps(node, &c.monitor_ival, limits, 2));
  return failed;
}

// The length counts the body alone: 59, while the whole section takes 63 bytes.
void write_marker(uint8_t* p, uint32_t type, uint32_t length) {
  snvt_put16(p, type);
  snvt_put16(p + 2, length);
}

}  // namespace

void RedNodeBodyRead(const uint8_t* body, RedNodeCfg* cfg) { read_body(body, cfg); }

void RedNodeBodyWrite(const RedNodeCfg& cfg, uint8_t* body) { write_body(cfg, body); }

int RedNodeBackup(uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < RED_NODE_BACKUP_SIZE) return -1;
  write_marker(buffer, RED_NODE_BACKUP_TYPE, RED_NODE_BACKUP_BODY);
  static RedNodeCfg copy;
  RedNodeGetCfg(&copy);
  write_body(copy, buffer + 4);
  return int(RED_NODE_BACKUP_SIZE);
}

// Bytes past the first 59 are ignored. The checks come before RedNodeSetCfg, so a body out of
// range leaves the stored record alone; when a block refuses a value afterwards, the new record is
// already in place and 2 is returned.
int RedNodeRestore(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < RED_NODE_BACKUP_BODY) return 1;
  static RedNodeCfg next;
  std::memset(&next, 0, sizeof next);
  read_body(body, &next);
  if (!valid_cfg(next)) return 1;
  // Without the node's area (it did not start) nothing is taken.
  if (RedNodeSetCfg(&next) != 0) return 2;
  return apply_cfg(next) == 0 ? 0 : 2;
}

namespace {

// The backup file's entries as the monitor's: the transmit settings and
// the domain bit are the monitor's own and start at 0.
void own_list(const AppRedMonEntry* list, RedMonNodeEntry* own) {
  // Entries behind the first of type 0 stay zeroed, so leftovers there do not reach the monitor.
  std::memset(own, 0, sizeof(RedMonNodeEntry) * RED_MON_ENTRIES);
  for (uint32_t i = 0; i < RED_MON_ENTRIES && list[i].type != 0; ++i) {
    const AppRedMonEntry& e = list[i];
    RedMonNodeEntry& out = own[i];
    out.type = e.type;
    out.subnet = e.subnet;
    // Bit 0 is masked off: 0x2B becomes 0x2A.
    if (e.type == RED_MON_SUBNET_NODE) out.node = uint8_t(e.node & ~1u);
    if (e.type == RED_MON_NEURON_ID) std::memcpy(out.nid, e.nid, sizeof out.nid);
    std::memcpy(out.name, e.name, sizeof out.name);
  }
}

}  // namespace

// Decodes and checks as RedNodeRestore does but stops short of storing, so a body can be tried
// without effect.
int RedNodeRestoreCheck(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length < RED_NODE_BACKUP_BODY) return 1;
  static RedNodeCfg next;
  std::memset(&next, 0, sizeof next);
  read_body(body, &next);
  return valid_cfg(next) ? 0 : 1;
}

int RedNodeListGet(AppRedMonEntry* list) {
  if (list == nullptr) return FB_EINVAL;
  static RedMonNodeEntry own[RED_MON_ENTRIES];
  // The monitor's list goes to own first, so an error leaves the caller's list as it was.
  if (int r = RedMonObjGetNodeList(own); r != 0) return r;
  // Runs over all entries without stopping at type 0, so nothing of the caller's old list remains.
  for (uint32_t i = 0; i < RED_MON_ENTRIES; ++i) {
    const RedMonNodeEntry& e = own[i];
    AppRedMonEntry& out = list[i];
    out = AppRedMonEntry{};
    out.type = e.type;
    out.subnet = e.subnet;
    if (e.type == RED_MON_SUBNET_NODE) out.node = uint8_t(e.node & ~1u);
    if (e.type == RED_MON_NEURON_ID) std::memcpy(out.nid, e.nid, sizeof out.nid);
    std::memcpy(out.name, e.name, sizeof out.name);
  }
  return 0;
}

int RedNodeListCheck(const AppRedMonEntry* list) {
  if (list == nullptr) return 1;
  static RedMonNodeEntry own[RED_MON_ENTRIES];
  own_list(list, own);
  return RedMonObjCheckNodeList(own) == 0 ? 0 : 1;
}

int RedNodeListSet(const AppRedMonEntry* list) {
  if (list == nullptr) return FB_EINVAL;
  static RedMonNodeEntry own[RED_MON_ENTRIES];
  own_list(list, own);
  return RedMonObjSetNodeList(own);
}

extern "C" void lonmark_redbackup_register() {
  appUpper.RedNodeBackup = RedNodeBackup;
  appUpper.RedNodeRestore = RedNodeRestore;
  appUpper.RedNodeRestoreCheck = RedNodeRestoreCheck;
  appUpper.RedMonObjGetNodeList = RedNodeListGet;
  appUpper.RedMonObjSetNodeList = RedNodeListSet;
  appUpper.RedMonObjCheckNodeList = RedNodeListCheck;
}

// The same function is given twice; it only assigns pointers, so a second run gives the same
// result.
BSP_STARTUP_ENTRY(lonmark_redbackup, "redbackup", 80, lonmark_redbackup_register, lonmark_redbackup_register);
