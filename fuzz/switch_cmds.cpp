// The learning switch's outside input: the requests of its management
// modules 0x85 and 0x86 and the frames it learns from and forwards, on a
// four-port switch whose ports all run.  Files are not open, so every
// record write fails (the switch reports it and goes on).
//
// Input: the configuration flags byte, then operations: a kind byte (0 a
// frame: the input port, three trailer status bytes and the frame with a
// length byte; 1 a request: its bytes from the module id on, sum byte
// included, with a length byte; 2 a timer tick).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/routing/switch.h"
#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_file.h"
#include "firmware/routing/switch_fwd.h"
#include "firmware/routing/switch_mgmt.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

constexpr int kPorts = 4;
constexpr KdiHandle kBase = 0x7000;

TavroUnitCtx g_devs[kPorts];
const uint8_t* g_frame = nullptr;
uint32_t g_frame_length = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// The switch's write hook. It aborts unless the handle is one of 0x7000 to 0x7003 and the frame is
// the very buffer one_input handed in: pointer and length are compared, so even an equal copy
// fails. Otherwise it reports the whole frame as written.
uint32_t write_fn(KdiHandle h, const uint8_t* f, uint32_t n, uint32_t* written, uint32_t, uint32_t) {
  if (h < kBase || h >= kBase + kPorts) fail("a frame to a device not in the switch");
  if (f != g_frame || n != g_frame_length) fail("a forwarded frame is not the received one");
  *written = n;
  return KDI_OK;
}

// Fills the device table that outlives the switches: make_switch points its port records at these
// entries, and write_fn accepts just their handles.
void setup() {
  bsp_reset_modules();
  TavroExtModuleInit(kPorts);
  for (int i = 0; i < kPorts; ++i) {
    g_devs[i].handle = kBase + KdiHandle(i);
    g_devs[i].index = i;
    g_devs[i].state = TAVRO_DEV_OPENED;
    TavroSetNodeState(&g_devs[i], TAVRO_NODE_CONFIGURED);
  }
  unitCtx = g_devs;
  iNumQnRequested = kPorts;
}

// A switch as its creation and the start of every port leave it.
void make_switch(uint8_t flags) {
  SwContext* s = static_cast<SwContext*>(std::calloc(1, sizeof(SwContext)));
  s->slots = static_cast<SwDomainSlot*>(std::calloc(SW_SLOTS, sizeof(SwDomainSlot)));
  if (s == nullptr || s->slots == nullptr) fail("no memory");
  s->port_count = kPorts;
  s->write = write_fn;
  s->cfg = SwitchDefaultConfig();
  // Bits 0-3 reach the configuration; bit 4 only clears the learning entries below. With 0x17 the
  // configuration gets 7 and every learning entry starts at 0.
  s->cfg.flags = flags & 0x0F;
  for (SwLockedDomain& d : s->locked) d.length = SW_FREE;
  for (int32_t k = 0; k < SW_SLOTS; ++k) {
    SwDomainSlot& d = s->slots[k];
    d.length = SW_FREE;
    std::memset(d.group, SW_UNKNOWN, sizeof d.group);
    std::memset(d.node, SW_UNKNOWN, sizeof d.node);
    s->wr[k].interval = 600000;
  }
  for (int side = 0; side < 2; ++side) {
    for (SwPortRecord& r : s->ports[side]) r = SwPortRecord{0, -1, nullptr, -1, 0};
  }
  // Side 0 gets the four running ports; side 1 keeps the empty records written above.
  for (int i = 0; i < kPorts; ++i) s->ports[0][i] = SwPortRecord{kBase + KdiHandle(i), i, &g_devs[i], -1, 1};
  s->sn_learning = (flags & TAVRO_SW_SN_LEARNING) != 0;
  s->gp_learning = (flags & TAVRO_SW_GP_LEARNING) != 0;
  s->sb_flooding = (flags & TAVRO_SW_SB_FLOODING) != 0;
  s->block_domains = (flags & TAVRO_SW_BLOCK_DOMAINS) != 0;
  for (uint32_t& l : s->learning) l = (flags & 0x10) ? 0 : 1;
  s->started_once = 1;
  // The two mask functions take no argument, so the global must point at the filled-in switch
  // before they run.
  sw = s;
  SwitchRecalcFwMask();
  SwitchRecalcFlMask();
}

