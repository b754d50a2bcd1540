// The K852 back-end on the CEA-852 device: the core answers, the stored
// extended configuration, the modules, and the synchronous calls that time
// out.
#include <md5.h>

#include <cstring>

#include "firmware/cnip/cnip_nvmem.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/k852/k852_fixture.h"

namespace k852test {
namespace {

using cniptest::to_hex;
using devtest::sleep_ms;

constexpr int32_t kArea = K852_NV_BASE;  // instance 0

// A K852 DC body from the fields a tool sets.
Bytes dc_body(uint16_t req_id, const char* location, uint8_t dc_flags = 0, uint8_t dev_flags = 0,
              uint8_t cfg_byte = 33, uint8_t ato = 5, uint8_t eto = 6) {
  k852_dc dc{};
  dc.req_id = req_id;
  dc.dc_flags = dc_flags;
  dc.dev_flags = dev_flags;
  dc.cfg_byte = cfg_byte;
  dc.ato = ato;
  dc.eto = eto;
  std::snprintf(dc.location, sizeof dc.location, "%s", location);
  // The size is computed from the filled structure, so the location must be in place before this
  // call.
  Bytes b(size_t(k852_calc_dc_pkt_size(&dc)));
  k852_dc_to_buffer(&dc, b.data(), int(b.size()));
  return b;
}

// Asks through the back-end's own call, so an answer also shows that its thread is serving
// requests.
std::string location_of(k852_bectx* be) {
  k852_dc dc{};
  EXPECT_EQ(k852_be_config_get(be, &dc), 0);
  return dc.location;
}

// The status and request id of the peer's ACKs, in order.
std::vector<std::pair<int, int>> acks(const Peer& p) {
  std::vector<std::pair<int, int>> out;
  for (const Pkt& a : p.of(K852_PKT_ACK)) {
    Bytes b = a.payload();
    // Byte 4 of an ACK's payload is the status, and the two bytes after it are the request id.
    out.emplace_back(b[4], cnip_rd16(b.data() + 5));
  }
  return out;
}

// A stored NV area holding these bytes (not a block memory).
Bytes area_file(const Bytes& data) {
  Bytes f(OSSI_NVMEM_HDR, 0);
  // The header starts with three little-endian words: the magic, zero and the data length. With 16
  // bytes of data, the bytes from offset 8 are 10 00 00 00. The rest of the header stays zero.
  uint32_t words[3] = {OSSI_NVMEM_MAGIC, 0, uint32_t(data.size())};
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 4; ++i) f[size_t(4 * w + i)] = uint8_t(words[w] >> (8 * i));
  }
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The K852 packets that reach the scripted server's endpoint.
std::vector<Pkt> g_at_server;
// The handler owns the message: it copies what the checks need and then frees it. The list is
// global and keeps growing, so a test clears it before it registers this handler.
void at_server(cnip_msg* m, void*) {
  Pkt p;
  p.tick = rtems_clock_ticks_since_boot();
  p.from = m->peer;
  p.bytes = cniptest::packet(m);
  g_at_server.push_back(p);
  cnip_free_msg(m);
}
std::vector<std::pair<int, int>> server_acks() {
  std::vector<std::pair<int, int>> out;
  for (const Pkt& a : g_at_server) {
    if (a.type() != K852_PKT_ACK) continue;
    Bytes b = a.payload();
    out.emplace_back(b[4], cnip_rd16(b.data() + 5));
  }
  return out;
}
// Polls for up to two seconds. The count runs from the last clearing of the list, so a later call
// in the same test asks for the total, not for the new ones.
bool wait_server_acks(size_t n) {
  for (int i = 0; i < 200 && server_acks().size() < n; ++i) sleep_ms(10);
  return server_acks().size() >= n;
}

int32_t devsignal_cb(k852_bectx*, const k852_devsignal* s, void* user) {
  static_cast<std::vector<int>*>(user)->push_back(s->mode);
  return 7;  // whatever it says, the tool gets ACK 0
}

// One peer sends each kind of request in turn, and its log must hold the expected answers and
// nothing more.
TEST_F(K852Test, AnswersCarryTheSessionTheRequestIdAndTheDevicesCurrentState) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    const uint32_t session = stat_of(h).session_id;
    {
      Peer tool(cstest::addr(3), 0);
      // The time-outs changed on the device since the last DC are the ones
      // reported.
      cnip_dc d{};
      // Read, changed and written back, so that only the two time-outs differ from the running
      // configuration.
      ASSERT_EQ(cnip_ccrtr_config_get(h, &d), 0);
      d.ato = 7;
      d.eto = 9;
      ASSERT_EQ(cnip_ccrtr_config_set(h, &d), 0);
      tool.send(k852_pkt(K852_PKT_DC_REQ, req(0x4242)), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_DC, 1));
      Pkt dc = tool.of(K852_PKT_DC)[0];
      EXPECT_EQ(dc.vendor(), k852_vendor_code);
      EXPECT_EQ(cnip_rd32(dc.bytes.data() + 8), session);
      EXPECT_EQ(cnip_rd32(dc.bytes.data() + 12), 0u);
      Bytes b = dc.payload();
      // 50 fixed bytes and the seven letters of "unknown", which are sent without a terminator.
      ASSERT_EQ(b.size(), 57u);
      Bytes head = cniptest::hex("00 42 42 00 00 00 00 00 00 0a 02 01 00 00 00 07 00 00 00 00 06 5c 07 09");
      // The device's address at offset 16 depends on the host, so the literal leaves zeros there
      // for the next line to fill. The last two bytes, 07 and 09, are the time-outs set above.
      cnip_wr32(head.data() + 16, host_);
      EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 24)), to_hex(head));
      EXPECT_EQ(b[35], 20);
      EXPECT_EQ(std::string(b.begin() + 50, b.end()), "unknown");

      tool.send(k852_pkt(K852_PKT_NATPROBE, req(0x0101)), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_NATPROBE_RES, 1));
      Bytes np = tool.of(K852_PKT_NATPROBE_RES)[0].payload();
      k852_nat_probe_res r{};
      ASSERT_EQ(k852_buffer_to_nat_probe_res(np.data(), int(np.size()), &r), 24);
      EXPECT_EQ(r.req_id, 0x0101);
      // The answer names the address and port the probe was seen to come from.
      EXPECT_EQ(r.src_ip, tool.ip());
      EXPECT_EQ(r.src_port, tool.port());
      EXPECT_EQ(to_hex(Bytes(np.begin() + 16, np.begin() + 20)), "ff ff ff ff");

      // A device signal: ACK 5 without a callback, else ACK 0 whatever it says.
      tool.send(k852_pkt(K852_PKT_DEVSIGNAL, req(0x0A01)), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, 1));
      std::vector<int> modes;
      // Registered only after the first ACK has arrived; otherwise the first signal could already
      // meet the callback and be answered with 0.
      ASSERT_EQ(k852_be_register_devsignal_cb(be, devsignal_cb, &modes), 0);
      Bytes sig = req(0x0A02);
      // Byte 0 of the request is the signal's mode, the value that the callback records.
      sig[0] = 1;
      tool.send(k852_pkt(K852_PKT_DEVSIGNAL, sig), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, 2));
      EXPECT_EQ(acks(tool), (std::vector<std::pair<int, int>>{{5, 0x0A01}, {0, 0x0A02}}));
      EXPECT_EQ(modes, std::vector<int>{1});

      // Requests too short to name their id, other vendors' packets and
      // ACKs are not answered (a short reboot resets nothing).
      Bytes short_req(15, 0);
      for (uint8_t t : {K852_PKT_DC_REQ, K852_PKT_NATPROBE, K852_PKT_DEVSIGNAL, K852_PKT_REBOOT, K852_PKT_ACK}) {
        tool.send(k852_pkt(t, short_req), dev());
      }
      // This request is complete, so the vendor code alone makes the device ignore it.
      tool.send(devtest::pkt(K852_PKT_DC_REQ, req(1), uint16_t(k852_vendor_code + 1)), dev());
      sleep_ms(500);
      // The DC, the probe result and the two ACKs; any answer to the packets above would be a
      // fifth entry.
      EXPECT_EQ(tool.log.size(), 4u);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(K852Test, RebootIsAcknowledgedFirstAndRefusedWhileLocked) {
  // Static because the reboot callback is passed as a plain function pointer and cannot capture.
  // Zero stands for "has not happened", so both are cleared before the run.
  static uint32_t ack_tick, reboot_tick;
  ack_tick = reboot_tick = 0;
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    // The application's callback stands for the reset (without one the
    // back-end resets the board, as the system test shows).
    ASSERT_EQ(k852_be_register_reboot_cb(
                  be,
                  [](k852_bectx*, void*) {
                    reboot_tick = rtems_clock_ticks_since_boot();
                    return int32_t(1);
                  },
                  nullptr),
              0);
    {
      Peer tool(cstest::addr(3), 0);
      tool.script = [](Peer&, const Pkt& p) {
        // Only the accepting ACK, status 0, sets the tick. The refusal with status 3 must not,
        // since the delay is measured from the acceptance.
        if (p.type() == K852_PKT_ACK && p.payload()[4] == 0) ack_tick = p.tick;
        return false;
      };
      // Locked and without MD5: refused, nothing happens.
      k852_be_set_config_lock([] { return 1; });
      tool.send(k852_pkt(K852_PKT_REBOOT, req(0x0B01)), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, 1));
      // As long as the wait for the accepted reboot below, so a reboot that was merely delayed
      // would show up here too.
      sleep_ms(1000);
      EXPECT_EQ(reboot_tick, 0u);
      k852_be_set_config_lock(nullptr);
      tool.send(k852_pkt(K852_PKT_REBOOT, req(0x0B02)), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, 2));
      sleep_ms(1000);
      EXPECT_EQ(acks(tool), (std::vector<std::pair<int, int>>{{3, 0x0B01}, {0, 0x0B02}}));
      ASSERT_NE(reboot_tick, 0u);
      // The difference is in ticks and the constant in milliseconds, so this holds only with a
      // tick of one millisecond. The lower bound gives the ACK time to leave before the board
      // resets; the upper one allows five ticks of scheduling.
      EXPECT_GE(reboot_tick - ack_tick, K852_BE_REBOOT_DELAY_MS);
      EXPECT_LE(reboot_tick - ack_tick, K852_BE_REBOOT_DELAY_MS + 5);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(K852Test, DiagnosticsAnswerTheSenderAndProveTheSecret) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    TestModule mod;
    add_module(be, &mod);
    {
      // The tool asks; the second peer shares its address but has another port; the third has
      // another address. Where the NAT answer lands therefore shows separately whether the port
      // and the address of the request were followed.
      Peer tool(cstest::addr(3), 0), back(cstest::addr(3), 0), third(cstest::addr(4), 0);
      tool.send(k852_pkt(K852_PKT_NONAUTH_DIAG, cniptest::hex("01 00 11 00 00 00 00 00")), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_NONAUTH_DIAG, 1));
      // The request's 01 comes back as 81, with bit 7 marking an answer, and its 11 is returned
      // unchanged.
      EXPECT_EQ(to_hex(tool.of(K852_PKT_NONAUTH_DIAG)[0].payload()),
                "81 00 11 00 00 00 00 00 00 00 00 00 00 0a 00 00");

      // With MD5 on the device: the digest keyed with its secret.
      uint8_t secret[16];
      for (int i = 0; i < 16; ++i) secret[i] = uint8_t(i + 1);
      cnip_dc d{};
      ASSERT_EQ(cnip_ccrtr_config_get(h, &d), 0);
      d.dev_flags |= CNIP_DEV_MD5;
      std::memcpy(d.secret, secret, 16);
      ASSERT_EQ(cnip_ccrtr_config_set(h, &d), 0);
      tool.send(k852_pkt(K852_PKT_NONAUTH_DIAG, cniptest::hex("01 00 12 00 00 00 00 00")), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_NONAUTH_DIAG, 2));
      Pkt a = tool.of(K852_PKT_NONAUTH_DIAG)[1];
      // 20 bytes of header, the 16 of the answer as above, and 16 of digest behind them.
      ASSERT_EQ(a.bytes.size(), 52u);
      EXPECT_EQ(cnip_rd16(a.bytes.data()), 52);
      Bytes first(a.bytes.begin(), a.bytes.begin() + 36);
      // The digest covers the packet as it was before the digest was appended, so the length
      // field, 52 on the wire, goes back to 36 before hashing.
      cnip_wr16(first.data(), 36);
      uint8_t zero[16] = {}, want[16];
      MD5_CTX ctx;
      MD5Init(&ctx);
      // The order matters: the packet, then 16 zero bytes, then the secret.
      MD5Update(&ctx, first.data(), 36);
      MD5Update(&ctx, zero, 16);
      MD5Update(&ctx, secret, 16);
      MD5Final(want, &ctx);
      EXPECT_EQ(to_hex(a.bytes.data() + 36, 16), to_hex(want, 16));

      // NAT diagnostics with a reply-to address and port: the port is
      // honoured, the address is not.
      Bytes nat = cniptest::hex("03 00 21 00 00 00 00 00 00 00 30 39 00 00 00 00 00 00");
      // Eight bytes of diagnostic header and 24 of NAT data. Within the data, the ticks come
      // first, the reply-to port is at offset 10 and the reply-to address at 12.
      nat.resize(8 + 24, 0);
      cnip_wr16(nat.data() + 8 + 10, back.port());
      cnip_wr32(nat.data() + 8 + 12, third.ip());
      tool.send(k852_pkt(K852_PKT_NONAUTH_DIAG, nat), dev());
      ASSERT_TRUE(wait_count(back, K852_PKT_NONAUTH_DIAG, 1));
      k852_diag_nat got{};
      Bytes r = back.of(K852_PKT_NONAUTH_DIAG)[0].payload();
      ASSERT_EQ(r[0], K852_DIAG_NAT_RES);
      ASSERT_EQ(k852_buffer_to_diag_nat_res(r.data() + 8, int(r.size()) - 8, &got), 24);
      EXPECT_EQ(got.ticks, 0x3039u);
      // The first pair is the device's own address and the second is the sender as the device saw
      // it: the tool's port, not the reply-to port.
      EXPECT_EQ(got.first.ip, host_);
      EXPECT_EQ(got.first.port, devtest::kDevPort);
      EXPECT_EQ(got.second.ip, tool.ip());
      EXPECT_EQ(got.second.port, tool.port());
      // Under 32 bytes: nothing; an answer (bit 7) goes to the modules.
      tool.send(k852_pkt(K852_PKT_NONAUTH_DIAG, Bytes(nat.begin(), nat.end() - 1)), dev());
      tool.send(k852_pkt(K852_PKT_NONAUTH_DIAG, cniptest::hex("83 00 22 00 00 00 00 00")), dev());
      sleep_ms(500);
      EXPECT_EQ(tool.count(K852_PKT_NONAUTH_DIAG), 2u);
      EXPECT_EQ(back.count(K852_PKT_NONAUTH_DIAG), 1u);
      EXPECT_EQ(third.log.size(), 0u);
      // A single entry: the core kept the requests to itself, the short one included, and passed
      // on only the answer.
      EXPECT_EQ(mod.pkt_types, std::vector<uint8_t>{K852_PKT_NONAUTH_DIAG});
    }
    stop_be(be);
    stop(h);
  });
}

