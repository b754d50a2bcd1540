// The K852 bodies and packets byte for byte: what peers and tools rely on.
#include <gtest/gtest.h>
#include <md5.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/k852/k852.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

using namespace cniptest;

// Builds K852 records, writes them with the codec and compares the bytes with literal hex, then
// reads bodies back and compares the fields. Offsets in the expected strings count from the start
// of the body, which follows a 20-byte packet header. Where a packet is allocated, the test
// releases it with cnip_free_msg once its last check is done. Reading firmware data yields a
// separate buffer that the test frees itself. The vendor code and random IV checks at the end need
// no packet pool and use plain TEST.
class K852Codec : public PoolTest {};

// Gives most fields values that differ from their neighbours, so a swapped or shifted field shows
// up in the hex. The record starts zeroed, which lets the round trip below compare the whole
// struct with memcmp, including the unused tail of the location.
k852_dc sample_dc(const std::string& location) {
  k852_dc dc{};
  dc.req_id = 0x1234;
  dc.dc_flags = 0x81;
  dc.stored_word = 0xA1B2C3D4;
  dc.device_id = 10;
  dc.fmw_version[0] = 1;
  dc.fmw_version[1] = 2;
  dc.fmw_version[2] = 3;
  dc.fmw_version[3] = 4;
  dc.platform_id = 7;
  dc.ip = 0xC0A801FE;
  dc.port = 1628;
  dc.ato = 16;
  dc.eto = 32;
  dc.feature_flags1 = 0x11;
  dc.feature_flags2 = 0x10;
  dc.dev_flags = 0x02;
  dc.cfg_byte = 20;
  dc.vendor_id = 1;
  std::memcpy(dc.serial, "123456789", 9);
  std::snprintf(dc.location, sizeof dc.location, "%s", location.c_str());
  return dc;
}

TEST_F(K852Codec, DcIsFiftyBytesAndItsLocation) {
  k852_dc dc = sample_dc("ab");
  uint8_t buf[400];
  ASSERT_EQ(k852_dc_to_buffer(&dc, buf, sizeof buf), 52);
  // Fields sit at fixed offsets, big-endian: the request id at 1, the address at 16, the port at
  // 20 (1628 is 06 5c), the serial from 39 to 47. Byte 49 holds the location length, here 2, and
  // the text follows without a terminator.
  EXPECT_EQ(to_hex(buf, 52),
            "00 12 34 81 a1 b2 c3 d4 00 0a 01 02 03 04 00 07 c0 a8 01 fe 06 5c 10 20 00 00 00 00 00 00 "
            "11 10 00 00 02 14 00 01 00 31 32 33 34 35 36 37 38 39 00 02 61 62");
  k852_dc back{};
  ASSERT_EQ(k852_buffer_to_dc(buf, 52, &back), 52);
  EXPECT_EQ(std::memcmp(&back, &dc, sizeof dc), 0);

  // An empty location: 50 bytes, byte 49 zero; 255 characters: 305.
  dc = sample_dc("");
  EXPECT_EQ(k852_dc_to_buffer(&dc, buf, sizeof buf), 50);
  EXPECT_EQ(buf[49], 0);
  ASSERT_EQ(k852_buffer_to_dc(buf, 50, &back), 50);
  EXPECT_STREQ(back.location, "");
  dc = sample_dc(std::string(255, 'x'));
  // The size calculation has to agree with the writer, 50 + 255 = 305.
  EXPECT_EQ(k852_calc_dc_pkt_size(&dc), 305);
  EXPECT_EQ(k852_dc_to_buffer(&dc, buf, sizeof buf), 305);
  EXPECT_EQ(buf[49], 255);
  // The location is cut to the room there is.
  EXPECT_EQ(k852_dc_to_buffer(&dc, buf, 60), 60);
  // With room for 60 bytes, 60 - 50 leaves 10 characters, and the length byte must state the cut
  // length, not the 255 of the record. With 49 bytes the fixed part does not fit, so nothing is
  // reported as written.
  EXPECT_EQ(buf[49], 10);
  EXPECT_EQ(k852_dc_to_buffer(&dc, buf, 49), 0);
}

