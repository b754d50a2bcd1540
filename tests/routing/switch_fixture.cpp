/*
 * Drives the switch in memory and reports where it sends frames. start_devices starts the stack
 * and marks its device records as opened and configured, start_switch installs record as the write
 * function before it creates the switch and adds ports, and receive posts a frame event and turns
 * the handles collected in g_out into port numbers. g_devices carries the record count from
 * start_devices to end, which shuts down the switch, clears the records, stops the stack and
 * removes the write function.
 */
#include "tests/routing/switch_fixture.h"

#include <gtest/gtest.h>

#include "firmware/routing/switch_core.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace swtest {

namespace {

std::vector<KdiHandle> g_out;

uint32_t record(KdiHandle h, const uint8_t*, uint32_t n, uint32_t* written, uint32_t, uint32_t) {
  g_out.push_back(h);
  *written = n;
  return KDI_OK;
}

}  // namespace

static int g_devices = 0;

void start_devices(int count) {
  g_devices = count;
  ASSERT_EQ(tavrotest::start_stack(count), 0);
  wiretest::on_stack([count] {
    for (int i = 0; i < count; ++i) {
      unitCtx[i].handle = handle(i);
      unitCtx[i].state = TAVRO_DEV_OPENED;
      TavroSetNodeState(&unitCtx[i], TAVRO_NODE_CONFIGURED);
    }
  });
}

int start_switch(int ports, TavroSwInitParams* p) {
  SwitchSetWriteFn(record);
  TavroSwInitParams d{ports, 0, nullptr, nullptr, nullptr, nullptr, 0};
  int r = TavroSwInit(p != nullptr ? p : &d);
  if (r != 0) return r;
  for (int i = 0; i < ports; ++i) {
    TavroSwPortParams pp{i, TAVRO_SW_SIDE0, -1};
    // The offset tells a failed port from a failed TavroSwInit: result 3 from here comes back as
    // 103.
    r = TavroSwAddPort(handle(i), i, &pp);
    if (r != 0) return 100 + r;
  }
  return 0;
}

void start_port(int port) {
  wiretest::on_stack([port] {
    KdiHandle h = handle(port);
    TavroExtModulePostEventDevice(port, TAVRO_EXT_STARTED, &h, 1);
  });
}

void stop_port(int port) {
  wiretest::on_stack([port] {
    KdiHandle h = handle(port);
    TavroExtModulePostEventDevice(port, TAVRO_EXT_STOPPED, &h, 1);
  });
}

void end() {
  if (sw != nullptr) {
    EXPECT_EQ(TavroSwShutdown(), 0);
  }
  wiretest::on_stack([] {
    for (int i = 0; i < g_devices; ++i) {
      // The handle was made up by handle(i) and not by an open, so the record is cleared by hand
      // while the stack still runs.
      unitCtx[i].handle = 0;
      unitCtx[i].state = TAVRO_DEV_CLOSED;
    }
  });
  tavrotest::stop_stack();
  SwitchSetWriteFn(nullptr);
}

// For example unicast(1, 5, 1, 9) gives 00 09 01 85 01 89 4B 00 42: 0x09 is address format 2 and
// domain code 1. Its PDU starts at offset 7, so status holds 0xC0 (class 6 in the top bits) and
// 0x38 (7 << 3).
Frame make(uint32_t cls, uint8_t src_subnet, uint8_t src_node, const Bytes& addr, const Bytes& domain,
           uint8_t pdu_format, const Bytes& pdu, bool alt) {
  // Classes 2 and 6 share format 2; the top bit of the source node byte, clear for kGroupAck,
  // tells them apart.
  static constexpr uint8_t kFormat[8] = {0, 1, 2, 3, 0, 1, 2, 3};
  const uint8_t dlc = domain.size() == 0 ? 0 : domain.size() == 1 ? 1 : domain.size() == 3 ? 2 : 3;
  Frame f{};
  f.bytes = {uint8_t(alt ? 0x40 : 0), uint8_t(pdu_format << 4 | kFormat[cls] << 2 | dlc), src_subnet,
             uint8_t((cls == kGroupAck ? 0 : 0x80) | src_node)};
  testbytes::append(f.bytes, addr);
  testbytes::append(f.bytes, domain);
  const uint32_t off = uint32_t(f.bytes.size());
  testbytes::append(f.bytes, pdu);
  f.status[0] = uint8_t(cls << 5);
  f.status[1] = uint8_t(pdu_format << 1 | off << 3);
  f.status[2] = 0;
  return f;
}

Frame unicast(uint8_t ss, uint8_t sn, uint8_t ds, uint8_t dn, const Bytes& domain) {
  return make(kSubnetNode, ss, sn, {ds, uint8_t(0x80 | dn)}, domain, 0, {0x00, 0x42});
}

std::set<int> receive(int port, const Frame& f) {
  g_out.clear();
  wiretest::on_stack([&] {
    // The copy and m end with this lambda, so the event must be handled before the post returns.
    Bytes copy = f.bytes;
    TavroMsgIn m{};
    m.frame = copy.data();
    m.frame_length = uint16_t(copy.size());
    m.length = m.frame_length;
    m.data = m.frame;
    m.dev = &unitCtx[port];
    m.handle = unitCtx[port].handle;
    m.dev_index = uint8_t(port);
    for (int i = 0; i < 3; ++i) m.status[i] = f.status[i];
    TavroExtFrameReceived ev{&m};
    TavroExtModulePostEventDevice(port, TAVRO_EXT_FRAME_RECEIVED, &ev, 1);
  });
  std::set<int> ports;
  for (KdiHandle h : g_out) ports.insert(int(h - kBase));
  return ports;
}

SwStatistics statistics() {
  SwStatistics s{};
  EXPECT_EQ(TavroSwGetStatistics(&s), 0);
  return s;
}

}  // namespace swtest
