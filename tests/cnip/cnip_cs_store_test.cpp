// The configuration server's stored state: the records in bytes, a restart
// that brings back channel and members, damaged and older stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/cnip/cs_fixture.h"

namespace {

using namespace cstest;

// Stored values are little-endian, and writing them byte by byte keeps the expected records
// independent of the host. For example, 1628 = 0x065C becomes 5C 06.
void le16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Copies no terminator; the records are zero-filled beforehand, so a name shorter than its field
// ends in zeros.
void text(Bytes& b, size_t at, const char* s) { std::memcpy(b.data() + at, s, std::strlen(s)); }

// Reads one record of an NV area and cuts the buffer to the length read. A missing or unreadable
// record gives an empty result, which then fails the caller's comparison.
Bytes nvm_record(int32_t id, uint16_t rec) {
  cnip_nvm* h = cnip_nvm_open(id);
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return {};
  Bytes b(8192);
  int n = cnip_nvm_read(h, rec, b.data(), uint32_t(b.size()));
  cnip_nvm_close(h);
  b.resize(n > 0 ? size_t(n) : 0);
  return b;
}

// The records of a channel file by type, in listing order.
struct ChannelFile {
  std::vector<std::pair<uint16_t, Bytes>> recs;
  // The first byte of a record is its type: 1 for the channel, 2 for a member, 3 for a CR.
  std::vector<Bytes> of(uint8_t type) const {
    std::vector<Bytes> out;
    for (const auto& [n, b] : recs) {
      if (!b.empty() && b[0] == type) out.push_back(b);
    }
    return out;
  }
};

// Reads a whole channel file through the block layer, so it must run while no server has that file
// open. If the open fails, the result has no records.
ChannelFile read_channel_file(uint32_t uid) {
  ChannelFile f;
  cnip_nvblm* h = nullptr;
  EXPECT_EQ(cnip_nvblm_open(int32_t(uid), CNIP_CS_CHNL_BLOCKS, CNIP_CS_CHNL_BLOCKSIZE, &h), 0);
  if (h == nullptr) return f;
  int total = 0;
  // The first listing has no buffer and only asks for the number of records; the second fills an
  // array of that size, which has at least one element so that its pointer is valid for an empty
  // file.
  cnip_nvblm_dir(h, nullptr, 0, &total);
  std::vector<cnip_nvblm_dirent> dir(size_t(std::max(total, 1)));
  int n = cnip_nvblm_dir(h, dir.data(), total, &total);
  for (int i = 0; i < n; ++i) {
    Bytes b(size_t(cnip_nvblm_sizeof(h, dir[size_t(i)].record)));
    cnip_nvblm_read(h, dir[size_t(i)].record, b.data(), uint32_t(b.size()));
    f.recs.push_back({dir[size_t(i)].record, b});
  }
  EXPECT_EQ(cnip_nvblm_close(h), 0);
  return f;
}

// Builds the 60 bytes of a member without NAT: port at 2, UID at 4, address at 8, DC datetime at
// 20 and name at 44. The NAT address at 12, the NAT port at 16 and the committed list datetime at
// 24 stay zero for the caller to fill.
Bytes member_rec(uint32_t uid, uint32_t ip, uint16_t port, const char* name, uint32_t dc_dt = kEpoch) {
  Bytes r(60, 0);
  r[0] = 2;
  le16(r, 2, port);
  le32(r, 4, uid);
  le32(r, 8, ip);
  le32(r, 20, dc_dt);
  text(r, 44, name);
  return r;
}

// Builds the 120 bytes of a channel record, with the list's datetime at 56, right after the 16
// bytes of the name.
Bytes channel_rec(const char* name, uint32_t cto, uint32_t cm_dt) {
  Bytes r(120, 0);
  r[0] = 1;
  le32(r, 4, cto);
  text(r, 40, name);
  le32(r, 56, cm_dt);
  return r;
}

// A member's CR in the stored compact form.
Bytes cr_rec(uint32_t datetime, uint32_t ip, uint16_t port) {
  Bytes pkt = cr_packet(datetime, ip, port);
  // The compact form is made from the body alone, so the 20 bytes in front of it are dropped.
  Bytes body(pkt.begin() + 20, pkt.end());
  Bytes out(256);
  int n = cnip_deflate_cr_buffer(body.data(), int(body.size()), out.data(), int(out.size()));
  EXPECT_GT(n, 0);
  out.resize(size_t(std::max(n, 0)));
  // In the store the first byte of the compact form holds the record type.
  if (!out.empty()) out[0] = 3;
  return out;
}

// Prepares the context area of a server that knew the given channels. The context record needs the
// number of the UID list, which is known only after the list is written, so a blank context first
// takes record 1 and is then written again.
void write_context(const std::vector<uint32_t>& uids) {
  // The test enters the OS services as the server would, before any store.
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  cnip_nvm* h = cnip_nvm_open(CNIP_CS_NV_CTX_ID);
  ASSERT_NE(h, nullptr);
  Bytes list(4 * uids.size());
  for (size_t i = 0; i < uids.size(); ++i) le32(list, 4 * i, uids[i]);
  // Record number 0 asks for a new record, and the write puts the number it chose into the
  // variable. The second write through one therefore replaces record 1.
  uint16_t one = 0, list_rec = 0;
  Bytes ctx(200, 0);
  ASSERT_EQ(cnip_nvm_write(h, &one, ctx.data(), 200), 200);  // record 1 comes first
  ASSERT_EQ(cnip_nvm_write(h, &list_rec, list.data(), uint32_t(list.size())), int(list.size()));
  // The context holds the number of channels at 4, the list's record number at 8 and the flags at
  // 10.
  le32(ctx, 4, uint32_t(uids.size()));
  le16(ctx, 8, list_rec);
  le16(ctx, 10, CNIP_CS_ROAMING);
  ASSERT_EQ(cnip_nvm_write(h, &one, ctx.data(), 200), 200);
  ASSERT_EQ(cnip_nvm_sync(h, false), 0);
  ASSERT_EQ(cnip_nvm_close(h), 0);
}

// Stores each record as a new one, in the order given. That order matters to the tests, because
// the server loads the file in listing order.
void write_channel_file(uint32_t uid, const std::vector<Bytes>& recs) {
  cnip_nvblm* h = nullptr;
  ASSERT_EQ(cnip_nvblm_open(int32_t(uid), CNIP_CS_CHNL_BLOCKS, CNIP_CS_CHNL_BLOCKSIZE, &h), 0);
  for (const Bytes& r : recs) {
    uint16_t n = 0;
    ASSERT_EQ(cnip_nvblm_write(h, &n, r.data(), uint32_t(r.size())), int(r.size()));
  }
  ASSERT_EQ(cnip_nvblm_close(h), 0);
}

class CsStore : public CsTest {};

TEST_F(CsStore, StateInBytesAndBackAfterARestart) {
  run([&] {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "chan"), 0);
    cnip_cs_chnl_info c = chnl(0);
    c.cto = 1500;
    ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &c), 0);
    // A member behind a NAT router: its public port is no 1628.
    Peer p(addr(40), 0);
    make_device(p);
    p.nat_header = true;
    p.priv_ip = 0x0A000001;
    p.priv_port = 1628;
    // The device reports its private address in its own configuration, and it has to agree with
    // the member added below.
    p.dc.ip = 0x0A000001;
    p.dc.port = 1628;
    cnip_cs_member_info m{};
    m.ip = 0x0A000001;
    m.port = 1628;
    m.nat_ip = p.ip();
    m.nat_port = p.port();
    std::snprintf(m.name, sizeof m.name, "nat");
    ASSERT_EQ(cnip_cs_member_add(cs_, 0, &m), 0);
    sleep_ms(3000);
    ASSERT_EQ(dev(m.uid)->state, CNIP_CSDEV_READY);
    // Both datetimes live in the running server, so they are taken before the stop.
    uint32_t cm_dt = chnl_rec()->cm->datetime;
    uint32_t committed = dev(m.uid)->cm_datetime;
    stop();

    Bytes ctx = nvm_record(CNIP_CS_NV_CTX_ID, 1);
    ASSERT_EQ(ctx.size(), 200u);
    // The list's record number is not fixed, so it is read from the context and put into the
    // expected bytes; the remaining bytes are compared exactly.
    uint16_t list_rec = uint16_t(ctx[8] | ctx[9] << 8);
    Bytes want(200, 0);
    want[4] = 1;                 // one channel
    le16(want, 8, list_rec);
    want[10] = 0x02;             // roaming, as an empty store starts
    EXPECT_EQ(ctx, want);
    EXPECT_EQ(nvm_record(CNIP_CS_NV_CTX_ID, list_rec), (Bytes{0x01, 0x01, 0x00, 0x00}));  // UID 257

    ChannelFile f = read_channel_file(CNIP_CS_FIRST_CHNL_UID);
    ASSERT_EQ(f.of(1).size(), 1u);
    EXPECT_EQ(f.of(1)[0], channel_rec("chan", 1500, cm_dt));
    ASSERT_EQ(f.of(2).size(), 1u);
    Bytes mr = member_rec(m.uid, 0x0A000001, 1628, "nat");
    EXPECT_EQ(Bytes(mr.begin() + 2, mr.begin() + 4), (Bytes{0x5C, 0x06}));
    le32(mr, 12, p.ip());
    le16(mr, 16, p.port());      // the NAT port
    // The committed CM datetime as of the last channel write.
    uint32_t stored = f.of(2)[0][24] | f.of(2)[0][25] << 8 | f.of(2)[0][26] << 16 | uint32_t(f.of(2)[0][27]) << 24;
    EXPECT_LE(stored, committed);
    EXPECT_GE(stored, kEpoch);
    le32(mr, 24, stored);
    EXPECT_EQ(f.of(2)[0], mr);
    ASSERT_EQ(f.of(3).size(), 1u);
    cnip_addr a{};
    uint32_t dt = 0;
    Bytes cr = f.of(3)[0];
    EXPECT_GE(cnip_inflate_cr_buffer_info(cr.data(), int(cr.size()), &a, &dt), 28);
    EXPECT_EQ(dt, kEpoch);

    // Back as stored, at the same NAT port, and registered again.
    ASSERT_EQ(start(), 0);
    EXPECT_STREQ(chnl(0).name, "chan");
    EXPECT_EQ(chnl(0).cto, 1500u);
    cnip_cs_member_info back = member(m.uid);
    EXPECT_EQ(back.ip, 0x0A000001u);
    EXPECT_EQ(back.port, 1628);
    EXPECT_EQ(back.nat_ip, p.ip());
    EXPECT_EQ(back.nat_port, p.port());
    EXPECT_EQ(back.cr_datetime, kEpoch);
    EXPECT_STREQ(back.name, "nat");
    // Time for the peer to register again with the restarted server.
    sleep_ms(3000);
    EXPECT_EQ(dev(m.uid)->state, CNIP_CSDEV_READY);
    EXPECT_EQ(chnl_rec()->cm->datetime, cm_dt);  // nothing changed
    stop();
  });
}

