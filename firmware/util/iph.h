// IPv4 settings helpers: formatting and the checks that the console menus,
// the web pages, the configuration backup, DHCP and discovery apply before
// they accept an address, netmask, gateway, host name or domain name.
// Addresses are 32-bit values in host order, the first dotted byte in the
// top bits.  Checks return 1 (passes) or 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes "a.b.c.d" (at most size - 1 characters and a terminator); returns
// the length the full text has, as snprintf does.
int iph_iptostr(uint32_t addr, char* buffer, size_t size);
// Not 0 and below 224.0.0.0 (no multicast, reserved or broadcast address).
int iph_verify_ip_addr(uint32_t addr);
// 224.0.0.0 - 239.255.255.255.
int iph_verify_mcast_addr(uint32_t addr);
int iph_is_bcast_addr(uint32_t addr, uint32_t netmask);
int iph_is_netw_addr(uint32_t addr, uint32_t netmask);
// The netmask is contiguous ones from the top (0, no ones, passes too) and
// the address is neither the network nor the broadcast address of its
// subnet.
int iph_verify_netmask(uint32_t addr, uint32_t netmask);
// The gateway is 0 (none) or lies in the address's subnet.
int iph_verify_gateway(uint32_t gateway, uint32_t addr, uint32_t netmask);
// The class netmask of the address: A 255.0.0.0, B 255.255.0.0,
// C 255.255.255.0, anything else 0.
uint32_t iph_guess_netmask(uint32_t addr);
// The first host of the address's subnet.
uint32_t iph_guess_gateway(uint32_t addr, uint32_t netmask);
// One label: 1-63 letters, digits and '-', starting with a letter and
// ending with a letter or digit.
int iph_verify_hostname(const char* text);
// Labels separated by single dots, each a valid host name.
int iph_verify_domainname(const char* text);
