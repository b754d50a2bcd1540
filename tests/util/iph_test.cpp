/*
 * Checks the IPv4 helpers: they format an address, tell its class, judge or guess a netmask and
 * gateway, and judge host and domain names. Addresses are plain 32-bit numbers with the first
 * octet on top. Each test calls the functions directly and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "firmware/util/iph.h"

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(Iph, FormatsDottedWithLengthLimit) {
  char buf[16];
  EXPECT_EQ(iph_iptostr(ip(192, 168, 1, 254), buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "192.168.1.254");
  char small[8];
  // The return value is the full length, 15, even when the text is cut; the 8-byte buffer keeps
  // seven characters and the final zero.
  EXPECT_EQ(iph_iptostr(ip(255, 255, 255, 255), small, sizeof small), 15);
  EXPECT_STREQ(small, "255.255");
}

TEST(Iph, AddressClasses) {
  EXPECT_EQ(iph_verify_ip_addr(0), 0);
  EXPECT_EQ(iph_verify_ip_addr(ip(10, 0, 0, 1)), 1);
  EXPECT_EQ(iph_verify_ip_addr(ip(223, 255, 255, 255)), 1);
  EXPECT_EQ(iph_verify_ip_addr(ip(224, 0, 0, 1)), 0);
  EXPECT_EQ(iph_verify_ip_addr(0xFFFFFFFF), 0);
  EXPECT_EQ(iph_verify_mcast_addr(ip(224, 0, 0, 0)), 1);
  EXPECT_EQ(iph_verify_mcast_addr(ip(239, 255, 255, 255)), 1);
  EXPECT_EQ(iph_verify_mcast_addr(ip(240, 0, 0, 0)), 0);
  EXPECT_EQ(iph_verify_mcast_addr(ip(223, 255, 255, 255)), 0);
  EXPECT_EQ(iph_is_bcast_addr(ip(192, 168, 1, 255), ip(255, 255, 255, 0)), 1);
  EXPECT_EQ(iph_is_netw_addr(ip(192, 168, 1, 0), ip(255, 255, 255, 0)), 1);
}

TEST(Iph, NetmaskCheck) {
  struct Case {
    uint32_t addr, mask;
    int ok;
  };
  const uint32_t c24 = ip(255, 255, 255, 0);
  const Case cases[] = {
      {ip(192, 168, 1, 254), c24, 1},
      {ip(192, 168, 1, 255), c24, 0},               // broadcast address
      {ip(192, 168, 1, 0), c24, 0},                 // network address
      {ip(192, 168, 1, 254), ip(255, 255, 0, 255), 0},  // a zero above a one
      {ip(10, 1, 2, 3), ip(255, 0, 0, 0), 1},
      {ip(10, 1, 2, 3), 0xFFFFFFFF, 0},
      {ip(10, 1, 2, 3), 0xFFFFFFFE, 0},
      {ip(10, 1, 2, 2), 0xFFFFFFFC, 1},
      {ip(10, 1, 2, 3), 0xFFFFFFFC, 0},  // broadcast of the /30
      {ip(10, 1, 2, 3), 0, 1},  // 0 passes: stored configurations may hold it
      {0, 0, 0},                // ... but not with the address 0 (no host bits)
      {0xFFFFFFFF, 0, 0},       // ... nor with all ones (broadcast)
  };
  for (const auto& c : cases) EXPECT_EQ(iph_verify_netmask(c.addr, c.mask), c.ok) << std::hex << c.addr << " " << c.mask;
}

TEST(Iph, GatewayAndGuesses) {
  const uint32_t c24 = ip(255, 255, 255, 0);
  // A gateway of 0 passes, though it lies outside the address's network.
  EXPECT_EQ(iph_verify_gateway(0, ip(192, 168, 1, 5), c24), 1);
  EXPECT_EQ(iph_verify_gateway(ip(192, 168, 1, 254), ip(192, 168, 1, 5), c24), 1);
  EXPECT_EQ(iph_verify_gateway(ip(192, 168, 2, 254), ip(192, 168, 1, 5), c24), 0);
  EXPECT_EQ(iph_guess_netmask(ip(10, 1, 2, 3)), ip(255, 0, 0, 0));
  EXPECT_EQ(iph_guess_netmask(ip(172, 16, 0, 1)), ip(255, 255, 0, 0));
  EXPECT_EQ(iph_guess_netmask(ip(192, 168, 1, 1)), c24);
  EXPECT_EQ(iph_guess_netmask(ip(224, 0, 0, 1)), 0u);
  EXPECT_EQ(iph_guess_netmask(ip(240, 0, 0, 0)), 0u);
  EXPECT_EQ(iph_guess_gateway(ip(10, 1, 2, 3), ip(255, 0, 0, 0)), ip(10, 0, 0, 1));
}

TEST(Iph, HostAndDomainNames) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  struct Case {
    const char* text;
    int host, domain;
  };
  // A host name is a single label of letters, digits and hyphens that starts with a letter, does
  // not end in a hyphen and has at most 63 characters. A domain name joins such labels with single
  // dots, so a dotted name passes only as a domain.
  const Case cases[] = {
      {"router", 1, 1},   {"a", 1, 1},           {"r2-d2", 1, 1},       {"a-", 0, 0},
      {"1abc", 0, 0},     {"", 0, 0},            {"ab_c", 0, 0},        {"brisa.example.com", 0, 1},
      {"a..b", 0, 0},     {"example.com.", 0, 0}, {".example.com", 0, 0}, {"x.1y", 0, 0},
      {l63.c_str(), 1, 1}, {l64.c_str(), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iph_verify_hostname(c.text), c.host) << c.text;
    EXPECT_EQ(iph_verify_domainname(c.text), c.domain) << c.text;
  }
  EXPECT_EQ(iph_verify_hostname(nullptr), 0);
  EXPECT_EQ(iph_verify_domainname(nullptr), 0);
}

}  // namespace
