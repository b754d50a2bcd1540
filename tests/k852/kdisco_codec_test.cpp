// The KDISCO header and items byte for byte, the device address with its
// wildcards, and the tool's list of answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/k852/k852.h"
#include "firmware/k852/kdisco.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

using namespace cniptest;

class KdiscoCodec : public PoolTest {};

// Only the last byte of serial and version is set, which makes both easy to find in the byte
// dumps.
kdisco_addr addr(uint16_t type, uint8_t serial_last, uint8_t fmw_last) {
  kdisco_addr a{};
  a.device_type = type;
  a.serial[8] = serial_last;
  a.fmw_version[3] = fmw_last;
  return a;
}

kdisco_addr wildcard() {
  kdisco_addr a{};
  a.device_type = 0xFFFF;
  std::memset(a.serial, 0xFF, sizeof a.serial);
  std::memset(a.fmw_version, 0xFF, sizeof a.fmw_version);
  return a;
}

TEST_F(KdiscoCodec, HeaderAndIpItemInBytes) {
  // The order in the structure is not the order on the wire: the tag byte 56 goes out first, then
  // the tag word as 12 34.
  kdisco_cmnhdr h{0x1234, 0x56, KDISCO_ANSWER, KDISCO_KIND_IP, addr(10, 9, 4)};
  kdisco_cfg_ip ip{};
  ip.flags = KDISCO_F_APPLICATION | KDISCO_F_AUTO_NAT;
  ip.ip = 0xC0A801FE;
  ip.netmask = 0xFFFFFF00;
  ip.gateway = 0xC0A80101;
  ip.dns[0] = 0x08080808;
  ip.nat_ip = 0xCB007105;
  ip.port = 1628;
  ip.web_port = 80;
  const uint8_t mac[6] = {0, 0x0c, 0x4a, 0, 0, 1};
  std::memcpy(ip.mac, mac, 6);
  std::snprintf(ip.host_name, sizeof ip.host_name, "ab");
  std::snprintf(ip.domain_name, sizeof ip.domain_name, "lan");
  cnip_msg* m = kdisco_alloc_cfg_ip(&h, &ip);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->pkt, 8), "00 69 01 20 00 00 08 52");
  // Header, fixed part of the item, then "ab" and "lan" without terminators: 85 bytes.
  ASSERT_EQ(m->payload_len, 24 + 56 + 2 + 3);
  EXPECT_EQ(to_hex(m->payload, 24),
            "56 12 34 80 00 01 00 00 00 0a 00 00 00 00 00 00 00 00 00 09 00 00 00 04");
  // Numbers are big-endian, so port 1628 reads 06 5c. The name lengths 00 02 and 00 03 close the
  // fixed part, and the names follow back to back.
  EXPECT_EQ(to_hex(m->payload + 24, 61),
            "00 00 e8 04 c0 a8 01 fe ff ff ff 00 00 00 00 00 c0 a8 01 01 08 08 08 08 00 00 00 00 "
            "00 00 00 00 cb 00 71 05 06 5c 00 50 00 0c 4a 00 00 01 00 00 00 00 00 00 00 02 00 03 "
            "61 62 6c 61 6e");
  kdisco_discover_item it{};
  // The result counts the item alone, 56 + 2 + 3 = 61, without the header that was read too.
  EXPECT_EQ(kdisco_buffer_to_discover_item(m->payload, m->payload_len, &it), 61);
  EXPECT_EQ(kdisco_cmp_addr(&it.addr, &h.addr), 0);
  EXPECT_EQ(it.cfg.kind, KDISCO_KIND_IP);
  EXPECT_EQ(it.cfg.ip.nat_ip, 0xCB007105u);
  EXPECT_EQ(it.cfg.ip.web_port, 80);
  EXPECT_STREQ(it.cfg.ip.domain_name, "lan");
  cnip_free_msg(m);
}