// Follows a DC from senders that are refused, through the server's accepted one, down to the
// stored bytes and back up into a new back-end.
TEST_F(K852Test, DcFromTheServerIsStoredAppliedAndAcknowledgedAndKeptAcrossARestart) {
  run([&] {
    storetest::StoreBoard board;
    cnip_ccrtr_inst* h = registered(CNIP_IF_FIXED_CS);
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    TestModule mod;
    add_module(be, &mod);
    static std::vector<std::string> updates;
    updates.clear();
    ASSERT_EQ(k852_be_register_cfgupd_cb(
                  be, [](k852_bectx*, const k852_dc* dc, void*) { updates.push_back(dc->location); }, nullptr),
              0);
    // Registering calls the callback at once with the current configuration, before any DC has
    // arrived.
    EXPECT_EQ(updates, std::vector<std::string>{"unknown"});
    k852_dc dc{};
    ASSERT_EQ(k852_be_config_get(be, &dc), 0);
    EXPECT_EQ(dc.cfg_byte, 20);
    // From elsewhere, also from the server's host on another port:
    // refused, nothing changes.
    for (uint32_t ip : {cstest::addr(3), host_}) {
      Peer tool(ip, 0);
      // The second peer has the server's address, so it must differ in its port, or the round
      // would not test a wrong sender.
      ASSERT_NE(tool.port(), cs_.addr().port);
      tool.send(k852_pkt(K852_PKT_DC, dc_body(0x0901, "elsewhere")), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, 1));
      EXPECT_EQ(acks(tool), (std::vector<std::pair<int, int>>{{3, 0x0901}}));
      EXPECT_EQ(location_of(be), "unknown");
    }
    // From the server: short is malformed; a whole DC is taken.
    g_at_server.clear();
    // ACKs to the server arrive at its own endpoint and not at a peer, so a vendor handler
    // collects them there.
    ASSERT_EQ(cnip_demux_register_vendor(cs_.endpoint(), k852_vendor_code, at_server, nullptr), 0);
    cs_.send(k852_pkt(K852_PKT_DC, Bytes(30, 0)), dev());
    cs_.send(k852_pkt(K852_PKT_DC, dc_body(0x0909, "hall 3", K852_DCF_POLL_NAT, K852_DEVF_MD5)), dev());
    ASSERT_TRUE(wait_server_acks(2));
    // The thirty zero bytes are too short and get status 2, with request id 0 read from the body;
    // the whole DC gets status 0 and its own id.
    EXPECT_EQ(server_acks(), (std::vector<std::pair<int, int>>{{2, 0}, {0, 0x0909}}));
    ASSERT_EQ(k852_be_config_get(be, &dc), 0);
    EXPECT_STREQ(dc.location, "hall 3");
    EXPECT_EQ(dc.cfg_byte, 33);
    // The poll flag is a command, not a setting: it raises one event for the modules and is not
    // kept.
    EXPECT_EQ(dc.dc_flags & K852_DCF_POLL_NAT, 0);
    EXPECT_EQ(mod.count(K852_EV_NATPOLL), 1);
    EXPECT_EQ(updates.back(), "hall 3");
    cnip_dc d{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &d), 0);
    EXPECT_EQ(d.ato, 5);
    EXPECT_EQ(d.eto, 6);
    // MD5 needs a secret on the device.
    EXPECT_EQ(d.dev_flags & CNIP_DEV_MD5, 0);
    // Once the device holds a secret, the same flag in a second DC is taken.
    std::memset(d.secret, 0x5A, 16);
    ASSERT_EQ(cnip_ccrtr_config_set(h, &d), 0);
    cs_.send(k852_pkt(K852_PKT_DC, dc_body(0x090A, "hall 3", 0, K852_DEVF_MD5)), dev());
    ASSERT_TRUE(wait_server_acks(3));
    ASSERT_EQ(cnip_ccrtr_config_get(h, &d), 0);
    EXPECT_EQ(d.dev_flags & CNIP_DEV_MD5, CNIP_DEV_MD5);
    // The back-end is stopped before its area is opened here, so that the raw reads do not run
    // beside its own use of the blocks.
    stop_be(be);

    // The stored bytes: the vendor directory in block 1, the record in its
    // block, little-endian.
    cnip_nvm* nv = cnip_nvm_open(kArea);
    ASSERT_NE(nv, nullptr);
    uint8_t dir[64] = {};
    ASSERT_EQ(cnip_nvm_read(nv, 1, dir, sizeof dir), 12);
    // The second word is 0x0852 in little-endian order; the third, 2, is the block that the record
    // is read from below.
    EXPECT_EQ(to_hex(dir, 12), "01 00 00 00 52 08 00 00 02 00 00 00");
    uint8_t rec[300] = {};
    ASSERT_EQ(cnip_nvm_read(nv, 2, rec, sizeof rec), 276);
    // Only the device flags, the configuration byte and the location are set. The time-outs 5 and
    // 6 are not in this record: they went into the device's configuration, as checked above.
    Bytes want(276, 0);
    want[4] = K852_DEVF_MD5;
    want[5] = 33;
    std::memcpy(want.data() + 20, "hall 3", 6);
    EXPECT_EQ(to_hex(rec, 276), to_hex(want));
    cnip_nvm_close(nv);

    be = start_be(h);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(location_of(be), "hall 3");
    stop_be(be);
    stop(h);
  });
}