TEST_F(K852Codec, ShortOrOverstatedBodiesAreRejectedAndLeaveTheRecord) {
  k852_dc dc = sample_dc("abc");
  uint8_t buf[64];
  ASSERT_EQ(k852_dc_to_buffer(&dc, buf, sizeof buf), 53);
  struct Case {
    const char* what;
    int len;
    int (*read)(const uint8_t*, int);
  };
  auto dc_read = [](const uint8_t* b, int n) {
    k852_dc r{};
    // The pattern makes a write into the record visible: after a refused read its first byte must
    // still be 0x5A.
    std::memset(&r, 0x5A, sizeof r);
    int got = k852_buffer_to_dc(b, n, &r);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[0], 0x5A);
    return got;
  };
  auto sig_read = [](const uint8_t* b, int n) {
    k852_devsignal s{};
    return k852_buffer_to_devsignal(b, n, &s);
  };
  auto head_read = [](const uint8_t* b, int n) {
    k852_nonauth_diag h{};
    return k852_buffer_to_nonauth_diag(b, n, &h);
  };
  auto nat_read = [](const uint8_t* b, int n) {
    k852_diag_nat d{};
    return k852_buffer_to_diag_nat_req(b, n, &d);
  };
  auto probe_read = [](const uint8_t* b, int n) {
    k852_nat_probe_res r{};
    return k852_buffer_to_nat_probe_res(b, n, &r);
  };
  // Lengths are one byte short of what the reader needs. In the second case the fixed 50 bytes are
  // there, but the length byte promises 3 characters, so 53 are needed and 52 are refused.
  for (const Case& c : {Case{"DC under 50", 49, dc_read}, Case{"DC shorter than its location", 52, dc_read},
                        Case{"device signal of 15", 15, sig_read}, Case{"diagnostics head of 7", 7, head_read},
                        Case{"NAT diagnostics of 23", 23, nat_read}, Case{"NAT probe answer of 15", 15, probe_read}}) {
    EXPECT_EQ(c.read(buf, c.len), 0) << c.what;
  }
}

TEST_F(K852Codec, NatProbeAnswerInvertsItsAddresses) {
  cnip_req req{0x0E0D0C0B, 0, 0, 0x0102, 0, 0, 0, 0};
  cnip_addr src{0x0A000002, 0x1234, 0};
  cnip_msg* m = k852_alloc_nat_probe_response(&src, 0, &req);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->pkt, 8), "00 2c 01 d1 00 00 08 52");
  // Port and addresses travel as their bitwise complement: 0x1234 becomes ed cb, 0x0A000002
  // becomes f5 ff ff fd, and a NAT address of 0 becomes ff ff ff ff. The id and the time are sent
  // as they are.
  EXPECT_EQ(to_hex(payload(m)),
            "00 01 02 00 0e 0d 0c 0b 00 00 ed cb f5 ff ff fd ff ff ff ff 00 00 00 00");
  k852_nat_probe_res r{};
  EXPECT_EQ(k852_buffer_to_nat_probe_res(m->payload, 24, &r), 24);
  EXPECT_EQ(r.req_id, 0x0102);
  EXPECT_EQ(r.datetime, 0x0E0D0C0Bu);
  EXPECT_EQ(r.src_ip, 0x0A000002u);
  EXPECT_EQ(r.src_port, 0x1234);
  EXPECT_EQ(r.nat_ip, 0u);
  // Twenty bytes are read as sixteen: no NAT address.
  Bytes b = payload(m);
  cnip_wr32(b.data() + 16, ~0xC0000201u);
  EXPECT_EQ(k852_buffer_to_nat_probe_res(b.data(), 24, &r), 24);
  EXPECT_EQ(r.nat_ip, 0xC0000201u);
  // The record still holds the NAT address from the previous read, so the zero below shows that
  // the shorter form clears the field instead of leaving the old value.
  EXPECT_EQ(k852_buffer_to_nat_probe_res(b.data(), 20, &r), 16);
  EXPECT_EQ(r.nat_ip, 0u);
  cnip_free_msg(m);
}

