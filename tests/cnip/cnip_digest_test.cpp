/*
 * Checks two byte-level codings: the MD5 digest written behind a packet, and the compact record
 * made from the full body of a CR. The compact tests fill a CR, serialise it to the full body and
 * deflate that; the way back first reads the body size from the record, so that the output can be
 * allocated before inflating. Fixed byte strings pin the layout, and round trips show that no
 * field gets lost. Short, oversized or unknown input must be refused, and a refused inflate must
 * leave its output untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

using namespace cniptest;

class CnipDigest : public PoolTest {};

uint8_t kSecret[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Builds a 24-byte packet, 20 of header and 4 of payload, with its digest behind it. The flag must
// be set before the calculation because the header is hashed too. The caller owns the message and
// frees it.
cnip_msg* signed_data(const uint8_t* secret) {
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 4);
  std::memcpy(m->payload, "\x01\x02\x03\x04", 4);
  m->pkt[CNIP_HDR_FLAGS_OFS] |= CNIP_PF_DIGEST;
  EXPECT_EQ(cnip_md5_calc(m, secret), 0);
  return m;
}

TEST_F(CnipDigest, Md5OfPacketZerosAndSecretBehindThePacket) {
  cnip_msg* m = signed_data(kSecret);
  // MD5(24-byte packet with flag 0x20 || 16 zero bytes || secret), made by
  // another implementation.
  EXPECT_EQ(to_hex(m->pkt + 24, 16), "10 1e a7 de a2 18 6a d7 41 60 f9 92 18 3e 47 1e");
  EXPECT_EQ(cnip_rd16(m->pkt), 24) << "the digest is outside the size";
  EXPECT_EQ(m->digest_len, 0) << "the transport sets the digest length";

  // A receiver keeps the 16 bytes and recomputes with its own secret.
  Bytes received(m->pkt + 24, m->pkt + 40);
  uint8_t other[16];
  for (int i = 0; i < 16; ++i) other[i] = uint8_t(i + 1);
  cnip_md5_calc(m, other);
  EXPECT_EQ(to_hex(m->pkt + 24, 16), "97 4a 8f ad 93 91 fa 9a fe 33 a4 61 ba 11 09 cc");
  EXPECT_NE(Bytes(m->pkt + 24, m->pkt + 40), received);
  cnip_md5_calc(m, kSecret);
  EXPECT_EQ(Bytes(m->pkt + 24, m->pkt + 40), received);
  cnip_free_msg(m);

  std::string err = stderr_of([] { EXPECT_EQ(cnip_md5_calc(nullptr, kSecret), -1); });
  EXPECT_EQ(asserts_in(err), 1);
}

TEST(CnipCompact, MaskRunsAndForms) {
  uint8_t mask[32] = {0x01};
  uint8_t out[32];
  EXPECT_EQ(cnip_deflate_cr_flags(mask, 32, out, 32), 5);
  // Each code byte holds the run length minus 1 in the high nibble and the repeated value in the
  // low one, and the low nibble of a mask byte comes first. Here 01 is one nibble of 1, three
  // times f0 is 48 zeros and e0 is 15 more: 64 nibbles.
  EXPECT_EQ(to_hex(out, 5), "01 f0 f0 f0 e0");
  // Every nibble differs from its neighbours: 64 runs do not fit 32 bytes.
  std::memset(mask, 0x10, 32);
  EXPECT_EQ(cnip_deflate_cr_flags(mask, 32, out, 32), -1);
  EXPECT_EQ(cnip_deflate_cr_flags(mask, 16, out, 32), -1) << "32 runs fill the output";
  EXPECT_EQ(cnip_deflate_cr_flags(mask, 15, out, 32), 30);
  std::memset(mask, 0xFF, 32);
  // Four runs of 16 need four bytes, but the output must keep at least one byte spare. With a
  // 32-byte output, an accepted code is therefore shorter than a full mask.
  EXPECT_EQ(cnip_deflate_cr_flags(mask, 32, out, 4), -1) << "a code that fills the output exactly";
  EXPECT_EQ(cnip_deflate_cr_flags(mask, 32, out, 5), 4);
  std::string err = stderr_of([&] { EXPECT_EQ(cnip_deflate_cr_flags(mask, 33, out, 32), -1); });
  EXPECT_EQ(asserts_in(err), 1);
}

// A CR with the given domains (subnet and group masks) and items.
struct CrFixture {
  cnip_cr cr{};
  explicit CrFixture(bool mcast = false) {
    cr.datetime = 0xAABBCCDD;
    cr.ucast_port = 1628;
    cr.ucast_ip = 0xC0A80102;
    cr.cnip_flags = mcast ? 0x06 : 0x02;
    if (mcast) {
      cr.mcast_port = 1630;
      cr.mcast_ip = 0xEF000001;
    }
    cr.node_type = 1;
    cr.cri.flags = 0x01;
  }
  ~CrFixture() { cri_clear(&cr.cri); }
  Bytes body() const {
    Bytes b(size_t(cnip_calc_cr_pkt_size(&cr)));
    cnip_cr_to_buffer(&cr, b.data(), int(b.size()));
    return b;
  }
  // An empty result means that the deflate refused the body, since a negative return is turned
  // into size 0.
  Bytes compact() const {
    Bytes b = body();
    Bytes out(4096);
    int n = cnip_deflate_cr_buffer(b.data(), int(b.size()), out.data(), int(out.size()));
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
  }
};

TEST(CnipCompact, RecordBytesOfAPlainCr) {
  CrFixture f;
  cri_nid_add(&f.cr.cri, hex("00 11 22 33 44 55").data());
  uint8_t id = 0x2A;
  cri_dom_add(&f.cr.cri, 1, &id, 0xFF, 0x00);
  cri_sn_add(&f.cr.cri, 5, 7, 0, 0);
  Bytes c = f.compact();
  // 18 fixed bytes, 6 of node id, 4 for the item and 2 for the domain make 30. In the tag 61 the
  // top two bits give the subnet mask form (1, all ones), the next two the group mask form (2, all
  // zeros), and the low nibble the id length of 1. Neither mask takes further bytes.
  EXPECT_EQ(to_hex(c), "00 00 70 0a 01 01 06 5c aa bb cc dd c0 a8 01 02 01 01 00 11 22 33 44 55 05 07 00 00 61 2a");
  EXPECT_EQ(cnip_calc_dflt_cr_pkt_size(&f.cr), 30);
  cnip_addr a{};
  uint32_t dt = 0;
  // The return value is the size of the full body: 28 fixed bytes + 6 for the node id + 6 for the
  // item + 72 for the domain = 112. Both output pointers may be null.
  EXPECT_EQ(cnip_inflate_cr_buffer_info(c.data(), int(c.size()), &a, &dt), 112);
  EXPECT_EQ(a.ip, 0xC0A80102u);
  EXPECT_EQ(a.port, 1628);
  EXPECT_EQ(dt, 0xAABBCCDDu);
  EXPECT_EQ(cnip_inflate_cr_buffer_info(c.data(), int(c.size()), nullptr, nullptr), 112);
}

TEST(CnipCompact, DeflateThenInflateGivesTheBodyBack) {
  struct Case {
    const char* what;
    bool mcast;
    int nids, items;
    std::vector<std::pair<uint8_t, uint8_t>> fills;  // subnet, group fill per domain
    bool bit0_mask;                                   // first domain: subnet mask with only bit 0
    bool raw_mask;                                    // first domain: a mask that stays as it is
  };
  const Case cases[] = {
      {"empty", false, 0, 0, {}, false, false},
      {"multicast", true, 2, 1, {{0xFF, 0xFF}}, false, false},
      {"ones and zeros", false, 3, 3, {{0xFF, 0x00}, {0x00, 0xFF}}, false, false},
      {"run-length mask", false, 1, 2, {{0x00, 0x00}, {0xFF, 0x00}}, true, false},
      {"raw mask", true, 1, 1, {{0x00, 0x00}}, false, true},
      {"many", false, 40, 60, std::vector<std::pair<uint8_t, uint8_t>>(31, {0x0F, 0xF0}), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CrFixture f(k.mcast);
    for (int i = 0; i < k.nids; ++i) {
      uint8_t id[6] = {uint8_t(i), 1, 2, 3, 4, 5};
      cri_nid_add(&f.cr.cri, id);
    }
    int d = 0;
    for (auto [s, g] : k.fills) {
      uint8_t id[6] = {uint8_t(d), 9, 8, 7, 6, 5};
      cri_dom_add(&f.cr.cri, d % 2 == 0 ? 6 : 1, id, s, g);
      ++d;
    }
    if (k.bit0_mask) {
      std::memset(f.cr.cri.doms[0].subnet_mask, 0, 32);
      f.cr.cri.doms[0].subnet_mask[0] = 0x01;
    }
    if (k.raw_mask) {
      // The nibbles run 0, 1, 2, 3 and over again, so no two neighbours are equal. The 64 runs do
      // not fit the run-length form and the mask has to be stored raw.
      for (int i = 0; i < 32; ++i) f.cr.cri.doms[0].group_mask[i] = uint8_t(i % 2 ? 0x32 : 0x10);
    }
    // The indexes wrap round the domains and node ids present, so a case with items needs at least
    // one of each; otherwise the modulo divides by zero.
    for (int i = 0; i < k.items; ++i) cri_sn_add(&f.cr.cri, uint8_t(i), uint8_t(i + 1), i % d, i % k.nids);
    Bytes body = f.body();
    Bytes c = f.compact();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(int(c.size()), cnip_calc_dflt_cr_pkt_size(&f.cr));
    if (k.bit0_mask) {
      // The tag of the first domain follows 18 fixed bytes, one node id of 6 and two items of 4
      // each.
      EXPECT_EQ(c[18 + 6 + 8] >> 6, 3) << "form 3";
    }
    if (k.raw_mask) {
      // Multicast adds 6 bytes to the fixed part, so the tag comes after 24 + 6 + 4 bytes; bits 4
      // and 5 are the group mask form.
      EXPECT_EQ((c[24 + 6 + 4] >> 4) & 3, 0) << "form 0";
    }
    Bytes back(size_t(cnip_inflate_cr_buffer_info(c.data(), int(c.size()), nullptr, nullptr)));
    ASSERT_EQ(back.size(), body.size());
    EXPECT_EQ(cnip_inflate_cr_buffer(back.data(), int(back.size()), c.data(), int(c.size())), int(body.size()));
    EXPECT_EQ(to_hex(back), to_hex(body));
    if (k.mcast) {
      // The added bytes are the multicast port, 1630 = 0x065E, and the address. They push the node
      // ids from byte 18 to byte 24, which the node id reader must take into account.
      EXPECT_EQ(to_hex(c.data() + 18, 6), "06 5e ef 00 00 01");
      uint8_t nid[6];
      EXPECT_EQ(cnip_inflate_cr_buffer_nid(c.data(), int(c.size()), nid, 6), 6);
      EXPECT_EQ(to_hex(nid, 6), "00 01 02 03 04 05") << "node ids from byte 24";
    }
  }
}

TEST(CnipCompact, UnknownFormsShortRecordsAndWhatTheFormCannotHold) {
  CrFixture f;
  cri_nid_add(&f.cr.cri, hex("00 11 22 33 44 55").data());
  cri_dom_add(&f.cr.cri, 1, hex("2a").data(), 0x00, 0x00);
  // A single set bit forces the run-length form, giving the record five code bytes that can be
  // damaged further down.
  f.cr.cri.doms[0].subnet_mask[0] = 0x01;
  cri_sn_add(&f.cr.cri, 5, 7, 0, 0);
  Bytes c = f.compact();
  ASSERT_EQ(to_hex(c.data() + 28, 7), "e1 01 f0 f0 f0 e0 2a");
  Bytes out(200, 0xEE);
  Bytes unknown = c;
  unknown[1] = 0x10;
  uint8_t nid[6];
  EXPECT_EQ(cnip_inflate_cr_buffer_info(unknown.data(), int(unknown.size()), nullptr, nullptr), -71);
  EXPECT_EQ(cnip_inflate_cr_buffer_nid(unknown.data(), int(unknown.size()), nid, 6), -71);
  EXPECT_EQ(cnip_inflate_cr_buffer(out.data(), 200, unknown.data(), int(unknown.size())), -71);
  EXPECT_EQ(cnip_inflate_cr_buffer_info(c.data(), 17, nullptr, nullptr), -1);
  EXPECT_EQ(cnip_inflate_cr_buffer_nid(c.data(), 17, nid, 6), -1);
  // The node id reader returns the bytes it could copy: 20 minus the 18 fixed bytes leaves 2. The
  // full inflate is stricter and refuses any cut record.
  EXPECT_EQ(cnip_inflate_cr_buffer_nid(c.data(), 20, nid, 6), 2) << "only what the record holds";
  EXPECT_EQ(cnip_inflate_cr_buffer(out.data(), 27, c.data(), int(c.size())), -22);
  // Every cut of the record, and an output smaller than the body: refused
  // with nothing written.
  for (size_t len = 0; len < c.size(); ++len) {
    Bytes cut(c.begin(), c.begin() + long(len));
    // The added byte is not part of the length passed on, so the inflate still sees exactly len
    // bytes.
    cut.push_back(0);  // keep data() valid for len 0
    ASSERT_EQ(cnip_inflate_cr_buffer(out.data(), 200, cut.data(), int(len)), -22) << len;
  }
  EXPECT_EQ(cnip_inflate_cr_buffer(out.data(), 111, c.data(), int(c.size())), -22);
  // The 0xEE fill serves as a marker: had a refused call written part of a body before finding the
  // error, it would show here.
  EXPECT_EQ(out, Bytes(200, 0xEE));
  // A run that goes past the 64 nibbles of a mask.
  Bytes runs = c;
  size_t tag_at = 18 + 6 + 4;
  ASSERT_EQ(runs[tag_at] >> 6, 3);
  runs[tag_at + 5] = 0xF0;  // 1 + 16 + 16 + 16 + 16 nibbles
  EXPECT_EQ(cnip_inflate_cr_buffer(out.data(), 200, runs.data(), int(runs.size())), -22);
  EXPECT_EQ(out, Bytes(200, 0xEE));

  // 32 domains, or indexes beyond a byte, do not fit the compact form.
  CrFixture big;
  for (int i = 0; i < 32; ++i) cri_dom_add(&big.cr.cri, 0, nullptr, 0xFF, 0xFF);
  EXPECT_EQ(cnip_calc_dflt_cr_pkt_size(&big.cr), -1);
  EXPECT_TRUE(big.compact().empty());
  Bytes body = f.body();
  // Offset 2 of the item is its 16-bit domain index in the full body. The compact item has one
  // byte for it, and 0x100 needs nine bits.
  cnip_wr16(&body[28 + 6 + 2], 0x100);
  EXPECT_EQ(cnip_deflate_cr_buffer(body.data(), int(body.size()), out.data(), 200), -1);
  EXPECT_EQ(cnip_deflate_cr_buffer(body.data(), 27, out.data(), 200), -1);
  // From here on a fresh body is serialised each time, so the index patched above plays no part
  // and only the lengths are wrong.
  EXPECT_EQ(cnip_deflate_cr_buffer(f.body().data(), 112 - 1, out.data(), 200), -1) << "body shorter than its counts";
  EXPECT_EQ(cnip_deflate_cr_buffer(f.body().data(), 112, out.data(), 17), -1);
  EXPECT_EQ(cnip_deflate_cr_buffer(f.body().data(), 112, out.data(), int(c.size()) - 1), -1) << "no room";
}

}  // namespace
