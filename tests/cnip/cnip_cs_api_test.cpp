// The configuration server's synchronous API: results of every operation,
// its checks without queueing, and calls that outlive their caller's wait
// (a stalled server; the sanitizer build catches any late write).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_cs.h"
#include "tests/cnip/cs_fixture.h"

namespace {

using namespace cstest;

// Adds two shortcuts to the server fixture: one brings up a server with an empty channel at index
// 0, the other adds a member and hands back the UID by which later calls name it.
class CsApi : public CsTest {
 protected:
  void up(cnip_cs_init_cfg cfg = {}) {
    ASSERT_EQ(start(cfg), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "chan"), 0);
  }
  // The add writes the new UID into the record it is given, and that is the value returned. A NAT
  // port of 0 means that the member's own port is used outside too.
  uint32_t add_at(uint32_t ip, uint16_t port, uint16_t flags = 0, uint32_t nat_ip = 0, uint16_t nat_port = 0,
                  uint32_t chnl = 0) {
    cnip_cs_member_info m{};
    m.ip = ip;
    m.port = port;
    m.nat_ip = nat_ip;
    m.nat_port = nat_port;
    m.flags = flags;
    EXPECT_EQ(cnip_cs_member_add(cs_, chnl, &m), 0);
    return m.uid;
  }
};

