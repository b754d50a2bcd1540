// The remote network interface messages byte for byte: what the tools rely
// on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/k852/k852.h"
#include "firmware/k852/k852_nic.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

using namespace cniptest;

class K852NicCodec : public PoolTest {};

// The copy is bounded by the name field and snprintf terminates it, so a name too long for the
// record would be cut rather than overrun it.
k852_nic_il_item item(uint32_t kind, uint32_t index, const char* name) {
  k852_nic_il_item e{kind, index, {}};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

TEST_F(K852NicCodec, HeadersAndTheInterfaceList) {
  // Each field has its own value so that a swapped pair shows in the bytes. The wire order is not
  // the record's: the id be ef goes before the segment byte 02, and the operation sits at byte 9.
  // The packet length 00 24 is 36, the 20-byte header plus the 16 bytes of the request.
  k852_nic_req req{0x01020304, 0x04, 0x02, 0xBEEF, K852_NIC_OP_IL, 0x77, 3};
  cnip_msg* m = k852_alloc_nic_request(&req, K852_NIC_REQ_SIZE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(packet(m)),
            "00 24 01 93 00 00 08 52 00 00 00 00 00 00 00 00 00 00 00 00 "
            "01 02 03 04 04 be ef 02 00 00 77 03 00 00 00 00");
  k852_nic_req back{};
  EXPECT_EQ(k852_buffer_to_nic_req(m->payload, m->payload_len, &back), 16);
  // Field by field: the record has padding.
  EXPECT_EQ(back.datetime, req.datetime);
  EXPECT_EQ(back.flags, req.flags);
  EXPECT_EQ(back.seg, req.seg);
  EXPECT_EQ(back.req_id, req.req_id);
  EXPECT_EQ(back.op, req.op);
  EXPECT_EQ(back.tag, req.tag);
  EXPECT_EQ(back.index, req.index);
  cnip_free_msg(m);

  // An empty list: the 4-byte head, a 16-byte response.
  k852_nic_res res = k852_make_nic_res(&req);
  // The response header is 12 bytes: the id at bytes 1-2, the time stamp at 4-7, then operation,
  // tag and index at 9-11, taken over from the request. With the 4-byte list head that makes 16,
  // and a null entry pointer is fine for a count of zero.
  k852_nic_il il{0, 0, nullptr};
  m = k852_alloc_nic_il_response(&res, &il);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pkt[3], K852_PKT_NIC_RES);
  EXPECT_EQ(to_hex(payload(m)), "00 be ef 00 01 02 03 04 00 00 77 03 00 00 00 00");
  cnip_free_msg(m);

  k852_nic_il_item two[2] = {item(4, 0, "Port 1"), item(3, 1, "Port 22")};
  il = k852_nic_il{2, 2, two};
  res.op = K852_NIC_OP_IL;
  m = k852_alloc_nic_il_response(&res, &il);
  ASSERT_NE(m, nullptr);
  // The 12-byte header, the 4-byte head, two 12-byte entries and 6 + 7 = 13 name bytes. The names
  // stand unterminated behind the entries, each entry giving the length and the offset of its own:
  // the second says length 7 at offset 6.
  ASSERT_EQ(m->payload_len, 12 + 4 + 24 + 13);
  EXPECT_EQ(to_hex(Bytes(m->payload + 12, m->payload + m->payload_len)),
            "00 02 00 0d "
            "00 06 00 00 00 00 00 04 00 00 00 00 "
            "00 07 00 06 00 00 00 03 00 01 00 00 "
            "50 6f 72 74 20 31 50 6f 72 74 20 32 32");
  // The decoder gets no storage here and allocates the entries itself. They belong to the caller,
  // who releases them with free at the end of the test, after the record has served for the later
  // decodes too.
  k852_nic_il got{0, 0, nullptr};
  ASSERT_EQ(k852_buffer_to_nic_il(m->payload + 12, m->payload_len - 12, &got), 41);
  ASSERT_EQ(got.count, 2u);
  EXPECT_EQ(got.capacity, 10u);  // grown to the count and eight more
  EXPECT_STREQ(got.entries[0].name, "Port 1");
  EXPECT_STREQ(got.entries[1].name, "Port 22");
  EXPECT_EQ(got.entries[1].kind, 3u);
  EXPECT_EQ(got.entries[1].index, 1u);
  // Shorter than the head, the entries or the names say: refused.
  EXPECT_EQ(k852_buffer_to_nic_il(m->payload + 12, 40, &got), 0);
  EXPECT_EQ(k852_buffer_to_nic_il(m->payload + 12, 3, &got), 0);
  cnip_free_msg(m);

  // A received name of 20 characters is cut to 15, one that runs past the
  // name area to the area.
  Bytes wire = hex("00 02 00 18 00 14 00 00 00 00 00 04 00 00 00 00 00 09 00 14 00 00 00 04 00 01 00 00");
  // The head announces 0x18 = 24 name bytes: these 20 at offset 0 and the next 4 at offset 20. The
  // second entry claims 9 bytes, but 24 - 20 leaves 4. The decoder still reports the whole input
  // of 4 + 24 + 24 = 52 bytes as read, whatever it cut.
  for (char c : std::string("abcdefghijklmnopqrst")) wire.push_back(uint8_t(c));
  for (char c : std::string("wxyz")) wire.push_back(uint8_t(c));
  ASSERT_EQ(k852_buffer_to_nic_il(wire.data(), int(wire.size()), &got), int(wire.size()));
  EXPECT_STREQ(got.entries[0].name, "abcdefghijklmno");
  EXPECT_STREQ(got.entries[1].name, "wxyz");
  std::free(got.entries);
}