TEST_F(K852Codec, AuthenticationAnswerIsSixteenBytesOrThirtyTwoWithItsDigest) {
  k852_diag_auth_res off{0, 10, {}};
  cnip_msg* m = k852_alloc_diag_auth_response(&off, 0x0304, nullptr);
  ASSERT_NE(m, nullptr);
  // The size field is 0x24 = 36, a 20-byte header and 16 bytes of body. Without authentication no
  // secret is needed, hence the null pointer. The device id 10 is at payload bytes 12 and 13.
  EXPECT_EQ(to_hex(packet(m)),
            "00 24 01 ef 00 00 08 52 00 00 00 00 00 00 00 00 00 00 00 00 "
            "81 03 04 00 00 00 00 00 00 00 00 00 00 0a 00 00");
  cnip_free_msg(m);

  uint8_t secret[16];
  for (int i = 0; i < 16; ++i) secret[i] = uint8_t(0xA0 + i);
  k852_diag_auth_res on{K852_AUTHF_ON, 16, {}};
  m = k852_alloc_diag_auth_response(&on, 0x0304, secret);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->payload_len, 32);
  EXPECT_EQ(cnip_rd16(m->pkt), 52);
  // The digest travels in the payload, so the header's own digest flag must stay clear.
  EXPECT_EQ(m->pkt[CNIP_HDR_FLAGS_OFS] & CNIP_PF_DIGEST, 0);
  // The two values of 16 differ in meaning: bytes 2 and 3 are the digest length, bytes 4 and 5 the
  // device id.
  EXPECT_EQ(to_hex(m->payload + 8, 8), "00 02 00 10 00 10 00 00");
  // The digest: MD5 over the packet as it read 36 bytes, 16 zeros, the secret.
  Bytes p = packet(m);
  Bytes first(p.begin(), p.begin() + 36);
  // The finished packet says 52 in its size field, but the digest covers the header as it stood
  // before the digest was appended. Hashing the bytes unchanged would give another result.
  cnip_wr16(first.data(), 36);
  uint8_t zero[16] = {}, want[16];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, first.data(), first.size());
  MD5Update(&ctx, zero, 16);
  MD5Update(&ctx, secret, 16);
  MD5Final(want, &ctx);
  EXPECT_EQ(to_hex(p.data() + 36, 16), to_hex(want, 16));
  k852_diag_auth_res back{};
  EXPECT_EQ(k852_buffer_to_diag_auth_res(m->payload + 8, 24, &back), 24);
  EXPECT_EQ(std::memcmp(back.digest, want, 16), 0);
  // A digest length above 16 is refused.
  Bytes bad(m->payload + 8, m->payload + 32);
  // Byte 3 is the low byte of the digest length, and 17 is one more than the record's digest can
  // hold.
  bad[3] = 17;
  EXPECT_EQ(k852_buffer_to_diag_auth_res(bad.data(), 24, &back), 0);
  cnip_free_msg(m);
}

TEST_F(K852Codec, RequestsAcksSignalsAndDiagnosticsInBytes) {
  cnip_req req{0x01020304, 0x04, 2, 0xBEEF, 0, 0, 0, 0};
  cnip_msg* m = k852_alloc_request(&req, K852_PKT_DC_REQ);
  ASSERT_NE(m, nullptr);
  // The body does not follow the order of the struct: the request id be ef comes before the 02
  // that precedes it in the initializer.
  EXPECT_EQ(to_hex(packet(m)),
            "00 24 01 e3 00 00 08 52 00 00 00 00 00 00 00 00 00 00 00 00 "
            "01 02 03 04 04 be ef 02 00 00 00 00 00 00 00 00");
  cnip_free_msg(m);

  cnip_ack ack{0, K852_ACK_REFUSED, 3, 0x0102};
  m = k852_alloc_acknowledge(&ack);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->pkt, 8), "00 1c 01 87 00 00 08 52");
  EXPECT_EQ(to_hex(payload(m)), "00 00 00 00 03 01 02 03");
  cnip_free_msg(m);

  k852_devsignal sig{0x0506, 1};
  m = k852_alloc_devsignal(&sig);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(payload(m)), "01 00 00 00 00 05 06 00 00 00 00 00 00 00 00 00");
  cnip_free_msg(m);

  k852_diag_nat nat{0x11223344, {0x0A000001, 1628}, {0x0A000009, 4000}};
  m = k852_alloc_diag_nat_request(&nat, 0x0708);
  ASSERT_NE(m, nullptr);
  // In the second endpoint the port comes before the address, 0f a0 and then 0a 00 00 09, while
  // the first endpoint has its address first. The answer reader below accepts the same layout.
  EXPECT_EQ(to_hex(payload(m)),
            "03 07 08 00 00 00 00 00 11 22 33 44 0a 00 00 01 06 5c 0f a0 0a 00 00 09 00 00 00 00 00 00 00 00");
  k852_diag_nat back{};
  EXPECT_EQ(k852_buffer_to_diag_nat_res(m->payload + 8, 24, &back), 24);
  EXPECT_EQ(back.second.ip, 0x0A000009u);
  EXPECT_EQ(back.second.port, 4000);
  cnip_free_msg(m);
}

