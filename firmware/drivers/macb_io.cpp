/*
 * Reaches the Ethernet PHY through the controller's management port and uses that path for
 * detection, reset, a loopback self-test and the link wait. A register access builds one
 * management frame, and mdio_frame waits for the port to be idle before and after it. The port has
 * to be switched on with macb_io_mdio_enable first, so the larger operations bracket their
 * accesses with on and off. The state carried between calls is the caller's MacbPhyAccess, whose
 * address the probe fills in.
 */
#include "firmware/drivers/macb_io.h"

#include <atomic>
#include <cstring>

#include "firmware/drivers/macb_regs.h"
#include "firmware/util/timeh.h"
#include "platform/bsdnet/mbuf.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus.h"

// The entry with identifier 0 ends the search in macb_io_getphyname and supplies the name for
// unmatched chips, so it must stay last.
const MacbKnownPhy macb_known_phys[5] = {
    {0x00225610, "AMD79C874"}, {0x0016F840, "LSI80227"}, {0x0007C0C0, "SMSC LAN8700"},
    {0xFFFFFFFF, "N/A"},       {0, "Unknown"},
};

// The length, 78 or 0x4E, also appears in the descriptor words that macb_io_test writes and
// expects; change them together.
const uint8_t macb_io_test_frame[78] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
};

namespace {

// Polls of the idle bit before a management access is given up.  A frame
// takes some 26 microseconds on the management bus; this allows far more.
constexpr unsigned kMdioPolls = 20000;

uint32_t rd(const MacbPhyAccess* phy, uint32_t off) { return hw::rd32(phy->regs + off); }
void wr(const MacbPhyAccess* phy, uint32_t off, uint32_t v) { hw::wr32(phy->regs + off, v); }

// The poll count is bounded so that a port that never turns idle yields false instead of hanging
// the caller.
bool wait_idle(const MacbPhyAccess* phy) {
  for (unsigned i = 0; i < kMdioPolls; ++i) {
    if (rd(phy, MACB_NSR) & MACB_NSR_IDLE) return true;
  }
  return false;
}

// One management frame; false when the port does not complete it.
bool mdio_frame(const MacbPhyAccess* phy, uint32_t frame, uint16_t* data) {
  if (!wait_idle(phy)) return false;
  wr(phy, MACB_MAN, frame);
  // The data field is valid only once the frame has finished, so the port must be idle again
  // before it is read.
  if (!wait_idle(phy)) return false;
  *data = uint16_t(rd(phy, MACB_MAN));
  return true;
}

// Register 2 gives the upper half and register 3 the lower. Two failed reads give 0xFFFFFFFF,
// which the probe treats as nobody there.
uint32_t read_id(MacbPhyAccess* phy) {
  return (uint32_t(macb_io_mdio_read(phy, 2)) << 16) | macb_io_mdio_read(phy, 3);
}

void sleep_ms(uint32_t ms) {
  // At least one tick, because a wait of 0 ticks only yields the processor and would not delay.
  rtems_interval t = rtems_interval(time_ms_to_ticks(ms));
  rtems_task_wake_after(t != 0 ? t : 1);
}

// The controller changes descriptors behind the compiler's back; the atomic load forces a real
// read and keeps later reads of the buffer after it.
uint32_t dload(const uint32_t* w) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(w)).load(std::memory_order_acquire);
}
void dstore(uint32_t* w, uint32_t v) { std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_release); }

}  // namespace

int macb_io_mdio_enable(MacbPhyAccess* phy, int on) {
  if (phy->addr == MACB_NO_PHY) return 0;
  uint32_t ncr = rd(phy, MACB_NCR);
  wr(phy, MACB_NCR, on ? (ncr | MACB_NCR_MPE) : (ncr & ~MACB_NCR_MPE));
  return 0;
}

uint16_t macb_io_mdio_read(MacbPhyAccess* phy, unsigned reg) {
  if (phy->addr == MACB_NO_PHY) return 0;
  uint16_t v = 0;
  // The constant holds the start, read and turnaround bits of a clause 22 frame. Address 1 and
  // register 2 give 0x608A0000.
  if (!mdio_frame(phy, 0x60020000u | uint32_t(phy->addr) << 23 | (reg & 0x1F) << 18, &v)) return 0xFFFF;
  return v;
}

