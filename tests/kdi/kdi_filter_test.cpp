// The software address filter over records in a ring, the domain match of
// older revisions, the frame CRC, and the adaptation of the transceiver
// timing to the chip clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/media/cea709.h"
#include "tests/kdi/kdi_fixture.h"
#include "tests/support/bytes.h"

namespace {

using namespace kditest;

// Every slot of the table holds its own value, so that a byte read from
// the wrong slot shows.  Domain 0: 0x11, address A 5/7, address B 6/11;
// domain 1: 33 44 55, address A 9/3, address B 10/13; unique id U; group 5
// in domain 1 only.
const uint8_t kU[6] = {0x00, 0x0C, 0x4A, 1, 2, 3};
// Differs from kU in the last byte alone, so a compare that stops after five bytes would take it
// for the node's own id.
const uint8_t kOtherU[6] = {0x00, 0x0C, 0x4A, 1, 2, 4};
std::vector<uint8_t> table() {
  std::vector<uint8_t> t(92, 0);
  // The subnets come first, in the order domain 0 A, domain 0 B, domain 1 A, domain 1 B; the four
  // node bytes follow in the same order.
  t[0] = 5;
  t[1] = 6;
  t[2] = 9;
  t[3] = 10;
  // Node bytes carry bit 7, as the fixture's frame builders also set it in the node bytes they
  // write: node 7 is 0x87.
  t[4] = 0x80 | 7;
  t[5] = 0x80 | 11;
  t[6] = 0x80 | 3;
  t[7] = 0x80 | 13;
  std::memcpy(&t[8], kU, 6);
  // The low bits hold the length code of a frame's second byte, not a byte count: 1 for the
  // one-byte id here, 2 at t[21] for the three-byte id. Six bytes of id space follow, so domain 1
  // begins at 14 + 7 = 21.
  t[14] = 0x80 | 1;
  t[15] = 0x11;
  t[21] = 0x80 | 2;
  t[22] = 0x33;
  t[23] = 0x44;
  t[24] = 0x55;
  // Two bits per group and four groups per byte, the upper bit of a pair for domain 1. Group 5
  // lands in byte 28 + 1 = 29 at bit 2 * 1 + 1 = 3, which makes that byte 0x08.
  t[28 + 5 / 4] |= 1 << (2 * (5 % 4) + 1);
  return t;
}

const std::vector<uint8_t> kD0 = {0x11};
const std::vector<uint8_t> kD1 = {0x33, 0x44, 0x55};
// Equals neither domain id of the table, so a frame in it passes only by a rule that disregards
// the domain.
const std::vector<uint8_t> kDx = {0x77};

// What one run leaves behind: the filter's return value (0 accepted, 1 rejected, 2 truncated), the
// record's last four bytes read back from the ring, and the image bytes the filter handed out.
struct Result {
  uint32_t r;
  uint8_t st[4];
  uint8_t images[5];
};

// Runs the filter over frame + trailer placed so that it wraps the end of a
// 64-byte ring.  c0_bits go into register 96 beside the word's (bit 5, the
// service-pin message filter, is set by a register write only).
Result filter(const std::vector<uint8_t>& frame, uint32_t word, bool check = true, uint8_t c0_bits = 0) {
  std::vector<uint8_t> rec = frame;
  // Two bytes stand in for the CRC, then come the four status bytes. Their start values 00 01 10
  // EE let a test see which bits the filter keeps and which it writes.
  rec.insert(rec.end(), {0xAA, 0xBB, 0x00, 0x01, 0x10, 0xEE});
  uint8_t ring[64];
  std::memset(ring, 0xCC, sizeof ring);
  // Leaves 14 bytes before the end. A subnet/node frame with a one-byte domain and two data bytes
  // makes a 15-byte record, whose last status byte lands at index 0.
  const uint32_t start = 50;
  for (size_t i = 0; i < rec.size(); ++i) ring[(start + i) % 64] = rec[i];
  // The word's low byte becomes C1 and its second byte C0. The mask 0x9F drops bits 5 and 6 of C0,
  // so 0x0200 arrives as 0x02 but 0x2000 arrives as 0. Bit 16 goes to bit 0 of the fourth image,
  // bit 29 to bit 5 of the fifth.
  KdiFilterImages img{uint8_t(((word >> 8) & 0x9F) | c0_bits), uint8_t(word), 0x11, uint8_t(((word >> 16) & 1) | 6),
                      uint8_t(0x14 | ((word >> 29) & 1) << 5)};
  auto t = table();
  Result out{};
  out.r = KdiL3Receive(ring, 64, start, uint32_t(rec.size()), t.data(), img, out.images, check);
  for (int i = 0; i < 4; ++i) out.st[i] = ring[(start + rec.size() - 4 + size_t(i)) % 64];
  return out;
}

// The source node byte is 0x01, with bit 7 clear, and that tells this frame from a plain
// subnet/node frame of the same format. Group 7 is not in the table, so acceptance rests on the
// subnet, node and domain. The length code covers empty, one-byte and three-byte domains only.
std::vector<uint8_t> group_ack(uint8_t dst_subnet, uint8_t dst_node, const std::vector<uint8_t>& domain) {
  // Selector 0 with address format 2: subnet, node, group, member.
  std::vector<uint8_t> f = {0x00, uint8_t(2 << 2 | (domain.size() == 1 ? 1 : domain.size() == 3 ? 2 : 0)), 1, 0x01,
                            dst_subnet, uint8_t(0x80 | dst_node), 7, 1};
  testbytes::append(f, domain);
  f.push_back(0x3C);
  return f;
}

TEST(KdiFilter, WildcardBitsOneByOne) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t word;
    uint32_t result;
    uint8_t c0 = 0;
  };
  // A wildcard case usually repeats a frame that was rejected without the bit. Frames with an own
  // address as source are rejected although their destination matches, unless bit 12 of the word
  // is set. That bit does not rescue truncated frames: the last one announces a six-byte domain
  // (length code 3) and ends before it.
  const Case cases[] = {
      {"node, exact", frame_subnet_node(1, 1, 5, 7, kD0), 0, 0},
      {"node, address B", frame_subnet_node(1, 1, 6, 11, kD0), 0, 0},
      {"node, subnet A with node B", frame_subnet_node(1, 1, 5, 11, kD0), 0, 1},
      {"node, subnet B with node A", frame_subnet_node(1, 1, 6, 7, kD0), 0, 1},
      {"node, other node", frame_subnet_node(1, 1, 5, 8, kD0), 0, 1},
      {"node, C1 bit 4 any node", frame_subnet_node(1, 1, 5, 8, kD0), 0x10, 0},
      {"node, other subnet", frame_subnet_node(1, 1, 8, 7, kD0), 0, 1},
      {"node, C1 bit 3 any subnet", frame_subnet_node(1, 1, 8, 7, kD0), 0x08, 0},
      {"node, other domain", frame_subnet_node(1, 1, 5, 7, kDx), 0, 1},
      {"node, C1 bit 2 any domain", frame_subnet_node(1, 1, 5, 7, kDx), 0x04, 0},
      {"node in domain 1", frame_subnet_node(1, 1, 9, 3, kD1), 0, 0},
      {"node in domain 1, address B", frame_subnet_node(1, 1, 10, 13, kD1), 0, 0},
      {"node in domain 1, subnet A with node B", frame_subnet_node(1, 1, 9, 13, kD1), 0, 1},
      {"node in domain 1, subnet B with node A", frame_subnet_node(1, 1, 10, 3, kD1), 0, 1},
      {"domain 0's address in domain 1", frame_subnet_node(1, 1, 5, 7, kD1), 0, 1},
      {"domain 1's address in domain 0", frame_subnet_node(1, 1, 9, 3, kD0), 0, 1},
      {"domain 1, first id byte differs", frame_subnet_node(1, 1, 9, 3, {0x34, 0x44, 0x55}), 0, 1},
      {"domain 1, second id byte differs", frame_subnet_node(1, 1, 9, 3, {0x33, 0x45, 0x55}), 0, 1},
      {"domain 1, third id byte differs", frame_subnet_node(1, 1, 9, 3, {0x33, 0x44, 0x56}), 0, 1},
      {"broadcast, other domain", frame_broadcast(1, 1, 0, kDx), 0, 1},
      {"broadcast, C1 bit 0 any domain", frame_broadcast(1, 1, 0, kDx), 0x01, 0},
      {"broadcast to subnet A", frame_broadcast(1, 1, 5, kD0), 0, 0},
      {"broadcast to subnet B", frame_broadcast(1, 1, 6, kD0), 0, 0},
      {"broadcast, other subnet", frame_broadcast(1, 1, 7, kD0), 0, 1},
      {"broadcast, C1 bit 1 any subnet", frame_broadcast(1, 1, 7, kD0), 0x02, 0},
      {"broadcast in domain 1 to its subnet B", frame_broadcast(1, 1, 10, kD1), 0, 0},
      {"broadcast in domain 1 to domain 0's subnet", frame_broadcast(1, 1, 5, kD1), 0, 1},
      {"group ack", group_ack(5, 7, kD0), 0, 0},
      {"group ack to address B", group_ack(6, 11, kD0), 0, 0},
      {"group ack, subnet A with node B", group_ack(5, 11, kD0), 0, 1},
      {"group ack, other node", group_ack(5, 9, kD0), 0, 1},
      {"group ack, C1 bit 7", group_ack(5, 9, kD0), 0x80, 0},
      {"group ack, other subnet", group_ack(8, 7, kD0), 0, 1},
      {"group ack, C1 bit 6", group_ack(8, 7, kD0), 0x40, 0},
      {"group ack, C1 bit 5 any domain", group_ack(5, 7, kDx), 0x20, 0},
      {"group ack in domain 1, address B", group_ack(10, 13, kD1), 0, 0},
      {"group 5 in domain 1", frame_group(1, 1, 5, kD1), 0, 0},
      {"group 5 in domain 0", frame_group(1, 1, 5, kD0), 0, 1},
      {"group, C0 bit 1 any group", frame_group(1, 1, 6, kD0), 0x0200, 0},
      {"group, C0 bit 0 any domain", frame_group(1, 1, 5, kDx), 0x0100, 0},
      {"unique id", frame_unique(1, 1, 0, kU, kD0), 0, 0},
      {"unique id, other domain", frame_unique(1, 1, 0, kU, kDx), 0, 1},
      {"unique id, C0 bit 2", frame_unique(1, 1, 0, kU, kDx), 0x0400, 0},
      {"other unique id", frame_unique(1, 1, 0, kOtherU, kD0), 0, 1},
      {"other unique id, C0 bit 3", frame_unique(1, 1, 0, kOtherU, kD0), 0x0800, 0},
      {"own address", frame_broadcast(5, 7, 0, kD0), 0, 1},
      {"own address B", frame_broadcast(6, 11, 0, kD0), 0, 1},
      {"subnet A with node B as source", frame_broadcast(5, 11, 0, kD0), 0, 0},
      {"own address in domain 1", frame_broadcast(9, 3, 0, kD1), 0, 1},
      {"own address B in domain 1", frame_broadcast(10, 13, 0, kD1), 0, 1},
      {"domain 1's own address as source in domain 0", frame_broadcast(9, 3, 0, kD0), 0, 0},
      {"own address, promiscuous", frame_broadcast(5, 7, 0, kD0), 0x1000, 0},
      {"zero-length domain from subnet 0", frame_broadcast(0, 1, 0, {}), 0, 1},
      {"zero-length domain from subnet 0, C0 bit 5", frame_broadcast(0, 1, 0, {}), 0, 0, 0x20},
      {"the filter word cannot set C0 bit 5", frame_broadcast(0, 1, 0, {}), 0x2000, 1},
      {"truncated", std::vector<uint8_t>{0x00, 0x08}, 0x1000, 2},
      {"truncated domain", std::vector<uint8_t>{0x00, 0x0B, 1, 0x81, 0, 0x11}, 0x1000, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(filter(c.frame, c.word, true, c.c0).r, c.result) << c.what;
  // Each byte of the unique id counts.
  for (int i = 0; i < 6; ++i) {
    uint8_t other[6];
    std::memcpy(other, kU, 6);
    // Changes one byte and leaves the other five equal; the domain matches, so the id alone can
    // cause the rejection.
    other[i] ^= 0x40;
    EXPECT_EQ(filter(frame_unique(1, 1, 0, other, kD0), 0).r, 1u) << "unique id byte " << i;
  }
}

// The expected bytes mix computed bits with bits that came in the trailer: 0x01 in the second byte
// and 0x10 in the third are the start values from filter(). For this frame the four bytes come out
// as CA 49 38 09.
TEST(KdiFilter, StatusBytesOfAnAcceptedRecord) {
  Result r = filter(frame_subnet_node(1, 1, 9, 3, kD1, 3), 0);
  ASSERT_EQ(r.r, 0u);
  EXPECT_EQ(r.st[0], 0x02 | 0x08 | 6 << 5);        // addressed in domain 1, subnet/node
  EXPECT_EQ(r.st[1], 0x01 | (6 + 3) << 3);         // bit 0 kept, header 6 + 3 domain bytes
  EXPECT_EQ(r.st[2], 2 << 2 | 0x10 | 0x20);         // 3-byte domain, bit 4 kept, domain 1 matches
  EXPECT_EQ(r.st[3], 9);                            // destination subnet
  EXPECT_EQ(r.images[0], r.st[0]);
  // Without the check flag the destination byte stays as it came.
  Result k = filter(frame_subnet_node(1, 1, 9, 3, kD1, 3), 0, false);
  EXPECT_EQ(k.st[3], 0xEE);
  // Zero-length domain broadcast from subnet 0: the F bit.
  Result f = filter(frame_broadcast(0, 1, 0, {}), 0, true, 0x20);
  EXPECT_EQ(f.st[0] & 0x06, 0x06);
  // Path, backlog and the odd selector in the image of register 39.
  std::vector<uint8_t> odd = {0x45, 0x04, 1, 0x01, 3, 4, 0x5A};  // selector 0, format 1
  Result o = filter(odd, 0x8000 | 0x1000);
  ASSERT_EQ(o.r, 0u);
  // The first byte 0x45 has bit 6 set and 5 in its low six bits, so the image is 0x02 | 0x14 |
  // 0x01 = 0x17.
  EXPECT_EQ(o.images[3], (1 << 1) | (5 << 2) | 1);
  EXPECT_EQ(o.st[1] >> 3, 4);  // not parsed beyond the source
  EXPECT_EQ(filter(odd, 0x1000).r, 1u);  // odd selectors need C0 bit 7
  // Protocol version 1 is not taken with C2 = 0x11.
  auto v1 = frame_broadcast(1, 1, 0, kD0);
  // The top two bits of the second byte are the protocol version, so this makes it 1. The
  // promiscuous bit in the word below does not override the version check.
  v1[1] |= 0x40;
  EXPECT_EQ(filter(v1, 0x1000).r, 1u);
}

TEST(KdiFilter, DomainMatchBitsOfOlderRevisions) {
  auto t = table();
  // C0 bit 2 admits the unique id from a foreign domain, yet the third frame expects no match bit:
  // the bits tell which domain id equals the frame's, not whether the frame is accepted.
  KdiFilterImages img{0x04, 0, 0x11, 7, 0x14};
  for (const auto& [frame, want] : {std::pair{frame_broadcast(1, 1, 0, kD0), 0x40},
                                    std::pair{frame_subnet_node(1, 1, 9, 3, kD1), 0x20},
                                    std::pair{frame_unique(1, 1, 0, kU, kDx), 0x00}}) {
    std::vector<uint8_t> ring = frame;
    // The third status byte starts as 0x9F, with bits 5 and 6 clear, so the result shows the match
    // bit being set and the other bits surviving: 0x9F becomes 0xDF for domain 0 and 0xBF for
    // domain 1.
    ring.insert(ring.end(), {0, 0, 0, 0, 0x9F, 0});
    KdiL3AddDmBits(ring.data(), uint32_t(ring.size()), 0, uint32_t(ring.size()), t.data(), img);
    EXPECT_EQ(ring[frame.size() + 4], (0x9F & 0x9F) | want);
  }
}

// Three independent checks: the usual test string, the table entry for 1, which in a table that
// works from the top bit is the polynomial itself, and agreement with the CRC of the channel
// model.
TEST(KdiFilter, FrameCrc) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(L2CRC(check, sizeof check), 0xD64E);  // CRC-16/GENIBUS
  EXPECT_EQ(CCITT_CRC[1], 0x1021);
  auto f = frame_broadcast(1, 1, 0, kD0, 20);
  EXPECT_EQ(L2CRC(f.data(), f.size()), media::cea709::crc16(f.data(), f.size()));
}

