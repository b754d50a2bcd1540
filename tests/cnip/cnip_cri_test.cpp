/*
 * Checks the calls that build, edit, copy, print and free a cnip_cri, which holds counted arrays
 * of node ids, domains and subnet/node entries. A subnet/node entry points into the other two
 * arrays by index, so the tests add node ids and domains first and expect an index outside them to
 * be refused. The arrays belong to the record, and a copy must have arrays of its own. Each test
 * clears its records at the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/cnip/cnip.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

using namespace cniptest;

const uint8_t kNid[6] = {1, 2, 3, 4, 5, 6};
const uint8_t kDom[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

TEST(CnipCri, AddOperationsKeepCountsAndIndexesConsistent) {
  cnip_cri cri{};
  EXPECT_EQ(cri_sn_add(&cri, 1, 1, 0, 0), -1) << "no domain, no node id yet";
  EXPECT_EQ(cri_nid_add(&cri, kNid), 0);
  EXPECT_EQ(cri_dom_add(&cri, 3, kDom, 0xFF, 0x00), 0);
  EXPECT_EQ(cri_sn_add(&cri, 4, 9, 0, 0), 0);
  EXPECT_EQ(cri_sn_add(&cri, 4, 9, 1, 0), -1) << "domain index equal to the domain count";
  EXPECT_EQ(cri_sn_add(&cri, 4, 9, 0, 1), -1);
  EXPECT_EQ(cri.sn_cnt, 1);
  EXPECT_EQ(cri_sn_set(&cri, 0, 8, 8, 0, 0), 0);
  EXPECT_EQ(cri_sn_set(&cri, 1, 8, 8, 0, 0), -1);
  EXPECT_EQ(cri.sns[0].subnet, 8);

  // Every subnet routed, no group; the id copied, the rest zero.
  const cnip_dom& d = cri.doms[0];
  for (int s = 0; s < 256; ++s) {
    // Subnet s is bit s % 8 of byte s / 8, so subnet 10 is bit 2 of byte 1.
    ASSERT_TRUE(d.subnet_mask[s / 8] & (1 << (s % 8)));
    ASSERT_FALSE(d.group_mask[s / 8] & (1 << (s % 8)));
  }
  EXPECT_EQ(d.len, 3);
  EXPECT_EQ(to_hex(d.id, 6), "a1 b2 c3 00 00 00");

  // A bad length prints an assertion and returns -1 without ending the process, so the messages
  // can be counted in the captured stderr.
  std::string err = stderr_of([&] {
    EXPECT_EQ(cri_dom_add(&cri, 7, kDom, 0, 0), -1);
    EXPECT_EQ(cri_dom_set(&cri, 0, 9, kDom, 0, 0), -1);
  });
  EXPECT_EQ(asserts_in(err), 2) << "a domain length above 6";
  EXPECT_EQ(cri.dom_cnt, 1);
  EXPECT_EQ(cri.doms[0].len, 3);
  EXPECT_EQ(cri_nid_set(&cri, 1, kNid), -1);

  // One id is already present, so the new ones get indexes 1 to 254 and the count ends at 255.
  for (int i = 1; i < 255; ++i) ASSERT_EQ(cri_nid_add(&cri, kNid), i);
  EXPECT_EQ(cri_nid_add(&cri, kNid), -1) << "the count is one byte";
  EXPECT_EQ(cri.nid_cnt, 255);
  EXPECT_EQ(cri_clear(&cri), 0);
  EXPECT_EQ(cri.nid_cnt, 0);
  EXPECT_EQ(cri.nids, nullptr);
  EXPECT_EQ(cri.doms, nullptr);
}

TEST(CnipCri, CopyMakesAnIndependentRecord) {
  cnip_cri src{}, dst{};
  src.flags = 0x81;
  src.router_type = 3;
  cri_nid_add(&src, kNid);
  cri_nid_add(&dst, kNid);
  cri_dom_add(&dst, 1, kDom, 0, 0);
  cri_dom_add(&dst, 1, kDom, 0, 0);
  cri_sn_add(&dst, 1, 2, 1, 0);
  // The destination starts with more domains and entries than the source, so the copy has to
  // shrink it as well as fill it.
  EXPECT_EQ(cri_copy(&dst, &src), 0);
  EXPECT_EQ(dst.dom_cnt, 0) << "a source without domains frees the destination's";
  EXPECT_EQ(dst.doms, nullptr);
  EXPECT_EQ(dst.sn_cnt, 0);
  EXPECT_EQ(dst.flags, 0x81);
  EXPECT_EQ(dst.router_type, 3);
  ASSERT_EQ(dst.nid_cnt, 1);
  EXPECT_NE(dst.nids, src.nids);
  // The source is cleared before the copied id is read, which would fail if the two shared an
  // array.
  cri_clear(&src);
  EXPECT_EQ(to_hex(dst.nids[0].id, 6), "01 02 03 04 05 06");
  EXPECT_EQ(cri_copy(&dst, &dst), 0);
  cri_clear(&dst);
}

TEST(CnipCri, DomainTextAndNodeIdsForTheDc) {
  cnip_cri cri{};
  cri_dom_add(&cri, 6, kDom, 0, 0);
  cri_dom_add(&cri, 0, nullptr, 0, 0);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // Six bytes give 12 hex digits, and the terminator makes 13; with room for 12 the result is
  // empty, not cut short.
  EXPECT_STREQ(cri_domtostr(&cri, 0, buf, 13), "a1b2c3d4e5f6");
  EXPECT_STREQ(cri_domtostr(&cri, 0, buf, 12), "");
  EXPECT_STREQ(cri_domtostr(&cri, 1, buf, 16), "") << "zero-length domain";
  EXPECT_STREQ(cri_domtostr(&cri, 2, buf, 16), "") << "no such domain";

  cnip_dc dc{};
  dc.nid_len = 5;
  EXPECT_EQ(cri_nid_to_dc(&dc, &cri), 0);
  EXPECT_EQ(dc.nid_len, 5) << "no node ids: the DC unchanged";
  for (int i = 0; i < 5; ++i) {
    uint8_t id[6] = {uint8_t(i), 0, 0, 0, 0, uint8_t(0x10 + i)};
    cri_nid_add(&cri, id);
  }
  // Five ids would take 30 bytes, but only the first three are taken: 3 * 6 = 18.
  EXPECT_EQ(cri_nid_to_dc(&dc, &cri), 18);
  EXPECT_EQ(dc.nid_len, 18);
  EXPECT_EQ(to_hex(dc.nid, 18), "00 00 00 00 00 10 01 00 00 00 00 11 02 00 00 00 00 12");
  cri_clear(&cri);
}

}  // namespace
