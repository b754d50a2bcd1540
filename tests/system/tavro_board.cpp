// A board program for the node-to-node system tests: the board process of
// brisa-board with an image main of its own.  Its main thread starts the
// CEA-709 stack, makes chip port 1 a node and then runs the packet calls it
// reads as lines on the console; a second thread prints every packet the
// stack hands back.  Lines it reads:
//   node SUBNET NODE DOMAIN-HEX KEY-HEX       domain 0 and the configured state
//   addr INDEX HEX8                           an address-table entry
//   nv in|out SELECTOR-HEX LENGTH AUTH ADDR   a dynamic NV (ADDR -1: none)
//   msg ID ackd|rpt|unackd SUBNET NODE CODE DATA RETRY TIMER AUTH
//   req ID SUBNET NODE CODE DATA RETRY TIMER
//   update ID NV DATA
//   answer CODE DATA                          how requests are answered
//   time                                      the board's clock in ticks
// (numbers in decimal, CODE and DATA in hex, DATA "-" for none).  Lines it
// prints:
//   ok ...  /  error ...
//   rx msg code=CC auth=A data=HEX    rx req code=CC data=HEX
//   rx nv N data=HEX                  rx resp code=CC data=HEX
//   done ID status=S
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/libio.h"
#include "platform/executive/termios.h"

namespace {

// Set once in start(), before the receiver thread exists; 0 is what a failed open gives.
KdiHandle g_node;
// Counts signals from the stack: signal_packet() releases it and receiver() waits on it. It has to
// exist before TavroInit() is given the callback.
OssiSemId g_packets;
// Requests are answered with this code and the data below until an "answer" line replaces both.
uint8_t g_answer_code = 0x21;
std::vector<uint8_t> g_answer_data;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The flush puts each line out at once, so whoever waits for an answer on the console does not
// depend on a full stdio buffer.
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
  // An empty buffer prints as "-", the same mark unhex() reads as no data.
  return n == 0 ? "-" : s;
}

// Takes two digits at a time and drops an odd one at the end: "0102F" gives 01 02.
std::vector<uint8_t> unhex(const std::string& t) {
  std::vector<uint8_t> v;
  if (t == "-") return v;
  for (size_t i = 0; i + 1 < t.size(); i += 2) v.push_back(uint8_t(std::strtoul(t.substr(i, 2).c_str(), nullptr, 16)));
  return v;
}

// Runs of spaces give no empty words, so the word counts checked in command() do not depend on the
// spacing.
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

// Base 0 also takes prefixes: "0x10" is 16, but "010" is octal and gives 8. Text without a number
// gives 0.
int num(const std::string& s) { return int(std::strtol(s.c_str(), nullptr, 0)); }

// Called by the stack; it only wakes receiver(), which does the fetching and printing in its own
// thread.
void signal_packet(TavroUnitCtx*) { _OssiSemRelease(g_packets); }

// Looks at the head first, since the kind decides which packet type the pointer really is.
// Whatever the kind, the packet is confirmed last, after its data has been printed.
void show(void* p) {
  auto* in = static_cast<TavroMsgIn*>(p);
  switch (in->head.kind) {
    case TAVRO_PK_MSG_OUT:
    case TAVRO_PK_REQ_OUT:
    case TAVRO_PK_NV_OUT:
    case TAVRO_PK_NVPOLL_OUT: {
      auto* m = static_cast<TavroMsgOut*>(p);
      // A packet sent earlier has come back finished; app[0] still holds the ID that send() stored
      // there.
      say("done %u status=%u", unsigned(m->app[0]), unsigned(m->status));
      break;
    }
    case TAVRO_PK_MSG_IN:
      say("rx msg code=%02X auth=%u data=%s", in->code, in->authenticated, hex(in->data, in->length).c_str());
      break;
    case TAVRO_PK_REQ_IN: {
      say("rx req code=%02X data=%s", in->code, hex(in->data, in->length).c_str());
      // The response is built from the request, so this has to come before the request is
      // confirmed below.
      TavroRespOut* r = TavroAllocRespOut(in, int32_t(g_answer_data.size()), g_answer_code);
      if (r != nullptr && !g_answer_data.empty()) {
        std::memcpy(TavroGetDataPointer(r), g_answer_data.data(), g_answer_data.size());
      }
      break;
    }
    case TAVRO_PK_NV_IN:
      say("rx nv %d data=%s", in->nv_index, hex(in->data, in->length).c_str());
      break;
    case TAVRO_PK_RESP_IN:
      say("rx resp code=%02X data=%s", in->code, hex(in->data, in->length).c_str());
      break;
    default:
      say("rx kind=%u", in->head.kind);
      break;
  }
  TavroConfirmPacket(p);
}