TEST_F(KdiscoCodec, LongNamesAreCutShortItemsRefused) {
  // A 45-character host name: read as 40, all 56 + 45 + d bytes consumed.
  uint8_t b[200] = {};
  // Low byte of the host name's length; the domain name's is two bytes further on.
  b[53] = 45;
  b[55] = 3;
  std::memset(b + 56, 'h', 45);
  std::memcpy(b + 56 + 45, "dom", 3);
  kdisco_cfg_ip ip{};
  // The reader must step over all 45 characters though it keeps 40. Stepping over 40 would start
  // the domain name at offset 96, inside the host name, instead of at 101.
  EXPECT_EQ(kdisco_buffer_to_cfg_ip(b, 200, &ip), 56 + 45 + 3);
  EXPECT_EQ(std::string(ip.host_name), std::string(40, 'h'));
  EXPECT_STREQ(ip.domain_name, "dom");
  // Lengths past the payload.
  EXPECT_EQ(kdisco_buffer_to_cfg_ip(b, 56 + 45 + 2, &ip), 0);
  // One byte less than the fixed part.
  EXPECT_EQ(kdisco_buffer_to_cfg_ip(b, 55, &ip), 0);
  // A 25-character product code is read as 20.
  uint8_t e[100] = {};
  // Length of the product code, so the item takes 56 + 25 = 81 bytes.
  e[4] = 25;
  std::memset(e + 56, 'p', 25);
  kdisco_cfg_ext ext{};
  EXPECT_EQ(kdisco_buffer_to_cfg_ext(e, 81, &ext), 81);
  EXPECT_EQ(std::string(ext.product), std::string(20, 'p'));
  EXPECT_EQ(kdisco_buffer_to_cfg_ext(e, 80, &ext), 0);
  // The Run-In Test item: 24 bytes, a 23-byte one is refused.
  kdisco_cfg_rt rt{KDISCO_F_SET_CLOCK, 0x5F000000, KDISCO_UNKNOWN, 0x0123, {}};
  uint8_t r[24];
  // A pattern other than zero proves that the zeros expected below were really written.
  std::memset(r, 0xAA, sizeof r);
  EXPECT_EQ(kdisco_cfg_rt_to_buffer(&rt, r, 23), 0);
  // Even a refused write clears the start of the buffer, so a caller can't count on its old
  // contents.
  EXPECT_EQ(r[0], 0);
  ASSERT_EQ(kdisco_cfg_rt_to_buffer(&rt, r, 24), 24);
  EXPECT_EQ(to_hex(r, 24), "00 00 00 02 5f 00 00 00 80 00 01 23 00 00 00 00 00 00 00 00 00 00 00 00");
  kdisco_cfg_rt back{};
  EXPECT_EQ(kdisco_buffer_to_cfg_rt(r, 23, &back), 0);
  EXPECT_EQ(kdisco_buffer_to_cfg_rt(r, 24, &back), 24);
  EXPECT_EQ(back.temperature, KDISCO_UNKNOWN);
  // Headers under 24 bytes.
  kdisco_cmnhdr h{};
  EXPECT_EQ(kdisco_buffer_to_cmnhdr(r, 23, &h), 0);
  EXPECT_EQ(kdisco_cmnhdr_to_buffer(&h, b, 23), 0);
}

