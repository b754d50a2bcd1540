/*
 * Answers management reads and writes for one simulated PHY, whose registers, link settings and
 * write log sit in a single state shared by the public calls under the platform lock. Link state
 * is not stored: each read works it out from the control and advertisement registers, the
 * partner's abilities and the time since the last configuration. A control write or a change of
 * partner restarts that time, so a non-zero link delay has to pass again.
 */
#include "platform/hw/mii_phy.h"

#include <array>

#include "platform/executive/cpu_model.h"

namespace hw::mii_phy {
namespace {

constexpr uint16_t kCtlReset = 0x8000;
constexpr uint16_t kCtlLoopback = 0x4000;
constexpr uint16_t kCtlSpeed100 = 0x2000;
constexpr uint16_t kCtlAutoneg = 0x1000;
constexpr uint16_t kCtlRestart = 0x0200;
constexpr uint16_t kCtlFull = 0x0100;
constexpr uint16_t kStatusBase = 0x7809;  // 10/100 half/full capable, can negotiate
constexpr uint16_t kStatusLink = 0x0004;
constexpr uint16_t kStatusAnDone = 0x0020;
constexpr uint16_t kModes = 0x01E0;

struct State {
  bool attached = false;
  Config cfg;
  std::array<uint16_t, 32> regs{};
  uint64_t configured_ns = 0;
  std::vector<std::pair<unsigned, uint16_t>> writes;
};
State g;

void defaults() {
  g.regs = {};
  g.regs[0] = kCtlSpeed100 | kCtlAutoneg | kCtlFull;
  g.regs[2] = uint16_t(g.cfg.id >> 16);
  g.regs[3] = uint16_t(g.cfg.id);
  g.regs[4] = 0x01E1;
  g.configured_ns = cpu::now_ns();
}

// Only the four mode bits count, so sharing just the low bits is no match: 0x01E1 against partner
// 0x0061 leaves 0x0060 and can link, against 0x0001 it leaves 0 and cannot.
bool conditions_met() {
  uint16_t ctl = g.regs[0];
  if (g.cfg.partner == 0) return false;
  if (ctl & kCtlAutoneg) return (g.regs[4] & g.cfg.partner & kModes) != 0;
  uint16_t speed_bits = (ctl & kCtlSpeed100) ? 0x0180 : 0x0060;
  return (g.cfg.partner & speed_bits) != 0;
}

bool link_now() {
  if (!conditions_met()) return false;
  return cpu::now_ns() >= g.configured_ns + uint64_t(g.cfg.link_delay_ms) * 1000000u;
}

}  // namespace

void attach(const Config& config) {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  g.cfg = config;
  g.attached = true;
  defaults();
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
}

uint16_t mdio_read(unsigned address, unsigned reg) {
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.attached || !g.cfg.present || address != g.cfg.address || reg > 31) return 0xFFFF;
  switch (reg) {
    case 1: {
      uint16_t v = kStatusBase;
      if (link_now()) {
        v |= kStatusLink;
        if (g.regs[0] & kCtlAutoneg) v |= kStatusAnDone;
      }
      return v;
    }
    case 5:
      if ((g.regs[0] & kCtlAutoneg) && link_now()) return uint16_t(g.cfg.partner | 0x4000);
      return 0;
    default:
      return g.regs[reg];
  }
}

void mdio_write(unsigned address, unsigned reg, uint16_t value) {
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.attached || !g.cfg.present || address != g.cfg.address || reg > 31) return;
  // Logged before decoding, so resets and writes to read-only registers appear in the log too.
  g.writes.emplace_back(reg, value);
  switch (reg) {
    case 0:
      // Reset wins over the other bits written; the partner, the delay and the write log survive
      // it.
      if (value & kCtlReset) {
        defaults();
        return;
      }
      // The restart bit clears itself and is never stored. Any control write, even of the same
      // value, restarts the link delay.
      g.regs[0] = uint16_t(value & ~kCtlRestart);
      g.configured_ns = cpu::now_ns();
      return;
    case 1:
    case 2:
    case 3:
    case 5:
      return;  // read only
    case 4:
      g.regs[4] = value;
      return;
    default:
      g.regs[reg] = value;
      return;
  }
}

bool loopback() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.attached && g.cfg.present && (g.regs[0] & kCtlLoopback) != 0;
}

bool link_up() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.attached && g.cfg.present && link_now();
}

void set_partner(uint16_t abilities) {
  cpu::Guard lock(cpu::platform_mutex());
  g.cfg.partner = abilities;
  g.configured_ns = cpu::now_ns();
}

uint16_t reg(unsigned r) {
  cpu::Guard lock(cpu::platform_mutex());
  return r < 32 ? g.regs[r] : 0;
}

std::vector<std::pair<unsigned, uint16_t>> writes() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.writes;
}

void clear_writes() {
  cpu::Guard lock(cpu::platform_mutex());
  g.writes.clear();
}

}  // namespace hw::mii_phy