void receiver(uintptr_t, uintptr_t) {
  for (;;) {
    // The result is ignored on purpose: after a timeout the queue is looked at as well. The inner
    // loop empties it, so one wake-up may serve several packets.
    _OssiSemObtain(g_packets, 500);
    while (void* p = TavroReceivePacket()) show(p);
  }
}

TavroQnInitParams port_record() {
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, 0xCAFE, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

// Brings the node up in a fixed order: stack, port, interface, start. The first step that fails
// ends it with false.
bool start() {
  TavroInitParams init;
  TavroInitStackInitStruct(&init);
  int32_t ports = 2;
  if (TavroInit(&ports, &init, signal_packet) != 0) return false;
  g_node = TavroOpenQn("KdiPort1");
  if (g_node == 0) return false;
  TavroQnInitParams rec = port_record();
  int r = TavroConfigInterface(g_node, 0, &rec, 1);
  // On this result a transceiver is selected first, and the interface is configured again with the
  // id the selection returned. The 23 only has to be nonzero, so that a failed selection keeps
  // TavroStart() from running.
  if (r == 18) {
    KdiSelection sel{};
    KdiXcvrInfo xcvr{};
    r = KdiSelect(g_node, &sel, &xcvr, nullptr, nullptr) == KDI_OK ? TavroConfigInterface(g_node, xcvr.next_id, &rec, 0)
                                                                    : 23;
  }
  return r == 0 && TavroStart(g_node, 0) == 0;
}

// The node number sits in the upper seven bits of its byte, retry and timer in the upper four of
// theirs: node 5 gives 0x0A, retry 3 gives 0x30. A retry or timer above 15 loses its high bits.
void address(TavroMsgOut* m, int subnet, int node, int retry, int timer) {
  m->dest[0] = 1;
  m->dest[1] = uint8_t(node << 1);
  m->dest[2] = uint8_t(retry << 4);
  m->dest[3] = uint8_t(timer << 4);
  m->dest[4] = uint8_t(subnet);
}

// Takes over the packet, and accepts null so that callers need not check the allocation. A refused
// packet is freed here; an accepted one belongs to the stack and must not be touched again.
void send(TavroMsgOut* m, int id, const std::vector<uint8_t>& data) {
  if (m == nullptr) {
    say("error %d no packet", id);
    return;
  }
  // Stored before sending, because the receiver thread may print the "done" line before this
  // thread prints "ok".
  m->app[0] = uint32_t(id);
  if (!data.empty()) std::memcpy(TavroGetDataPointer(m), data.data(), data.size());
  int r = TavroSendPacket(m);
  if (r != 0) {
    say("error %d send %d", id, r);
    TavroFree(m);
    return;
  }
  TavroFlushPackets();
  say("ok %d sent", id);
}

// Each command but "time" needs its exact number of words; a known name with a wrong count ends in
// the "unknown" error.
void command(const std::vector<std::string>& w) {
  if (w.empty()) return;
  const std::string& c = w[0];
  if (c == "node" && w.size() == 5) {
    // Domain id in bytes 0 to 5, subnet, shifted node, id length, then the key. "node 1 5 4B ..."
    // gives e[0]=4B, e[6]=01, e[7]=0A, e[8]=01; a domain of "-" has length 0.
    uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
    std::vector<uint8_t> id = unhex(w[3]), key = unhex(w[4]);
    std::memcpy(e, id.data(), std::min<size_t>(id.size(), 6));
    e[6] = uint8_t(num(w[1]));
    e[7] = uint8_t(num(w[2]) << 1);
    e[8] = uint8_t(id.size());
    std::memcpy(e + 9, key.data(), std::min<size_t>(key.size(), 6));
    int r = TavroUpdateDomain(g_node, 0, e);
    if (r == 0) r = TavroGoConfiguredNode(g_node);
    say(r == 0 ? "ok node" : "error node %d", r);
  } else if (c == "addr" && w.size() == 3) {
    std::vector<uint8_t> e = unhex(w[2]);
    // Pads a short entry with zeros, so the stack is handed eight bytes whatever was typed.
    e.resize(8);
    int r = TavroUpdateAddress(g_node, num(w[1]), e.data());
    say(r == 0 ? "ok addr" : "error addr %d", r);
  } else if (c == "nv" && w.size() == 6) {
    bool out = w[1] == "out";
    bool auth = num(w[4]) != 0;
    // The length starts at bit 6: an authenticated output of 2 bytes gives 4 + 16 + 128 = 148.
    TavroNvAttributes attr = uint32_t((auth ? 4 : 0) | (out ? 16 : 0) | num(w[3]) << 6);
    TavroNvSnvtInfo info = 0;
    TavroNvExtension ext{};
    int32_t index = -1;
    int r = TavroCreateDynamicNv(g_node, &index, 0, &attr, &info, &ext);
    if (r == 0) {
      TavroNvConfig cfg{};
      // The selector lies above two low bits, the second marking an output: 1234 for an output
      // becomes 0x48D2.
      cfg.word = uint16_t(std::strtoul(w[2].c_str(), nullptr, 16) << 2 | (out ? 2 : 0));
      cfg.flags = uint8_t(auth ? 8 : 0);
      cfg.addr_index = int16_t(num(w[5]));
      r = TavroUpdateNv(g_node, index, &cfg);
    }
    // Both formats take one int: the new index on success, the error code otherwise.
    say(r == 0 ? "ok nv %d" : "error nv %d", r == 0 ? index : r);
  } else if (c == "msg" && w.size() == 10) {
    // Any other service word is sent unacknowledged.
    uint8_t svc = w[2] == "ackd" ? TAVRO_SVC_ACKD : w[2] == "rpt" ? TAVRO_SVC_REPEATED : TAVRO_SVC_UNACKD;
    std::vector<uint8_t> data = unhex(w[6]);
    TavroMsgOut* m = TavroInitMsgOut(g_node, nullptr, int32_t(data.size()), -1, 0, uint8_t(num(w[9])),
                                     uint8_t(std::strtoul(w[5].c_str(), nullptr, 16)), svc);
    if (m != nullptr) address(m, num(w[3]), num(w[4]), num(w[7]), num(w[8]));
    send(m, num(w[1]), data);
  } else if (c == "req" && w.size() == 8) {
    std::vector<uint8_t> data = unhex(w[5]);
    TavroMsgOut* m =
        TavroInitReqOut(g_node, nullptr, int32_t(data.size()), -1, 0, 0, uint8_t(std::strtoul(w[4].c_str(), nullptr, 16)));
    if (m != nullptr) address(m, num(w[2]), num(w[3]), num(w[6]), num(w[7]));
    send(m, num(w[1]), data);
  } else if (c == "update" && w.size() == 4) {
    std::vector<uint8_t> data = unhex(w[3]);
    // The line names no destination, so address() is not called; send() reports a null packet.
    send(TavroInitNvOut(g_node, nullptr, int32_t(data.size()), num(w[2])), num(w[1]), data);
  } else if (c == "time") {
    say("time %u", unsigned(rtems_clock_ticks_since_boot()));
  } else if (c == "answer" && w.size() == 3) {
    g_answer_code = uint8_t(std::strtoul(w[1].c_str(), nullptr, 16));
    g_answer_data = unhex(w[2]);
    say("ok answer");
  } else {
    say("error unknown \"%s\"", c.c_str());
  }
}

int TavroBoardMain(uintptr_t, uintptr_t) {
  // The semaphore comes first because start() hands out the callback that releases it. On failure
  // the thread stays here for good instead of returning.
  if (_OssiSemCreate(&g_packets, 0) != OSSI_OK || !start()) {
    say("Could not start the node");
    for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
  }
  OssiThreadId tid = 0;
  // Started only once the node runs; packets signalled before that are fetched when its loop first
  // empties the queue.
  _OssiThreadCreate(&tid, 50, 8192, receiver, 0, 0);
  _OssiThreadStart(tid);
  uint8_t id[6] = {};
  TavroGetNodeId(g_node, id);
  say("Node is up, unique id %s.", hex(id, 6).c_str());
  char line[TERMIOS_LINE_SIZE + 1];
  for (;;) {
    long n = libio_read(0, line, TERMIOS_LINE_SIZE);
    if (n <= 0) continue;
    // The text is built from the count, as the buffer is not terminated. A bare line end leaves no
    // words, and command() ignores it.
    std::string text(line, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    command(words(text));
  }
  return 0;
}

int tavro_board_main(int, char**) {
  // The board's work happens in TavroBoardMain() under the executive; a nonzero result here resets
  // the board.
  if (_OssiExec(TavroBoardMain, 0, 0, nullptr, 0) != 0) OssiReset();
  return -1;
}

}  // namespace

BSP_APPLICATION_ENTRY(tavro_board_main);
