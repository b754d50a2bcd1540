// A board program for the LonMark system tests: the board process of
// brisa-board with an image main of its own.  It starts the CEA-709 stack
// with chip port 1 as a node and runs what the lines on its console ask:
// the alarm log in NV area 772, a node object with every option whose
// files are the diagnostic node's directory ("Node Mon Cfg", "Alarm Log")
// or memory files, a test block, and a file transfer initiator whose
// client 0 is another board's node object (reached through NVs of this
// node bound to that node's file transfer NVs) and client 1 this node's
// own.  An owner thread hands every packet and timer event to them, as
// the diagnostic node's thread does; the console thread passes each line
// to it and waits until it is done.  Lines it reads (numbers in decimal
// unless said, HEX without blanks):
//   node SUBNET NODE DOMAIN-HEX             domain 0 and the configured state
//   addr INDEX HEX8                         an address-table entry
//   clock SECONDS                           the time of day (a new board has none)
//   log                                     the alarm log (before the object)
//   object red|mem BASE-HEX                 the node object, its NVs bound to
//                                           selectors BASE + slot (outputs to
//                                           address entry 0, unacknowledged)
//   block INDEX                             a test block of that object index
//   post CODE [ARG] / clear CODE [ARG]      an alarm of the log
//   logshow                                 the log's records
//   filehex INDEX                           a file read through the directory: its
//                                           size, a hash and its first 102 bytes
//   initiator SUBNET NODE BASE-HEX          the initiator: client 0 the node at
//                                           SUBNET/NODE (address entry 1), whose
//                                           object's NVs start at BASE
//   lookup INDEX                            a lookup on client 0
//   copy FROM TO                            client 0's file FROM to this node's TO
//   drop HEADER-HEX COUNT                   drop the next COUNT data packets of
//                                           that header that reach this node
//   sleep MS                                the console waits (simulated time)
//   time                                    the board's clock in ticks
// Lines it prints: "ok ...", "error ...", "block N request R",
// "fti event CODE", "fti done CODE [name=.. size=.. type=0x..]",
// "log CODE SET CLEAR TEXT", "log end N", "file N SIZE HASH HEX",
// "dropped HEADER", "closed INDEX kept|discarded".
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/ftinitiator.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redfile.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/util/timeh.h"
#include "platform/executive/libio.h"
#include "platform/executive/termios.h"

namespace {

constexpr uint32_t kPacketBit = 0x1, kFtBit = 0x2, kHbBit = 0x4, kFtiBit = 0x8, kLineBit = 0x10;
constexpr uint32_t kFtiInterval = 10000;  // ticks the initiator waits for a client

KdiHandle g_node;
OssiThreadId g_owner;
OssiSemId g_line_done;
std::string g_line;  // handed from the console thread to the owner
uint8_t g_domain[6], g_domain_length, g_subnet, g_node_id;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return n == 0 ? "-" : s;
}

std::vector<uint8_t> unhex(const std::string& t) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < t.size(); i += 2) v.push_back(uint8_t(std::strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
  return v;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) w.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return w;
}

int num(const std::string& s) { return int(std::strtol(s.c_str(), nullptr, 0)); }
unsigned hexnum(const std::string& s) { return unsigned(std::strtoul(s.c_str(), nullptr, 16)); }

// ---- memory files ------------------------------------------------------------------------------
// Index 0 "copy" (written), 1 "source" (64 bytes of a pattern).
struct MemFile {
  const char* name;
  std::vector<uint8_t> data;
};
MemFile g_mem[2] = {{"copy", {}}, {"source", {}}};
std::vector<uint8_t> g_incoming;
TavroFtFileInfo g_info;

struct MemHandle {
  uint16_t index;
  bool writing;
  uint32_t pos;
};

uint16_t mem_count(TavroFtClient*, uintptr_t) { return 2; }

const TavroFtFileInfo* mem_lookup(TavroFtClient*, uint16_t index, uintptr_t) {
  if (index > 1) return nullptr;
  g_info = {};
  std::memcpy(g_info.name, g_mem[index].name, std::strlen(g_mem[index].name));
  g_info.size = uint32_t(g_mem[index].data.size());
  g_info.type = 0x10;
  return &g_info;
}