TEST_F(K852NicCodec, FixedInformationTransceiversConfigurationAndCounters) {
  // The option byte goes before the five identification bytes.
  k852_nic_fixed f{{1, 2, 3, 4, 5, 6}, 0x11, 0x22, 0x33, 0x44, 0x55, 0x99};
  k852_nic_res res{0x0102, 0, K852_NIC_OP_FIXED, 0, 0};
  cnip_msg* m = k852_alloc_nic_fixed_response(&res, &f);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->payload_len, 28);
  EXPECT_EQ(to_hex(Bytes(m->payload + 12, m->payload + 28)), "01 02 03 04 05 06 99 11 22 33 44 55 00 00 00 00");
  k852_nic_fixed fb{};
  EXPECT_EQ(k852_buffer_to_nic_fixed(m->payload + 12, 16, &fb), 16);
  // Unlike the request record this one is compared whole, which holds only as long as it has no
  // padding; a wider field added to it would call for a comparison by field.
  EXPECT_EQ(std::memcmp(&fb, &f, sizeof f), 0);
  cnip_free_msg(m);

  k852_nic_xcvr_item xs[3] = {{10, 0x02}, {0x01020304, 0x07}, {1214, 0x01}};
  k852_nic_xcvr x{3, 3, xs};
  res.op = K852_NIC_OP_XCVR;
  m = k852_alloc_nic_xcvr_response(&res, &x);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->payload_len, 12 + 4 + 24);
  EXPECT_EQ(to_hex(Bytes(m->payload + 12, m->payload + 24)), "00 00 00 03 00 00 00 0a 00 00 00 02");
  // The array starts on the heap with room for one entry, so decoding three has to replace it.
  // Storage handed to this decoder must come from malloc, and the pointer to free afterwards is
  // the one left in the record.
  k852_nic_xcvr xb{0, 1, static_cast<k852_nic_xcvr_item*>(std::malloc(sizeof(k852_nic_xcvr_item)))};
  ASSERT_EQ(k852_buffer_to_nic_xcvr(m->payload + 12, 28, &xb), 28);
  EXPECT_EQ(xb.count, 3);
  EXPECT_EQ(xb.capacity, 7u);  // grown to the count and four more
  EXPECT_EQ(xb.entries[1].id, 0x01020304u);
  EXPECT_EQ(xb.entries[1].ports, 0x07);
  // The head counts three entries, so 4 + 3 * 8 = 28 bytes are needed and 27 are refused.
  EXPECT_EQ(k852_buffer_to_nic_xcvr(m->payload + 12, 27, &xb), 0);
  std::free(xb.entries);
  cnip_free_msg(m);

  // The configuration: bytes 103 and 120-135 are always 0, the spare bytes
  // of the record are not read back.
  k852_nic_config c{};
  // The fill makes every byte that is not set below visible: A5 on the wire was copied from the
  // record, 0 was forced by the encoder.
  std::memset(&c, 0xA5, sizeof c);
  c.flags = 0x11223344;
  // The words start at offset 16, so the last one, w[18] = 0x13000000, lands at 16 + 18 * 4 = 88,
  // where it is checked below.
  for (int i = 0; i < 19; ++i) c.w[i] = 0x01000000u * uint32_t(i + 1);
  k852_nic_req req{0, 0, 0, 0x0304, K852_NIC_OP_CONFIG, 0x42, 1};
  m = k852_alloc_nic_setconfig_request(&req, &c);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->payload_len, 152);
  const uint8_t* body = m->payload + 16;
  EXPECT_EQ(to_hex(body, 8), "11 22 33 44 a5 a5 a5 a5");
  EXPECT_EQ(to_hex(body + 16, 8), "01 00 00 00 02 00 00 00");
  EXPECT_EQ(to_hex(body + 88, 8), "13 00 00 00 a5 a5 a5 a5");
  EXPECT_EQ(body[102], 0xA5);
  EXPECT_EQ(body[103], 0);
  EXPECT_EQ(body[119], 0xA5);
  for (int i = 120; i < 136; ++i) EXPECT_EQ(body[i], 0) << i;
  k852_nic_config cb{};
  ASSERT_EQ(k852_buffer_to_nic_config(body, 136, &cb), 136);
  // The comparison stops before the spare bytes, which are A5 in the source and 0 in the decoded
  // record.
  EXPECT_EQ(std::memcmp(&cb, &c, offsetof(k852_nic_config, unused)), 0);
  EXPECT_EQ(cb.unused[0], 0);
  EXPECT_EQ(k852_buffer_to_nic_config(body, 135, &cb), 0);
  cnip_free_msg(m);

  // The result goes out as a two's complement word, -21 as ff ff ff eb. The second field is set to
  // 0x55 to show that its word is sent as 0 all the same.
  k852_nic_result r{-21, 0x55};
  res.op = K852_NIC_OP_CONFIG;
  m = k852_alloc_nic_config_response(&res, &r);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(Bytes(m->payload + 12, m->payload + 20)), "ff ff ff eb 00 00 00 00");
  cnip_free_msg(m);

  uint32_t counters[K852_NIC_COUNTERS];
  for (uint32_t i = 0; i < K852_NIC_COUNTERS; ++i) counters[i] = i + 1;
  // The last of the 14 counters, at 12 + 13 * 4 = 64, takes the largest value to show that all 32
  // bits survive both ways.
  counters[13] = 0xFFFFFFFF;
  res.op = K852_NIC_OP_COUNTERS;
  m = k852_alloc_nic_counters_response(&res, counters);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->payload_len, 68);
  EXPECT_EQ(to_hex(m->payload + 12, 8), "00 00 00 01 00 00 00 02");
  EXPECT_EQ(to_hex(m->payload + 64, 4), "ff ff ff ff");
  uint32_t cback[K852_NIC_COUNTERS];
  EXPECT_EQ(k852_buffer_to_nic_counters(m->payload + 12, 56, cback), 56);
  EXPECT_EQ(cback[13], 0xFFFFFFFFu);
  // One byte short is refused, but the output does not keep its old values: cback[0] was 1 after
  // the decode above.
  EXPECT_EQ(k852_buffer_to_nic_counters(m->payload + 12, 55, cback), 0);
  EXPECT_EQ(cback[0], 0u);  // zeroed first
  cnip_free_msg(m);
}

