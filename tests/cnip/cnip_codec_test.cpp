/*
 * Pins the wire format of the cnip encoders and decoders, in both directions. An encoding test
 * fills a record, has it turned into a packet and compares the hex dump with bytes written out by
 * hand; most then decode the same body and check the fields that come back. The decode tests start
 * from bodies built or altered here, to show which excess is trimmed, which entries are dropped
 * and which bodies are refused with 0. Decoders return the number of body bytes consumed, which
 * can exceed what the record keeps. Entry arrays made by a list decoder belong to the test, which
 * must release them separately from the message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "firmware/cnip/cnip.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/support/bytes.h"

namespace {

using namespace cniptest;

class CnipCodec : public PoolTest {};

// Starts from a zeroed record because the round trip compares whole structures with memcmp, so the
// unused tails of the name and node-id arrays must be zero on both sides. Any field added here
// also has to appear in kDcBody.
cnip_dc sample_dc() {
  cnip_dc dc{};
  dc.datetime = 0x11223344;
  dc.cnip_flags = 0x06;
  dc.router_type = 0x03;
  dc.cea709_flags = 0x81;
  dc.node_type = 0x01;
  dc.mcast_cnt = 1;
  dc.cto = 3000;
  dc.nid_len = 6;
  dc.port = 1628;
  dc.ip = 0xC0A80102;
  dc.cm_datetime = 0x10;
  dc.sl_datetime = 0x20;
  dc.cs_ip = 0xC0A80101;
  dc.ts_ip[0] = 0x0A000001;
  dc.ts_ip[1] = 0x0A000002;
  dc.cs_port = 1629;
  dc.ts_port[0] = 123;
  dc.ts_port[1] = 124;
  dc.mcast = {0xEF000001, 1630, 0};
  std::memcpy(dc.nid, "\x01\x02\x03\x04\x05\x06", 6);
  std::strcpy(dc.name, "ab");
  return dc;
}

// 48 fixed bytes, one 8-byte multicast entry, 6 bytes of node id, then a length byte and the 2
// characters of the name: 48 + 8 + 6 + 1 + 2 = 65. Numbers are big-endian, so 3000 reads 0b b8 and
// port 1628 reads 06 5c.
const char* kDcBody =
    "11 22 33 44 06 03 81 01 01 00 0b b8 00 06 06 5c c0 a8 01 02 00 00 00 10 00 00 00 20 c0 a8 01 01 "
    "0a 00 00 01 0a 00 00 02 06 5d 00 7b 00 7c 00 00 ef 00 00 01 06 5e 00 00 01 02 03 04 05 06 02 61 62";

TEST_F(CnipCodec, DeviceConfigurationBytes) {
  cnip_dc dc = sample_dc();
  EXPECT_EQ(cnip_calc_dc_pkt_size(&dc), 65);
  cnip_msg* m = cnip_alloc_dc_devreg(&dc, CNIP_PKT_DEVREG);
  ASSERT_NE(m, nullptr);
  // The first two header bytes hold the total length: 0x55 = 85, which is 20 bytes of header plus
  // the 65 of the body. The fourth byte is the packet type.
  EXPECT_EQ(to_hex(packet(m)), "00 55 01 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " + to_hex(hex(kDcBody)));
  cnip_free_msg(m);

  Bytes body = hex(kDcBody);
  cnip_dc back{};
  back.dev_flags = CNIP_DEV_MD5;  // local settings survive a decode
  back.secret[0] = 0x5A;
  EXPECT_EQ(cnip_buffer_to_dc(body.data(), int(body.size()), &back), 65);
  EXPECT_EQ(back.dev_flags, CNIP_DEV_MD5);
  EXPECT_EQ(back.secret[0], 0x5A);
  // The local settings have no place in the body and sample_dc leaves them zero, so they are
  // cleared before the whole-record comparison.
  back.dev_flags = 0;
  back.secret[0] = 0;
  EXPECT_EQ(std::memcmp(&back, &dc, sizeof dc), 0);
  // The allocator takes only packet types that carry this body; a membership type yields no
  // message.
  EXPECT_EQ(cnip_alloc_dc_devreg(&dc, CNIP_PKT_CM), nullptr);
}

// A DC body with n multicast entries, node-id data and a name.
Bytes dc_body(int n, int nid_len, const std::string& name, uint32_t ip = 0xC0A80102) {
  // Only the address at 16, the multicast count at 8 and the node-id length at 12 are set in the
  // fixed part; the rest stays zero.
  Bytes b(48, 0);
  cnip_wr32(&b[16], ip);
  b[8] = uint8_t(n);
  cnip_wr16(&b[12], uint16_t(nid_len));
  for (int i = 0; i < n; ++i) {
    // Entry i is address 239.0.0.(i + 1) with port 0x065E = 1630, so the address tells which entry
    // a decoder kept.
    uint8_t e[8] = {0xEF, 0, 0, uint8_t(i + 1), 0x06, 0x5E, 0, 0};
    testbytes::append(b, e, e + 8);
  }
  // Node-id bytes count up from 0x40, which lets a test see that the leading bytes were kept and
  // not some later ones.
  for (int i = 0; i < nid_len; ++i) b.push_back(uint8_t(0x40 + i));
  b.push_back(uint8_t(name.size()));
  testbytes::append(b, name);
  return b;
}

TEST_F(CnipCodec, DeviceConfigurationDecodeRules) {
  // The result counts the bytes the sender put in the body, while nid_len and name are what the
  // record retains. Three multicast entries consume 24 bytes although one is kept, so the node ids
  // and name after them are still found at the right offset.
  struct Case {
    const char* what;
    Bytes body;
    int result;
    uint16_t nid_len;
    const char* name;
  } cases[] = {
      {"three multicast entries keep one", dc_body(3, 6, "dev"), 48 + 24 + 6 + 1 + 3, 6, "dev"},
      {"30 bytes of node ids keep 18", dc_body(0, 30, "nm"), 48 + 30 + 1 + 2, 18, "nm"},
      {"a 20-character name keeps 15", dc_body(1, 6, "abcdefghijklmnopqrst"), 48 + 8 + 6 + 1 + 15, 6,
       "abcdefghijklmno"},
      {"an empty name", dc_body(0, 0, ""), 49, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cnip_dc dc{};
    EXPECT_EQ(cnip_buffer_to_dc(c.body.data(), int(c.body.size()), &dc), c.result);
    EXPECT_EQ(dc.nid_len, c.nid_len);
    EXPECT_STREQ(dc.name, c.name);
    EXPECT_EQ(dc.ip, 0xC0A80102u);
    for (int i = 0; i < c.nid_len; ++i) EXPECT_EQ(dc.nid[i], 0x40 + i);
  }
  // The count is lowered to 1 along with the entries, and the survivor is the first of the three,
  // 239.0.0.1.
  cnip_dc dc{};
  Bytes three = dc_body(3, 0, "");
  cnip_buffer_to_dc(three.data(), int(three.size()), &dc);
  EXPECT_EQ(dc.mcast_cnt, 1);
  EXPECT_EQ(dc.mcast.ip, 0xEF000001u);
  EXPECT_EQ(dc.mcast.port, 1630);

  // Unicast IP 0: refused, the fixed fields written all the same.
  Bytes zero = dc_body(0, 0, "x", 0);
  // A recognisable date in the first fixed field shows that the fixed part was stored before the
  // zero address led to the refusal. The name that follows is not taken over.
  cnip_wr32(&zero[0], 0x99);
  dc = cnip_dc{};
  EXPECT_EQ(cnip_buffer_to_dc(zero.data(), int(zero.size()), &dc), 0);
  EXPECT_EQ(dc.datetime, 0x99u);
  EXPECT_STREQ(dc.name, "");
}

TEST_F(CnipCodec, MembershipAndSendListBytes) {
  cnip_cm_entry e[2] = {{0xC0A80102, 1628, 0, 0x0A0B0C0D}, {0xC0A80103, 1629, 0, 0}};
  cnip_cm cm{0x01020304, 0x05060708, 0, 2, 0, e, 2, 0};
  // A 16-byte head and two entries of 12 bytes make 40. With the 20-byte header the packet length
  // is 60, or 0x3c.
  const char* cm_body =
      "01 02 03 04 05 06 07 08 00 00 00 00 00 02 00 00 c0 a8 01 02 06 5c 00 00 0a 0b 0c 0d "
      "c0 a8 01 03 06 5d 00 00 00 00 00 00";
  cnip_msg* m = cnip_alloc_cm_response(&cm);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(packet(m)), "00 3c 01 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " + to_hex(hex(cm_body)));
  cnip_free_msg(m);

  cnip_cm back{};
  Bytes b = hex(cm_body);
  EXPECT_EQ(cnip_buffer_to_cm(b.data(), int(b.size()), &back), 40);
  // The decoder allocates 32 entries beyond those received, so the list can grow in place.
  EXPECT_EQ(back.capacity, 2 + 32);
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.sl_datetime, 0x05060708u);
  EXPECT_EQ(back.entries[0].cr_datetime, 0x0A0B0C0Du);
  EXPECT_EQ(back.entries[1].port, 1629);
  // The decoded array is a heap block of its own, so the caller frees it; freeing the message
  // would not.
  std::free(back.entries);

  cnip_cm none{};
  // A list without an array gives no packet at all, rather than one with zero entries.
  EXPECT_EQ(cnip_alloc_cm_response(&none), nullptr) << "no entry array";

  cnip_sl_entry s[1] = {{0xEF000001, 1630, 0}};
  cnip_sl sl{0x01020304, 1, {}, s, 1, 0};
  m = cnip_alloc_sl_response(&sl);
  ASSERT_NE(m, nullptr);
  // Send list entries take 8 bytes after an 8-byte head, so one entry gives a 16-byte body and a
  // length of 36, or 0x24.
  EXPECT_EQ(to_hex(packet(m)),
            "00 24 01 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 02 03 04 01 00 00 00 ef 00 00 01 06 5e 00 00");
  cnip_sl sback{};
  EXPECT_EQ(cnip_buffer_to_sl(m->payload, m->payload_len, &sback), 16);
  // Send lists get 8 spare entries, fewer than the 32 of a membership list.
  EXPECT_EQ(sback.capacity, 1 + 8);
  EXPECT_EQ(sback.entries[0].ip, 0xEF000001u);
  std::free(sback.entries);
  cnip_free_msg(m);
  cnip_sl snone{};
  EXPECT_EQ(cnip_alloc_sl_response(&snone), nullptr);
}

// A CR with one node id, one item and one domain that routes every subnet
// and no group.
struct Cr {
  cnip_cr cr{};
  Cr() {
    cr.datetime = 0xAABBCCDD;
    cr.ucast_port = 1628;
    cr.ucast_ip = 0xC0A80102;
    cr.cnip_flags = 0x02;
    cr.node_type = 1;
    cr.cri.flags = 0x01;
    cri_nid_add(&cr.cri, hex("00 11 22 33 44 55").data());
    uint8_t id = 0x2A;
    // Both masks are filled from a single byte each: 0xFF sets all 256 subnet bits, 0x00 clears
    // all 256 group bits.
    cri_dom_add(&cr.cri, 1, &id, 0xFF, 0x00);
    // The item points at its domain and node id by index, here 0 and 0, so both are added before
    // it.
    cri_sn_add(&cr.cri, 5, 7, 0, 0);
  }
  // Releasing the lists in the destructor also covers a test that leaves early through a failed
  // ASSERT.
  ~Cr() { cri_clear(&cr.cri); }
};

// A 28-byte base, a 6-byte node id, a 6-byte item and a 72-byte domain: 112 in all. The base gives
// the size of each list in bytes, not entries, at offsets 20, 24 and 26; the last is 0x48 = 72. A
// domain is two 32-byte masks, then its length, a zero byte and 6 id bytes.
std::string cr_body_hex() {
  return "aa bb cc dd 00 00 06 5c 00 00 00 00 c0 a8 01 02 02 00 01 01 00 06 00 00 00 06 00 48 "
         "00 11 22 33 44 55 05 07 00 00 00 00 " +
         to_hex(Bytes(32, 0xFF)) + " " + to_hex(Bytes(32, 0x00)) + " 01 00 2a 00 00 00 00 00";
}

TEST_F(CnipCodec, ChannelRoutingBytes) {
  Cr c;
  EXPECT_EQ(cnip_calc_cr_pkt_size(&c.cr), 112);
  cnip_msg* m = cnip_alloc_cr_response(&c.cr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(packet(m)), "00 84 01 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " + cr_body_hex());
  cnip_cr back{};
  EXPECT_EQ(cnip_buffer_to_cr(m->payload, m->payload_len, &back), 112);
  EXPECT_EQ(back.datetime, 0xAABBCCDDu);
  EXPECT_EQ(back.ucast_ip, 0xC0A80102u);
  EXPECT_EQ(back.cnip_flags, 0x02);
  EXPECT_EQ(back.node_type, 1);
  EXPECT_EQ(back.cri.flags, 0x01);
  // These three must stop the test on failure, because the lines below index into the lists.
  ASSERT_EQ(back.cri.nid_cnt, 1);
  ASSERT_EQ(back.cri.sn_cnt, 1);
  ASSERT_EQ(back.cri.dom_cnt, 1);
  EXPECT_EQ(back.cri.sns[0].subnet, 5);
  EXPECT_EQ(back.cri.sns[0].node, 7);
  EXPECT_EQ(back.cri.doms[0].len, 1);
  EXPECT_EQ(back.cri.doms[0].id[0], 0x2A);
  EXPECT_EQ(back.cri.doms[0].subnet_mask[31], 0xFF);

  // The base alone: bytes 0-16 and 19; 17, 18 and the counts stay as found.
  uint8_t base[28];
  // The filler makes each byte the base encoder skips visible as ee.
  std::memset(base, 0xEE, sizeof base);
  EXPECT_EQ(cnip_cr_base_to_buffer(&c.cr, base, 28), 28);
  // Bytes 22 and 23, between the list sizes, are written as zero; the sizes on both sides of them
  // keep the filler.
  EXPECT_EQ(to_hex(base, 28),
            "aa bb cc dd 00 00 06 5c 00 00 00 00 c0 a8 01 02 02 ee ee 01 ee ee 00 00 ee ee ee ee");
  cnip_cr b2{};
  // Preset to a value the body does not hold, to show that the base decoder leaves the router type
  // alone. It builds no lists either, although the body announces one node id.
  b2.cri.router_type = 9;
  EXPECT_EQ(cnip_buffer_to_cr_base(m->payload, m->payload_len, &b2), 28);
  EXPECT_EQ(b2.ucast_port, 1628);
  EXPECT_EQ(b2.cri.router_type, 9);
  EXPECT_EQ(b2.cri.nid_cnt, 0);
  cri_clear(&back.cri);
  cnip_free_msg(m);
}

TEST_F(CnipCodec, ChannelRoutingDecodeRules) {
  Bytes body = hex(cr_body_hex());
  // A second item naming node id 1 (the count is 1): dropped.
  Bytes bad_item = hex("09 09 00 00 00 01");
  // Offset 40 is 28 + 6 + 6, right behind the first item. The item list size at 24 must grow to 12
  // as well, or the domain would be read from the wrong place.
  body.insert(body.begin() + 40, bad_item.begin(), bad_item.end());
  cnip_wr16(&body[24], 12);
  body[28 + 6 + 12 + 64] = 9;  // domain length 9
  cnip_cr cr{};
  // The dropped item still counts as consumed: 112 + 6 = 118.
  EXPECT_EQ(cnip_buffer_to_cr(body.data(), int(body.size()), &cr), 118);
  EXPECT_EQ(cr.cri.sn_cnt, 1);
  EXPECT_EQ(cr.cri.sns[0].subnet, 5);
  // A length of 9 is cut to 6, the number of id bytes a domain has on the wire.
  EXPECT_EQ(cr.cri.doms[0].len, 6);

  // More node ids than the record can count: refused, record untouched.
  Bytes big(28 + 256 * 6, 0);
  cnip_wr16(&big[20], 256 * 6);
  big[0] = 0x77;
  EXPECT_EQ(cnip_buffer_to_cr(big.data(), int(big.size()), &cr), 0);
  EXPECT_EQ(cr.datetime, 0xAABBCCDDu);
  EXPECT_EQ(cr.cri.nid_cnt, 1);
  Bytes doms(28 + 256 * 72, 0);
  cnip_wr16(&doms[26], 256 * 72);
  EXPECT_EQ(cnip_buffer_to_cr(doms.data(), int(doms.size()), &cr), 0);
  cnip_wr16(&doms[26], 255 * 72);
  // Exactly 255 domains pass: 28 + 255 * 72 = 18388 bytes. A successful decode replaces the former
  // lists completely, so the node id held before is gone and its pointer is null.
  EXPECT_EQ(cnip_buffer_to_cr(doms.data(), 28 + 255 * 72, &cr), 28 + 255 * 72);
  EXPECT_EQ(cr.cri.dom_cnt, 255);
  EXPECT_EQ(cr.cri.nid_cnt, 0);
  EXPECT_EQ(cr.cri.nids, nullptr);
  cri_clear(&cr.cri);
}

TEST_F(CnipCodec, StatisticsBytesAndAShortBody) {
  uint32_t words[CNIP_STAT_WORDS];
  // Word i carries i in its highest and lowest byte, so a shifted or byte-swapped word is noticed.
  // The last, number 29, starts at offset 116 and reads 1d 00 00 1d.
  for (int i = 0; i < CNIP_STAT_WORDS; ++i) words[i] = 0x01000000u * uint32_t(i) + uint32_t(i);
  cnip_msg* m = cnip_alloc_stat_response(words);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->pkt, 32), "00 8c 01 70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                "00 00 00 00 01 00 00 01 02 00 00 02");
  EXPECT_EQ(to_hex(m->payload + 116, 4), "1d 00 00 1d");
  uint32_t back[CNIP_STAT_WORDS] = {};
  // 60 bytes hold 15 words; the other 15 are marked unknown instead of keeping older values.
  EXPECT_EQ(cnip_buffer_to_stat(m->payload, 60, back), 60);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(back[i], words[i]) << i;
  for (int i = 15; i < 30; ++i) EXPECT_EQ(back[i], CNIP_STAT_UNKNOWN) << i;
  EXPECT_EQ(cnip_buffer_to_stat(m->payload, 63, back), 60) << "whole words only";
  // A longer body is read only as far as the 30 known words, 120 bytes.
  EXPECT_EQ(cnip_buffer_to_stat(m->payload, 200, back), 120);
  EXPECT_EQ(back[29], words[29]);
  // Under one word nothing is read and nothing of the record is kept.
  for (int len : {0, 3}) {
    EXPECT_EQ(cnip_buffer_to_stat(m->payload, len, back), 0) << len;
    for (int i = 0; i < 30; ++i) EXPECT_EQ(back[i], CNIP_STAT_UNKNOWN) << len << " " << i;
  }
  cnip_free_msg(m);
}

TEST_F(CnipCodec, RequestWithAndWithoutPort) {
  cnip_req req{0x01020304, 0x04, 2, 0x1234, 0, 0xC0A80105, 1628, 0};
  cnip_msg* m = cnip_alloc_request(&req, CNIP_PKT_CR_REQ);
  ASSERT_NE(m, nullptr);
  // With a port the body is 20 bytes: 16 fixed, two zero bytes and the port, giving a length of
  // 40, or 0x28.
  EXPECT_EQ(to_hex(packet(m)), "00 28 01 68 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 "
                               "01 02 03 04 04 12 34 02 00 00 00 00 c0 a8 01 05 00 00 06 5c");
  cnip_req back{};
  EXPECT_EQ(cnip_buffer_to_req(m->payload, m->payload_len, &back), 20);
  EXPECT_EQ(back.port, 1628);
  EXPECT_EQ(back.req_id, 0x1234);
  EXPECT_EQ(back.seg, 2);
  EXPECT_EQ(back.ip, 0xC0A80105u);
  // The port is read only from a body that holds both its bytes.
  for (int len : {18, 19}) {
    // The leftover 99 must become 0, so a body without a whole port cannot leave an old one in the
    // record.
    back.port = 99;
    EXPECT_EQ(cnip_buffer_to_req(m->payload, len, &back), 16) << len;
    EXPECT_EQ(back.port, 0) << len;
  }
  EXPECT_EQ(cnip_buffer_to_req(m->payload, 15, &back), 0);
  cnip_free_msg(m);

  // Port 0 means no port: the body ends after 16 bytes and the length drops to 36, or 0x24.
  req.port = 0;
  m = cnip_alloc_request(&req, CNIP_PKT_STAT_REQ);
  EXPECT_EQ(to_hex(packet(m)), "00 24 01 60 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                               "01 02 03 04 04 12 34 02 00 00 00 00 c0 a8 01 05");
  cnip_free_msg(m);
  uint8_t buf[20];
  req.port = 7;
  EXPECT_EQ(cnip_req_to_buffer(&req, buf, 19), 16) << "no room for the port";
  EXPECT_EQ(cnip_req_to_buffer(&req, buf, 15), 0);
  // A type that is not a request is a caller's error, so it is reported by one assert as well as
  // by the null result.
  std::string err = stderr_of([&] { EXPECT_EQ(cnip_alloc_request(&req, CNIP_PKT_CR), nullptr); });
  EXPECT_EQ(asserts_in(err), 1);
}

TEST_F(CnipCodec, AcknowledgeSegmentHeadAndNatHeader) {
  cnip_ack ack{0x0A0B0C0D, CNIP_ACK_REJECTED, 0, 0x0102};
  cnip_msg* m = cnip_alloc_acknowledge(&ack);
  EXPECT_EQ(to_hex(packet(m)), "00 1c 01 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a 0b 0c 0d 03 01 02 00");
  cnip_ack aback{};
  EXPECT_EQ(cnip_buffer_to_ack(m->payload, 8, &aback), 8);
  EXPECT_EQ(aback.reason, CNIP_ACK_REJECTED);
  EXPECT_EQ(aback.req_id, 0x0102);
  cnip_free_msg(m);

  cnip_seg seg{0x0A0B0C0D, CNIP_SEG_FLAG | CNIP_SEG_LAST, 5, 0x0304};
  m = cnip_alloc_segment(&seg, hex("de ad").data(), 2);
  // The two flags combine to c0, followed by the request id 0x0304 and segment number 5. Length
  // 0x1e = 30 is 20 + 8 + 2 bytes of data.
  EXPECT_EQ(to_hex(packet(m)), "00 1e 01 7f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a 0b 0c 0d c0 03 04 05 de ad");
  cnip_seg sback{};
  EXPECT_EQ(cnip_buffer_to_seg(m->payload, 8, &sback), 8);
  EXPECT_EQ(sback.seg, 5);
  EXPECT_EQ(sback.flags, 0xC0);
  cnip_free_msg(m);

  m = cnip_alloc_msg(CNIP_PKT_DATA, 3);
  std::memcpy(m->payload, "\x0a\x0b\x0c", 3);
  cnip_exthdr_nat nat{0xC0A80002, 0x50010203, 1628, 0};
  EXPECT_EQ(cnip_msg_add_exthdr_nat(&nat, m), 0);
  // The 12 bytes go between the header and the payload, whose 3 bytes move back. The length
  // becomes 20 + 12 + 3 = 35, or 0x23, and header byte 4 gives the extension size in 4-byte words,
  // 3.
  EXPECT_EQ(to_hex(packet(m)), "00 23 01 01 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                               "c0 a8 00 02 50 01 02 03 06 5c 00 00 0a 0b 0c");
  cnip_exthdr_nat got{};
  EXPECT_EQ(cnip_msg_get_exthdr_nat(&got, m), 0);
  EXPECT_EQ(got.pub_ip, 0x50010203u);
  EXPECT_EQ(got.priv_port, 1628);
  cnip_free_msg(m);

  // A NAT header with private port 0 (or none at all) is no NAT header.
  m = cnip_alloc_msg(CNIP_PKT_DATA, 3);
  EXPECT_EQ(cnip_msg_get_exthdr_nat(&got, m), -1);
  nat.priv_port = 0;
  cnip_msg_add_exthdr_nat(&nat, m);
  // Distinct values in the record let the failed lookup prove that it wrote nothing.
  got = cnip_exthdr_nat{1, 2, 3, 4};
  EXPECT_EQ(cnip_msg_get_exthdr_nat(&got, m), -1);
  EXPECT_EQ(got.priv_ip, 1u) << "left alone";
  cnip_free_msg(m);
  cnip_exthdr_nat n2{};
  EXPECT_EQ(cnip_buffer_to_exthdr_nat(hex("01 02 03 04 05 06 07 08 09 0a 0b").data(), 11, &n2), 0);
}

// Every decoder, given a body cut short of what it needs: 0, and the
// caller's record as it was; the statistics record is all unknown words
// instead (a counter the body does not hold is never shown from before).
TEST_F(CnipCodec, ShortBodiesDecodeToZeroAndLeaveTheRecordAlone) {
  // The void pointer hides the record types, so one loop can run every decoder. min_len is the
  // shortest body accepted: 16 for a request, whose port is optional, but the whole body for those
  // whose counts announce lists.
  struct Decoder {
    const char* what;
    Bytes body;
    std::function<int(const uint8_t*, int, void*)> decode;
    size_t record_size;
    int min_len;  // bodies shorter than this are short
  };
  Cr c;
  Bytes cr_body(112);
  cnip_cr_to_buffer(&c.cr, cr_body.data(), 112);
  Bytes dc = dc_body(2, 12, "name");
  Bytes cm = hex("01 02 03 04 05 06 07 08 00 00 00 00 00 02 00 00 c0 a8 01 02 06 5c 00 00 0a 0b 0c 0d "
                 "c0 a8 01 03 06 5d 00 00 00 00 00 00");
  Bytes sl = hex("01 02 03 04 02 00 00 00 ef 00 00 01 06 5e 00 00 ef 00 00 02 06 5e 00 00");
  // One filler body serves four decoders; they need its first 16, 8, 8 and 12 bytes.
  Bytes req(20, 0x11);
  Bytes stat(120, 0x22);
  const Decoder decoders[] = {
      {"dc", dc, [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_dc(b, l, static_cast<cnip_dc*>(r)); },
       sizeof(cnip_dc), int(dc.size())},
      {"cm", cm, [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_cm(b, l, static_cast<cnip_cm*>(r)); },
       sizeof(cnip_cm), int(cm.size())},
      {"sl", sl, [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_sl(b, l, static_cast<cnip_sl*>(r)); },
       sizeof(cnip_sl), int(sl.size())},
      {"cr", cr_body,
       [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_cr(b, l, static_cast<cnip_cr*>(r)); },
       sizeof(cnip_cr), 112},
      {"cr base", cr_body,
       [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_cr_base(b, l, static_cast<cnip_cr*>(r)); },
       sizeof(cnip_cr), 28},
      {"req", req, [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_req(b, l, static_cast<cnip_req*>(r)); },
       sizeof(cnip_req), 16},
      {"ack", req, [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_ack(b, l, static_cast<cnip_ack*>(r)); },
       sizeof(cnip_ack), 8},
      {"seg", req, [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_seg(b, l, static_cast<cnip_seg*>(r)); },
       sizeof(cnip_seg), 8},
      {"nat", req,
       [](const uint8_t* b, int l, void* r) {
         return cnip_buffer_to_exthdr_nat(b, l, static_cast<cnip_exthdr_nat*>(r));
       },
       sizeof(cnip_exthdr_nat), 12},
      {"stat", stat,
       [](const uint8_t* b, int l, void* r) { return cnip_buffer_to_stat(b, l, static_cast<uint32_t*>(r)); },
       4 * CNIP_STAT_WORDS, 4},
  };
  for (const Decoder& d : decoders) {
    SCOPED_TRACE(d.what);
    // Starts at -1, so a negative length must be refused like a short one.
    for (int len = -1; len < d.min_len; ++len) {
      // An exact-size copy, so that a read past the length is caught.
      Bytes copy(d.body.begin(), d.body.begin() + std::max(len, 0));
      // Pointers inside the record are filler too, so a decoder must not follow or free them
      // before it has accepted the length.
      std::vector<uint8_t> rec(d.record_size, 0xC3), before = rec;
      if (std::string(d.what) == "stat") before.assign(d.record_size, 0xFF);
      // An empty vector may return a null pointer, so the zero-length case passes the real body
      // and tests the length alone.
      ASSERT_EQ(d.decode(copy.data() == nullptr ? d.body.data() : copy.data(), len, rec.data()), 0) << len;
      ASSERT_EQ(rec, before) << len;
    }
    Bytes whole = d.body;
    // Zeroed this time: a decode that succeeds may release the lists already in the record.
    std::vector<uint8_t> rec(d.record_size, 0);
    EXPECT_GT(d.decode(whole.data(), d.min_len, rec.data()), 0);
    cnip_cr* cr = reinterpret_cast<cnip_cr*>(rec.data());
    if (std::string(d.what) == "cr") cri_clear(&cr->cri);
    if (std::string(d.what) == "cm") std::free(reinterpret_cast<cnip_cm*>(rec.data())->entries);
    if (std::string(d.what) == "sl") std::free(reinterpret_cast<cnip_sl*>(rec.data())->entries);
  }
}

TEST_F(CnipCodec, EncodersRefuseAShortBufferAndZeroFillTheRest) {
  cnip_dc dc = sample_dc();
  Bytes buf(80, 0xEE);
  // 64 is one byte less than the 65 needed. The refusal comes before the first write, as the
  // filler shows.
  std::string err = stderr_of([&] { EXPECT_EQ(cnip_dc_to_buffer(&dc, buf.data(), 64), 0); });
  EXPECT_EQ(asserts_in(err), 1);
  EXPECT_EQ(buf[0], 0xEE) << "nothing written";
  // On success the whole buffer given is defined: 65 bytes of body and 15 zeros.
  EXPECT_EQ(cnip_dc_to_buffer(&dc, buf.data(), 80), 65);
  EXPECT_EQ(to_hex(buf.data() + 65, 15), to_hex(Bytes(15, 0)));

  Cr c;
  Bytes crb(111);
  // Each size is one short of the 112, 8 and 120 bytes needed, and each refusal raises one assert,
  // three in total.
  err = stderr_of([&] {
    EXPECT_EQ(cnip_cr_to_buffer(&c.cr, crb.data(), 111), 0);
    uint8_t eight[8];
    cnip_ack ack{};
    EXPECT_EQ(cnip_ack_to_buffer(&ack, eight, 7), 0);
    uint32_t words[30] = {};
    EXPECT_EQ(cnip_stat_to_buffer(words, crb.data(), 119), 0);
  });
  EXPECT_EQ(asserts_in(err), 3);
  // A list whose count and array disagree is reported, not read.
  cnip_cm cm{1, 2, 0, 3, 0, nullptr, 0, 0};
  err = stderr_of([&] { EXPECT_EQ(cnip_cm_to_buffer(&cm, buf.data(), 80), 0); });
  EXPECT_EQ(asserts_in(err), 1);
}

}  // namespace