// A clock rate with the return value, divisor d and code s expected from KdiSysGetClk(), and the
// text for the chip. In these rows s is (d - 1) / 2.
struct ClockCase {
  uint32_t hz;
  int adapt;
  uint32_t d, s;
  const char* text;
};

TEST(KdiClock, DivisorsAndChipTexts) {
  const ClockCase cases[] = {
      {60000000, 0, 3, 1, "QN7K @ 60MHz"}, {20000000, 1, 1, 0, "QN7K @ 20MHz"}, {5000000, 1, 1, 0, "QN7K @ 5000000Hz"},
      {61000000, 0, 3, 1, "QN7K @ 61MHz"}, {15000000, 1, 3, 1, "QN7K @ 15MHz"}, {25000000, 1, 5, 2, "QN7K @ 25MHz"},
      {35000000, 1, 7, 3, "QN7K @ 35MHz"}, {40000000, 1, 1, 0, "QN7K @ 40MHz"},
  };
  for (const ClockCase& c : cases) {
    qn7k_clks[QN7K_CLK_SYS] = c.hz;
    uint32_t f = 0, d = 0, s = 0;
    EXPECT_EQ(KdiSysGetClk(&f, &d, &s), c.adapt) << c.hz;
    EXPECT_EQ(d, c.d) << c.hz;
    EXPECT_EQ(s, c.s) << c.hz;
    char text[KDI_TEXT];
    uint32_t max = 0;
    KdiSysGetSetupInfo(text, &f, &max);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(max, c.hz / c.d / 8);
    // The divided clock is rounded down to a multiple of 8: 61 MHz / 3 = 20333333 gives 20333328.
    EXPECT_EQ(KdiSysUsableRate(), (c.hz / c.d) & ~7u);
  }
  // The clock table is global and later tests read it, so the usual 60 MHz goes back in.
  qn7k_clks[QN7K_CLK_SYS] = 60000000;
}

