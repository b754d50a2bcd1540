// The lease the simulated LAN's DHCP server offers the board's client (a
// setting of the board description; none by default).
#pragma once

#include <cstdint>

struct bsdnet_dhcp_lease {
  uint32_t addr = 0;      // network order
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  uint32_t seconds = 3600;
  uint32_t dns[2] = {};
  uint32_t server = 0;
};
// Sets (or, with null, removes) the lease the client is offered.
void bsdnet_dhcp_set_lease(const bsdnet_dhcp_lease* lease);
// Parses "ADDR/NETMASK/GATEWAY[/SECONDS]" (dotted addresses) or "none";
// false for anything else.
bool bsdnet_dhcp_parse_lease(const char* text, bsdnet_dhcp_lease* lease, bool* none);
