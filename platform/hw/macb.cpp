/*
 * Emulates an Ethernet controller that moves frames between a wire callback and descriptor rings
 * in the driver's memory. A start command makes schedule_tx look at the current transmit
 * descriptor and post a timed event; tx_frame then collects the frame, marks it used, passes it to
 * loopback or the wire and schedules the next, until a used descriptor ends the chain. Received
 * frames are filtered and spread over 128-byte buffers. Both directions record causes in one
 * status word, which drives a level interrupt line. Public functions take the platform lock before
 * touching the shared state.
 */
#include "platform/hw/macb.h"

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/mii_phy.h"

namespace hw::macb {
namespace {

// Network control.
constexpr uint32_t kNcrLoopback = 1u << 0;
constexpr uint32_t kNcrRe = 1u << 2;
constexpr uint32_t kNcrTe = 1u << 3;
constexpr uint32_t kNcrMpe = 1u << 4;
constexpr uint32_t kNcrClrStat = 1u << 5;
constexpr uint32_t kNcrTstart = 1u << 9;
constexpr uint32_t kNcrThalt = 1u << 10;
// Configuration.
constexpr uint32_t kCfgSpeed100 = 1u << 0;
constexpr uint32_t kCfgCopyAll = 1u << 4;
constexpr uint32_t kCfgNoBroadcast = 1u << 5;
constexpr uint32_t kCfgHash = 1u << 6;
constexpr uint32_t kCfgDropFcs = 1u << 17;
// Descriptor bits.
constexpr uint32_t kRxOwned = 1u << 0;
constexpr uint32_t kRxWrap = 1u << 1;
constexpr uint32_t kRxSof = 1u << 14;
constexpr uint32_t kRxEof = 1u << 15;
constexpr uint32_t kRxBroadcast = 1u << 31;
constexpr uint32_t kTxLast = 1u << 15;
constexpr uint32_t kTxExhausted = 1u << 27;
constexpr uint32_t kTxUnderrun = 1u << 28;
constexpr uint32_t kTxRetry = 1u << 29;
constexpr uint32_t kTxWrap = 1u << 30;
constexpr uint32_t kTxUsed = 1u << 31;
constexpr uint32_t kRxBufSize = 128;
// Interrupt causes.
constexpr uint32_t kIntMdio = 1u << 0;
constexpr uint32_t kIntRxComplete = 1u << 1;
constexpr uint32_t kIntRxUsed = 1u << 2;
constexpr uint32_t kIntTxUsed = 1u << 3;
constexpr uint32_t kIntUnderrun = 1u << 4;
constexpr uint32_t kIntRetry = 1u << 5;
constexpr uint32_t kIntExhausted = 1u << 6;
constexpr uint32_t kIntTxComplete = 1u << 7;

struct State {
  bool attached = false;
  uint32_t ncr = 0, ncfgr = 0x800, tsr = 0, rsr = 0, isr = 0, enabled = 0, man = 0;
  // The ring bases as the driver wrote them, each with the descriptor the model has reached; a
  // wrap bit leads back to the base.
  uint32_t rbqp = 0, rx_cur = 0, tbqp = 0, tx_cur = 0;
  std::array<uint32_t, 20> stats{};
  std::array<uint32_t, 2> hash{};
  std::array<uint32_t, 8> sa{};
  std::array<uint32_t, 64> other{};  // registers that only keep their value
  uint32_t module_id = kModuleId;
  bool transmitting = false;
  bool halt = false;
  uint64_t tx_event = 0;
  uint32_t fail_bit = 0;
  bool mdio_stuck = false;
  Counts counts;
};
State g;
// Kept outside State, so attach() leaves a wire set earlier in place.
TxFn g_wire = nullptr;
void* g_wire_ctx = nullptr;

// Emulated addresses are used directly as host addresses, so rings and buffers must lie in the low
// 4 GB of the process.
uint32_t* word(uint32_t addr) { return reinterpret_cast<uint32_t*>(uintptr_t(addr)); }
uint32_t load(uint32_t addr, std::memory_order o = std::memory_order_acquire) {
  return std::atomic_ref<uint32_t>(*word(addr)).load(o);
}
void store(uint32_t addr, uint32_t v, std::memory_order o = std::memory_order_release) {
  std::atomic_ref<uint32_t>(*word(addr)).store(v, o);
}
// The low two bits of a receive descriptor's first word are the ownership and wrap flags, not
// address.
uint8_t* buffer(uint32_t w0) { return reinterpret_cast<uint8_t*>(uintptr_t(w0 & ~3u)); }

// The line stays high while an enabled cause is set, so every change to isr or enabled has to be
// followed by this call.
void update_irq() { intc::set_line(kVector, (g.isr & g.enabled) != 0); }

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Index bit i is the XOR of address bits i, i+6, ... i+42. For 01:00:00:00:00:01 bits 0 and 40 are
// set; 40 falls in group 4, so the index is 1 + 16 = 17, bit 17 of hash[0].
unsigned hash_index(const uint8_t* da) {
  unsigned idx = 0;
  for (unsigned i = 0; i < 6; ++i) {
    unsigned bit = 0;
    for (unsigned j = i; j < 48; j += 6) bit ^= (da[j / 8] >> (j % 8)) & 1;
    idx |= bit << i;
  }
  return idx;
}

bool accept(std::span<const uint8_t> f) {
  if (f.size() < 6) return (g.ncfgr & kCfgCopyAll) != 0;
  if (g.ncfgr & kCfgCopyAll) return true;
  const uint8_t* da = f.data();
  bool bcast = true;
  for (int i = 0; i < 6; ++i) bcast = bcast && da[i] == 0xFF;
  if (bcast) return !(g.ncfgr & kCfgNoBroadcast);
  if (da[0] & 1) {
    if (!(g.ncfgr & kCfgHash)) return false;
    unsigned idx = hash_index(da);
    return (g.hash[idx / 32] >> (idx % 32)) & 1;
  }
  for (int k = 0; k < 4; ++k) {
    uint32_t bot = g.sa[2 * k], top = g.sa[2 * k + 1];
    // An all-zero slot counts as empty. The first address byte sits lowest: 02:00:00:00:00:01 is
    // bot 0x00000002, top 0x0100.
    if (bot == 0 && top == 0) continue;
    uint8_t a[6] = {uint8_t(bot), uint8_t(bot >> 8), uint8_t(bot >> 16), uint8_t(bot >> 24), uint8_t(top),
                    uint8_t(top >> 8)};
    if (std::memcmp(a, da, 6) == 0) return true;
  }
  return false;
}

void no_buffer() {
  g.rsr |= 1;
  g.isr |= kIntRxUsed;
  ++g.stats[11];  // resource errors
  ++g.counts.no_buffer;
  update_irq();
}

void receive_locked(std::span<const uint8_t> frame) {
  if (!(g.ncr & kNcrRe)) {
    ++g.counts.rx_disabled;
    return;
  }
  if (!accept(frame)) {
    ++g.counts.filtered;
    return;
  }
  // No ring has been set up, so the frame vanishes without a count or an interrupt.
  if (g.rbqp == 0) return;
  std::vector<uint8_t> data(frame.begin(), frame.end());
  // Frames arrive without a checksum; unless the driver asked to have it dropped, it is appended
  // low byte first and counts in the reported length.
  if (!(g.ncfgr & kCfgDropFcs)) {
    uint32_t c = crc32(data.data(), data.size());
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(c >> (8 * i)));
  }
  bool bcast = data.size() >= 6;
  for (size_t i = 0; i < 6 && i < data.size(); ++i) bcast = bcast && data[i] == 0xFF;
  uint32_t off = (g.ncfgr >> 14) & 3;
  size_t len = data.size();
  uint32_t d = g.rx_cur;
  size_t done = 0;
  bool first = true;
  // Each pass fills one descriptor and marks it owned, so a frame too long for the ring ends at a
  // descriptor this loop filled itself.
  for (;;) {
    uint32_t w0 = load(d);
    if (w0 & kRxOwned) {
      // No free descriptor here: the frame is lost (descriptors already
      // written stay with the driver).
      g.rx_cur = d;
      no_buffer();
      return;
    }
    uint32_t skip = first ? off : 0;
    // The offset shortens the first buffer only: 300 bytes with offset 2 split into 126, 128 and
    // 46.
    size_t k = len - done < kRxBufSize - skip ? len - done : kRxBufSize - skip;
    if (buffer(w0) != nullptr) std::memcpy(buffer(w0) + skip, data.data() + done, k);
    done += k;
    uint32_t status = (off << 12) | (first ? kRxSof : 0);
    bool last = done == len;
    if (last) status |= kRxEof | uint32_t(len & 0x7FF) | (bcast ? kRxBroadcast : 0);
    store(d + 4, status, std::memory_order_relaxed);
    // Ownership is stored last, with release order, so a driver that sees the bit also sees the
    // status word and the data.
    store(d, w0 | kRxOwned);
    d = (w0 & kRxWrap) ? g.rbqp : d + 8;
    first = false;
    if (last) break;
  }
  g.rx_cur = d;
  g.rsr |= 2;
  g.isr |= kIntRxComplete;
  ++g.stats[3];
  ++g.counts.received;
  // Looks ahead: if the next descriptor is still owned by the driver, the shortage is reported
  // now, before a frame is lost to it.
  if (load(g.rx_cur) & kRxOwned) {
    g.rsr |= 1;
    g.isr |= kIntRxUsed;
  }
  update_irq();
}

void schedule_tx();

// Leaves tx_cur alone, so after a failure it still points at the failed frame.
void stop_tx() {
  g.transmitting = false;
  g.halt = false;
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  g.tx_event = 0;
}

// The frame at the current descriptor: its bytes and the descriptor after
// it; false when a descriptor inside the frame is already used.
bool gather(std::vector<uint8_t>* out, uint32_t* next) {
  uint32_t d = g.tx_cur;
  // The bound ends the walk on a ring where no descriptor carries the last bit.
  for (unsigned n = 0; n < 2048; ++n) {
    uint32_t ctrl = load(d + 4);
    // The first descriptor's used bit is tested by schedule_tx before the event is posted.
    if (n != 0 && (ctrl & kTxUsed)) return false;
    uint32_t addr = load(d, std::memory_order_relaxed);
    uint32_t k = ctrl & 0x7FF;
    if (out != nullptr && addr != 0) out->insert(out->end(), buffer(addr), buffer(addr) + k);
    uint32_t after = (ctrl & kTxWrap) ? g.tbqp : d + 8;
    if (ctrl & kTxLast) {
      *next = after;
      return true;
    }
    d = after;
  }
  return false;
}

void fail_frame(uint32_t bit) {
  uint32_t first = g.tx_cur;
  // Only the frame's first descriptor receives the error and used bits.
  store(first + 4, load(first + 4) | bit | kTxUsed);
  if (bit == kTxRetry) {
    g.tsr |= 0x04;
    g.isr |= kIntRetry;
  } else if (bit == kTxUnderrun) {
    g.tsr |= 0x40;
    g.isr |= kIntUnderrun;
  } else {
    g.tsr |= 0x10;
    g.isr |= kIntExhausted;
  }
  stop_tx();
  update_irq();
}

void tx_frame(void*, uint64_t) {
  // The event has fired, so its id is forgotten first; otherwise stop_tx would cancel an event
  // that is already running.
  g.tx_event = 0;
  if (!g.transmitting) return;
  std::vector<uint8_t> frame;
  uint32_t next = 0;
  if (!gather(&frame, &next)) {
    fail_frame(kTxExhausted);
    return;
  }
  // An injected failure hits one frame and is then cleared.
  if (g.fail_bit != 0) {
    uint32_t bit = g.fail_bit;
    g.fail_bit = 0;
    fail_frame(bit);
    return;
  }
  uint32_t first = g.tx_cur;
  // The bytes were copied by gather, so the driver may reuse the buffers once it sees this bit.
  store(first + 4, load(first + 4) | kTxUsed);
  g.tx_cur = next;
  g.tsr |= 0x20;
  g.isr |= kIntTxComplete;
  ++g.stats[0];
  ++g.counts.sent;
  if ((g.ncr & kNcrLoopback) || mii_phy::loopback()) {
    receive_locked(frame);
  } else if (g_wire != nullptr) {
    g_wire(g_wire_ctx, frame);
  }
  // A halt request lets the frame under way finish and takes effect here.
  if (g.halt) {
    stop_tx();
    update_irq();
    return;
  }
  schedule_tx();
  update_irq();
}

void schedule_tx() {
  if (!g.transmitting) return;
  uint32_t ctrl = load(g.tx_cur + 4);
  if (ctrl & kTxUsed) {
    g.tsr |= 0x01;
    g.isr |= kIntTxUsed;
    stop_tx();
    update_irq();
    return;
  }
  std::vector<uint8_t> frame;
  uint32_t next = 0;
  // A frame that cannot be gathered is timed as 64 bytes; tx_frame gathers again and reports the
  // error if it still fails.
  size_t len = gather(&frame, &next) ? frame.size() : 64;
  uint64_t ns_per_byte = (g.ncfgr & kCfgSpeed100) ? 80 : 800;
  // At 100 Mbit/s a 1000-byte frame takes 1024 * 80 = 81,920 ns.
  g.tx_event = cpu::event_at(cpu::now_ns() + (len + 24) * ns_per_byte, tx_frame, nullptr);
}

void write_ncr(uint32_t v) {
  bool te_was = g.ncr & kNcrTe;
  // Command bits act once and do not read back. Storing the rest first lets one write both enable
  // and start the transmitter.
  g.ncr = v & ~(kNcrTstart | kNcrThalt | kNcrClrStat);
  if (v & kNcrClrStat) g.stats = {};
  // Clearing the enable drops the frame under way at once, unlike a halt, and rewinds to the
  // ring's base.
  if (te_was && !(g.ncr & kNcrTe)) {
    stop_tx();
    g.tx_cur = g.tbqp;
  }
  if ((v & kNcrThalt) && g.transmitting) g.halt = true;
  if ((v & kNcrTstart) && (g.ncr & kNcrTe) && !g.transmitting) {
    g.transmitting = true;
    g.halt = false;
    // Each start begins at the base, not where the last run stopped; a start during a run is
    // ignored.
    g.tx_cur = g.tbqp;
    schedule_tx();
  }
}

void write_man(uint32_t v) {
  g.man = v;
  // A stuck or disabled port keeps the written word but raises no completion.
  if (!(g.ncr & kNcrMpe) || g.mdio_stuck) return;
  if (((v >> 30) & 3) != 1) return;
  // For example 0x60860000 has operation 2, address 1 and register 1: a read, whose result
  // replaces the low 16 bits.
  unsigned op = (v >> 28) & 3, addr = (v >> 23) & 0x1F, r = (v >> 18) & 0x1F;
  if (op == 2) {
    g.man = (v & 0xFFFF0000u) | mii_phy::mdio_read(addr, r);
  } else if (op == 1) {
    mii_phy::mdio_write(addr, r, uint16_t(v));
  }
  g.isr |= kIntMdio;
  update_irq();
}

// Reads without side effects, which lets reg() inspect a register without clearing it; reg_read
// adds the clearing.
uint32_t peek(uint32_t off) {
  switch (off) {
    case 0x00: return g.ncr;
    case 0x04: return g.ncfgr;
    case 0x08: return g.mdio_stuck ? 0 : 0x04;
    case 0x14: return g.tsr;
    case 0x18: return g.rx_cur;
    case 0x1C: return g.transmitting ? g.tx_cur : g.tbqp;
    case 0x20: return g.rsr;
    case 0x24: return g.isr;
    // Reads as a mask: a set bit means the cause is disabled.
    case 0x30: return ~g.enabled & 0x3FFF;
    case 0x34: return g.man;
    case 0x90: return g.hash[0];
    case 0x94: return g.hash[1];
    case 0xFC: return g.module_id;
    default:
      break;
  }
  if (off >= 0x40 && off <= 0x8C) return g.stats[(off - 0x40) / 4];
  if (off >= 0x98 && off <= 0xB4) return g.sa[(off - 0x98) / 4];
  if (off < 0x100) return g.other[off / 4];
  return 0;
}

uint32_t reg_read(void*, uint32_t off, unsigned) {
  off &= ~3u;
  uint32_t v = peek(off);
  // Reading the status clears all causes and drops the line, so the driver must handle every bit
  // it got.
  if (off == 0x24) {
    g.isr = 0;
    update_irq();
  } else if (off >= 0x40 && off <= 0x8C) {
    g.stats[(off - 0x40) / 4] = 0;
  }
  return v;
}

void reg_write(void*, uint32_t off, uint32_t v, unsigned) {
  off &= ~3u;
  switch (off) {
    case 0x00: write_ncr(v); return;
    case 0x04: g.ncfgr = v; return;
    case 0x14: g.tsr &= ~v; return;
    case 0x18:
      g.rbqp = v & ~3u;
      g.rx_cur = g.rbqp;
      return;
    case 0x1C:
      g.tbqp = v & ~3u;
      // During a run the new base is used only from the next wrap or start.
      if (!g.transmitting) g.tx_cur = g.tbqp;
      return;
    case 0x20: g.rsr &= ~v; return;
    // Enabling a cause that is already recorded raises the line at once.
    case 0x28: g.enabled |= v & 0x3FFF; update_irq(); return;
    case 0x2C: g.enabled &= ~v; update_irq(); return;
    case 0x34: write_man(v); return;
    case 0x90: g.hash[0] = v; return;
    case 0x94: g.hash[1] = v; return;
    case 0xFC: return;
    default:
      break;
  }
  if (off >= 0x40 && off <= 0x8C) return;  // read only
  if (off >= 0x98 && off <= 0xB4) {
    g.sa[(off - 0x98) / 4] = v;
    return;
  }
  if (off < 0x100) g.other[off / 4] = v;
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  // Must precede the reset, which would lose the id and leave the old event to fire into the new
  // state.
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  g = State{};
  g.attached = true;
  bus_map(kBase, 0x100, &kOps, nullptr, "macb");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.attached) return;
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  g = State{};
  bus_unmap(kBase);
  g_wire = nullptr;
  g_wire_ctx = nullptr;
}

void set_wire(TxFn fn, void* ctx) {
  cpu::Guard lock(cpu::platform_mutex());
  g_wire = fn;
  g_wire_ctx = ctx;
}

void wire_receive(std::span<const uint8_t> frame) {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.attached) receive_locked(frame);
}

uint32_t reg(uint32_t offset) {
  cpu::Guard lock(cpu::platform_mutex());
  return peek(offset & ~3u);
}

void set_module_id(uint32_t id) {
  cpu::Guard lock(cpu::platform_mutex());
  g.module_id = id;
}

void fail_next_tx(uint32_t descriptor_bit) {
  cpu::Guard lock(cpu::platform_mutex());
  // Takes a bit number: 29 gives a retry failure, 28 an underrun; fail_frame reports other bits as
  // exhausted.
  g.fail_bit = 1u << descriptor_bit;
}

void set_mdio_stuck(bool stuck) {
  cpu::Guard lock(cpu::platform_mutex());
  g.mdio_stuck = stuck;
}

Counts counts() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.counts;
}

}  // namespace hw::macb