uint16_t macb_io_mdio_write(MacbPhyAccess* phy, unsigned reg, uint16_t value) {
  if (phy->addr == MACB_NO_PHY) return 0;
  uint16_t v = 0;
  if (!mdio_frame(phy, 0x50020000u | uint32_t(phy->addr) << 23 | (reg & 0x1F) << 18 | value, &v)) return 0xFFFF;
  return v;
}

int macb_io_probe(MacbPhyAccess* phy, uint32_t* id) {
  // The upper half of the module register must be 1, otherwise no controller is present and the
  // management port is not touched.
  if ((rd(phy, MACB_MID) >> 16) != 1) return -19;
  if (phy->addr == MACB_NO_PHY) {
    if (id != nullptr) *id = 0;
    return 0;
  }
  macb_io_mdio_enable(phy, 1);
  int result = -5;
  // The scan stores each candidate in phy->addr because read_id addresses the PHY through it. The
  // first one that answers stays there for later accesses; a failed scan puts 0 back.
  for (uint8_t a = 0; a < 32; ++a) {
    phy->addr = a;
    uint32_t found = read_id(phy);
    if (found != 0 && found != 0xFFFFFFFF) {
      if (id != nullptr) *id = found;
      result = 0;
      break;
    }
  }
  macb_io_mdio_enable(phy, 0);
  if (result != 0) phy->addr = 0;
  return result;
}

const char* macb_io_getphyname(uint32_t id) {
  const MacbKnownPhy* p = macb_known_phys;
  for (; p->id != 0; ++p) {
    // The low four bits are the chip revision and are ignored, so 0x0007C0C1 finds the entry
    // 0x0007C0C0.
    if ((p->id & ~0xFu) == (id & ~0xFu)) break;
  }
  return p->name;
}

int macb_io_reset(MacbPhyAccess* phy, uint32_t flags) {
  if (flags & MACB_RESET_CONTROLLER) {
    wr(phy, MACB_NCR, rd(phy, MACB_NCR) | MACB_NCR_THALT);
    wr(phy, MACB_TSR, 0x7F);
  }
  if ((flags & MACB_RESET_PHY) && phy->addr != MACB_NO_PHY) {
    macb_io_mdio_enable(phy, 1);
    // The identifier is read before the reset and selects the chip-specific register settings made
    // after it.
    uint32_t id = read_id(phy) & ~0xFu;
    macb_io_mdio_write(phy, 0, 0x8000);
    // Clause 22 allows a PHY up to half a second to finish its reset.
    sleep_ms(500);
    if (id == 0x0016F840) macb_io_mdio_write(phy, 17, 0xFF80);
    if (id == 0x0007C0C0) {
      uint16_t v = macb_io_mdio_read(phy, 27);
      // Clears bit 13 and sets bit 15, leaving the others as read: 0x2000 becomes 0x8000.
      v = uint16_t((v & ~(1u << 13)) | (1u << 15));
      macb_io_mdio_write(phy, 27, v);
      macb_io_mdio_write(phy, 0, 0x0200);
    }
    macb_io_mdio_enable(phy, 0);
  }
  if (flags & MACB_RESET_STATS) wr(phy, MACB_NCR, rd(phy, MACB_NCR) | MACB_NCR_CLRSTAT);
  if (flags & MACB_RESET_CONTROLLER) {
    // Zero also drops the halt request made above and turns off receiver, transmitter and
    // management port; callers must enable again what they need.
    wr(phy, MACB_NCR, 0);
    wr(phy, MACB_NCFGR, MACB_NCFGR_RUN);
    wr(phy, MACB_TSR, 0x7F);
    wr(phy, MACB_RBQP, 0);
    wr(phy, MACB_TBQP, 0);
    wr(phy, MACB_RSR, 7);
    wr(phy, MACB_IDR, 0x3FFF);
    (void)rd(phy, MACB_ISR);
    wr(phy, MACB_MAN, 0);
    wr(phy, 0x3C, 0);
    wr(phy, 0xB8, 0);
    wr(phy, 0xBC, 0xFFFF);
    wr(phy, 0xC0, 0);
    wr(phy, 0xC4, 0);
  }
  if (flags & MACB_RESET_FILTERS) {
    wr(phy, MACB_HRB, 0);
    wr(phy, MACB_HRT, 0);
    for (uint32_t off = 0x98; off <= 0xB4; off += 4) wr(phy, off, 0);
  }
  return 0;
}

