/*
 * Plays the remote backend's NIC module for tests and records what the code under test sends it.
 * start() resets the global fake, starts its thread and registers the service table; nic_init then
 * copies the caller's operations. Those copied operations are what the FakeNic methods call, in
 * the fake's thread, so init must succeed before a test uses them. Mirrored frames are instead
 * taken in the caller's own context, with interrupts off.
 */
#include "tests/kdi/fake_nic.h"

#include <cstring>

#include "firmware/kdi/kdi_rmtbe.h"

struct k852_bectx {
  uint32_t tag;
};

namespace kditest {
namespace {

constexpr uint32_t kTag = 0x43350054;
k852_bectx g_ctx{kTag};
// Has the same tag as g_ctx but another address; the checks here compare addresses, so this one is
// refused.
k852_bectx g_stranger{kTag};
FakeNic g_fake;
uint8_t g_scratch[8200];

struct Guard {
  rtems_interrupt_level level = rtems_interrupt_disable();
  ~Guard() { rtems_interrupt_enable(level); }
};

int32_t nic_init(k852_bectx* be, const k852_be_nic_ops* ops) {
  if (be != &g_ctx || ops == nullptr || ops->count == 0 || ops->descriptions == nullptr) return -22;
  // A scripted failure returns before the operations are copied, so started and ops stay
  // unchanged.
  if (g_fake.init_result != 0) return g_fake.init_result;
  g_fake.ops = *ops;
  g_fake.started = true;
  return 0;
}

int32_t nic_set_iface(k852_bectx* be, uint8_t iface, const k852_nic_iface_rec* rec) {
  if (rec == nullptr) return -1;
  int32_t r = 0;
  g_fake.thread.run([&] {
    if (be != &g_ctx || !g_fake.started || iface >= g_fake.ops.count || g_fake.iface_result != 0) {
      // A nonzero iface_result takes precedence over the plain -1, even when the context or
      // interface number is also wrong. With count 2, interface 2 is already out of range.
      r = g_fake.iface_result != 0 ? g_fake.iface_result : -1;
      return;
    }
    FakeIface f;
    f.iface = iface;
    f.fixed = rec->fixed;
    f.xcvrs.assign(rec->xcvrs, rec->xcvrs + rec->xcvr_count);
    g_fake.ifaces.push_back(f);
  });
  return r;
}

// From the threads (or the interrupt) that read and write frames.
int32_t nic_rcv(k852_bectx* be, uint8_t iface, const uint8_t* frame, uint32_t length, const uint8_t* trailer,
                uint32_t trailer_length, const uint8_t*, uint32_t) {
  if (be != &g_ctx) return -1;
  // The caller may be an interrupt, so the record is protected by the interrupt level and not
  // handed to the thread.
  Guard g;
  ++g_fake.mirror_count;
  if (!g_fake.keep_mirrored) {
    // What the module does with a frame: a copy into its message.
    if (length + trailer_length <= sizeof g_scratch) {
      std::memcpy(g_scratch, frame, length);
      std::memcpy(g_scratch + length, trailer, trailer_length);
    }
    return 0;
  }
  g_fake.mirrored.push_back(
      Mirrored{iface, std::vector<uint8_t>(frame, frame + length), std::vector<uint8_t>(trailer, trailer + trailer_length)});
  return 0;
}

int32_t nic_send_button_msg(k852_bectx* be, uint8_t iface) {
  if (be != &g_ctx) return -1;
  g_fake.thread.run([&] { g_fake.buttons.push_back(iface); });
  return 0;
}

int32_t nic_shutdown(k852_bectx*) {
  g_fake.thread.run([&] {
    ++g_fake.shutdowns;
    // Later set_iface calls fail until another init; the copied operations stay in place.
    g_fake.started = false;
  });
  return 0;
}

const KdiRmtBeNic kNic = {
    .init = nic_init,
    .set_iface = nic_set_iface,
    .rcv = nic_rcv,
    .send_button_msg = nic_send_button_msg,
    .shutdown = nic_shutdown,
};

}  // namespace

FakeNic& fake_nic() { return g_fake; }

// Results and flags set earlier are lost in the reset, so a test scripts them after this call and
// before the code under test runs init.
void FakeNic::start() {
  *this = FakeNic{};
  thread.start(rtems_build_name('K', '8', '5', '2'), 20);
  KdiRmtBeRegisterNic(&kNic);
}

void FakeNic::stop() {
  thread.stop();
  KdiRmtBeRegisterNic(nullptr);
}

k852_bectx* FakeNic::context() { return &g_ctx; }
k852_bectx* FakeNic::stranger() { return &g_stranger; }

// A null context means the fake's own; passing stranger() lets a test see how the operation treats
// a foreign one.
int32_t FakeNic::set_config(uint8_t iface, const k852_nic_config& c, k852_bectx* be) {
  int32_t r = -1;
  thread.run([&] { r = ops.set_config(be != nullptr ? be : &g_ctx, iface, &c, ops.user); });
  return r;
}

int32_t FakeNic::set_led_mode(uint8_t iface, uint32_t mode) {
  int32_t r = -1;
  // The operation gets the address of this call's parameter, so the pointer is good only until the
  // call returns.
  thread.run([&] { r = ops.set_led_mode(&g_ctx, iface, &mode, ops.user); });
  return r;
}

int32_t FakeNic::read_register(uint8_t iface, uint32_t first, uint8_t* data, uint32_t count, k852_bectx* be) {
  int32_t r = -1;
  thread.run([&] { r = ops.read_register(be != nullptr ? be : &g_ctx, iface, first, data, count, ops.user); });
  return r;
}

int32_t FakeNic::write_register(uint8_t iface, uint32_t first, const uint8_t* data, uint32_t count,
                                k852_bectx* be) {
  int32_t r = -1;
  thread.run([&] { r = ops.write_register(be != nullptr ? be : &g_ctx, iface, first, data, count, ops.user); });
  return r;
}

int32_t FakeNic::read_ram(uint8_t iface, uint32_t address, uint8_t* data, uint32_t count) {
  int32_t r = -1;
  thread.run([&] { r = ops.read_ram(&g_ctx, iface, address, data, count, ops.user); });
  return r;
}

int32_t FakeNic::query_counters(uint8_t iface, uint32_t* counters) {
  int32_t r = -1;
  // Filled with ones first, so that a counter the operation leaves unwritten can be told from one
  // reported as 0. The caller's array needs room for K852_NIC_COUNTERS words.
  for (uint32_t i = 0; i < K852_NIC_COUNTERS; ++i) counters[i] = 0xFFFFFFFFu;
  thread.run([&] { r = ops.query_counters(&g_ctx, iface, counters, ops.user); });
  return r;
}

}  // namespace kditest