TEST_F(K852NicCodec, RegisterAccessCarriesOnlyTheDataThatCame) {
  // A register read request: address and length, no data; decoded to 4.
  k852_nic_req req{0, 0, 0, 0x0909, K852_NIC_OP_REG_READ, 0, 0};
  k852_nic_regram rr{0x0100, 8, nullptr, 0};
  cnip_msg* m = k852_alloc_nic_regram_request(&req, &rr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->payload_len, 20);
  EXPECT_EQ(to_hex(m->payload + 16, 4), "01 00 00 08");
  uint8_t buf[16] = {};
  k852_nic_regram got{0, 0, buf, sizeof buf};
  // The length field says 8 although no data followed. The return value, not the length, tells a
  // caller how much came: 4 is the head alone.
  EXPECT_EQ(k852_buffer_to_nic_regram(m->payload + 16, 4, &got), 4);
  EXPECT_EQ(got.address, 0x0100);
  EXPECT_EQ(got.length, 8);
  EXPECT_EQ(buf[0], 0);
  cnip_free_msg(m);

  // A write with its data; then one whose data is shorter than its length.
  uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  req.op = K852_NIC_OP_REG_WRITE;
  rr = k852_nic_regram{0x0060, 4, data, sizeof data};
  m = k852_alloc_nic_regram_request(&req, &rr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->payload + 16, 8), "00 60 00 04 de ad be ef");
  EXPECT_EQ(k852_buffer_to_nic_regram(m->payload + 16, 8, &got), 8);
  EXPECT_EQ(to_hex(buf, 4), "de ad be ef");
  std::memset(buf, 0, sizeof buf);
  // Data is taken whole or not at all: with 3 of the 4 bytes there, the head is decoded, the
  // return value is 4 and the buffer stays untouched.
  EXPECT_EQ(k852_buffer_to_nic_regram(m->payload + 16, 7, &got), 4);
  EXPECT_EQ(got.length, 4);
  EXPECT_EQ(buf[0], 0);
  // A buffer smaller than the length takes what fits; a record without one
  // reads the head.
  got = k852_nic_regram{0, 0, buf, 2};
  EXPECT_EQ(k852_buffer_to_nic_regram(m->payload + 16, 8, &got), 6);
  got = k852_nic_regram{0, 0, nullptr, 0};
  EXPECT_EQ(k852_buffer_to_nic_regram(m->payload + 16, 8, &got), 4);
  EXPECT_EQ(k852_buffer_to_nic_regram(m->payload + 16, 3, &got), 0);
  cnip_free_msg(m);

  // The answer carries min(length, buffer) bytes.
  k852_nic_res res{0x0909, 0x12345678, K852_NIC_OP_RAM_READ, 0, 1};
  // The length is 6 but the buffer holds 4, so 4 data bytes follow a head that still says 6.
  rr = k852_nic_regram{0x4000, 6, data, sizeof data};
  m = k852_alloc_nic_regram_response(&res, &rr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(payload(m)), "00 09 09 00 12 34 56 78 00 22 00 01 40 00 00 06 de ad be ef");
  cnip_free_msg(m);
}