TEST_F(K852Codec, FirmwarePushCarriesItsDataAndSessionInTheHeader) {
  uint8_t data[3] = {7, 8, 9};
  k852_fmw_push p{0xCAFEF00D, 1, 0x0A0B, 0x5A, K852_FMW_DATA, 0, 0x1000, 3, data};
  cnip_msg* m = k852_alloc_fmw_push_request(&p);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->pkt + 8, 4), "ca fe f0 0d");
  // The session is absent here because it went into header bytes 8 to 11. The data length is at
  // bytes 14 and 15, the offset 0x1000 at 16, and the data starts at 24, which makes 24 + 3 = 27
  // bytes.
  EXPECT_EQ(to_hex(payload(m)),
            "00 00 00 01 00 0a 0b 00 5a 00 00 00 00 00 00 03 00 00 10 00 00 00 00 00 07 08 09");
  k852_fmw_push back{};
  ASSERT_EQ(k852_buffer_to_fmw_push_req(m->payload, 27, &back), 27);
  ASSERT_NE(back.data, nullptr);
  EXPECT_EQ(back.data[2], 9);
  // The reader hands over a heap buffer that its caller must release with free.
  std::free(back.data);
  // The length may not promise more than came; no data, no buffer.
  EXPECT_EQ(k852_buffer_to_fmw_push_req(m->payload, 26, &back), 0);
  Bytes none = payload(m);
  // Clears the low byte of the length, so 24 bytes are a complete body. The pointer in the record
  // was freed above, so the reader has to set it to null or a later free would hit it again.
  none[15] = 0;
  EXPECT_EQ(k852_buffer_to_fmw_push_req(none.data(), 24, &back), 24);
  EXPECT_EQ(back.data, nullptr);
  cnip_free_msg(m);

  k852_fmw_push r{0x01020304, 1, 0x0A0B, 0x5A, K852_FMW_ST_OK, 0, 0x10000, 0, nullptr};
  m = k852_alloc_fmw_push_response(&r);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(payload(m)), "5a 0a 0b 00 00 00 00 01 00 01 00 00 00 00 00 00");
  cnip_free_msg(m);
}

TEST(K852VendorCode, ZeroAndOneAreCeaCodesAndTakeTheDefault) {
  EXPECT_EQ(k852_vendor_code_of(0), K852_VENDOR_CODE_DEFAULT);
  EXPECT_EQ(k852_vendor_code_of(1), K852_VENDOR_CODE_DEFAULT);
  // A value wider than 16 bits must not be truncated, since 0x10000 would turn into 0.
  EXPECT_EQ(k852_vendor_code_of(0x10000), K852_VENDOR_CODE_DEFAULT);
  EXPECT_EQ(k852_vendor_code_of(0x1234), 0x1234);
}

TEST(K852RandomIv, TwoCallsGiveDifferentWords) {
  uint32_t a[2] = {}, b[2] = {};
  ASSERT_TRUE(k852_random_iv(a));
  ASSERT_TRUE(k852_random_iv(b));
  // One equal word is allowed. The test fails when both words match, which for random 64-bit
  // values is practically excluded.
  EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
}

}  // namespace