void* mem_open(TavroFtClient*, uint16_t index, uint8_t mode, uintptr_t) {
  if (index > 1 || (mode != 0 && mode != 1)) return nullptr;
  if (mode == 1) g_incoming.clear();
  return new MemHandle{index, mode == 1, 0};
}

int mem_close(void* file, int discard, uintptr_t) {
  auto* h = static_cast<MemHandle*>(file);
  if (h->writing && !discard) g_mem[h->index].data = g_incoming;
  say("closed %u %s", unsigned(h->index), discard ? "discarded" : "kept");
  delete h;
  return 0;
}

int mem_read(void* file, uint8_t* buffer, int length, uintptr_t) {
  auto* h = static_cast<MemHandle*>(file);
  const std::vector<uint8_t>& d = g_mem[h->index].data;
  if (h->pos > d.size()) return -1;
  const int n = std::min<int>(length, int(d.size() - h->pos));
  if (n > 0) std::memcpy(buffer, d.data() + h->pos, size_t(n));
  h->pos += uint32_t(n);
  return n;
}

int mem_write(void* file, const uint8_t* data, int length, uintptr_t) {
  auto* h = static_cast<MemHandle*>(file);
  g_incoming.insert(g_incoming.end(), data, data + length);
  h->pos += uint32_t(length);
  return length;
}

bool g_red_files = false;

// ---- the test block ------------------------------------------------------------------------------
bool g_block_enabled = true;

int block_request(KdiHandle, const SNVT_obj_request* rq, SNVT_obj_status* st, uintptr_t) {
  say("block %u request %u", unsigned(rq->object_id), unsigned(rq->object_request));
  *st = {};
  st->object_id = rq->object_id;
  switch (rq->object_request) {
    case RQ_NORMAL:
    case RQ_ENABLE:
      g_block_enabled = true;
      break;
    case RQ_DISABLED:
      g_block_enabled = false;
      break;
    case RQ_UPDATE_STATUS:
      break;
    case RQ_REPORT_MASK:
      SNVT_obj_status_set(st, OBJ_ST_DISABLED, true);
      SNVT_obj_status_set(st, OBJ_ST_IN_ALARM, true);
      SNVT_obj_status_set(st, OBJ_ST_REPORT_MASK, true);
      return 0;
    default:
      SNVT_obj_status_set(st, OBJ_ST_INVALID_REQUEST, true);
      return 0;
  }
  SNVT_obj_status_set(st, OBJ_ST_DISABLED, !g_block_enabled);
  return 0;
}

// ---- the initiator --------------------------------------------------------------------------------
TavroFtInitiator* g_fti;
int32_t g_req_nv = -1, g_pos_nv = -1, g_stat_nv = -1;  // client 0's NVs on this node
TavroFtFileInfo g_looked_up;
// A local write of client 1 completes after the call that made it.
int g_local_req_done = -1, g_local_pos_done = -1;  // success, or -1 none pending
SNVT_file_status g_local_fed;
bool g_local_fed_valid;
uint8_t g_drop_header;
int g_drop_count;

int fti_send_req(TavroFtInitiator*, const uint8_t* data, uintptr_t client) {
  if (client == 1) {
    TavroFtClient* c = TavroNodeObjFtClient(g_node);
    if (c == nullptr) return FB_EINVAL;
    g_local_req_done = TavroFtClientNvReqUpdLocal(c, data, 12) == 0 ? 1 : 0;
    return 0;
  }
  return FbSendNv(g_node, g_req_nv, data, 12);
}

int fti_send_pos(TavroFtInitiator*, const uint8_t* data, uintptr_t client) {
  if (client == 1) {
    TavroFtClient* c = TavroNodeObjFtClient(g_node);
    if (c == nullptr) return FB_EINVAL;
    g_local_pos_done = TavroFtClientNvPosUpdLocal(c, data, 6) == 0 ? 1 : 0;
    return 0;
  }
  return FbSendNv(g_node, g_pos_nv, data, 6);
}

void fti_timer(TavroFtInitiator*, uintptr_t) { _OssiEventSend(g_owner, kFtiBit); }

