// The CRI slots and the own CR built from them.
#include "firmware/ossi/ossi_clock.h"
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

// Checks how the CRI slots are merged into the device's own CR and when that CR is sent to the
// server. make_cri() builds a record, set() hands it to a slot, and the device gathers changes
// before it rebuilds; the result is read with own_cr() or from the instance, and the packets are
// counted in the log of cs_. The gathering takes 500 ms, so the usual sleep of 600 ms is what
// makes a rebuild visible, and a shorter one would read the previous CR.
struct Dom {
  uint8_t id;
  uint8_t subnet_bit;
};

// A CRI of node ids (their last byte), domains (id of length 1, one
// subnet bit each) and items {subnet, node, domain index, node-id index}.
cnip_cri make_cri(std::initializer_list<uint8_t> nids, std::initializer_list<Dom> doms,
                  std::initializer_list<cnip_sn> items, uint8_t flags = 0, uint8_t router_type = 0) {
  cnip_cri c{};
  for (uint8_t n : nids) {
    // The ids differ in the last byte alone, which is therefore enough to recognise them in the
    // merged CR.
    uint8_t id[6] = {0x11, 0x22, 0x33, 0x44, 0x55, n};
    cri_nid_add(&c, id);
  }
  for (Dom d : doms) {
    uint8_t id[6] = {d.id};
    int at = cri_dom_add(&c, 1, id, 0, 0);
    // The lowest bit of a byte stands for its first subnet: subnet 9 sets bit 1 of byte 1. The
    // mask starts out as zero, so each domain has exactly one subnet.
    c.doms[at].subnet_mask[d.subnet_bit / 8] |= uint8_t(1 << (d.subnet_bit % 8));
  }
  // Both indexes count within this record's own lists, so the domains and node ids must be passed
  // in the order the items expect.
  for (const cnip_sn& s : items) cri_sn_add(&c, s.subnet, s.node, s.dom_idx, s.nid_idx);
  c.flags = flags;
  c.router_type = router_type;
  return c;
}

int set(cnip_ccrtr_inst* h, int slot, cnip_cri c) {
  int r = cnip_cc_cri_set(h, slot, &c);
  // The lists inside c are freed whether or not the slot accepted them, so the caller must not use
  // the record again. The tests read the merged content later, which works because the device
  // keeps its own copy.
  cri_clear(&c);
  return r;
}

cnip_cr own_cr(cnip_ccrtr_inst* h) {
  cnip_cr cr{};
  // A null address asks for the device's own CR, and 1 says it was found. The caller has to
  // release the lists with cri_clear().
  EXPECT_EQ(cnip_ccrtr_cr_get(h, nullptr, &cr), 1);
  return cr;
}

TEST_F(DeviceTest, TheOwnCrMergesEqualDomainsAndTakesEachNodeIdAndItemOnce) {
  run([&] {
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = registered();
    int a = cnip_cc_cri_register(h);
    int b = cnip_cc_cri_register(h);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    ASSERT_EQ(set(h, a, make_cri({1}, {{5, 1}}, {{1, 1, 0, 0, 0}}, 0x01, 1)), 0);
    // The first item points to domain 5 and node id 1 through this record's indexes 1 and 1, which
    // makes it equal to slot a's item. The second points to domain 7 and node id 2, both at index
    // 0 here but at index 1 in the own CR.
    ASSERT_EQ(set(h, b, make_cri({2, 1}, {{7, 9}, {5, 2}}, {{1, 1, 1, 1, 0}, {3, 4, 0, 0, 0}}, 0x80, 3)), 0);
    sleep_ms(600);
    cnip_cr cr = own_cr(h);
    ASSERT_EQ(cr.cri.nid_cnt, 2);
    EXPECT_EQ(cr.cri.nids[0].id[5], 1);
    EXPECT_EQ(cr.cri.nids[1].id[5], 2);
    ASSERT_EQ(cr.cri.dom_cnt, 2);
    EXPECT_EQ(cr.cri.doms[0].id[0], 5);
    // Domain 5 occurs in both slots, with bit 1 in one and bit 2 in the other: 0x02 | 0x04.
    EXPECT_EQ(cr.cri.doms[0].subnet_mask[0], 0x06);  // subnets 1 and 2
    EXPECT_EQ(cr.cri.doms[1].id[0], 7);
    // Slot b's first item is slot a's (same subnet/node, domain, node id).
    ASSERT_EQ(cr.cri.sn_cnt, 2);
    EXPECT_EQ(cr.cri.sns[1].subnet, 3);
    EXPECT_EQ(cr.cri.sns[1].dom_idx, 1);  // re-indexed into the own CR
    EXPECT_EQ(cr.cri.sns[1].nid_idx, 1);
    // The flags of the slots are joined, 0x01 | 0x80.
    EXPECT_EQ(cr.cri.flags, 0x81);
    EXPECT_EQ(cr.cri.router_type, 3);
    EXPECT_EQ(cr.ucast_ip, host_);
    EXPECT_EQ(cr.ucast_port, kDevPort);
    cri_clear(&cr.cri);
    // The merged router type and flags must show up in the DC too, not just in the CR.
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    EXPECT_EQ(dc.router_type, 3);
    EXPECT_EQ(dc.cea709_flags, 0x81);
    stop(h);
  });
}