TEST_F(K852Test, AVolatileDeviceForgetsTheLocationAtRestart) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    k852_dc dc{};
    std::snprintf(dc.location, sizeof dc.location, "gone");
    // The set succeeds and is seen by the next get, but it lives only as long as this back-end:
    // the next one on the same device starts from the default.
    EXPECT_EQ(k852_be_config_set(be, &dc), 0);
    EXPECT_EQ(location_of(be), "gone");
    stop_be(be);
    be = start_be(h);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(location_of(be), "unknown");
    stop_be(be);
    stop(h);
  });
}

TEST_F(K852Test, AStoreThatFailsIsRefusedAndChangesNothing) {
  run([&] {
    storetest::StoreBoard board;
    // Damaged storage: the area holds no block memory.
    storetest::put_file(kArea, area_file(Bytes(16, 0xEE)));
    // The damaged area is in place before the device and its back-end start, so they never see a
    // usable one.
    cnip_ccrtr_inst* h = registered(CNIP_IF_FIXED_CS);
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    g_at_server.clear();
    ASSERT_EQ(cnip_demux_register_vendor(cs_.endpoint(), k852_vendor_code, at_server, nullptr), 0);
    cs_.send(k852_pkt(K852_PKT_DC, dc_body(0x0C01, "never")), dev());
    ASSERT_TRUE(wait_server_acks(1));
    EXPECT_EQ(server_acks(), (std::vector<std::pair<int, int>>{{3, 0x0C01}}));
    EXPECT_EQ(location_of(be), "unknown");
    cnip_dc d{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &d), 0);
    // 5 is the time-out that dc_body puts into the DC, so finding it here would mean that the
    // refused DC had been applied in part.
    EXPECT_NE(d.ato, 5);
    k852_dc dc{};
    std::snprintf(dc.location, sizeof dc.location, "console");
    // A local set fails in the same way: when the store exists but cannot be written, the change
    // is not taken.
    EXPECT_EQ(k852_be_config_set(be, &dc), -1);
    stop_be(be);
    stop(h);
  });
}

