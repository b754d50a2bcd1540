// The configuration server's K852 extension: NAT probes and the
// non-authenticated diagnostics answered at the server's port, everything
// else dropped, one plug-in per server.
#include <md5.h>

#include <cstring>

#include "firmware/k852/k852.h"
#include "firmware/k852/k852_cs_ext.h"
#include "tests/cnip/cs_fixture.h"

namespace cstest {
namespace {

using cniptest::hex;
using cniptest::to_hex;

// Drives a running configuration server with hand-built packets from simulated peers and checks
// what comes back, and to whom. A body is wrapped in a 20-byte header, sent by a peer, and the
// reply is awaited by polling the peer's log. Silence is shown by sleeping for a fixed time and
// then counting. The extension is registered after the server has started, and peers live in an
// inner block so that they are gone before the server stops.
Bytes k852_pkt(uint8_t type, const Bytes& body) {
  Bytes p(20, 0);
  cnip_wr16(p.data(), uint16_t(20 + body.size()));
  p[2] = 1;
  p[3] = type;
  cnip_wr16(p.data() + 6, k852_vendor_code);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A 16-byte body with the time at offset 0 and the request id at offset 5, where the probe reader
// of the server looks for them.
Bytes req16(uint16_t id) {
  Bytes b(16, 0);
  cnip_wr32(b.data(), 0x01020304);
  cnip_wr16(b.data() + 5, id);
  return b;
}

// Looks up to 400 times, 5 ms apart, so about two seconds at most, and returns early once n
// packets of the type have arrived. More than n also counts as success, so exact counts need their
// own check.
bool wait_for(const Peer& p, uint8_t type, size_t n) {
  for (int i = 0; i < 400 && p.count(type) < n; ++i) sleep_ms(5);
  return p.count(type) >= n;
}

class CsExt : public CsTest {};

TEST_F(CsExt, NatProbesAreAnsweredWithTheServersNatAddressAndNoSession) {
  // Runs the server once without a NAT address and once with one, since the answer has to state
  // either.
  for (uint32_t nat : {0u, 0xC6336401u}) {
    run([&] {
      cnip_cs_init_cfg c{};
      c.nat_ip = nat;
      ASSERT_EQ(start(c), 0);
      ASSERT_EQ(k852_cs_ext_register(cs_, 10), 0);
      {
        Peer p(addr(10), 0);
        p.send(k852_pkt(K852_PKT_NATPROBE, req16(0x0505)), server());
        // Too short to name its id: not answered.
        p.send(k852_pkt(K852_PKT_NATPROBE, Bytes(15, 0)), server());
        ASSERT_TRUE(wait_for(p, K852_PKT_NATPROBE_RES, 1));
        // The answer to the good probe has arrived by now. The extra wait gives a wrong answer to
        // the short probe time to show up before the exact count.
        sleep_ms(100);
        ASSERT_EQ(p.count(K852_PKT_NATPROBE_RES), 1u);
        Pkt a = p.of(K852_PKT_NATPROBE_RES)[0];
        EXPECT_EQ(to_hex(Bytes(a.bytes.begin() + 8, a.bytes.begin() + 16)), "00 00 00 00 00 00 00 00");
        Bytes b = a.payload();
        k852_nat_probe_res r{};
        ASSERT_EQ(k852_buffer_to_nat_probe_res(b.data(), int(b.size()), &r), 24);
        EXPECT_EQ(r.req_id, 0x0505);
        EXPECT_EQ(r.datetime, 0x01020304u);
        EXPECT_EQ(r.src_ip, p.ip());
        EXPECT_EQ(r.src_port, p.port());
        EXPECT_EQ(r.nat_ip, nat);
        if (nat == 0) {
          EXPECT_EQ(to_hex(Bytes(b.begin() + 16, b.begin() + 20)), "ff ff ff ff");
        }
      }
      stop();
    });
  }
}

TEST_F(CsExt, AuthenticationNeedsAChannelAndShowsTheFirstChannelsSecret) {
  run([&] {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(k852_cs_ext_register(cs_, 11), 0);
    {
      Peer p(addr(10), 0);
      // Sub-code 1 with request id 0x0031; the 8-byte head is the whole request.
      const Bytes ask = k852_pkt(K852_PKT_NONAUTH_DIAG, hex("01 00 31 00 00 00 00 00"));
      p.send(ask, server());
      sleep_ms(200);
      EXPECT_EQ(p.count(K852_PKT_NONAUTH_DIAG), 0u);
      // The same request that met silence is answered once a channel exists. No restart or new
      // registration is needed in between.
      ASSERT_EQ(cnip_cs_chnl_add(cs_, "default"), 0);
      p.send(ask, server());
      ASSERT_TRUE(wait_for(p, K852_PKT_NONAUTH_DIAG, 1));
      // The sub-code returns with its top bit set, 01 as 81. The id is repeated and 0b is the
      // device id 11 given at registration. MD5 is still off, so no digest follows.
      EXPECT_EQ(to_hex(p.of(K852_PKT_NONAUTH_DIAG)[0].payload()), "81 00 31 00 00 00 00 00 00 00 00 00 00 0b 00 00");

      // Starts from the channel's current settings so that just the MD5 switch and the secret
      // change.
      cnip_cs_chnl_info info = chnl(0);
      info.md5 = 1;
      for (int i = 0; i < 16; ++i) info.secret[i] = uint8_t(0x30 + i);
      ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &info), 0);
      p.send(ask, server());
      ASSERT_TRUE(wait_for(p, K852_PKT_NONAUTH_DIAG, 2));
      Pkt a = p.of(K852_PKT_NONAUTH_DIAG)[1];
      // 20 bytes of header, 16 of body and 16 of digest. The check must stop the test on failure
      // because the slices below read up to byte 52.
      ASSERT_EQ(a.bytes.size(), 52u);
      Bytes first(a.bytes.begin(), a.bytes.begin() + 36);
      cnip_wr16(first.data(), 36);
      uint8_t zero[16] = {}, want[16];
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, first.data(), 36);
      MD5Update(&ctx, zero, 16);
      MD5Update(&ctx, info.secret, 16);
      MD5Final(want, &ctx);
      EXPECT_EQ(to_hex(a.bytes.data() + 36, 16), to_hex(want, 16));
    }
    stop();
  });
}