TEST_F(DeviceTest, ChangesAreGatheredForHalfASecondButTheFifthIsTakenAtOnce) {
  for (int sets : {4, 5}) {
    SCOPED_TRACE(sets);
    run([&] {
      cs_.push_dc = false;
      cnip_ccrtr_inst* h = registered();
      int slot = cnip_cc_cri_register(h);
      cs_.clear_log();
      uint32_t t0 = now();
      // Each pass uses another node id, so every call is a real change.
      for (int i = 0; i < sets; ++i) ASSERT_EQ(set(h, slot, make_cri({uint8_t(i)}, {}, {})), 0);
      sleep_ms(700);
      std::vector<Rx> crs = cs_.log_of(CNIP_PKT_CR);
      ASSERT_EQ(crs.size(), 1u);
      // Four changes wait out the full 500 ticks and go as one CR; the fifth ends the waiting in
      // the tick in which it is made.
      EXPECT_EQ(crs[0].tick - t0, sets == 5 ? 0u : 500u);
      stop(h);
    });
  }
}

TEST_F(DeviceTest, AnUnchangedCrKeepsItsDatetimeAndIsNotSentAndAChangedOneGetsTheLaterOfOldPlusOneAndNow) {
  run([&] {
    // Set before the device starts, so that the datetime of its first CR comes from a known clock.
    OssiTimeval tv{1000000000, 0};
    ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = registered();
    int slot = cnip_cc_cri_register(h);
    // Moves the clock well past the first CR's datetime, so that the current time is later than
    // the old value plus one.
    tv.tv_sec += 100;
    ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
    ASSERT_EQ(set(h, slot, make_cri({1}, {{3, 3}}, {{3, 1, 0, 0, 0}})), 0);
    sleep_ms(600);
    uint32_t first = h->own_cr.datetime;
    // The clock counts seconds from 1970 and the datetime from 1900; the constant is the distance
    // between them. The sum, 3208988900, still fits 32 bits unsigned.
    EXPECT_EQ(first, tv.tv_sec + 2208988800u);  // now, well above the old one
    EXPECT_EQ(cs_.count(CNIP_PKT_CR), 1);
    // A newly built record with equal content: setting a slot is not a change in itself.
    ASSERT_EQ(set(h, slot, make_cri({1}, {{3, 3}}, {{3, 1, 0, 0, 0}})), 0);
    sleep_ms(600);
    EXPECT_EQ(h->own_cr.datetime, first);
    EXPECT_EQ(cs_.count(CNIP_PKT_CR), 1);
    // The clock goes back: one above the old.
    tv.tv_sec -= 100;
    ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
    // Needs the extra node id to be a change. The clock now stands 100 s below the stored
    // datetime, so the old value plus one is the later of the two and the datetime still rises.
    ASSERT_EQ(set(h, slot, make_cri({1, 2}, {{3, 3}}, {{3, 1, 0, 0, 0}})), 0);
    sleep_ms(600);
    EXPECT_EQ(h->own_cr.datetime, first + 1);
    EXPECT_EQ(cs_.count(CNIP_PKT_CR), 2);
    stop(h);
  });
}

TEST_F(DeviceTest, ALargeCrThatDidNotChangeKeepsItsDatetimeAndIsNotSent) {
  run([&] {
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = registered();
    int slot = cnip_cc_cri_register(h);
    // 30 domains: a CR of more than half the work buffer.
    auto large = [] {
      cnip_cri c{};
      uint8_t nid[6] = {1, 2, 3, 4, 5, 6};
      cri_nid_add(&c, nid);
      for (int d = 0; d < 30; ++d) {
        uint8_t id[6] = {uint8_t(d + 1)};
        cri_dom_add(&c, 1, id, 0xFF, 0);
      }
      return c;
    };
    ASSERT_EQ(set(h, slot, large()), 0);
    sleep_ms(600);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    // Guards the premise of the test: two packets of this size do not fit into the work buffer
    // together, so old and new cannot be compared there side by side.
    ASSERT_GT(cnip_calc_cr_pkt_size(&h->own_cr), CNIP_CCRTR_WORKBUF / 2);
    uint32_t first = h->own_cr.datetime;
    // A CR this large goes out in segments, so these are counted in place of CR packets.
    int sent = cs_.count(CNIP_PKT_SEGMENT);
    ASSERT_GT(sent, 0);
    ASSERT_EQ(set(h, slot, large()), 0);
    sleep_ms(600);
    EXPECT_EQ(h->own_cr.datetime, first);
    EXPECT_EQ(cs_.count(CNIP_PKT_SEGMENT), sent);
    stop(h);
  });
}