TEST_F(K852Test, CallbacksOptionsAndCodesNobodyOwns) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    TestModule mod;
    add_module(be, &mod);
    auto cfgupd = [](k852_bectx*, const k852_dc*, void*) {};
    auto devsig = [](k852_bectx*, const k852_devsignal*, void*) { return int32_t(0); };
    auto reboot = [](k852_bectx*, void*) { return int32_t(1); };
    struct Case {
      const char* what;
      std::function<int32_t(bool)> reg;  // true: a callback, false: none
    };
    // The unary plus turns each lambda into a function pointer, which the conditional needs to
    // pair it with nullptr.
    for (const Case& c : {Case{"cfgupd", [&](bool on) { return k852_be_register_cfgupd_cb(be, on ? +cfgupd : nullptr, nullptr); }},
                          Case{"devsignal", [&](bool on) { return k852_be_register_devsignal_cb(be, on ? +devsig : nullptr, nullptr); }},
                          Case{"reboot", [&](bool on) { return k852_be_register_reboot_cb(be, on ? +reboot : nullptr, nullptr); }}}) {
      // One callback at a time: a second is refused with -1 while the first is registered, null
      // frees the place, and then a new one is taken.
      EXPECT_EQ(c.reg(true), 0) << c.what;
      EXPECT_EQ(c.reg(true), -1) << c.what;
      EXPECT_EQ(c.reg(false), 0) << c.what;
      EXPECT_EQ(c.reg(true), 0) << c.what;
    }
    // Code 9 is nobody's.
    k852_be_cfg_event* ev = k852_be_cfg_event_alloc(9, 0, nullptr, 0);
    EXPECT_EQ(k852_be_config_event_sync(be, ev), -1);
    // The caller keeps its own reference whatever the call returned, so it releases the event on
    // failure as well.
    k852_be_cfg_event_release(ev);
    // Bit 0 from 0 to 1 starts the probe (event 7 to the modules); the
    // bit stays the probe module's, bit 2 is taken.
    k852_be_options o{K852_BEF_PROBING | K852_BEF_NAT_IP_ONLY, {0x0A000001, 1629}};
    EXPECT_EQ(k852_be_options_set(be, &o), 0);
    EXPECT_EQ(mod.count(K852_EV_PROBE_START), 1);
    k852_be_options got{};
    EXPECT_EQ(k852_be_options_get(be, &got), 0);
    EXPECT_EQ(got.flags & (K852_BEF_PROBING | K852_BEF_NAT_IP_ONLY), K852_BEF_NAT_IP_ONLY);
    EXPECT_EQ(got.probe[0], 0x0A000001u);
    EXPECT_EQ(got.probe[1], 1629u);
    o.flags = 0;
    EXPECT_EQ(k852_be_options_set(be, &o), 0);
    // Bit 0 already read back as 0, so writing zero flags is no change from 1 to 0 and raises no
    // stop event.
    EXPECT_EQ(mod.count(K852_EV_PROBE_STOP), 0);
    stop_be(be);
    // Calls on a back-end that has ended.
    k852_dc after{};
    EXPECT_EQ(k852_be_config_get(be, &after), -1);
    EXPECT_EQ(k852_be_shutdown(be), 0);
    stop(h);
  });
}

