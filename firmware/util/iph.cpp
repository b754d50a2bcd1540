// IPv4 settings helpers.
#include "firmware/util/iph.h"

#include <cstdio>
#include <cstring>

namespace {

// Formats and checks IPv4 settings by plain bit arithmetic on host-order integers, and names by
// scanning characters. The functions hold no state, so they can be called in any order. The
// netmask check first rules out network and broadcast addresses with the two subnet tests, then
// looks at the mask itself. Host names and each part of a domain name go through the same label
// test, which accepts ASCII letters whatever the locale.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One label of length n starting at text.
bool label_ok(const char* text, size_t n) {
  if (n < 1 || n > 63) return false;
  if (!is_letter(text[0])) return false;
  char last = text[n - 1];
  if (!is_letter(last) && !is_digit(last)) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (!is_letter(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

int iph_iptostr(uint32_t addr, char* buffer, size_t size) {
  return std::snprintf(buffer, size, "%d.%d.%d.%d", int(addr >> 24), int((addr >> 16) & 0xFF),
                       int((addr >> 8) & 0xFF), int(addr & 0xFF));
}

int iph_verify_ip_addr(uint32_t addr) { return addr != 0 && addr < 0xE0000000u ? 1 : 0; }

int iph_verify_mcast_addr(uint32_t addr) { return addr >= 0xE0000000u && addr <= 0xEFFFFFFFu ? 1 : 0; }

int iph_is_bcast_addr(uint32_t addr, uint32_t netmask) { return (addr | netmask) == 0xFFFFFFFFu ? 1 : 0; }

int iph_is_netw_addr(uint32_t addr, uint32_t netmask) { return (addr & ~netmask) == 0 ? 1 : 0; }

int iph_verify_netmask(uint32_t addr, uint32_t netmask) {
  // A mask of 31 or 32 ones fails here for every address, since its host bits can only be all
  // zeros or all ones.
  if (iph_is_bcast_addr(addr, netmask) || iph_is_netw_addr(addr, netmask)) return 0;
  // A netmask of 0 passes (stored configurations may hold it).
  bool one_seen = false;
  for (int bit = 0; bit < 32; ++bit) {
    bool one = (netmask >> bit) & 1;
    if (one) {
      one_seen = true;
    } else if (one_seen) {
      return 0;
    }
  }
  return 1;
}

int iph_verify_gateway(uint32_t gateway, uint32_t addr, uint32_t netmask) {
  if (gateway == 0) return 1;
  // With a netmask of 0 both sides are 0 and every gateway passes.
  return (gateway & netmask) == (addr & netmask) ? 1 : 0;
}

// The class follows from the leading bits: 0 for A, 10 for B, 110 for C.
uint32_t iph_guess_netmask(uint32_t addr) {
  if ((addr & 0x80000000u) == 0) return 0xFF000000u;
  if ((addr & 0xC0000000u) == 0x80000000u) return 0xFFFF0000u;
  if ((addr & 0xE0000000u) == 0xC0000000u) return 0xFFFFFF00u;
  return 0;
}

uint32_t iph_guess_gateway(uint32_t addr, uint32_t netmask) { return (addr & netmask) | 1; }

int iph_verify_hostname(const char* text) {
  if (text == nullptr) return 0;
  // A dot is not a label character, so a dotted name fails here.
  return label_ok(text, std::strlen(text)) ? 1 : 0;
}

int iph_verify_domainname(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (;;) {
    const char* dot = std::strchr(p, '.');
    size_t n = dot != nullptr ? size_t(dot - p) : std::strlen(p);
    // An empty label has length 0 and fails, which rejects "", ".a", "a..b" and "a.".
    if (!label_ok(p, n)) return 0;
    if (dot == nullptr) return 1;
    p = dot + 1;
  }
}