TEST_F(DeviceTest, TheFirstCriGivesTheDcItsNodeIdsAndReleasingTheLastLeavesAnEmptyCr) {
  for (bool md5 : {false, true}) {
    SCOPED_TRACE(md5);
    run([&] {
      cs_.push_dc = false;
      cnip_ccrtr_inst* h = registered();
      if (md5) {
        cnip_dc dc{};
        ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
        dc.dev_flags |= CNIP_DEV_MD5;
        ASSERT_EQ(cnip_ccrtr_config_set(h, &dc), 0);
        // The server's end needs the same secret, or the two sides could not check each other's
        // packets once MD5 is on.
        cnip_demux_set_security(cs_.endpoint(), 1, dc.secret, 16);
      }
      int slot = cnip_cc_cri_register(h);
      ASSERT_EQ(set(h, slot, make_cri({4, 5, 6, 7}, {{1, 1}}, {{1, 2, 0, 3, 0}}, 0x81, 3)), 0);
      cnip_dc dc{};
      ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);  // at once, before any rebuild
      // Three ids of six bytes each; the fourth node id of the slot is left out. Bytes 5 and 17
      // are the last ones of the first and third id.
      EXPECT_EQ(dc.nid_len, 18);
      EXPECT_EQ(dc.nid[5], 4);
      EXPECT_EQ(dc.nid[17], 6);
      sleep_ms(600);
      cs_.clear_log();
      cnip_cc_cri_release(h, slot);
      // Must not count as another change: a single CR is expected after both calls.
      cnip_cc_cri_release(h, slot);  // free: nothing more
      sleep_ms(600);
      cnip_cr cr = own_cr(h);
      EXPECT_EQ(cr.cri.nid_cnt + cr.cri.sn_cnt + cr.cri.dom_cnt, 0);
      // With the slot gone, its 0x81 is gone too. What remains under MD5 comes from the device's
      // own setting.
      EXPECT_EQ(cr.cri.flags, md5 ? CNIP_CRI_MD5 : 0);
      EXPECT_EQ(cr.cri.router_type, 0);
      cri_clear(&cr.cri);
      EXPECT_EQ(cs_.count(CNIP_PKT_CR), 1);
      stop(h);
    });
  }
}

TEST_F(DeviceTest, WhileLockedChangesOnlyCountAndTheUnlockRebuildsOnce) {
  run([&] {
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = registered();
    int slot = cnip_cc_cri_register(h);
    cs_.clear_log();
    ASSERT_EQ(cnip_cc_cri_lock(h), 0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(set(h, slot, make_cri({uint8_t(10 + i)}, {}, {})), 0);
    // Six changes and a full second would each have triggered a rebuild without the lock.
    sleep_ms(1000);
    EXPECT_EQ(cs_.count(CNIP_PKT_CR), 0);
    // The changes made under the lock are still counted, which is why the unlock need not wait
    // another half second.
    EXPECT_EQ(h->defer_cnt, 6);
    uint32_t t0 = now();
    ASSERT_EQ(cnip_cc_cri_unlock(h), 0);
    sleep_ms(1000);
    std::vector<Rx> crs = cs_.log_of(CNIP_PKT_CR);
    ASSERT_EQ(crs.size(), 1u);
    EXPECT_EQ(crs[0].tick, t0);  // the seventh change: at once
    stop(h);
  });
}

TEST_F(DeviceTest, SlotsAndRecordsThatAreRefused) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    for (int i = 1; i <= CNIP_CCRTR_CRI_SLOTS; ++i) EXPECT_EQ(cnip_cc_cri_register(h), i);
    EXPECT_EQ(cnip_cc_cri_register(h), -1);
    cnip_cc_cri_release(h, 4);
    EXPECT_EQ(cnip_cc_cri_set(h, 4, nullptr), -1);
    EXPECT_EQ(set(h, 4, make_cri({1}, {}, {})), -1);  // free
    // Slot 4 is the only free one, so it is handed out again.
    EXPECT_EQ(cnip_cc_cri_register(h), 4);
    // All slots are registered at this point, so 0 and 12 are refused for their numbers and not
    // for being free.
    EXPECT_EQ(set(h, 0, make_cri({1}, {}, {})), -1);
    EXPECT_EQ(set(h, 12, make_cri({1}, {}, {})), -1);
    cnip_cri bad = make_cri({1}, {{1, 1}}, {{1, 1, 0, 0, 0}});
    // With one domain, 0 is the only valid index. The record is passed directly and not through
    // set(), so it has to be cleared here.
    bad.sns[0].dom_idx = 1;  // beyond the domains
    std::string err = cniptest::stderr_of([&] { EXPECT_EQ(cnip_cc_cri_set(h, 4, &bad), -1); });
    EXPECT_EQ(cniptest::asserts_in(err), 1);
    cri_clear(&bad);
    // 255 node ids would read as a free slot.
    cnip_cri many{};
    for (int i = 0; i < 255; ++i) {
      uint8_t id[6] = {uint8_t(i), 1};
      cri_nid_add(&many, id);
    }
    EXPECT_EQ(cnip_cc_cri_set(h, 4, &many), -1);
    cri_clear(&many);
    stop(h);
  });
}