TEST_F(K852Test, ModulesGetWhatTheCoreLeavesInOrderAndLargeAnswersGoInSegments) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    TestModule first, second;
    // The second answers remote interface requests with a packet of 1220
    // bytes.
    second.on = [](k852_bectx* b, evqueue_event* ev) {
      // Returning 0 leaves the event to others; returning 1 says that this module has dealt with
      // it.
      if (ev->type != K852_EV_RCV) return 0;
      auto* m = static_cast<cnip_msg*>(ev->ptr);
      if (k852_msg_type(m) != K852_PKT_NIC_REQ) return 0;
      cnip_req r{};
      cnip_buffer_to_req(m->payload, m->payload_len, &r);
      cnip_msg* a = cnip_alloc_msg(K852_PKT_NIC_RES, 1200);
      cnip_wr16(a->pkt + CNIP_HDR_VENDOR_OFS, k852_vendor_code);
      for (int i = 0; i < 1200; ++i) a->payload[i] = uint8_t(i);
      k852_bectx_xmt_response_msg(b, &r, &m->peer, 0x12345678, a);
      return 1;
    };
    add_module(be, &first);
    add_module(be, &second);
    {
      Peer tool(cstest::addr(3), 0);
      // The flag asks for all segments at once, so one request is enough to bring the whole
      // answer.
      tool.send(k852_pkt(K852_PKT_NIC_REQ, req(0x0D01, CNIP_REQ_ALL_SEGS)), dev());
      tool.send(k852_pkt(K852_PKT_DC_REQ, req(0x0D02)), dev());
      tool.send(k852_pkt(K852_PKT_ACK, Bytes(8, 0)), dev());
      ASSERT_TRUE(wait_count(tool, CNIP_PKT_SEGMENT, 3));
      std::vector<Pkt> segs = tool.of(CNIP_PKT_SEGMENT);
      std::vector<size_t> sizes;
      for (const Pkt& s : segs) {
        sizes.push_back(s.bytes.size());
        EXPECT_EQ(s.vendor(), k852_vendor_code);
      }
      // Each segment spends 28 bytes, 20 of packet header and 8 of segment header, leaving 504,
      // 504 and 212 bytes: together the 1220 of the packet.
      EXPECT_EQ(sizes, (std::vector<size_t>{532, 532, 240}));
      Bytes last = segs[2].payload();
      // The value handed to the transmit call, then c0, the request id 0d01, and 02 for the third
      // segment, counted from zero.
      EXPECT_EQ(to_hex(Bytes(last.begin(), last.begin() + 8)), "12 34 56 78 c0 0d 01 02");
    }
    // The first module declined the request and so the second got it. The DC request and the ACK
    // reached neither, because the core deals with both.
    EXPECT_EQ(first.pkt_types, std::vector<uint8_t>{K852_PKT_NIC_REQ});
    EXPECT_EQ(second.pkt_types, std::vector<uint8_t>{K852_PKT_NIC_REQ});
    stop_be(be);
    // Every module hears the end, in order.
    EXPECT_EQ(first.count(K852_EV_MOD_SHUTDOWN), 1);
    EXPECT_EQ(second.count(K852_EV_MOD_SHUTDOWN), 1);
    stop(h);
  });
}