// Sends one frame with both PHY and controller in loopback and checks status registers,
// descriptors and data. Whatever the result, it ends with a full reset, so receive and transmit
// setup has to come afterwards.
int macb_io_test(MacbPhyAccess* phy, void*) {
  if (phy->addr == MACB_NO_PHY) return 0;
  macb_io_reset(phy, MACB_RESET_ALL);
  macb_io_mdio_enable(phy, 1);
  macb_io_mdio_write(phy, 0, 0x4000);
  macb_io_mdio_enable(phy, 0);
  sleep_ms(2);
  wr(phy, MACB_NCFGR, 0x28013);
  wr(phy, MACB_NCR, MACB_NCR_LB | MACB_NCR_RE | MACB_NCR_TE);

  int result = -5;
  // The controller reads and writes only the stack's memory: the
  // descriptors, the receive buffer and a copy of the test frame live there.
  auto* rxbuf = static_cast<uint8_t*>(bsdnet_malloc(MACB_RX_BUFSIZE, M_NOWAIT));
  auto* txbuf = static_cast<uint8_t*>(bsdnet_malloc(sizeof macb_io_test_frame, M_NOWAIT));
  auto* desc = static_cast<uint32_t*>(bsdnet_malloc(16, M_NOWAIT));
  if (rxbuf != nullptr && txbuf != nullptr && desc != nullptr) {
    std::memcpy(txbuf, macb_io_test_frame, sizeof macb_io_test_frame);
    wr(phy, MACB_RSR, 7);
    wr(phy, MACB_TSR, 0x7F);
    // One 16-byte block holds both descriptors: words 0-1 receive, words 2-3 transmit.
    uint32_t* rxd = desc;
    uint32_t* txd = desc + 2;
    dstore(&rxd[1], 0);
    // Written after the status word, since an address with the ownership bit clear hands the
    // buffer to the controller. The wrap bit makes this a ring of one.
    dstore(&rxd[0], bsdnet_dma_addr(rxbuf) | MACB_RX_WRAP);
    dstore(&txd[0], bsdnet_dma_addr(txbuf));
    // Wrap, last buffer and length 78. The controller adds the used bit when done, hence
    // 0xC000804E in the check below.
    dstore(&txd[1], 0x4000804E);
    wr(phy, MACB_RBQP, bsdnet_dma_addr(rxd));
    wr(phy, MACB_TBQP, bsdnet_dma_addr(txd));
    wr(phy, MACB_NCR, rd(phy, MACB_NCR) | MACB_NCR_TSTART);
    sleep_ms(10);
    uint32_t st = dload(&rxd[1]);
    // In 0x8000E04E, bits 14 and 15 mark a whole frame in one buffer, the low bits give length 78,
    // and bits 12-13 give offset 2, so the comparison starts at rxbuf + 2.
    bool pass = rd(phy, MACB_RSR) == 3 && (dload(&rxd[0]) & MACB_RX_OWN) && st == 0x8000E04E &&
                rd(phy, MACB_TSR) == 0x21 && dload(&txd[1]) == 0xC000804E &&
                std::memcmp(rxbuf + ((st >> 12) & 3), macb_io_test_frame, sizeof macb_io_test_frame) == 0;
    if (pass) result = 0;
  }
  bsdnet_free(rxbuf);
  bsdnet_free(txbuf);
  bsdnet_free(desc);
  macb_io_reset(phy, MACB_RESET_ALL);
  macb_io_mdio_enable(phy, 1);
  // Takes the PHY out of loopback, enables autonegotiation and restarts it.
  macb_io_mdio_write(phy, 0, 0x1200);
  macb_io_mdio_enable(phy, 0);
  return result;
}

bool macb_io_link_wait(MacbPhyAccess* phy) {
  if (phy->addr == MACB_NO_PHY) return true;
  bool up = false;
  macb_io_mdio_enable(phy, 1);
  // Each poll sleeps first, so a link that never comes up costs about 4.9 s.
  for (int i = 0; i < 49 && !up; ++i) {
    sleep_ms(100);
    up = (macb_io_mdio_read(phy, 1) & 0x0004) != 0;
  }
  macb_io_mdio_enable(phy, 0);
  return up;
}
