// Frames from a CEA-709 channel through the Quenel port-controller model
// into the chip driver, read with KdiReadPacket.  Two chip ports listen on
// the channel: port 1 on a controller that filters addresses itself
// (revision 4) as a configured node, port 2 on one whose driver filters
// after reception (revision 3) with a filter that takes every frame.
//
// Input: frames, each a control byte (bit 0: add the right CRC, else the
// bytes go on the wire as they are; bits 1-3: milliseconds to wait after
// it) and the bytes (a 16-bit length).  After the last frame every record
// is read out of both ports, into buffers of every size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/storage/systag.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"

namespace {

constexpr const char* kChannel = "fuzz";
constexpr uint32_t kConfigured = 0x20010400;   // receive filter: a configured node
constexpr uint32_t kPromiscuous = 0x20001000;  // every frame

uint8_t g_chipid[4] = {0x10, 0, 0, 0};  // the two on-chip controllers
hw::Ram g_chipid_ram{g_chipid, 4};
std::vector<uint8_t> g_tags;
media::cea709::Endpoint* g_wire = nullptr;
KdiHandle g_ports[2] = {0, 0};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void ignore(void*, const uint8_t*, size_t) {}

KdiHandle open_port(const char* name, uint32_t filter) {
  KdiHandle h = KdiOpen(name);
  if (h == 0) fail("no chip port");
  KdiConfig c{};
  KdiSelectConfig(10, 1, &c);  // RS-485, as the KDI tests configure it
  c.W(8) = filter;
  if (KdiSetConfig(h, &c, nullptr) != KDI_OK) fail("chip port not configured");
  return h;
}

void setup() {
  bsp_reset_modules();
  hw::bus_map(KDI_CHIPID_ADDR, 4, &hw::kRamOps, &g_chipid_ram, "chipid");
  qn7k_clks[QN7K_CLK_SYS] = 60000000;
  qn7k_delay_loops_per_us = 12;
  g_tags.assign(1024, 0xFF);
  SystagList l;
  _systag_list_initram(&l, g_tags.data(), uint32_t(g_tags.size()));
  _systag_write32(g_tags.data(), l.used, 0xFFFFFFFFu);
  _systag_init_on(g_tags.data(), uint32_t(g_tags.size()));
  for (unsigned i = 0; i < 2; ++i) {
    hw::quenel::Options o;
    o.base = i == 0 ? hw::quenel::kOnChipBase0 : hw::quenel::kOnChipBase1;
    o.vector = i == 0 ? hw::quenel::kOnChipVector0 : hw::quenel::kOnChipVector1;
    o.revision = i == 0 ? 4 : 3;
    o.unique_id = {{0x00, 0x0C, 0x4A, 0x10, 0x20, uint8_t(0x30 + i)}};
    media::cea709::connect_quenel(hw::quenel::attach(o), kChannel);
  }
  g_wire = media::cea709::attach(kChannel, ignore, nullptr, "fuzzer");
  g_ports[0] = open_port("KdiPort1", kConfigured);
  g_ports[1] = open_port("KdiPort2", kPromiscuous);
  // Port 1 is node 5/7 in domain 0x11.
  uint8_t entry[12] = {0x03, 0x0F, 0x0F, 0x11, 0, 0, 0, 0, 0, 5, 5, 0};
  KdiSetDomainTE(g_ports[0], 0, entry);
}

void drain(KdiHandle h) {
  static uint8_t buf[KDI_RING_SIZE];
  for (int i = 0; i < 64; ++i) {
    uint32_t len = 0;
    if (KdiGetPacketLength(h, &len) != KDI_OK || len == 0) return;
    // Too small a buffer first, then one of the record's size.
    uint32_t got = 0;
    uint32_t small = len > 1 ? len / 2 : 0;
    std::vector<uint8_t> part(small != 0 ? small : 1);
    uint32_t r = KdiReadPacket(h, part.data(), small, &got);
    if (r == KDI_OK && got > small) fail("a record longer than the buffer was read");
    if (r == KDI_OK) continue;
    if (len > sizeof buf) fail("a record longer than the ring");
    got = 0;
    if (KdiReadPacket(h, buf, len, &got) == KDI_OK && got > len) fail("a record longer than announced");
  }
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  for (int frames = 0; !in.empty() && frames < 32; ++frames) {
    uint8_t ctl = in.u8();
    auto bytes = in.chunk(media::cea709::kMaxFrame - 2);
    if (bytes.empty()) continue;
    if (ctl & 1) {
      auto f = media::cea709::with_crc(bytes.data(), bytes.size());
      media::cea709::send(g_wire, f.data(), f.size(), nullptr, nullptr);
    } else {
      media::cea709::send(g_wire, bytes.data(), bytes.size(), nullptr, nullptr);
    }
    rtems_task_wake_after((ctl >> 1) & 7);
  }
  rtems_task_wake_after(2);
  for (KdiHandle h : g_ports) drain(h);
}

std::vector<uint8_t> frame(uint8_t af, std::vector<uint8_t> dst, std::vector<uint8_t> domain, size_t data) {
  uint8_t dl = domain.empty() ? 0 : domain.size() == 1 ? 1 : domain.size() == 3 ? 2 : 3;
  std::vector<uint8_t> f = {0x00, uint8_t(af << 2 | dl), 1, uint8_t(0x80 | 1)};
  f.insert(f.end(), dst.begin(), dst.end());
  f.insert(f.end(), domain.begin(), domain.end());
  for (size_t i = 0; i < data; ++i) f.push_back(uint8_t(0x40 + i));
  return f;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& frames) {
    fuzzin::Writer w;
    for (const auto& [ctl, f] : frames) w.u8(ctl).chunk(f, media::cea709::kMaxFrame - 2);
    s.push_back({name, w.out});
  };
  seed("broadcast", {{1, frame(0, {0}, {0x11}, 4)}});
  seed("subnet-node", {{1, frame(2, {5, 0x80 | 7}, {0x11}, 8)}, {3, frame(2, {5, 0x80 | 9}, {0x11}, 8)}});
  seed("group", {{1, frame(1, {3}, {0x11}, 2)}});
  seed("unique-id", {{1, frame(3, {0, 0x00, 0x0C, 0x4A, 0x10, 0x20, 0x30}, {}, 3)}});
  seed("other-domain", {{1, frame(0, {0}, {0x22, 0x33, 0x44}, 5)}, {1, frame(0, {0}, {1, 2, 3, 4, 5, 6}, 1)}});
  seed("bad-crc", {{0, frame(0, {0}, {0x11}, 4)}});
  seed("long", {{1, frame(0, {0}, {0x11}, 228)}});
  seed("burst", {{1, frame(0, {0}, {0x11}, 10)}, {1, frame(0, {0}, {0x11}, 20)}, {1, frame(0, {0}, {0x11}, 30)},
                 {1, frame(0, {0}, {0x11}, 40)}, {1, frame(0, {0}, {0x11}, 50)}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