// A module that keeps the thread busy for `hold_ms` on config code 21 and
// then completes it with 5.
uint32_t g_hold_ms;
int holding_module(k852_bectx*, evqueue_event* ev) {
  if (ev->type != K852_EV_CONFIG) return 0;
  auto* cfg = static_cast<k852_be_cfg_event*>(ev->ptr);
  if (cfg->code != 21) return 0;
  _OssiThreadDelay(g_hold_ms);
  // By now the caller may have timed out and released its event, in which case the result 5
  // reaches nobody.
  k852_be_config_event_done(cfg, 5);
  return 1;
}

struct CallResult {
  // Starts at 1, which is neither success nor one of the error codes checked here, so a call that
  // has not returned stands out.
  int32_t result = 1;
  uint32_t took = 0;
};
// Global because the task entry cannot capture: the only thing it is given is the caller's index.
k852_bectx* g_be;
CallResult g_calls[2];

// Callers on tasks of their own that end right after the call: their
// records are gone when the back-end comes back to them.
void start_caller(int k) {
  rtems_id id = 0;
  ASSERT_EQ(rtems_task_create(rtems_build_name('C', 'A', 'L', 'L'), 50, 16384, RTEMS_PREEMPT, 0, &id),
            RTEMS_SUCCESSFUL);
  ASSERT_EQ(rtems_task_start(
                id,
                [](rtems_task_argument a) {
                  int i = int(a);
                  uint32_t t0 = rtems_clock_ticks_since_boot();
                  // Caller 0 occupies the back-end's thread with code 21; caller 1 makes an
                  // ordinary get that has to queue behind it.
                  if (i == 0) {
                    k852_be_cfg_event* ev = k852_be_cfg_event_alloc(21, 0, nullptr, 64);
                    g_calls[i].result = k852_be_config_event_sync(g_be, ev);
                    k852_be_cfg_event_release(ev);
                  } else {
                    // This record is on the task's own stack, which goes away with the task, so a
                    // late answer must not be written into it.
                    k852_dc dc{};
                    g_calls[i].result = k852_be_config_get(g_be, &dc);
                  }
                  g_calls[i].took = rtems_clock_ticks_since_boot() - t0;
                  // An RTEMS task must not return from its entry, so it deletes itself.
                  rtems_task_delete(RTEMS_SELF);
                },
                rtems_task_argument(k)),
            RTEMS_SUCCESSFUL);
}