TEST_F(CsApi, BadHandleNullRecordsAndUidZeroAreRefusedWithoutQueueing) {
  run([&] {
    up();
    cnip_cs_ctx bogus{};
    cnip_cs_config cfg{};
    cnip_cs_chnl_info ci{};
    cnip_cs_member_info mi{};
    cnip_cs_member_index* list = nullptr;
    struct Case {
      const char* what;
      int got;
      int want;
    };
    // The calls run here, in the order of the list, while the vector is being built; the loop
    // below only compares results. The refusal code differs by call: -22 for most of the member
    // calls and for propagate, -1 for the others, while shutting down an unknown handle counts as
    // done and gives 0.
    std::vector<Case> cases = {
        {"config_get bad", cnip_cs_config_get(&bogus, &cfg), -1},
        {"config_get null", cnip_cs_config_get(cs_, nullptr), -1},
        {"config_set null", cnip_cs_config_set(cs_, nullptr), -1},
        {"chnl_add bad", cnip_cs_chnl_add(nullptr, "x"), -1},
        {"chnl_get null", cnip_cs_chnl_get(cs_, 0, nullptr), -1},
        {"chnl_set bad", cnip_cs_chnl_set(&bogus, 0, &ci), -1},
        {"chnl_index null", cnip_cs_chnl_index_get(cs_, 0, nullptr), -1},
        {"member_add null", cnip_cs_member_add(cs_, 0, nullptr), -1},
        {"member_get bad", cnip_cs_member_get(&bogus, 1, &mi), -22},
        {"member_get uid 0", cnip_cs_member_get(cs_, 0, &mi), -22},
        {"member_get null", cnip_cs_member_get(cs_, 1, nullptr), -22},
        {"member_get_next uid 0", cnip_cs_member_get_next(cs_, 0, 1, &mi), -22},
        {"member_del uid 0", cnip_cs_member_del(cs_, 0), -22},
        {"member_del bad", cnip_cs_member_del(&bogus, 1), -22},
        {"member_set null", cnip_cs_member_set(cs_, nullptr), -1},
        {"propagate bad", cnip_cs_propagate_now(&bogus), -22},
        {"member_move bad", cnip_cs_member_move(&bogus, 1, 0), -1},
        {"member_enable bad", cnip_cs_member_enable(&bogus, 1, 1), -1},
        {"check bad", cnip_cs_check_ctx(&bogus), -1},
        {"check good", cnip_cs_check_ctx(cs_), 0},
        {"shutdown bad", cnip_cs_shutdown(&bogus), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(list, nullptr);
    stop();
  });
}

TEST_F(CsApi, ServerSettings) {
  run([&] {
    up();
    cnip_cs_config c{};
    // The settings are read first and written back changed, because a set takes the whole record
    // and not single fields.
    ASSERT_EQ(cnip_cs_config_get(cs_, &c), 0);
    // Bits 2 and 15 are the start record's; bits 0 and 1 are applied.
    c.flags = CNIP_CS_AUTO_ADD | CNIP_CS_VOLATILE | CNIP_CS_EXACT_PORT;
    ASSERT_EQ(cnip_cs_config_set(cs_, &c), 0);
    ASSERT_EQ(cnip_cs_config_get(cs_, &c), 0);
    EXPECT_EQ(c.flags, CNIP_CS_AUTO_ADD);
    // The NAT address changes while the channels are empty.
    c.nat_ip = 0x0A000001;
    c.nat_port = 5000;
    ASSERT_EQ(cnip_cs_config_set(cs_, &c), 0);
    add_at(addr(10), 1628);
    // With a member anywhere it does not, and neither do the flags.
    cnip_cs_config n = c;
    // This record asks for a forbidden change and an allowed one together. It is refused as a
    // whole, so the flags read back below must still be the old ones.
    n.nat_ip = 0x0A000002;
    n.flags = CNIP_CS_ROAMING;
    EXPECT_EQ(cnip_cs_config_set(cs_, &n), -22);
    ASSERT_EQ(cnip_cs_config_get(cs_, &c), 0);
    EXPECT_EQ(c.nat_ip, 0x0A000001u);
    EXPECT_EQ(c.flags, CNIP_CS_AUTO_ADD);
    // Flag bits alone are applied while channels have members.
    c.flags = CNIP_CS_ROAMING;
    EXPECT_EQ(cnip_cs_config_set(cs_, &c), 0);
    ASSERT_EQ(cnip_cs_config_get(cs_, &c), 0);
    EXPECT_EQ(c.flags, CNIP_CS_ROAMING);
    EXPECT_EQ(c.num_chnls, 1u);
    EXPECT_GT(c.static_alloc, 0u);
    stop();
  });
}

TEST_F(CsApi, Channels) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    // The limit is set above 64 so that the add that fails below runs out of UIDs and not of
    // configured channels.
    cfg.max_chnls = 100;
    ASSERT_EQ(start(cfg), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "abcdefghijklmnopqrst"), 0);
    // The 20 letters are cut to 15, which leaves room for the terminator.
    EXPECT_STREQ(chnl(0).name, "abcdefghijklmno");
    // A storing server has 64 channel UIDs: 257, 261, ..., 509.
    for (int i = 1; i < 64; ++i) ASSERT_EQ(cnip_cs_chnl_add(cs_, nullptr), 0) << i;
    // UIDs go up in steps of 4, so index 63 has 257 + 4 * 63 = 509.
    EXPECT_EQ(chnl(63).uid, 509u);
    EXPECT_EQ(cnip_cs_chnl_add(cs_, "65th"), -1);
    // Deleting index 0 moves the others down; UIDs stay.
    EXPECT_EQ(cnip_cs_chnl_del(cs_, 0), 0);
    EXPECT_EQ(chnl(0).uid, 261u);
    EXPECT_EQ(chnl(62).uid, 509u);
    // The deletion channel sits right after the ordinary ones: with 63 of them left it is found at
    // index 63, and index 64 is out of range.
    EXPECT_EQ(chnl(63).uid, CNIP_CS_DEL_CHNL_UID);
    EXPECT_EQ(cnip_cs_chnl_del(cs_, 64), -1);
    EXPECT_EQ(cnip_cs_chnl_del(cs_, 63), -1);  // the deletion channel stays
    // A freed UID is given again.
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "again"), 0);
    EXPECT_EQ(chnl(63).uid, 257u);
    // A channel with members is not deleted.
    add_at(addr(10), 1628);
    EXPECT_EQ(cnip_cs_chnl_del(cs_, 0), -1);
    cnip_cs_chnl_info c{};
    // There are 64 ordinary channels again, which puts the deletion channel at index 64 and makes
    // 65 the first index with nothing behind it.
    EXPECT_EQ(cnip_cs_chnl_get(cs_, 65, &c), -1);
    EXPECT_EQ(cnip_cs_chnl_set(cs_, 65, &c), -1);
    stop();
  });
}