// Both comparisons return 0 for a match, like memcmp. Only kdisco_cmpwc_addr() honours wildcards;
// kdisco_cmp_addr() takes 0xFF bytes as ordinary values.
TEST_F(KdiscoCodec, WildcardsMatchPerPartAndNeverForAnExactMatch) {
  const kdisco_addr me = addr(10, 7, 3);
  kdisco_addr type_only = wildcard();
  type_only.device_type = 10;
  kdisco_addr other_type = wildcard();
  other_type.device_type = 11;
  kdisco_addr serial_only = wildcard();
  serial_only.serial[8] = 7;
  // The serial of `me` is eight zeros and a 7, so the remaining 0xFF bytes must go for this part
  // to match exactly.
  std::memset(serial_only.serial, 0, 8);
  struct Case {
    const char* what;
    kdisco_addr a;
    int wc, exact;
  };
  for (const Case& c : {Case{"all wildcards", wildcard(), 0, 1}, Case{"its type", type_only, 0, 1},
                        Case{"another type", other_type, 1, 1}, Case{"its serial", serial_only, 0, 1},
                        Case{"itself", me, 0, 0}, Case{"another version", addr(10, 7, 4), 1, 1}}) {
    EXPECT_EQ(kdisco_cmpwc_addr(&c.a, &me), c.wc) << c.what;
    // A wildcard counts on either side, so swapping the arguments must not change the result.
    EXPECT_EQ(kdisco_cmpwc_addr(&me, &c.a), c.wc) << c.what;
    EXPECT_EQ(kdisco_cmp_addr(&c.a, &me), c.exact) << c.what;
  }
}

TEST_F(KdiscoCodec, TheItemsByKindAndTheListOfAnswers) {
  kdisco_cmnhdr h{0, 0, KDISCO_ANSWER, KDISCO_KIND_EXT_INFO, addr(11, 1, 1)};
  kdisco_cfg ext{};
  ext.kind = KDISCO_KIND_EXT_INFO;
  std::snprintf(ext.ext.product, sizeof ext.ext.product, "DRAVEL-MAX");
  kdisco_cfg rt{};
  rt.kind = KDISCO_KIND_RUN_IN;
  rt.rt.time = 1000;
  kdisco_cfg bad{};
  bad.kind = 3;
  EXPECT_EQ(kdisco_alloc_cfg_msg(&h, &bad), nullptr);
  cnip_msg* a = kdisco_alloc_cfg_msg(&h, &ext);
  // The header's kind is set to agree with the item's before each message, because the list
  // builder has only the message to tell it what the item is.
  h.kind = KDISCO_KIND_RUN_IN;
  cnip_msg* b = kdisco_alloc_cfg_msg(&h, &rt);
  h.kind = KDISCO_KIND_EXT_INFO;
  cnip_msg* c = kdisco_alloc_cfg_msg(&h, &ext);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  EXPECT_EQ(a->payload_len, 24 + 56 + 10);
  EXPECT_EQ(b->payload_len, 48);
  // Three answers, one cut short: two entries.
  c->payload_len = 24 + 56 + 5;
  // The chain is a, b, c, with c cut to 5 of its 10 product characters. It must be dropped without
  // costing the two before it.
  a->next = b;
  b->next = c;
  kdisco_discover_item* list = nullptr;
  ASSERT_EQ(kdisco_build_discover_list(a, &list), 2);
  EXPECT_STREQ(list[0].cfg.ext.product, "DRAVEL-MAX");
  EXPECT_EQ(list[1].cfg.rt.time, 1000u);
  // The list is one heap block that belongs to the caller.
  std::free(list);
  // `list` still holds the freed pointer here; an empty chain has to overwrite it with null.
  EXPECT_EQ(kdisco_build_discover_list(nullptr, &list), 0);
  EXPECT_EQ(list, nullptr);
  // Unchained first, so that each message is released on its own.
  a->next = b->next = nullptr;
  cnip_free_msg(a);
  cnip_free_msg(b);
  cnip_free_msg(c);

  kdisco_cmnhdr q{0x0102, 7, KDISCO_QUERY, KDISCO_KIND_IP, wildcard()};
  cnip_msg* m = kdisco_alloc_query(&q);
  ASSERT_NE(m, nullptr);
  // A query is the bare 24-byte header. The zero after the device type is not part of the address
  // and stays zero even for a wildcard.
  EXPECT_EQ(to_hex(payload(m)), "07 01 02 00 00 01 00 00 ff ff 00 ff ff ff ff ff ff ff ff ff ff ff ff ff");
  cnip_free_msg(m);
}

}  // namespace