// Frees the learned-node lists before the switch, which holds their heads, and reads each next
// pointer before its node goes. No input thus sees nodes learned in an earlier one.
void free_switch() {
  for (int32_t k = 0; k < SW_SLOTS; ++k) {
    SwLearnedNode* n = sw->learned[k];
    while (n != nullptr) {
      SwLearnedNode* next = n->next;
      std::free(n);
      n = next;
    }
  }
  std::free(sw->slots);
  std::free(sw);
  sw = nullptr;
}

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// What a taken request must satisfy.
void check_answer(const std::vector<uint8_t>& req, const SwMgmtAnswer& a) {
  if (a.length > SW_MGMT_ANSWER_MAX) fail("an answer longer than its buffer");
  // A taken request that fails may only give ESC_FAILED with no data; the checks further down are
  // for ESC_OK.
  if (a.code != ESC_OK) {
    if (a.code != ESC_FAILED || a.length != 0) fail("a failure with data");
    return;
  }
  const uint32_t len = uint32_t(req.size());
  if (req[0] == 0x85) {
    switch (req[1]) {
      case 2:
      case 6:
        // Five bytes before the data and the sum byte after it make six: a count of 2 needs a
        // request of 8 bytes.
        if (len != 6u + req[4]) fail("a write taken with other than its count of bytes");
        // Offset plus count may reach the table's end but not pass it: for command 2, offset 30
        // with count 2 is the last fit.
        if (be16(&req[2]) + req[4] > (req[1] == 2 ? 32u : 0x400u)) fail("a write past the tables");
        break;
      case 4:
        // The count sits two bytes later here, at byte 6, so the fixed part is eight bytes.
        if (len != 8u + req[6]) fail("a node-table write taken with other than its count of bytes");
        break;
      case 1:
      case 3:
      case 5:
        // Command 3 has its count at byte 6, commands 1 and 5 at byte 4.
        if (a.length != req[req[1] == 3 ? 6 : 4]) fail("a read answered with other than its count");
        break;
      case 8:
      case 10:
        // Module id, command, eight mask bytes and the sum byte.
        if (len != 11) fail("a mask write of other than eight bytes");
        break;
      default:
        break;
    }
  } else if (req[0] == 0x86 && req[1] == 3) {
    if (req[2] > 7) fail("forwarded counts of a port past the table");
    if (a.length != 33) fail("forwarded counts of the wrong length");
  }
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  make_switch(in.u8());
  // At most 64 operations run, which bounds the work of a long input; the bytes left over are
  // ignored.
  for (int ops = 0; !in.empty() && ops < 64; ++ops) {
    switch (in.u8() % 3) {
      case 0: {
        const int port = in.u8() % kPorts;
        // A braced list is evaluated left to right, so the status bytes keep their input order.
        uint8_t st[3] = {in.u8(), in.u8(), in.u8()};
        auto bytes = in.chunk(255);
        // Exactly the frame's bytes: a read past them is seen.
        std::vector<uint8_t> frame(bytes.begin(), bytes.end());
        TavroMsgIn m{};
        m.frame = frame.empty() ? nullptr : frame.data();
        m.frame_length = uint16_t(frame.size());
        m.dev = &g_devs[port];
        std::memcpy(m.status, st, 3);
        // Must be set before the handler runs, as write_fn compares every forwarded frame with
        // these two.
        g_frame = m.frame;
        g_frame_length = m.frame_length;
        SwitchRcvHandler(&m);
        break;
      }
      case 1: {
        auto bytes = in.chunk(255);
        std::vector<uint8_t> req(bytes.begin(), bytes.end());
        // Shorter requests are dropped: module id, command and sum byte are the least a request
        // has, and check_answer reads the first two unconditionally.
        if (req.size() < 3) break;
        SwMgmtAnswer a{};
        // Only a return of 0 means the request was taken; for other values the answer is not
        // looked at.
        if (SwitchMgmtCommand(req.data(), uint32_t(req.size()), &a) == 0) check_answer(req, a);
        break;
      }
      default:
        SwitchTimerEventHandler();
        break;
    }
  }
  free_switch();
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  // Writes a frame operation in the order one_input reads it. The second status byte carries the
  // frame length less 2, shifted left by 3: a 9-byte frame gives 7 << 3, or 0x38. Frames must have
  // at least two bytes, or the subtraction wraps.
  auto frame = [](fuzzin::Writer& w, uint8_t port, uint8_t cls, std::vector<uint8_t> f) {
    const uint8_t off = uint8_t(f.size() - 2);
    w.u8(0).u8(port).u8(uint8_t(cls << 5)).u8(uint8_t(off << 3)).u8(0).chunk(f, 255);
  };
  auto request = [](fuzzin::Writer& w, std::vector<uint8_t> r) {
    uint8_t sum = 0;
    for (uint8_t b : r) sum = uint8_t(sum + b);
    // Makes all bytes add up to 0 modulo 256: 0x86 and 0x05 sum to 0x8B, so 0x75 is appended.
    r.push_back(uint8_t(0x100 - sum));
    w.u8(1).chunk(r, 255);
  };
  {
    fuzzin::Writer w;
    w.u8(0x07);
    // The first two frames swap 0x85 and 0x89 and enter at ports 0 and 2, giving the switch
    // traffic in both directions before the timer tick.
    frame(w, 0, 6, {0x00, 0x09, 0x01, 0x85, 0x01, 0x89, 0x4B, 0x00, 0x42});
    frame(w, 2, 6, {0x00, 0x09, 0x01, 0x89, 0x01, 0x85, 0x4B, 0x00, 0x42});
    frame(w, 1, 5, {0x00, 0x05, 0x00, 0x80, 0x07, 0x4B, 0x00, 0x42});
    w.u8(2);
    s.push_back({"learn", w.out});
  }
  {
    fuzzin::Writer w;
    w.u8(0x0F);
    request(w, {0x85, 0x01, 0x00, 0x18, 0x08});
    request(w, {0x85, 0x02, 0x00, 0x00, 0x02, 0x01, 0x4B});
    request(w, {0x85, 0x04, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02});
    request(w, {0x85, 0x06, 0x00, 0x10, 0x01, 0x03});
    request(w, {0x85, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    request(w, {0x85, 0x0C, 0x01, 0x4C, 0, 0, 0, 0, 0});
    request(w, {0x86, 0x03, 0x01});
    request(w, {0x86, 0x05});
    s.push_back({"requests", w.out});
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // With the seed flag this call does not return, so no switch is ever set up in that run.
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