TEST_F(CsApi, ChannelSettingsAndCallbacks) {
  run([&] {
    up();
    // Starting from the current settings keeps the fields that the test does not touch at their
    // present values.
    cnip_cs_chnl_info c = chnl(0);
    c.md5 = 1;
    c.cto = 5000;
    c.ts_ip[0] = 0x0A000005;
    c.ts_port[0] = 123;
    for (int i = 0; i < 16; ++i) c.secret[i] = uint8_t(i + 1);
    std::snprintf(c.name, sizeof c.name, "renamed");
    // Changing the settings must give the channel's list a later datetime, so the old one is kept
    // for comparison.
    uint32_t before = chnl_rec()->cm->datetime;
    ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &c), 0);
    cnip_cs_chnl_info g = chnl(0);
    EXPECT_EQ(g.md5, 1);
    EXPECT_EQ(g.cto, 5000u);
    EXPECT_EQ(g.ts_ip[0], 0x0A000005u);
    EXPECT_EQ(g.ts_port[0], 123u);
    EXPECT_STREQ(g.name, "renamed");
    EXPECT_EQ(std::memcmp(g.secret, c.secret, 16), 0);
    EXPECT_EQ(g.cm_datetime, chnl_rec()->cm->datetime);
    EXPECT_GT(chnl_rec()->cm->datetime, before);
    // Turning on md5 for a channel has to reach the demultiplexer too, which keeps its own
    // authentication flag.
    EXPECT_EQ(cs_->demux->state_flags & CNIP_DEMUX_AUTH, CNIP_DEMUX_AUTH);
    // The deletion channel's settings are not the API's.
    EXPECT_EQ(cnip_cs_chnl_set(cs_, 1, &c), -1);

    auto cb1 = [](cnip_cs_ctx*, uint32_t, uint32_t) {};
    auto cb2 = [](cnip_cs_ctx*, uint32_t, uint32_t) {};
    EXPECT_EQ(cnip_cs_chnl_register_cb(cs_, 0, cb1, 1), 0);
    // A channel has one callback slot. A second callback is refused while the first is in place,
    // and registering null empties the slot so that cb2 can then take it.
    EXPECT_EQ(cnip_cs_chnl_register_cb(cs_, 0, cb2, 2), -1);
    EXPECT_EQ(cnip_cs_chnl_register_cb(cs_, 0, nullptr, 0), 0);
    EXPECT_EQ(cnip_cs_chnl_register_cb(cs_, 0, cb2, 2), 0);
    EXPECT_EQ(cnip_cs_chnl_register_cb(cs_, 9, cb1, 1), -1);

    // The callback is handed the message and has to free it.
    auto vcb = [](cnip_cs_ctx*, cnip_msg* m, uint32_t) { cnip_free_msg(m); };
    EXPECT_EQ(cnip_cs_register_vendor(cs_, 0x1234, vcb, 0), 0);
    // The server holds one vendor plug-in at a time, so another code is refused until the first is
    // withdrawn.
    EXPECT_EQ(cnip_cs_register_vendor(cs_, 0x4321, vcb, 0), -1);
    EXPECT_EQ(cs_->vendor, 0x1234);
    EXPECT_EQ(cnip_cs_register_nonauth_msg(cs_, 0x1234, 0xEF), 0);
    EXPECT_EQ(cs_->demux->nonauth_vendor, 0x1234);
    EXPECT_EQ(cs_->demux->nonauth_type, 0xEF);
    // No callback withdraws the plug-in of its own vendor code only.
    EXPECT_EQ(cnip_cs_register_vendor(cs_, 0x4321, nullptr, 0), -1);
    EXPECT_EQ(cnip_cs_register_vendor(cs_, 0x1234, nullptr, 0), 0);
    EXPECT_EQ(cs_->vendor_cb, nullptr);
    EXPECT_EQ(cnip_cs_register_vendor(cs_, 0x4321, vcb, 0), 0);
    stop();
  });
}