TEST_F(CsStore, DamagedRecordsAreDeletedAndTheChannelStillLoads) {
  run([&] {
    write_context({CNIP_CS_FIRST_CHNL_UID});
    ASSERT_EQ(cnip_msg_pool_init(), 0);  // for the codecs
    Bytes short_member = member_rec(9, addr(19), 1628, "short");
    // Half of a member record's 60 bytes, so the name field is missing altogether.
    short_member.resize(30);
    Bytes bad_head = cr_rec(kEpoch, addr(13), 1628);
    bad_head[1] = 0x40;  // no known head
    // The members are stored as 7, 3, 5 to make the sorting visible. One CR has an address that no
    // member has, and the damaged CR comes before the good one for the same member, so loading has
    // to go on past it.
    write_channel_file(CNIP_CS_FIRST_CHNL_UID,
                       {channel_rec("old", 0, kEpoch), member_rec(7, addr(17), 1628, "seven"),
                        member_rec(3, addr(13), 1628, "three"), short_member, member_rec(5, addr(15), 1628, "five"),
                        cr_rec(kEpoch + 9, addr(99), 1628), bad_head, cr_rec(kEpoch + 3, addr(13), 1628)});
    // The test gives its pool reference back before the server starts and takes its own.
    cnip_msg_pool_free();
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(chnl(0).members, 3);
    EXPECT_STREQ(chnl(0).name, "old");
    // Sorted by UID, the CR linked to its member.
    const cnip_chnl* c = chnl_rec();
    EXPECT_EQ(c->devs[0].uid, 3u);
    EXPECT_EQ(c->devs[1].uid, 5u);
    EXPECT_EQ(c->devs[2].uid, 7u);
    EXPECT_EQ(member(3).cr_datetime, kEpoch + 3);
    EXPECT_STREQ(member(3).name, "three");
    // No CR was stored for this member, so its datetime is 0.
    EXPECT_EQ(member(5).cr_datetime, 0u);
    stop();
    // The file is read after the stop to show that the bad records were deleted from the store and
    // not merely skipped in memory.
    ChannelFile f = read_channel_file(CNIP_CS_FIRST_CHNL_UID);
    EXPECT_EQ(f.of(2).size(), 3u);  // the short one is gone
    ASSERT_EQ(f.of(3).size(), 1u);  // the orphan and the damaged one are gone
    cnip_addr a{};
    uint32_t dt = 0;
    cnip_inflate_cr_buffer_info(f.of(3)[0].data(), int(f.of(3)[0].size()), &a, &dt);
    EXPECT_EQ(dt, kEpoch + 3);
  });
}