void fti_done(TavroFtInitiator*, const TavroFtTransaction* t, int code, uintptr_t) {
  if (code >= FTI_EV_RCV_OPEN_SENT) {
    say("fti event %d", code);
  } else if (t->operation == FTI_OP_LOOKUP && code == 0) {
    char name[17] = {};
    std::memcpy(name, g_looked_up.name, 16);
    say("fti done 0 name=%s size=%u type=0x%02X", name, unsigned(g_looked_up.size), unsigned(g_looked_up.type));
  } else {
    say("fti done %d", code);
  }
}

// This node's client status, fed to the initiator when it changed.
void feed_local_status() {
  if (g_fti == nullptr) return;
  TavroFtClient* c = TavroNodeObjFtClient(g_node);
  const SNVT_file_status* s = c != nullptr ? TavroFtClientStatus(c) : nullptr;
  if (s == nullptr || (g_local_fed_valid && std::memcmp(s, &g_local_fed, sizeof *s) == 0)) return;
  g_local_fed = *s;
  g_local_fed_valid = true;
  uint8_t net[27];
  SNVT_hton(SNVT_FILE_STATUS, s, net);
  TavroFtInitiatorNvStatUpd(g_fti, 1, net, 27);
}

void run_local_completions() {
  for (int turns = 0; turns < 8 && g_fti != nullptr; ++turns) {
    feed_local_status();
    if (g_local_req_done >= 0) {
      const int ok = g_local_req_done;
      g_local_req_done = -1;
      TavroFtInitiatorNvReqCompl(g_fti, 1, ok);
    } else if (g_local_pos_done >= 0) {
      const int ok = g_local_pos_done;
      g_local_pos_done = -1;
      TavroFtInitiatorNvPosCompl(g_fti, 1, ok);
    } else {
      return;
    }
  }
}

// The initiator's packets: completions of client 0's request and
// position writes, client 0's statuses.  True when taken (and released).
bool initiator_packet(void* p) {
  if (g_fti == nullptr) return false;
  const uint8_t kind = static_cast<TavroPacketHead*>(p)->kind;
  if (kind == TAVRO_PK_NV_OUT) {
    auto* m = static_cast<TavroMsgOut*>(p);
    if (m->nv_index != g_req_nv && m->nv_index != g_pos_nv) return false;
    const int ok = m->status == TAVRO_ST_SUCCEEDED;
    const bool req = m->nv_index == g_req_nv;
    TavroConfirmPacket(p);
    if (req) {
      TavroFtInitiatorNvReqCompl(g_fti, 0, ok);
    } else {
      TavroFtInitiatorNvPosCompl(g_fti, 0, ok);
    }
    return true;
  }
  if (kind == TAVRO_PK_NV_IN) {
    auto* in = static_cast<TavroMsgIn*>(p);
    if (in->nv_index != g_stat_nv) return false;
    uint8_t net[27] = {};
    const uint32_t n = in->length;
    if (n == 27) std::memcpy(net, in->data, 27);
    TavroConfirmPacket(p);
    if (n == 27) TavroFtInitiatorNvStatUpd(g_fti, 0, net, 27);
    return true;
  }
  return false;
}

// A data packet the test wants lost on its way in.
bool dropped(void* p) {
  const uint8_t kind = static_cast<TavroPacketHead*>(p)->kind;
  if (g_drop_count <= 0 || (kind != TAVRO_PK_MSG_IN && kind != TAVRO_PK_REQ_IN)) return false;
  auto* in = static_cast<TavroMsgIn*>(p);
  if (in->code != FT_MSG_CODE || in->length < 1 || in->data[0] != g_drop_header) return false;
  --g_drop_count;
  say("dropped %02X", unsigned(g_drop_header));
  TavroConfirmPacket(p);
  return true;
}

// ---- commands ------------------------------------------------------------------------------------
void bind(int32_t index, uint16_t selector, bool out, int16_t addr, bool acked) {
  TavroNvConfig cfg{};
  cfg.word = uint16_t(selector << 2 | (out ? 2 : 0));
  cfg.flags = out && !acked ? uint8_t(TAVRO_SVC_UNACKD << 1) : 0;
  cfg.addr_index = out ? addr : -1;
  TavroUpdateNv(g_node, index, &cfg);
}

