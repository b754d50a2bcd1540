#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/executive/board_note.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"

namespace hw {
namespace {

struct Mapping {
  uint32_t size;
  const DeviceOps* ops;
  void* ctx;
  std::string name;
};
std::map<uint32_t, Mapping> g_map;
// The mapping found last for each line of 1 KiB address blocks (bits 10-17
// mixed with bits 20-27), its device op and context at hand: the devices
// the drivers use (several share a 4 KiB page) fall on lines of their own,
// so that after the first access every access is one look here.  A size of
// 0 is an empty line.
// The line holds the ops a plain access calls; the rest of the device's
// ops are beside it (a line is 32 bytes).
struct Hit {
  uint32_t base = 0;
  uint32_t size = 0;
  void* ctx = nullptr;
  uint32_t (*read)(void* ctx, uint32_t offset, unsigned width) = nullptr;
  void (*write)(void* ctx, uint32_t offset, uint32_t value, unsigned width) = nullptr;
};
constexpr unsigned kHitLines = 256;
std::array<Hit, kHitLines> g_hits;
std::array<const DeviceOps*, kHitLines> g_hit_ops;

inline unsigned hit_line(uint32_t addr) { return ((addr >> 10) ^ (addr >> 20)) & (kHitLines - 1); }

void forget_hits() {
  g_hits.fill(Hit{});
  g_hit_ops.fill(nullptr);
}

const DeviceOps* ops_of(const Hit* h) { return g_hit_ops[size_t(h - g_hits.data())]; }

// Finds the mapping that holds [addr, addr + width) in the tree, and
// remembers it for its page.  Lock held.
[[gnu::noinline]] const Hit* find_slow(uint32_t addr, unsigned width, uint32_t* offset) {
  auto it = g_map.upper_bound(addr);
  if (it == g_map.begin()) return nullptr;
  --it;
  uint64_t off = uint64_t(addr) - it->first;
  if (off + width > it->second.size) return nullptr;
  *offset = uint32_t(off);
  Hit& h = g_hits[hit_line(addr)];
  const DeviceOps* ops = it->second.ops;
  h = Hit{it->first, it->second.size, it->second.ctx, ops->read, ops->write};
  g_hit_ops[hit_line(addr)] = ops;
  return &h;
}

// The same, from the page's remembered mapping when it holds the access
// (inline: it is on every register access).
inline const Hit* find(uint32_t addr, unsigned width, uint32_t* offset) {
  const Hit& h = g_hits[hit_line(addr)];
  const uint32_t o = addr - h.base;
  if (o < h.size && width <= h.size - o) [[likely]] {
    *offset = o;
    return &h;
  }
  return find_slow(addr, width, offset);
}

thread_local int t_faulting = 0;

// An access nothing answers: the processor takes the data abort.  A fault
// inside the abort handler itself ends the simulation.
[[noreturn]] void bus_fault(const char* what, uint32_t addr, unsigned width) {
  board_note::urgent("bus: %s of %u bytes at unmapped address 0x%08x", what, width, addr);
  cpu::ExceptionHandler h = cpu::exception_vector(cpu::Vector::DataAbort);
  if (h != nullptr && t_faulting++ == 0) {
    cpu::platform_mutex().unlock();
    h();
  }
  std::abort();
}

// The scheduling point of an access and the access itself, under one
// taking of the lock unless an interrupt or a dispatch comes first.  The
// common access (a quiet step, the device's line at hand) is inline in the
// accessors and keeps nothing across the device's op but the lock; the
// rest is out of line, entered with the lock held.
inline const Hit* quick_find(uint32_t addr, unsigned width, uint32_t* offset) {
  const Hit& h = g_hits[hit_line(addr)];
  const uint32_t o = addr - h.base;
  if (uint64_t(o) + width > h.size) [[unlikely]] return nullptr;
  *offset = o;
  return &h;
}

void step_slow() {
  if (cpu::slow_step_locked()) cpu::sched_take_held();
}

// How far the inline access came before it left for the out-of-line one.
enum class Came { Unlocked, Locked, Stepped };

// The rest of the lock and the step, from where the inline access left.
void finish_step(cpu::PlatformMutex& mx, Came came) {
  if (came == Came::Unlocked) {
    mx.lock();
    if (!cpu::quiet_step_locked()) step_slow();
  } else if (came == Came::Locked) {
    step_slow();
  }
}

[[gnu::noinline]] uint32_t read_slow(uint32_t addr, unsigned width, Came came) {
  cpu::PlatformMutex& mx = cpu::platform_mutex();
  finish_step(mx, came);
  uint32_t off = 0;
  const Hit* m = find(addr, width, &off);
  if (m == nullptr) [[unlikely]] bus_fault("read", addr, width);
  const uint32_t v = m->read(m->ctx, off, width);
  mx.unlock();
  return v;
}

[[gnu::noinline]] void write_slow(uint32_t addr, uint32_t value, unsigned width, Came came) {
  cpu::PlatformMutex& mx = cpu::platform_mutex();
  finish_step(mx, came);
  uint32_t off = 0;
  const Hit* m = find(addr, width, &off);
  if (m == nullptr) [[unlikely]] bus_fault("write", addr, width);
  m->write(m->ctx, off, value, width);
  mx.unlock();
}

// Inline, nothing is called before the device's op: the lock's common
// taking, the quiet step and the line; whatever else leaves for the out-of-
// line access, saying how far it came.
inline uint32_t read(uint32_t addr, unsigned width) {
  cpu::PlatformMutex& mx = cpu::platform_mutex();
  if (!mx.lock_if_quick()) [[unlikely]] return read_slow(addr, width, Came::Unlocked);
  if (!cpu::quiet_step_locked()) [[unlikely]] return read_slow(addr, width, Came::Locked);
  uint32_t off;
  const Hit* m = quick_find(addr, width, &off);
  if (m == nullptr) [[unlikely]] return read_slow(addr, width, Came::Stepped);
  const uint32_t v = m->read(m->ctx, off, width);
  mx.unlock();
  return v;
}

inline void write(uint32_t addr, uint32_t value, unsigned width) {
  cpu::PlatformMutex& mx = cpu::platform_mutex();
  if (!mx.lock_if_quick()) [[unlikely]] return write_slow(addr, value, width, Came::Unlocked);
  if (!cpu::quiet_step_locked()) [[unlikely]] return write_slow(addr, value, width, Came::Locked);
  uint32_t off;
  const Hit* m = quick_find(addr, width, &off);
  if (m == nullptr) [[unlikely]] return write_slow(addr, value, width, Came::Stepped);
  m->write(m->ctx, off, value, width);
  mx.unlock();
}

// A run of 8-bit accesses to one register under one taking of the lock:
// each cycle's scheduling point, then the cycle; where the points after a
// cycle only move the clock and the device serves a piece of the run, that
// piece goes in one call and the clock moves over its points at once.
template <bool kWrite, typename Byte>
void rep(uint32_t addr, Byte* bytes, size_t n) {
  cpu::PlatformMutex& mx = cpu::platform_mutex();
  mx.lock();
  for (size_t i = 0; i < n;) {
    if (cpu::sched_step_locked()) [[unlikely]] cpu::sched_take_held();
    uint32_t off = 0;
    const Hit* found = find(addr, 1, &off);
    if (found == nullptr) [[unlikely]] bus_fault(kWrite ? "write" : "read", addr, 1);
    const Hit hit = *found;  // the device's op may map or unmap
    const Hit* m = &hit;
    const DeviceOps* ops = ops_of(found);
    if constexpr (kWrite) {
      m->write(m->ctx, off, bytes[i], 1);
    } else {
      bytes[i] = uint8_t(m->read(m->ctx, off, 1));
    }
    ++i;
    const bool pieces = kWrite ? ops->write_rep != nullptr : ops->read_rep != nullptr;
    if (!pieces || i == n) continue;
    const uint64_t quiet = cpu::quiet_steps_locked(n - i);
    if (quiet == 0) continue;
    size_t done = 0;
    if constexpr (kWrite) {
      done = ops->write_rep(m->ctx, off, bytes + i, size_t(quiet));
    } else {
      done = ops->read_rep(m->ctx, off, bytes + i, size_t(quiet));
    }
    cpu::pass_quiet_steps_locked(done);
    i += done;
  }
  mx.unlock();
}

uint32_t ram_read(void* ctx, uint32_t offset, unsigned width) {
  auto* r = static_cast<Ram*>(ctx);
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(r->bytes[offset + i]) << (8 * i);
  return v;
}

void ram_write(void* ctx, uint32_t offset, uint32_t value, unsigned width) {
  auto* r = static_cast<Ram*>(ctx);
  for (unsigned i = 0; i < width; ++i) r->bytes[offset + i] = uint8_t(value >> (8 * i));
}

}  // namespace

const DeviceOps kRamOps = {
    .read = ram_read,
    .write = ram_write,
};

void bus_map(uint32_t base, uint32_t size, const DeviceOps* ops, void* ctx, const char* name) {
  cpu::Guard g(cpu::platform_mutex());
  forget_hits();
  g_map[base] = Mapping{size, ops, ctx, name != nullptr ? name : ""};
}

void bus_unmap(uint32_t base) {
  cpu::Guard g(cpu::platform_mutex());
  forget_hits();
  g_map.erase(base);
}

void bus_clear() {
  cpu::Guard g(cpu::platform_mutex());
  forget_hits();
  g_map.clear();
}

bool bus_is_mapped(uint32_t addr) {
  cpu::Guard g(cpu::platform_mutex());
  uint32_t off = 0;
  return find(addr, 1, &off) != nullptr;
}

uint8_t rd8(uint32_t addr) { return uint8_t(read(addr, 1)); }
uint16_t rd16(uint32_t addr) { return uint16_t(read(addr, 2)); }
uint32_t rd32(uint32_t addr) { return read(addr, 4); }
void wr8(uint32_t addr, uint8_t value) { write(addr, value, 1); }
void wr16(uint32_t addr, uint16_t value) { write(addr, value, 2); }
void wr32(uint32_t addr, uint32_t value) { write(addr, value, 4); }
void rd8_rep(uint32_t addr, uint8_t* dst, size_t n) { rep<false>(addr, dst, n); }
void wr8_rep(uint32_t addr, const uint8_t* src, size_t n) { rep<true>(addr, src, n); }

void rd_block(uint32_t addr, void* dst, size_t len) {
  auto* out = static_cast<uint8_t*>(dst);
  while (len > 0) {
    cpu::sched_point();
    cpu::Guard g(cpu::platform_mutex());
    uint32_t off = 0;
    const Hit* found = find(addr, 1, &off);
    if (found == nullptr) bus_fault("read", addr, 1);
    const Hit hit = *found;  // the device's op may map or unmap
    const Hit* m = &hit;
    const DeviceOps* ops = ops_of(found);
    // Stay inside this mapping for the burst.
    size_t room = m->size - off;
    size_t n = len < room ? len : room;
    if (ops == &kRamOps) {
      std::memcpy(out, static_cast<Ram*>(m->ctx)->bytes + off, n);
    } else if (ops->read_block == nullptr || !ops->read_block(m->ctx, off, out, n)) {
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(m->read(m->ctx, off + uint32_t(i), 1));
    }
    cpu::advance_ns((n / 4) * 20);
    out += n;
    addr += uint32_t(n);
    len -= n;
  }
}

}  // namespace hw