TEST_F(CsExt, NatDiagnosticsGoBackToTheSenderOtherTypesAreDropped) {
  run([&] {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(k852_cs_ext_register(cs_, 10), 0);
    {
      // The first two peers share an address and differ in port, which makes it possible to tell
      // whether a reply went to the sending port or to the port named in the request.
      Peer p(addr(10), 0), back(addr(10), 0), third(addr(11), 0);
      Bytes nat(32, 0);
      nat[0] = K852_DIAG_NAT_REQ;
      cnip_wr16(nat.data() + 1, 0x4141);
      cnip_wr32(nat.data() + 8, 777);
      // The request names the port of one peer and the address of another. The server must take
      // the port but keep the sender's address, so the reply reaches the second peer and the third
      // one gets nothing.
      cnip_wr16(nat.data() + 8 + 10, back.port());
      cnip_wr32(nat.data() + 8 + 12, third.ip());
      p.send(k852_pkt(K852_PKT_NONAUTH_DIAG, nat), server());
      ASSERT_TRUE(wait_for(back, K852_PKT_NONAUTH_DIAG, 1));
      Bytes r = back.of(K852_PKT_NONAUTH_DIAG)[0].payload();
      k852_diag_nat got{};
      ASSERT_EQ(r[0], K852_DIAG_NAT_RES);
      ASSERT_EQ(k852_buffer_to_diag_nat_res(r.data() + 8, int(r.size()) - 8, &got), 24);
      EXPECT_EQ(got.ticks, 777u);
      // The answer states the server's own endpoint first and then the sender as the server saw
      // it, not the endpoint named in the request.
      EXPECT_EQ(got.first.ip, cs_->ip);
      EXPECT_EQ(got.first.port, cs_->port);
      EXPECT_EQ(got.second.ip, p.ip());
      EXPECT_EQ(got.second.port, p.port());
      // A DC request, an answer and a short NAT diagnostics: nothing.
      p.send(k852_pkt(K852_PKT_DC_REQ, req16(1)), server());
      p.send(k852_pkt(K852_PKT_NONAUTH_DIAG, hex("83 00 01 00 00 00 00 00")), server());
      p.send(k852_pkt(K852_PKT_NONAUTH_DIAG, Bytes(nat.begin(), nat.end() - 1)), server());
      sleep_ms(300);
      // The sending peer has received nothing at all, not even the first reply, because that went
      // to the other port.
      EXPECT_EQ(p.log.size(), 0u);
      EXPECT_EQ(back.log.size(), 1u);
      EXPECT_EQ(third.log.size(), 0u);
    }
    stop();
  });
}

TEST_F(CsExt, OnePlugInPerServerAndAFailedExemptionWithdrawsIt) {
  run([&] {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(k852_cs_ext_register(cs_, 10), 0);
    // The refused call must leave the first registration in force. Had it replaced it, the answer
    // below would carry 16 instead of 10.
    EXPECT_LT(k852_cs_ext_register(cs_, 16), 0);
    {
      Peer p(addr(10), 0);
      p.send(k852_pkt(K852_PKT_NONAUTH_DIAG, hex("01 00 01 00 00 00 00 00")), server());
      ASSERT_EQ(cnip_cs_chnl_add(cs_, "default"), 0);
      p.send(k852_pkt(K852_PKT_NONAUTH_DIAG, hex("01 00 02 00 00 00 00 00")), server());
      ASSERT_TRUE(wait_for(p, K852_PKT_NONAUTH_DIAG, 1));
      // The first registration's device id.
      EXPECT_EQ(p.of(K852_PKT_NONAUTH_DIAG)[0].payload()[13], 10);
    }
    stop();
  });
  run([&] {
    ASSERT_EQ(start(), 0);
    // Another vendor's message type takes the place that the extension needs for its own, so its
    // registration fails halfway. The callback must then be null again, or the server would keep
    // calling a plug-in that reported failure.
    ASSERT_EQ(cnip_cs_register_nonauth_msg(cs_, 0x1234, 0x55), 0);
    EXPECT_LT(k852_cs_ext_register(cs_, 10), 0);
    EXPECT_EQ(cs_->vendor_cb, nullptr);
    EXPECT_EQ(k852_cs_ext_register(nullptr, 10), -22);
    stop();
  });
}

}  // namespace
}  // namespace cstest
