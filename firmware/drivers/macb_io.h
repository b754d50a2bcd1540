// PHY management of the MACB Ethernet driver: management-port access to
// the MII PHY (clause 22 registers 0 control, 1 status, 2-3 identifier, 4
// advertisement, 5 link partner), PHY detection and reset, controller
// reset, the loopback self-test run at attach and the link wait.  The
// media update and the media selection, which work on the driver's unit,
// are the driver's (macb).
#pragma once

#include <cstdint>

// PHY access: the controller's register block and the PHY address (0-31,
// or MACB_NO_PHY: no management access, 100 Mbit/s full duplex).
constexpr uint8_t MACB_NO_PHY = 0xFF;
struct MacbPhyAccess {
  uint32_t regs = 0;
  uint8_t addr = 0;
};

struct MacbKnownPhy {
  uint32_t id;  // revision nibble 0
  const char* name;
};
extern const MacbKnownPhy macb_known_phys[5];
extern const uint8_t macb_io_test_frame[78];

// Flags of macb_io_reset.
constexpr uint32_t MACB_RESET_CONTROLLER = 1;
constexpr uint32_t MACB_RESET_FILTERS = 2;
constexpr uint32_t MACB_RESET_STATS = 4;
constexpr uint32_t MACB_RESET_PHY = 8;
constexpr uint32_t MACB_RESET_ALL = 0xFFFFFFFF;

// Media modes: bit 0 100 Mbit/s, bit 1 full duplex.
constexpr uint32_t MACB_MODE_100 = 1;
constexpr uint32_t MACB_MODE_FULL = 2;

int macb_io_mdio_enable(MacbPhyAccess* phy, int on);
// A register of the PHY; 0 without a PHY, 0xFFFF when the management port
// does not complete the access.
uint16_t macb_io_mdio_read(MacbPhyAccess* phy, unsigned reg);
// Writes; the data field of the maintenance register afterwards.
uint16_t macb_io_mdio_write(MacbPhyAccess* phy, unsigned reg, uint16_t value);
// 0 (identifier stored when id is given), -19 no controller, -5 no PHY.
int macb_io_probe(MacbPhyAccess* phy, uint32_t* id);
const char* macb_io_getphyname(uint32_t id);
int macb_io_reset(MacbPhyAccess* phy, uint32_t flags);
// 0 passed (or no PHY), -5 failed.
int macb_io_test(MacbPhyAccess* phy, void* unused);
// Up to 49 polls 100 ms apart; true when the link came up.
bool macb_io_link_wait(MacbPhyAccess* phy);