TEST_F(CsStore, MembersBeyondTheCapacityAreNotLoadedButKept) {
  run([&] {
    write_context({CNIP_CS_FIRST_CHNL_UID});
    ASSERT_EQ(cnip_msg_pool_init(), 0);  // for the codecs
    // UID 5 comes last, so it is the one left out when there is room for two. The file order
    // decides this, not the UID: 7 is loaded although it is higher.
    write_channel_file(CNIP_CS_FIRST_CHNL_UID,
                       {channel_rec("full", 0, kEpoch), member_rec(7, addr(17), 1628, "seven"),
                        member_rec(3, addr(13), 1628, "three"), member_rec(5, addr(15), 1628, "five"),
                        cr_rec(kEpoch + 5, addr(15), 1628)});
    cnip_msg_pool_free();
    cnip_cs_init_cfg cfg{};
    cfg.max_members = 2;
    ASSERT_EQ(start(cfg), 0);
    ASSERT_EQ(chnl(0).members, 2);
    EXPECT_STREQ(member(3).name, "three");
    EXPECT_STREQ(member(7).name, "seven");
    cnip_cs_member_info none{};
    EXPECT_NE(cnip_cs_member_get(cs_, 5, &none), 0);
    // A change is stored; the member left out stays in the file with its CR.
    cnip_cs_chnl_info c = chnl(0);
    // A changed setting makes the server write the channel, which is the moment at which the
    // member left out could be lost.
    c.cto = 900;
    ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &c), 0);
    stop();
    ChannelFile f = read_channel_file(CNIP_CS_FIRST_CHNL_UID);
    EXPECT_EQ(f.of(2).size(), 3u);
    // This CR belongs to a member that is not in memory, yet it must not be deleted as an orphan
    // is in the test above.
    EXPECT_EQ(f.of(3).size(), 1u);
    ASSERT_EQ(f.of(1).size(), 1u);
    EXPECT_EQ(f.of(1)[0][4], 0x84);  // 900 = 0x384
    EXPECT_EQ(f.of(1)[0][5], 0x03);
  });
}