TEST_F(CsApi, Members) {
  run([&] {
    up();
    cnip_cs_member_info m{};
    struct Case {
      const char* what;
      uint32_t ip;
      uint16_t port;
      uint32_t chnl;
      int want;
    };
    uint32_t first = add_at(addr(10), 1628);
    // A missing address, port or channel gives -22, whereas an address and port that another
    // member holds give -17, so a caller can tell a bad record from a duplicate.
    for (const Case& c : std::vector<Case>{{"ip 0", 0, 1628, 0, -22},
                                           {"port 0", addr(11), 0, 0, -22},
                                           {"no channel", addr(11), 1628, 7, -22},
                                           {"address used", addr(10), 1628, 0, -17}}) {
      m = {};
      m.ip = c.ip;
      m.port = c.port;
      EXPECT_EQ(cnip_cs_member_add(cs_, c.chnl, &m), c.want) << c.what;
    }
    // NAT port 0 stands for the member's own port, so this member is reached at addr(13), port
    // 1628, and a read shows the 0 again.
    uint32_t nat = add_at(addr(12), 1628, 0, addr(13), 0);
    cnip_cs_member_info g = member(nat);
    EXPECT_EQ(g.nat_ip, addr(13));
    EXPECT_EQ(g.nat_port, 0);  // equal to the port
    // Behind the same NAT router, a member needs a port of its own.
    m = {};
    m.ip = addr(14);
    m.port = 1628;
    m.nat_ip = addr(13);
    // The private address is new, but with NAT port 0 the public side would be addr(13), port
    // 1628, which the member above already has.
    EXPECT_EQ(cnip_cs_member_add(cs_, 0, &m), -17);
    uint32_t natp = add_at(addr(14), 1629, 0, addr(13), 40000);
    EXPECT_EQ(member(natp).nat_port, 40000);
    // The destination is where the server sends to: for a member behind NAT, the router's address
    // and public port.
    EXPECT_EQ(member(natp).dest_ip, addr(13));
    EXPECT_EQ(member(natp).dest_port, 40000);

    // An unknown UID gives -2 on a read, while stepping past either end of the member order gives
    // -3. The member natp was added last and first was added first, so each has no neighbour on
    // that side.
    EXPECT_EQ(cnip_cs_member_get(cs_, 999, &m), -2);
    EXPECT_EQ(cnip_cs_member_get_next(cs_, first, 1, &m), 0);
    EXPECT_EQ(m.uid, nat);
    EXPECT_EQ(cnip_cs_member_get_next(cs_, natp, 1, &m), -3);
    EXPECT_EQ(cnip_cs_member_get_next(cs_, first, -1, &m), -3);
    // A set finds its member by the UID inside the record, unlike the other member calls here,
    // which take it as an argument.
    m = {};
    m.uid = 999;
    EXPECT_EQ(cnip_cs_member_set(cs_, &m), -22);
    EXPECT_EQ(cnip_cs_member_del(cs_, 999), -22);
    EXPECT_EQ(cnip_cs_member_restart(cs_, 999), -22);
    EXPECT_EQ(cnip_cs_member_enable(cs_, 999, 1), -1);
    EXPECT_EQ(cnip_cs_member_move(cs_, 999, 0), -22);
    EXPECT_EQ(cnip_cs_member_move(cs_, first, 5), -22);

    // A full channel.
    cnip_cs_init_cfg cfg{};
    // The first server has to stop before another is started in the same fixture. The second one
    // is volatile, so its channel 0 is the new, empty channel and not the stored one with three
    // members.
    stop();
    cfg.max_members = 2;
    cfg.flags = CNIP_CS_VOLATILE;
    ASSERT_EQ(start(cfg), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "small"), 0);
    add_at(addr(20), 1628);
    add_at(addr(21), 1628);
    m = {};
    m.ip = addr(22);
    m.port = 1628;
    // The limit is two members, so the third is refused with -7 although its address is free.
    EXPECT_EQ(cnip_cs_member_add(cs_, 0, &m), -7);
    stop();
  });
}

