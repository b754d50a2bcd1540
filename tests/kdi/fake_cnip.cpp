/*
 * Plays the device side of the KDI CN/IP services for tests, with one global fake behind a table
 * of functions. start() resets the fake, starts its thread and registers the table; a caller then
 * opens the instance and hands it back with its later calls. Slots and queued frames change in the
 * caller's context with interrupts off, while options and the callback are handled in the fake's
 * thread. Tests steer the fake and read its records through fake_cnip().
 */
#include "tests/kdi/fake_cnip.h"

#include <cstring>

#include "firmware/kdi/kdi_cnip.h"

struct cnip_ccrtr_inst {
  uint32_t tag;
};

namespace kditest {
namespace {

constexpr uint32_t kTag = 0xccc00c1e;
cnip_ccrtr_inst g_inst{kTag};
FakeCnip g_fake;

struct Guard {
  rtems_interrupt_level level = rtems_interrupt_disable();
  ~Guard() { rtems_interrupt_enable(level); }
};

bool valid(const cnip_ccrtr_inst* inst) { return g_fake.running && inst == &g_inst && inst->tag == kTag; }

int32_t ccrtr_open(int32_t number, cnip_ccrtr_inst** out) {
  *out = nullptr;
  // The out pointer is already null here, so a failed open never leaves a stale instance behind.
  if (!g_fake.running || number < 0 || number != g_fake.number) return -22;
  *out = &g_inst;
  return 0;
}

int32_t cri_register(cnip_ccrtr_inst* inst) {
  if (!valid(inst)) return -1;
  Guard g;
  // The lowest free slot wins: with 1 to 3 in use and 2 released, the next call returns 2. Index 0
  // stays unused, and with 11 slots taken the result is -1.
  for (int s = 1; s <= FakeCnip::kSlots; ++s) {
    if (!g_fake.slots[s].used) {
      g_fake.slots[s] = FakeCri{};
      g_fake.slots[s].used = true;
      return s;
    }
  }
  return -1;
}

int32_t cri_set(cnip_ccrtr_inst* inst, int32_t slot, const cnip_cri* cri) {
  if (!valid(inst) || slot < 1 || slot > FakeCnip::kSlots || cri == nullptr) return -1;
  // Indexes are checked before the slot is touched, so a rejected record leaves the old contents
  // whole. With dom_cnt 2, a dom_idx of 2 is refused.
  for (int i = 0; i < cri->sn_cnt; ++i) {
    if (cri->sns[i].dom_idx >= cri->dom_cnt || cri->sns[i].nid_idx >= cri->nid_cnt) return -1;
  }
  Guard g;
  FakeCri& s = g_fake.slots[slot];
  if (!s.used) return -1;
  ++s.sets;
  s.flags = cri->flags;
  s.router_type = cri->router_type;
  s.nids.clear();
  for (int i = 0; i < cri->nid_cnt; ++i) {
    std::array<uint8_t, 6> id{};
    std::memcpy(id.data(), cri->nids[i].id, 6);
    s.nids.push_back(id);
  }
  s.sn.assign(cri->sns, cri->sns + cri->sn_cnt);
  s.dom.assign(cri->doms, cri->doms + cri->dom_cnt);
  return 0;
}

void cri_release(cnip_ccrtr_inst* inst, int32_t slot) {
  if (!valid(inst) || slot < 1 || slot > FakeCnip::kSlots) return;
  Guard g;
  g_fake.slots[slot] = FakeCri{};
}

int32_t register_cn_cb(cnip_ccrtr_inst* inst, cnip_cn_cb cb, void* user) {
  if (!valid(inst)) return -1;
  g_fake.thread.run([&] {
    g_fake.callback = cb;
    g_fake.user = user;
    ++g_fake.registrations;
  });
  return 0;
}

int32_t rcv_cn(cnip_ccrtr_inst* inst, const uint8_t* frame, uint32_t length, const uint16_t* crc) {
  if (!valid(inst)) return -1;
  std::vector<uint8_t> p(frame, frame + length);
  // The CRC goes in high byte first whatever the CPU's byte order: 0x1234 is appended as 0x12,
  // 0x34.
  p.push_back(uint8_t(*crc >> 8));
  p.push_back(uint8_t(*crc));
  {
    Guard g;
    if (g_fake.queued.size() >= g_fake.queue_limit) return -1;
    g_fake.queued.push_back(std::move(p));
  }
  // The sleep comes after the guard's scope has closed, because a task must not block with
  // interrupts disabled.
  if (g_fake.rcv_yield_ticks != 0) rtems_task_wake_after(g_fake.rcv_yield_ticks);
  return 0;
}

int32_t get_stat(cnip_ccrtr_inst*, uint32_t* words) {
  words[0] = 0;
  words[1] = 0;
  return 0;
}

int32_t options_get(cnip_ccrtr_inst* inst, cnip_ccrtr_options* o) {
  if (!valid(inst) || o == nullptr) return -1;
  int32_t r = 0;
  g_fake.thread.run([&] {
    if (g_fake.fail_options) {
      r = -1;
      return;
    }
    o->flags = g_fake.options;
    o->instance = g_fake.number;
  });
  return r;
}

int32_t options_set(cnip_ccrtr_inst* inst, const cnip_ccrtr_options* o) {
  if (!valid(inst) || o == nullptr) return -1;
  int32_t r = 0;
  g_fake.thread.run([&] {
    if (g_fake.fail_options) {
      r = -1;
      return;
    }
    constexpr uint32_t kOptionBits = 0x18E;
    // Bits outside the mask keep their stored value. With 0x81 stored, writing 0x12 gives 0x01 |
    // 0x02 = 0x03: bit 7 is cleared, bit 4 ignored, bit 0 kept.
    g_fake.options = (g_fake.options & ~kOptionBits) | (o->flags & kOptionBits);
    ++g_fake.option_writes;
  });
  return r;
}

const KdiCnipServices kServices = {
    .ccrtr_open = ccrtr_open,
    .cri_register = cri_register,
    .cri_set = cri_set,
    .cri_release = cri_release,
    .register_from_channel = register_cn_cb,
    .send_to_channel = rcv_cn,
    .get_stat = get_stat,
    .options_get = options_get,
    .options_set = options_set,
};

}  // namespace

FakeCnip& fake_cnip() { return g_fake; }

// The reset wipes earlier settings, so a test must set limits and failure flags after this call.
// Registration comes last, when number, running and the thread are in place.
void FakeCnip::start(int32_t n) {
  *this = FakeCnip{};
  number = n;
  running = true;
  thread.start(rtems_build_name('C', 'N', 'I', 'P'), 20);
  KdiCnipRegister(&kServices);
}

// Slots, queue and counters are left as they were, so a test can still inspect them until the next
// start().
void FakeCnip::stop() {
  thread.stop();
  running = false;
  KdiCnipRegister(nullptr);
}

int FakeCnip::used_slots() const {
  int n = 0;
  for (int s = 1; s <= kSlots; ++s) n += slots[s].used ? 1 : 0;
  return n;
}

bool FakeCnip::deliver(const std::vector<uint8_t>& payload) {
  bool had = false;
  thread.run([&] {
    if (callback == nullptr) return;
    had = true;
    // The device's own copy, gone when the callback returns.
    std::vector<uint8_t> copy(payload);
    callback(copy.data(), uint32_t(copy.size()), user);
  });
  return had;
}

}  // namespace kditest