TEST_F(K852NicCodec, DataButtonAndLogPollMessages) {
  // A 12-byte frame with its 6-byte trailer: 28 bytes, the last one 14.
  const uint8_t frame[12] = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34, 1, 2, 3, 4};
  const uint8_t trailer[6] = {0xAB, 0xCD, 0, 1, 0, 0};
  cnip_msg* m = k852_alloc_data_msg(frame, 12, trailer, 6, nullptr, 0, 2, 0xE1E2E3E4, 0x80000000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pkt[3], K852_PKT_DATA);
  ASSERT_EQ(m->payload_len, 28);
  // The tail is the 6-byte trailer and two 4-byte words, 14 in all. The interface byte 02 and the
  // length byte itself are not counted in it, hence the 2 in the reader's sum: 28 - 2 - 14 = 12.
  EXPECT_EQ(to_hex(payload(m)), "00 09 01 81 05 87 11 34 01 02 03 04 ab cd 00 01 00 00 e1 e2 e3 e4 80 00 00 00 02 0e");
  // A reader finds the frame: payload - 2 - tail length.
  EXPECT_EQ(m->payload_len - 2 - m->payload[27], 12);
  cnip_free_msg(m);

  m = k852_alloc_button_msg(3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pkt[3], K852_PKT_BUTTON);
  EXPECT_EQ(to_hex(payload(m)), "03 00 00 00 00 00 00 00");
  cnip_free_msg(m);

  m = k852_alloc_nic_log_poll_request(1);
  ASSERT_NE(m, nullptr);
  // Apart from the operation 08 at byte 9 and the interface at byte 11 the request is all zeros,
  // its id included.
  EXPECT_EQ(to_hex(payload(m)), "00 00 00 00 00 00 00 00 00 08 00 01 00 00 00 00");
  cnip_free_msg(m);

  // The requests a tool sends: payload sizes and their action or mode.
  k852_nic_req req{0, 0, 0, 1, K852_NIC_OP_LOG, 0, 0};
  m = k852_alloc_nic_log_request(&req, 1);
  ASSERT_NE(m, nullptr);
  // The action is a single byte in front of three zero bytes, whereas the LED mode below is a
  // big-endian word followed by four zero bytes, all 8 of which the decoder demands.
  EXPECT_EQ(to_hex(m->payload + 16, 4), "01 00 00 00");
  cnip_free_msg(m);
  req.op = K852_NIC_OP_LED;
  m = k852_alloc_nic_led_mode_request(&req, 0x01020304);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(to_hex(m->payload + 16, 8), "01 02 03 04 00 00 00 00");
  uint32_t mode = 0;
  EXPECT_EQ(k852_buffer_to_nic_led_mode(m->payload + 16, 8, &mode), 8);
  EXPECT_EQ(mode, 0x01020304u);
  EXPECT_EQ(k852_buffer_to_nic_led_mode(m->payload + 16, 7, &mode), 0);
  cnip_free_msg(m);
  req.op = K852_NIC_OP_BUTTON;
  m = k852_alloc_nic_btnsubscr_request(&req, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->payload_len, 20);
  cnip_free_msg(m);
}

}  // namespace