TEST_F(CsApi, MemberListReadsEveryAskedMemberInOneCall) {
  run([&] {
    up();
    const uint32_t a = add_at(addr(10), 1628);
    const uint32_t b = add_at(addr(12), 1629, 0, addr(13), 40000);
    // The unknown UID stands in the middle to show that it neither ends the read nor shifts the
    // results: got[i] belongs to uids[i].
    const uint32_t uids[] = {b, 999, a};
    cnip_cs_member_info got[3];
    // The array is filled with a non-zero pattern, so the zeros expected for the unknown UID must
    // have been written by the call.
    std::memset(got, 0xA5, sizeof got);
    ASSERT_EQ(cnip_cs_member_get_list(cs_, uids, 3, got), 0);
    // Field by field what one member's read gives; none for an unknown UID.
    for (int i : {0, 2}) {
      const cnip_cs_member_info one = member(uids[i]);
      EXPECT_EQ(got[i].uid, one.uid);
      EXPECT_EQ(got[i].ip, one.ip);
      EXPECT_EQ(got[i].port, one.port);
      EXPECT_EQ(got[i].nat_ip, one.nat_ip);
      EXPECT_EQ(got[i].nat_port, one.nat_port);
      EXPECT_EQ(got[i].cfg_state, one.cfg_state);
      EXPECT_EQ(got[i].flags, one.flags);
      EXPECT_EQ(got[i].dest_ip, one.dest_ip);
      EXPECT_EQ(got[i].dest_port, one.dest_port);
      // The list read leaves out the members' CRs and sets the pointer to null, so the caller has
      // nothing to release.
      EXPECT_EQ(got[i].cr, nullptr);
    }
    EXPECT_EQ(got[1].uid, 0u);
    EXPECT_EQ(got[1].ip, 0u);

    cnip_cs_ctx bogus{};
    // This is one more than a call accepts. The same UID is repeated throughout, as duplicates are
    // allowed and each gets a filled record.
    std::vector<uint32_t> many(CNIP_CS_MEMBER_LIST_MAX + 1, a);
    std::vector<cnip_cs_member_info> room(many.size());
    EXPECT_EQ(cnip_cs_member_get_list(&bogus, uids, 1, got), -22);
    EXPECT_EQ(cnip_cs_member_get_list(cs_, nullptr, 1, got), -22);
    EXPECT_EQ(cnip_cs_member_get_list(cs_, many.data(), uint32_t(many.size()), room.data()), -22);
    EXPECT_EQ(cnip_cs_member_get_list(cs_, many.data(), CNIP_CS_MEMBER_LIST_MAX, room.data()), 0);
    EXPECT_EQ(room[CNIP_CS_MEMBER_LIST_MAX - 1].uid, a);
    // With a count of 0 nothing is written, so the null result array is accepted.
    EXPECT_EQ(cnip_cs_member_get_list(cs_, uids, 0, nullptr), 0);
    stop();
  });
}

TEST_F(CsApi, MemberIndexGrowsTheCallersList) {
  run([&] {
    up();
    cnip_cs_member_index* list = nullptr;
    // Given a null pointer, the call allocates the list itself, with room for 32 entries even
    // though the channel is empty.
    ASSERT_EQ(cnip_cs_chnl_index_get(cs_, 0, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->capacity, 32);
    std::vector<uint32_t> uids;
    for (int i = 0; i < 40; ++i) uids.push_back(add_at(addr(uint8_t(10 + i)), 1628, 0, i == 3 ? addr(200) : 0, 0));
    // The caller may resize the entries with realloc, provided that capacity is updated to match.
    // With 33 places for 40 members the next call has to grow the list.
    cnip_cs_member_index_entry* e = static_cast<cnip_cs_member_index_entry*>(
        std::realloc(list->entries, 33 * sizeof(cnip_cs_member_index_entry)));
    list->entries = e;
    list->capacity = 33;
    ASSERT_EQ(cnip_cs_chnl_index_get(cs_, 0, &list), 0);
    EXPECT_EQ(list->count, 40);
    // The new capacity is the 40 members plus 32 spare, as it was 0 plus 32 before; doubling 33
    // would have given 66.
    EXPECT_EQ(list->capacity, 72);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(list->entries[i].uid, uids[size_t(i)]);
      EXPECT_EQ(list->entries[i].ip, addr(uint8_t(10 + i)));
    }
    EXPECT_EQ(list->entries[3].nat_ip, addr(200));
    // The index shows the port really in use, 1628, where a member read shows 0 for the same
    // setting.
    EXPECT_EQ(list->entries[3].nat_port, 1628);
    EXPECT_EQ(cnip_cs_chnl_index_get(cs_, 9, &list), -1);
    // A refused call leaves the caller's list and its contents alone, so the list can still be
    // used and must still be freed.
    EXPECT_EQ(list->count, 40);
    cnip_cs_chnl_index_free(list);
    EXPECT_EQ(cnip_cs_chnl_index_free(nullptr), 0);
    stop();
  });
}