TEST_F(CsStore, SingleChannelAreaOfTheOlderLayoutIsConverted) {
  run([&] {
    // NV area 257, version 1: two members, the second added automatically.
    Bytes v1(60 + 2 * 36, 0);
    // The head has the member count at 0, and the cto, name and datetime at the same offsets as
    // the newer channel record.
    le16(v1, 0, 2);
    le32(v1, 4, 2500);
    text(v1, 40, "legacy");
    le32(v1, 56, kEpoch + 50);
    // The second member starts at 60 + 36 = 96. Within a member, the address is at 0, the NAT
    // address at 4, the port at 8, the flags at 10, the datetime at 12 and the name at 20.
    size_t m0 = 60, m1 = 96;
    le32(v1, m0, addr(21));
    le16(v1, m0 + 8, 1628);
    le32(v1, m0 + 12, kEpoch);
    text(v1, m0 + 20, "first");
    le32(v1, m1, addr(22));
    le32(v1, m1 + 4, addr(60));
    le16(v1, m1 + 8, 1629);
    // The top bit marks a member that was added automatically, and must come back as
    // CNIP_CSDEV_AUTO.
    le16(v1, m1 + 10, 0x8000);
    text(v1, m1 + 20, "second");
    _OssiExec(nullptr, 0, 0, nullptr, 0);
    cnip_nvm* h = cnip_nvm_open(CNIP_CS_NV_OLD_ID);
    ASSERT_NE(h, nullptr);
    uint16_t one = 0;
    ASSERT_EQ(cnip_nvm_write(h, &one, v1.data(), uint32_t(v1.size())), int(v1.size()));
    ASSERT_EQ(cnip_nvm_sync(h, false), 0);
    ASSERT_EQ(cnip_nvm_close(h), 0);

    ASSERT_EQ(start(), 0);
    ASSERT_EQ(chnl(0).uid, CNIP_CS_FIRST_CHNL_UID);
    EXPECT_STREQ(chnl(0).name, "legacy");
    EXPECT_EQ(chnl(0).cto, 2500u);
    ASSERT_EQ(chnl(0).members, 2);
    // The old layout has no UIDs, so the conversion assigns them. The test finds the first one
    // through the channel and steps on from there.
    cnip_cs_member_info a = member(chnl(0).first_uid);
    EXPECT_STREQ(a.name, "first");
    EXPECT_EQ(a.ip, addr(21));
    EXPECT_EQ(a.flags, 0);
    cnip_cs_member_info b{};
    ASSERT_EQ(cnip_cs_member_get_next(cs_, a.uid, 1, &b), 0);
    EXPECT_STREQ(b.name, "second");
    EXPECT_EQ(b.nat_ip, addr(60));
    EXPECT_EQ(b.nat_port, 0);  // a get shows 0 for the member's own port
    EXPECT_EQ(b.flags, CNIP_CSDEV_AUTO);
    stop();
    // The channel is a block file now, with both members.
    ChannelFile f = read_channel_file(CNIP_CS_FIRST_CHNL_UID);
    EXPECT_EQ(f.of(1).size(), 1u);
    EXPECT_EQ(f.of(2).size(), 2u);
  });
}

}  // namespace