int start_object(bool red, uint16_t base) {
  g_red_files = red;
  TavroNodeObjInitRec init{};
  init.event_thread = g_owner;
  init.opt_config = init.opt_time_set = init.opt_file_transfer = init.opt_heartbeat = 1;
  init.opt_alarms = init.opt_date_event = 1;
  init.ft_event = kFtBit;
  init.hb_event = kHbBit;
  init.max_sts_send_t = {0, 0, 1, 0, 0};  // a status a minute
  if (red) {
    init.count = RedFileCnt;
    init.lookup = RedFileLookup;
    init.open = RedFileOpen;
    init.close = RedFileClose;
    init.read = RedFileRead;
    init.write = RedFileWrite;
  } else {
    g_mem[1].data.resize(64);
    for (size_t i = 0; i < 64; ++i) g_mem[1].data[i] = uint8_t(i * 5 + 1);
    init.count = mem_count;
    init.lookup = mem_lookup;
    init.open = mem_open;
    init.close = mem_close;
    init.read = mem_read;
    init.write = mem_write;
  }
  int r = TavroNodeObjInit(g_node, &init);
  if (r != 0) return r;
  uint16_t nv[NODEOBJ_NV_COUNT];
  TavroNodeObjGetNvIdx(g_node, nv);
  for (int s = 0; s < NODEOBJ_NV_COUNT; ++s) {
    const bool out = s == NODEOBJ_NVO_STATUS || s == NODEOBJ_NVO_FILE_STAT || s == NODEOBJ_NVO_ALARM ||
                     s == NODEOBJ_NVO_ALARM_2 || s == NODEOBJ_NVO_DATE_RESYNC;
    if (nv[s] != 0xFFFF) bind(nv[s], uint16_t(base + s), out, 0, false);
  }
  return TavroNodeObjStart(g_node);
}

int start_initiator(int subnet, int node, uint16_t base) {
  const FbNvRow rows[3] = {
      {"nvoFileReq1", uint16_t(SNVT_FILE_REQ << 7 | 0x39), 0x30, "@0|90", 0, {0, 0}, 0, 0},
      {"nvoFilePos1", uint16_t(SNVT_FILE_POS << 7 | 0x39), 0x30, "@0|91", 0, {0, 0}, 0, 0},
      {"nviFileStat1", uint16_t(SNVT_FILE_STATUS << 7 | 0x39), 0x20, "@0|92", 0, {0, 0}, 0, 0},
  };
  int32_t index[3];
  uint16_t entry[3];
  int r = FbCreateNvs(g_node, rows, 3, 0, 0, index, entry);
  if (r != 0) return r;
  g_req_nv = index[0];
  g_pos_nv = index[1];
  g_stat_nv = index[2];
  const uint8_t peer[8] = {0x01, uint8_t(node << 1), 0x30, 0xB0, uint8_t(subnet), 0, 0, 0};
  if ((r = TavroUpdateAddress(g_node, 1, peer)) != 0) return r;
  bind(g_req_nv, uint16_t(base + NODEOBJ_NVI_FILE_REQ), true, 1, true);
  bind(g_pos_nv, uint16_t(base + NODEOBJ_NVI_FILE_POS), true, 1, true);
  bind(g_stat_nv, uint16_t(base + NODEOBJ_NVO_FILE_STAT), false, -1, false);
  TavroFtInitiatorOpenRec rec{};
  rec.node = g_node;
  rec.timer_fn = fti_timer;
  rec.req_fn[0] = rec.req_fn[1] = fti_send_req;
  rec.req_user[1] = 1;
  rec.pos_fn[0] = rec.pos_fn[1] = fti_send_pos;
  rec.pos_user[1] = 1;
  rec.done_fn = fti_done;
  rec.interval = int32_t(kFtiInterval);
  std::memcpy(rec.domain_id, g_domain, 6);
  rec.domain_length = g_domain_length;
  rec.subnet = g_subnet;
  rec.node_id = g_node_id;
  g_fti = TavroFtInitiatorOpen(&rec);
  return g_fti != nullptr ? 0 : FB_ENOMEM;
}

void show_log() {
  std::vector<RedAlarmLogRec> recs(RED_ALARM_COUNT);
  if (RedAlarmLogGet(recs.data(), int32_t(recs.size())) != 0) {
    say("error logshow");
    return;
  }
  int n = 0;
  for (const RedAlarmLogRec& r : recs) {
    if (r.code == 0) break;
    char text[23] = {};
    std::memcpy(text, r.text, 22);
    say("log %d %u %u %s", int(r.code), unsigned(r.set.tv_sec), unsigned(r.clear.tv_sec), text);
    ++n;
  }
  say("log end %d", n);
}