// A plug-in that holds the owner thread: the calls queued meanwhile time
// out at 15 s, their callers' records are never written afterwards, and
// the server carries on when the plug-in returns.
TEST_F(CsApi, StalledServerTimesOutCallsAndOutlivesTheirRecords) {
  run([&] {
    up();
    // Static, because the callback is a plain function pointer and its lambda can capture nothing.
    // The test can therefore change the delay later without registering again.
    static uint32_t stall_ms;
    // Two seconds longer than the 15 s for which a call waits, so the calls queued during the
    // stall must time out before the server is back.
    stall_ms = 17000;
    auto vcb = [](cnip_cs_ctx*, cnip_msg* m, uint32_t) {
      if (m == nullptr) return;  // the server stops
      cnip_free_msg(m);
      _OssiThreadDelay(stall_ms);
    };
    ASSERT_EQ(cnip_cs_register_vendor(cs_, 0x1234, vcb, 0), 0);
    Peer p(addr(10), 0);
    Bytes v = cstest::request_packet(CNIP_PKT_CM_REQ, 1);
    // Bytes 6 and 7 carry the vendor code, high byte first. They must match the registered 0x1234
    // for the packet to reach the plug-in.
    v[6] = 0x12;
    v[7] = 0x34;
    p.send(v, server());
    // Gives the server time to take the packet and enter the plug-in, so that the calls made next
    // find the owner thread already held.
    sleep_ms(10);

    // Callers on tasks of their own, whose records live on their stacks.
    static int results[3];
    static uint32_t took[3];
    static cnip_cs_ctx* server_cs;
    server_cs = cs_;
    // 1 differs from the expected -62, so a task that never finished its call shows up in the
    // results.
    for (int i = 0; i < 3; ++i) results[i] = 1;
    for (int i = 0; i < 3; ++i) {
      rtems_id id = 0;
      ASSERT_EQ(rtems_task_create(rtems_build_name('C', 'A', 'L', 'L'), 50, 16384, RTEMS_PREEMPT, 0, &id),
                RTEMS_SUCCESSFUL);
      ASSERT_EQ(rtems_task_start(
                    id,
                    [](rtems_task_argument a) {
                      // The task argument selects one of three calls whose results differ in kind:
                      // a flat record, a list that is allocated, and a CR with arrays of its own.
                      int k = int(a);
                      uint32_t t = ticks();
                      if (k == 0) {
                        cnip_cs_chnl_info info{};
                        results[k] = cnip_cs_chnl_get(server_cs, 0, &info);
                      } else if (k == 1) {
                        cnip_cs_member_index* list = nullptr;
                        results[k] = cnip_cs_chnl_index_get(server_cs, 0, &list);
                        // After a timeout the list may still be null, which the free call accepts.
                        cnip_cs_chnl_index_free(list);
                      } else {
                        cnip_cs_member_info m{};
                        cnip_cr cr{};
                        results[k] = cnip_cs_member_get_cri(server_cs, 1, &m, &cr);
                        cri_clear(&cr.cri);
                      }
                      took[k] = ticks() - t;
                      // An RTEMS task must not return from its entry function, so it deletes
                      // itself. Its stack goes with it, and the records on that stack are gone
                      // before the server gets to the calls.
                      rtems_task_delete(RTEMS_SELF);
                    },
                    rtems_task_argument(i)),
                RTEMS_SUCCESSFUL);
    }
    // The calls start about 10 ms into the stall and end near 15 s. This check comes near 16 s,
    // while the plug-in still holds the thread until 17 s.
    sleep_ms(16000);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i], -62) << i;
      EXPECT_EQ(took[i], 15000u) << i;
    }
    // The owner thread comes back, finishes the abandoned calls, and
    // answers again.
    sleep_ms(2000);
    EXPECT_EQ(chnl(0).uid, 257u);

    // A stop that the thread cannot confirm in 20 s: -62; the thread stops
    // later and drops its references itself.
    stall_ms = 25000;
    p.send(v, server());
    sleep_ms(10);
    uint32_t t = ticks();
    EXPECT_EQ(cnip_cs_shutdown(cs_), -62);
    EXPECT_EQ(ticks() - t, 20000u);
    // The server now ends by itself, so the fixture must no longer use this handle.
    cs_ = nullptr;
    // About 20 s of the 25 s stall have passed; 6 s more let the thread finish within the test.
    sleep_ms(6000);
  });
}

}  // namespace
