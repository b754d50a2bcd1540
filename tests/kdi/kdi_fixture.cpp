/*
 * Builds the simulated board on which the KDI tests run, and the frames they send over it.
 * run_board() enters the executive, powers the board up, runs the test body and powers it down
 * again. power_on() clears the driver's modules and old models before it installs the chip id,
 * clock, tags and port controllers. The buffers it hands over by pointer are kept at file level,
 * so they outlive that call. The remaining helpers configure a port, lay out frames and domain
 * entries, and poll for records.
 */
#include "tests/kdi/kdi_fixture.h"

#include <cstring>
#include <functional>

#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_cnip.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_io.h"
#include "firmware/kdi/kdi_mni.h"
#include "firmware/kdi/kdi_rmtbe.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/storage/systag.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/support/bytes.h"
#include "tests/support/exec_fixture.h"

namespace kditest {
namespace {

uint8_t g_chipid[4];
hw::Ram g_chipid_ram{g_chipid, 4};
std::vector<uint8_t> g_tags;
std::vector<int> g_ports;

std::vector<uint8_t> tag_block(const std::vector<Tag>& tags) {
  std::vector<uint8_t> area(1024);
  SystagList l;
  _systag_list_initram(&l, area.data(), uint32_t(area.size()));
  for (const auto& [id, data] : tags) {
    _systag_write32(area.data(), l.used, systag_valid_header(id, uint32_t(data.size())));
    std::memcpy(area.data() + l.used + 4, data.data(), data.size());
    l.used += systag_tag_size(uint32_t(data.size()));
  }
  _systag_write32(area.data(), l.used, 0xFFFFFFFFu);
  return area;
}

// Meant for lengths 0, 1, 3 and 6 only; another size would get code 3, which announces six bytes.
uint8_t dlc_of(size_t n) { return n == 0 ? 0 : n == 1 ? 1 : n == 3 ? 2 : 3; }

std::vector<uint8_t> frame(uint8_t af, uint8_t src_subnet, uint8_t src_node, const std::vector<uint8_t>& dst,
                           const std::vector<uint8_t>& domain, size_t data) {
  // Format in bits 2-3 and length code in bits 0-1: subnet/node with a three-byte domain gives 2
  // << 2 | 2 = 0x0A.
  std::vector<uint8_t> f = {0x00, uint8_t(af << 2 | dlc_of(domain.size())), src_subnet, uint8_t(0x80 | src_node)};
  testbytes::append(f, dst);
  testbytes::append(f, domain);
  for (size_t i = 0; i < data; ++i) f.push_back(uint8_t(0x40 + i));
  return f;
}

}  // namespace

void reset_kdi() { bsp_reset_modules(); }

void power_on(const BoardSetup& s) {
  reset_kdi();
  hw::quenel::detach_all();
  media::cea709::reset();
  // Lowest byte first: 0x10 is stored as 10 00 00 00.
  for (int i = 0; i < 4; ++i) g_chipid[i] = uint8_t(s.chip_id >> (8 * i));
  hw::bus_map(KDI_CHIPID_ADDR, 4, &hw::kRamOps, &g_chipid_ram, "chipid");
  qn7k_clks[QN7K_CLK_SYS] = s.clock_hz;
  // 60 MHz gives 12 loops; a clock below 5 MHz would give 0, so the count is held at 1 or more.
  qn7k_delay_loops_per_us = s.clock_hz / 5000000 != 0 ? s.clock_hz / 5000000 : 1;
  g_tags = tag_block(s.tags);
  _systag_init_on(g_tags.data(), uint32_t(g_tags.size()));
  g_ports.clear();
  for (unsigned i = 0; i < s.ports && i < 2; ++i) {
    hw::quenel::Options o;
    o.base = i == 0 ? hw::quenel::kOnChipBase0 : hw::quenel::kOnChipBase1;
    o.vector = i == 0 ? hw::quenel::kOnChipVector0 : hw::quenel::kOnChipVector1;
    o.revision = s.revision;
    o.mem_size = s.mem_size;
    // The last byte tells the ports apart; the second port ends in 0x31, which the filter test
    // relies on.
    o.unique_id = {{0x00, 0x0C, 0x4A, 0x10, 0x20, uint8_t(0x30 + i)}};
    int id = hw::quenel::attach(o);
    g_ports.push_back(id);
    if (!s.channel.empty()) media::cea709::connect_quenel(id, s.channel.c_str());
  }
  if (!s.channel.empty()) media::cea709::set_bit_rate(s.channel.c_str(), s.bit_rate);
}

void power_off() {
  // Sub-ports first: the last one closes its parent.
  for (uint32_t i = KDI_DEVICE_COUNT; i-- > 0;) {
    if (KdiDevices[i].open_count != 0 && KdiDevices[i].cs != nullptr) KdiClose(KDI_HANDLE_BASE + i);
  }
  media::cea709::reset();
  hw::quenel::detach_all();
  _systag_cleanup();
  hw::bus_unmap(KDI_CHIPID_ADDR);
}

const std::vector<int>& port_ids() { return g_ports; }

// A failed ASSERT in body returns from body only, so power_off() still runs. Priority 10 leaves
// room for tests to start more urgent tasks with lower numbers.
void run_board(const BoardSetup& setup, const std::function<void()>& body) {
  testenv::run_in_executive([&] {
    power_on(setup);
    body();
    power_off();
  }, {.priority = 10});
}

KdiConfig config_for(uint32_t id, uint32_t port, uint32_t filter) {
  KdiConfig c{};
  KdiSelectConfig(id, port, &c);
  c.W(8) = filter;
  return c;
}

// Returns 0 when opening or configuring fails. In the second case the device stays open until
// power_off() closes it.
KdiHandle open_port(const char* name, uint32_t filter) {
  KdiHandle h = KdiOpen(name);
  if (h == 0) return 0;
  KdiConfig c = config_for(10, 1, filter);
  if (KdiSetConfig(h, &c, nullptr) != KDI_OK) return 0;
  return h;
}

std::vector<uint8_t> frame_broadcast(uint8_t ss, uint8_t sn, uint8_t ds, const std::vector<uint8_t>& domain,
                                     size_t data) {
  return frame(0, ss, sn, {ds}, domain, data);
}

std::vector<uint8_t> frame_subnet_node(uint8_t ss, uint8_t sn, uint8_t ds, uint8_t dn,
                                       const std::vector<uint8_t>& domain, size_t data) {
  return frame(2, ss, sn, {ds, uint8_t(0x80 | dn)}, domain, data);
}

std::vector<uint8_t> frame_unique(uint8_t ss, uint8_t sn, uint8_t ds, const uint8_t* id,
                                  const std::vector<uint8_t>& domain, size_t data) {
  std::vector<uint8_t> dst = {ds};
  testbytes::append(dst, id, id + 6);
  return frame(3, ss, sn, dst, domain, data);
}

std::vector<uint8_t> frame_group(uint8_t ss, uint8_t sn, uint8_t group, const std::vector<uint8_t>& domain,
                                 size_t data) {
  return frame(1, ss, sn, {group}, domain, data);
}

// The first byte holds the id length in bytes, not the length code: one byte gives 0x03. Node 7
// becomes 0x0F. Node and subnet are both written twice, so the two addresses of the entry are the
// same.
std::vector<uint8_t> domain_entry(const std::vector<uint8_t>& id, uint8_t subnet, uint8_t node) {
  std::vector<uint8_t> e(12, 0);
  e[0] = uint8_t(id.size() << 1 | 1);
  e[1] = uint8_t((node << 1) | 1);  // node byte rotated left: the ordinary-domain bit last
  e[2] = e[1];
  for (size_t i = 0; i < id.size() && i < 6; ++i) e[3 + i] = id[i];
  e[9] = subnet;
  e[10] = subnet;
  return e;
}

// Looks once per tick, ms + 1 times, so a wait of 0 still looks once. The record stays in the
// ring.
bool wait_record(KdiHandle h, uint32_t ms) {
  for (uint32_t t = 0; t <= ms; ++t) {
    uint32_t len = 0;
    if (KdiGetPacketLength(h, &len) == KDI_OK && len != 0) return true;
    rtems_task_wake_after(1);
  }
  return false;
}

// The buffer is as large as the ring, so no record is cut. A failed read also gives an empty
// result.
std::vector<uint8_t> read_record(KdiHandle h) {
  uint8_t buf[KDI_RING_SIZE];
  uint32_t len = 0;
  if (KdiReadPacket(h, buf, sizeof buf, &len) != KDI_OK) return {};
  return std::vector<uint8_t>(buf, buf + len);
}

}  // namespace kditest
