// The frame facts every layer reads: the header fields, the domain and
// address lengths, and the status bytes behind a received frame, pinned by
// literal bytes.
#include "firmware/include/cea709_frame.h"

#include <gtest/gtest.h>

namespace {

TEST(Cea709Frame, HeaderFieldsAndLengths) {
  struct Case {
    uint8_t npdu;  // frame byte 1
    uint32_t version, pdu_format, addr_format, domain_length;
  };
  const Case cases[] = {
      {0x00, 0, 0, 0, 0},  // broadcast, zero-length domain
      {0x09, 0, 0, 2, 1},  // subnet/node, one byte
      {0x36, 0, 3, 1, 3},  // application PDU to a group, three bytes
      {0x4F, 1, 0, 3, 6},  // version 1, unique id, six bytes
  };
  for (const Case& c : cases) {
    const uint8_t f[2] = {0x80, c.npdu};
    EXPECT_EQ(cea709_version(f), c.version) << int(c.npdu);
    EXPECT_EQ(cea709_pdu_format(f), c.pdu_format) << int(c.npdu);
    EXPECT_EQ(cea709_addr_format(f), c.addr_format) << int(c.npdu);
    EXPECT_EQ(cea709_domain_length(f), c.domain_length) << int(c.npdu);
  }
  const int codes[8] = {0, 1, -1, 2, -1, -1, 3, -1};
  for (uint32_t length = 0; length < 8; ++length) EXPECT_EQ(cea709_domain_code_of(length), codes[length]) << length;
  EXPECT_EQ(cea709_domain_code_of(255), -1);
}

TEST(Cea709Frame, StatusBytesOfAReceivedFrame) {
  // Class 6 (subnet/node) for this node, PDU format 3 at offset 9, domain
  // 1 matched only; then class 5 in domain 0 and both domains.
  const uint8_t to_me[3] = {0xC2 | 0x08, 3 << 1 | 9 << 3, 0x20};
  EXPECT_EQ(cea709_st_class(to_me), CEA709_CLASS_SUBNET_NODE);
  EXPECT_TRUE(cea709_st_addressed(to_me));
  EXPECT_EQ(cea709_st_pdu_format(to_me), 3u);
  EXPECT_EQ(cea709_st_pdu_offset(to_me), 9u);
  EXPECT_TRUE(cea709_st_domain_matched(to_me));
  EXPECT_EQ(cea709_st_domain_index(to_me), 1);
  const uint8_t group[3] = {0xA0, 0x00, 0x40};
  EXPECT_EQ(cea709_st_class(group), CEA709_CLASS_GROUP);
  EXPECT_FALSE(cea709_st_addressed(group));
  EXPECT_EQ(cea709_st_domain_index(group), 0);
  const uint8_t both[3] = {0x80, 0x00, 0x60};
  EXPECT_EQ(cea709_st_domain_index(both), 0);
  const uint8_t none[3] = {0x80, 0x00, 0x10};
  EXPECT_FALSE(cea709_st_domain_matched(none));
}

}  // namespace