void show_file(uint16_t index) {
  std::vector<uint8_t> bytes;
  if (g_red_files) {
    void* f = RedFileOpen(nullptr, index, 0, 0);
    if (f == nullptr) {
      say("error filehex %u", unsigned(index));
      return;
    }
    uint8_t buf[32];
    for (int n; (n = RedFileRead(f, buf, 32, 0)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    RedFileClose(f, 0, 0);
  } else if (index < 2) {
    bytes = g_mem[index].data;
  }
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  say("file %u %zu %016llX %s", unsigned(index), bytes.size(), static_cast<unsigned long long>(h),
      hex(bytes.data(), std::min<size_t>(bytes.size(), 3 * RED_ALARM_FILE_RECORD)).c_str());
}

// Runs in the owner thread.
void command(const std::vector<std::string>& w) {
  if (w.empty()) return;
  const std::string& c = w[0];
  if (c == "node" && w.size() == 4) {
    uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
    std::vector<uint8_t> id = unhex(w[3]);
    std::memset(g_domain, 0, sizeof g_domain);
    std::memcpy(g_domain, id.data(), std::min<size_t>(id.size(), 6));
    g_domain_length = uint8_t(std::min<size_t>(id.size(), 6));
    g_subnet = uint8_t(num(w[1]));
    g_node_id = uint8_t(num(w[2]));
    std::memcpy(e, g_domain, 6);
    e[6] = g_subnet;
    e[7] = uint8_t(g_node_id << 1);
    e[8] = g_domain_length;
    int r = TavroUpdateDomain(g_node, 0, e);
    if (r == 0) r = TavroGoConfiguredNode(g_node);
    say(r == 0 ? "ok node" : "error node %d", r);
  } else if (c == "addr" && w.size() == 3) {
    std::vector<uint8_t> e = unhex(w[2]);
    e.resize(8);
    int r = TavroUpdateAddress(g_node, num(w[1]), e.data());
    say(r == 0 ? "ok addr" : "error addr %d", r);
  } else if (c == "clock" && w.size() == 2) {
    const OssiTimeval t{uint32_t(std::strtoul(w[1].c_str(), nullptr, 10)), 0};
    int r = _OssiClockSetTOD(&t);
    say(r == 0 ? "ok clock" : "error clock %d", r);
  } else if (c == "log") {
    const RedAlarmInitParams p{RED_ALARM_COUNT};
    int r = RedAlarmInit(&p);
    say(r == 0 ? "ok log" : "error log %d", r);
  } else if (c == "object" && w.size() == 3) {
    int r = start_object(w[1] == "red", uint16_t(hexnum(w[2])));
    say(r == 0 ? "ok object" : "error object %d", r);
  } else if (c == "block" && w.size() == 2) {
    int r = TavroNodeObjRegisterReqFn(g_node, uint16_t(num(w[1])), block_request, 0);
    say(r == 0 ? "ok block" : "error block %d", r);
  } else if ((c == "post" || c == "clear") && (w.size() == 2 || w.size() == 3)) {
    const char* arg = w.size() == 3 ? w[2].c_str() : nullptr;
    int r = c == "post" ? RedAlarmPost(g_node, num(w[1]), arg) : RedAlarmClear(g_node, num(w[1]), arg);
    say("ok %s %d", c.c_str(), r);
  } else if (c == "logshow") {
    show_log();
  } else if (c == "filehex" && w.size() == 2) {
    show_file(uint16_t(num(w[1])));
  } else if (c == "initiator" && w.size() == 4) {
    int r = start_initiator(num(w[1]), num(w[2]), uint16_t(hexnum(w[3])));
    say(r == 0 ? "ok initiator" : "error initiator %d", r);
  } else if (c == "lookup" && w.size() == 2 && g_fti != nullptr) {
    TavroFtTransaction t{};
    t.operation = FTI_OP_LOOKUP;
    t.client = 0;
    t.file_index[0] = uint16_t(num(w[1]));
    t.lookup_result = &g_looked_up;
    int r = TavroFtInitiatorStart(g_fti, &t);
    say(r == 0 ? "ok lookup" : "error lookup %d", r);
  } else if (c == "copy" && w.size() == 3 && g_fti != nullptr) {
    TavroFtTransaction t{};
    t.operation = FTI_OP_TRANSFER;
    t.client = 0;
    t.file_index[0] = uint16_t(num(w[1]));
    t.file_index[1] = uint16_t(num(w[2]));
    t.rcv = {1, 0, g_node_id, 3, 11, g_subnet};
    t.timeout = 5000;
    int r = TavroFtInitiatorStart(g_fti, &t);
    say(r == 0 ? "ok copy" : "error copy %d", r);
  } else if (c == "drop" && w.size() == 3) {
    g_drop_header = uint8_t(hexnum(w[1]));
    g_drop_count = num(w[2]);
    say("ok drop");
  } else if (c == "time") {
    say("time %u", unsigned(rtems_clock_ticks_since_boot()));
  } else {
    say("error unknown \"%s\"", c.c_str());
  }
}

void owner(uintptr_t, uintptr_t) {
  for (;;) {
    uint32_t got = 0;
    _OssiEventWait(kPacketBit | kFtBit | kHbBit | kFtiBit | kLineBit, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (got & kFtBit) TavroNodeObjHandleFtEvent(g_node, kFtBit);
    if (got & kHbBit) TavroNodeObjHandleHbEvent(g_node, kHbBit);
    if ((got & kFtiBit) && g_fti != nullptr) TavroFtInitiatorTimerExp(g_fti);
    while (void* p = TavroReceivePacket()) {
      if (dropped(p) || TavroNodeObjPacketIn(p) || initiator_packet(p)) {
        run_local_completions();
        continue;
      }
      TavroConfirmPacket(p);
    }
    if (got & kLineBit) {
      command(words(g_line));
      _OssiSemRelease(g_line_done);
    }
    run_local_completions();
  }
}

void signal_packet(TavroUnitCtx*) { _OssiEventSend(g_owner, kPacketBit); }

TavroQnInitParams port_record() {
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, 0xCAFE, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

bool start() {
  TavroInitParams init;
  TavroInitStackInitStruct(&init);
  int32_t ports = 2;
  if (TavroInit(&ports, &init, signal_packet) != 0) return false;
  g_node = TavroOpenQn("KdiPort1");
  if (g_node == 0) return false;
  TavroQnInitParams rec = port_record();
  int r = TavroConfigInterface(g_node, 0, &rec, 1);
  if (r == 18) {
    KdiSelection sel{};
    KdiXcvrInfo xcvr{};
    r = KdiSelect(g_node, &sel, &xcvr, nullptr, nullptr) == KDI_OK ? TavroConfigInterface(g_node, xcvr.next_id, &rec, 0)
                                                                    : 23;
  }
  return r == 0 && TavroStart(g_node, 0) == 0;
}

int LonMarkBoardMain(uintptr_t, uintptr_t) {
  if (_OssiSemCreate(&g_line_done, 0) != OSSI_OK || _OssiThreadCreate(&g_owner, 50, 16384, owner, 0, 0) != OSSI_OK ||
      _OssiThreadStart(g_owner) != OSSI_OK || !start()) {
    say("Could not start the node");
    for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
  }
  uint8_t id[6] = {};
  TavroGetNodeId(g_node, id);
  say("Node is up, unique id %s.", hex(id, 6).c_str());
  char line[TERMIOS_LINE_SIZE + 1];
  for (;;) {
    long n = libio_read(0, line, TERMIOS_LINE_SIZE);
    if (n <= 0) {
      _OssiThreadDelay(100);
      continue;
    }
    std::string text(line, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::vector<std::string> w = words(text);
    if (w.size() == 2 && w[0] == "sleep") {
      _OssiThreadDelay(uint32_t(uint64_t(num(w[1])) * time_ticks_per_second() / 1000));
      say("slept %u", unsigned(rtems_clock_ticks_since_boot()));
      continue;
    }
    g_line = text;
    _OssiEventSend(g_owner, kLineBit);
    _OssiSemObtain(g_line_done, OSSI_WAIT_FOREVER);
  }
  return 0;
}

int lonmark_board_main(int, char**) {
  if (_OssiExec(LonMarkBoardMain, 0, 0, nullptr, 0) != 0) OssiReset();
  return -1;
}

}  // namespace

BSP_APPLICATION_ENTRY(lonmark_board_main);