TEST_F(DeviceTest, ARebuildThatFindsTheWorkBufferBusyStaysPosted) {
  run([&] {
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = registered();
    int slot = cnip_cc_cri_register(h);
    cs_.clear_log();
    // Holding even 16 bytes makes the rebuild's own request for 4096 fail.
    uint8_t* busy = cnip_ccrtr_workbuf_alloc(h, 16);  // the thread is waiting
    ASSERT_NE(busy, nullptr);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(set(h, slot, make_cri({42}, {}, {})), 0);
    sleep_ms(600);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*** CC workbuf alloc failed: sz=4096, used=1\n"), std::string::npos) << out;
    EXPECT_EQ(cs_.count(CNIP_PKT_CR), 0);
    EXPECT_NE(h->cri_flags & CNIP_CRI_REBUILD_POSTED, 0);
    cnip_ccrtr_workbuf_free(h, busy);
    // No further change is made: the posted rebuild is tried again by itself once the buffer is
    // free, and then clears its flag.
    sleep_ms(600);
    EXPECT_EQ(cs_.count(CNIP_PKT_CR), 1);
    EXPECT_EQ(h->cri_flags & CNIP_CRI_REBUILD_POSTED, 0);
    stop(h);
  });
}

TEST_F(DeviceTest, TheLearnedCriTakesTheMembersDomainsAndWithTheSecondOptionTheirItems) {
  for (uint32_t learn : {CNIP_IF_AUTO_CRI, CNIP_IF_AUTO_CRI | CNIP_IF_AUTO_CRI_SN}) {
    SCOPED_TRACE(learn);
    run([&] {
      cs_.push_dc = false;
      // The server holds a CR for this member, and the device can learn domains and items from it.
      cs_.add_member(far_member(1), 0x500, cstest::cr_body(0x500, far_member(1), 2));
      cnip_ccrtr_inst* h = registered(CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS | learn);
      sleep_ms(600);
      ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
      // No other slot was registered, so the learned CRI has taken the first.
      EXPECT_EQ(h->auto_cri, 1);
      cnip_cr cr = own_cr(h);
      ASSERT_EQ(cr.cri.dom_cnt, 2);
      EXPECT_EQ(cr.cri.doms[0].id[0], 1);
      EXPECT_EQ(cr.cri.doms[1].subnet_mask[31], 0xFF);
      EXPECT_EQ(cr.cri.doms[1].group_mask[0], 0xFF);
      EXPECT_EQ(cr.cri.flags, 0x81);
      // Without the second option the domains are learned alone; with it the items follow, and
      // with them the node id they refer to.
      if (learn & CNIP_IF_AUTO_CRI_SN) {
        ASSERT_EQ(cr.cri.sn_cnt, 2);
        EXPECT_EQ(cr.cri.sns[1].subnet, 2);
        EXPECT_EQ(cr.cri.nid_cnt, 1);  // six zero bytes
      } else {
        EXPECT_EQ(cr.cri.sn_cnt, 0);
      }
      cri_clear(&cr.cri);
      // However much was learned, it reaches the server as a single CR.
      EXPECT_EQ(cs_.count(CNIP_PKT_CR), 1);
      stop(h);
    });
  }
}

}  // namespace
}  // namespace devtest
