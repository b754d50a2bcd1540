// Model of the board's MII Ethernet PHY, reached through the MACB's
// management port (clause 22 registers): 0 control (bit 15 reset, 14
// loopback, 13 speed 100, 12 auto-negotiation enable, 9 restart
// auto-negotiation, 8 full duplex), 1 status (bit 2 link, bit 5
// auto-negotiation complete), 2 and 3 identifier, 4 advertisement, 5 link
// partner ability (bit 14 acknowledge), and vendor registers that just
// keep what is written.  Addresses where no PHY sits read all ones.
//
// The far end of the cable is a link partner with a set of abilities (the
// advertisement bits 5-8: 10 half, 10 full, 100 half, 100 full).  With
// auto-negotiation the link comes up when the two share a mode; with a
// forced mode when the partner can run its speed.  The link comes up a
// settable time after the PHY was (re)configured.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace hw::mii_phy {

struct Config {
  bool present = true;
  unsigned address = 0;
  uint32_t id = 0x0007C0C3;         // SMSC LAN8700, revision 3
  uint16_t partner = 0x01E1;        // the link partner's abilities; 0 = no cable
  uint32_t link_delay_ms = 0;       // from (re)configuration to link up
};

void attach(const Config& config = Config{});
void detach();

// Management frames (called by the MACB model).
uint16_t mdio_read(unsigned address, unsigned reg);
void mdio_write(unsigned address, unsigned reg, uint16_t value);

// For the MACB model: frames sent while loopback is on come back.
bool loopback();
bool link_up();

// For tests.
void set_partner(uint16_t abilities);
uint16_t reg(unsigned r);
// The writes (register, value) since attach, in order.
std::vector<std::pair<unsigned, uint16_t>> writes();
void clear_writes();

}  // namespace hw::mii_phy