// In the notes below n is the clock in parts of 96 for 60 MHz, so 20 MHz gives 32, and r is n / d.
// In these cases the rate code rises by one when r doubles from 32 and falls by two when r is 8.
TEST(KdiClock, TimingAdaptsToTheClock) {
  KdiConfig base{};
  KdiSelectConfig(210, 1, &base);  // B2 0x94: rate code 5, clock selector 0; E10 84
  base.b[2] = 0x95;                // clock selector 1
  // Works on a copy, so that base stays the reference for the comparisons and one adaptation never
  // builds on another.
  auto adapted = [&](uint32_t hz) {
    qn7k_clks[QN7K_CLK_SYS] = hz;
    KdiConfig c = base;
    KdiSysAdaptConfig(&c);
    return c;
  };
  KdiConfig c = adapted(60000000);
  // 60 and 61 MHz must leave the configuration unchanged byte for byte, which agrees with the
  // return value 0 for them in the test above.
  EXPECT_EQ(std::memcmp(&c, &base, sizeof c), 0);
  c = adapted(61000000);
  EXPECT_EQ(std::memcmp(&c, &base, sizeof c), 0);
  c = adapted(20000000);  // n = 32, d = 1: r = 32, the last row
  EXPECT_EQ(c.W(3), base.W(3) * 32 / 96);
  // 84 * 32 / 96 = 28; the time shrinks in proportion to the clock.
  EXPECT_EQ(c.e[10], 84 * 32 / 96);
  EXPECT_EQ(c.e[11], 1);
  EXPECT_EQ(c.b[2], 0x94 | 2);  // rate code stays, selector + 1
  c = adapted(5000000);         // r = 8, s = 0
  EXPECT_EQ(c.b[2], 0x80 | (5 - 2) << 2 | 0);
  c = adapted(40000000);        // r = 64
  EXPECT_EQ(c.b[2], 0x80 | (5 + 1) << 2 | 3);
  c = adapted(15000000);        // n = 24, d = 3, s = 1: r = 8
  EXPECT_EQ(c.b[2], 0x80 | (5 - 2) << 2 | 0);
  EXPECT_EQ(c.e[11], 1 * 16 + 1);
  qn7k_clks[QN7K_CLK_SYS] = 60000000;
}

}  // namespace