TEST_F(K852Test, CallsThatTimeOutAreCompletedLaterWithoutTouchingTheirCallers) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    g_be = start_be(h);
    ASSERT_NE(g_be, nullptr);
    TestModule mod;
    mod.on = holding_module;
    add_module(g_be, &mod);
    // The hold outlasts the 15-second time-out by one second. Caller 0 gives up at 15000 ms and
    // caller 1 at 15010; the thread comes free at 16000 and finishes both calls, and the checks
    // run at about 17010.
    g_hold_ms = 16000;
    g_calls[0] = g_calls[1] = {};
    start_caller(0);
    // Lets the first call reach the thread before the second is queued; in the other order the get
    // would be answered at once.
    sleep_ms(10);
    start_caller(1);
    sleep_ms(17000);
    EXPECT_EQ(g_calls[0].result, -62);
    EXPECT_EQ(g_calls[0].took, 15000u);
    EXPECT_EQ(g_calls[1].result, -62);
    EXPECT_EQ(g_calls[1].took, 15000u);
    // It answers again.
    EXPECT_EQ(location_of(g_be), "unknown");
    stop_be(g_be);
    stop(h);
  });
}

TEST_F(K852Test, ShutdownOfABlockedBackEndGivesUpAfterTwentySeconds) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    g_be = start_be(h);
    ASSERT_NE(g_be, nullptr);
    TestModule mod;
    mod.on = holding_module;
    add_module(g_be, &mod);
    // The shutdown starts at 10 ms and gives up at 20010, while the thread is held until 25000.
    // The sleep after it ends at about 26010, when the thread has had time to finish.
    g_hold_ms = 25000;
    g_calls[0] = {};
    start_caller(0);
    sleep_ms(10);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(k852_be_shutdown(g_be), -62);
    EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 20000u);
    sleep_ms(6000);
    // The thread has ended meanwhile; the references the shutdown would
    // have dropped are the caller's to drop.
    EXPECT_FALSE(k852_be_valid(g_be));
    // The request to end stayed queued although the shutdown call had given up, so the module is
    // still told once.
    EXPECT_EQ(mod.count(K852_EV_MOD_SHUTDOWN), 1);
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    stop(h);
  });
}

}  // namespace
}  // namespace k852test
