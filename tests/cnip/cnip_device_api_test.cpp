// The device's API: creation and lookup, the synchronous calls and their
// time-outs, the configuration items, the operational state.
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

// Drives the device's calls from the caller's side and judges them by their return codes, by what
// they copy out and by what the test's server cs_ receives. A device comes from registered(),
// start() or cnip_ccrtr_init(), goes through the calls under test and is ended again, so that its
// number and port are free for the next one. Configuration calls are answered before the device's
// thread has sent the resulting packets, so the tests sleep a few milliseconds between such a call
// and counting registrations. A count taken before the call serves as the baseline.
TEST_F(DeviceTest, ASecondDeviceZeroIsRefusedAndTheFirstRunsOn) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    cnip_ccrtr_inst* again = nullptr;
    cnip_ccrtr_init_cfg c = cfg();
    // A port of its own, so the refusal below comes from the number 0 being taken and not from a
    // port clash.
    c.port = 1640;
    EXPECT_EQ(cnip_ccrtr_init(0, &c, &again), -1);
    EXPECT_EQ(again, nullptr);
    cnip_ccrtr_inst* found = nullptr;
    EXPECT_EQ(cnip_ccrtr_open(0, &found), 0);
    EXPECT_EQ(found, h);
    // The refused creation must leave the running device alone: it still answers calls and is
    // still in IDLE.
    cnip_dc dc{};
    EXPECT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    EXPECT_EQ(h->state, CNIP_ST_IDLE);
    stop(h);
    // found still points to the ended device here, so the null afterwards shows that a failed
    // lookup overwrites the caller's pointer.
    EXPECT_EQ(cnip_ccrtr_open(0, &found), -22);
    EXPECT_EQ(found, nullptr);
  });
}

TEST_F(DeviceTest, ANegativeNumberNeedsTheVolatileFlagAndIsNeverFound) {
  run([&] {
    cnip_ccrtr_inst* h = nullptr;
    EXPECT_EQ(cnip_ccrtr_init(-1, nullptr, &h), -1);
    cnip_ccrtr_init_cfg c = cfg(CNIP_IF_FIXED_CS);
    EXPECT_EQ(cnip_ccrtr_init(-1, &c, nullptr), -1);
    // The configuration and the pointer are both good now, so this refusal is due to the missing
    // flag alone; the same record is accepted once the flag is added.
    EXPECT_EQ(cnip_ccrtr_init(-1, &c, &h), -1);
    c.flags |= CNIP_IF_VOLATILE;
    ASSERT_EQ(cnip_ccrtr_init(-1, &c, &h), 0);
    EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE));
    // Starts out non-null, so that the lookup has to clear it even though a device with number -1
    // is running.
    cnip_ccrtr_inst* found = h;
    EXPECT_EQ(cnip_ccrtr_open(-1, &found), -22);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(cnip_ccrtr_open(3, &found), -22);
    stop(h);
  });
}

TEST_F(DeviceTest, ATransportThatCannotBeMadeEndsTheStartAndLeavesNoInstance) {
  run([&] {
    // Occupies the device's port with a plain socket, which makes the transport's creation fail
    // inside cnip_ccrtr_init().
    int taken = udp_socket(kDevPort);
    cnip_ccrtr_inst* h = nullptr;
    cnip_ccrtr_init_cfg c = cfg();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cnip_ccrtr_init(0, &c, &h), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERR: cannot create DEMUX on port 1628.\n"), std::string::npos) << out;
    EXPECT_EQ(h, nullptr);
    cnip_ccrtr_inst* found = nullptr;
    EXPECT_EQ(cnip_ccrtr_open(0, &found), -22);
    // Has to come before the next start, which uses the same port and would fail in the same way.
    libio_close(taken);
    // The number is free again.
    h = registered();
    stop(h);
  });
}

TEST_F(DeviceTest, CallsOnSomethingThatIsNoDevice) {
  run([&] {
    // A zeroed record that no creation call has set up. Most calls answer it with -1, but the
    // operational state reads as down, and a shutdown returns 0 because nothing is left to end.
    cnip_ccrtr_inst fake{};
    cnip_dc dc{};
    cnip_stat st{};
    EXPECT_EQ(cnip_ccrtr_config_get(&fake, &dc), -1);
    EXPECT_EQ(cnip_ccrtr_config_get(nullptr, &dc), -1);
    EXPECT_EQ(cnip_ccrtr_stat_get(&fake, &st, 0), -1);
    EXPECT_EQ(cnip_cc_get_opstate(&fake), CNIP_OPSTATE_DOWN);
    EXPECT_EQ(cnip_ccrtr_shutdown(&fake), 0);
    EXPECT_EQ(cnip_cc_cri_register(&fake), -1);
    cnip_cc_cri_release(&fake, 1);
    EXPECT_EQ(cnip_core_rcv_cn(&fake, reinterpret_cast<const uint8_t*>("ab"), 2, nullptr), -1);
    cnip_ccrtr_inst* h = registered();
    EXPECT_EQ(cnip_ccrtr_config_get(h, nullptr), -1);
    stop(h);
  });
}

// Milliseconds for which the next DC callback holds the device's thread; 0 lets it return at once.
uint32_t g_block_ms;
void blocking_cfgupd(cnip_ccrtr_inst*, const cnip_dc*, void*) {
  if (g_block_ms != 0) {
    uint32_t ms = g_block_ms;
    // Cleared before the sleep, so one setting blocks one callback and a later DC passes through.
    g_block_ms = 0;
    rtems_task_wake_after(ms);
  }
}

TEST_F(DeviceTest, CallsGiveUpAfterFifteenSecondsAndTheShutdownAfterTwentyWhileTheThreadFinishesAlone) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    ASSERT_EQ(cnip_cc_register_cfgupd_cb(h, blocking_cfgupd, nullptr), 0);
    // The next DC keeps the thread busy for 40 s.
    g_block_ms = 40000;
    cs_.push();
    // Lets the thread receive the DC and enter the callback. Without this the request below could
    // be answered before the thread is blocked.
    sleep_ms(5);
    cnip_cm cm{};
    uint32_t t0 = now();
    // Ticks are milliseconds here, so fifteen seconds read as 15000. The call must give up on time
    // and leave the caller's record without an array to free.
    EXPECT_EQ(cnip_ccrtr_cm_get(h, &cm), -62);
    EXPECT_EQ(now() - t0, 15000u);
    EXPECT_EQ(cm.entries, nullptr);
    t0 = now();
    EXPECT_EQ(cnip_ccrtr_shutdown(h), -62);
    EXPECT_EQ(now() - t0, 20000u);
    // The thread answers the request into its own copy, then ends.
    sleep_ms(10000);
    cnip_ccrtr_inst* found = nullptr;
    EXPECT_EQ(cnip_ccrtr_open(0, &found), -22);
  });
}

TEST_F(DeviceTest, TheOperationalStateFollowsTheRegistration) {
  struct Case {
    uint32_t state;
    uint32_t cs_ip;
    uint32_t cm_datetime;
    uint32_t want;
  };
  // The state picks the value, except that IDLE with no server address or no member list datetime
  // gives 2 instead of 0.
  for (Case c : {Case{CNIP_ST_IDLE, 1, 5, 0}, Case{CNIP_ST_CR_ACK, 1, 5, 0}, Case{CNIP_ST_WAIT_DC, 1, 5, 1},
                 Case{CNIP_ST_WAIT_RES, 1, 5, 1}, Case{CNIP_ST_OFFNET, 1, 5, 3}, Case{CNIP_ST_ERROR, 1, 5, 3},
                 Case{CNIP_ST_DONE, 1, 5, 3}, Case{CNIP_ST_IDLE, 0, 5, 2}, Case{CNIP_ST_IDLE, 1, 0, 2}}) {
    cnip_dc dc{};
    dc.cs_ip = c.cs_ip;
    dc.cm_datetime = c.cm_datetime;
    EXPECT_EQ(cnip_ccrtr_xlate_opstate(c.state, &dc), c.want) << c.state;
  }
  cnip_dc dc{};
  dc.cs_ip = 1;
  dc.cm_datetime = 1;
  // An unknown state raises one assert and still yields 0.
  std::string err = cniptest::stderr_of([&] { EXPECT_EQ(cnip_ccrtr_xlate_opstate(7, &dc), 0u); });
  EXPECT_EQ(cniptest::asserts_in(err), 1);

  run([&] {
    // Picks out the registrations until it is removed below, so the first DC is the one sent
    // explicitly by send_dc().
    cs_.hook = [](const Rx& r) { return r.type == CNIP_PKT_DEVREG; };
    cnip_ccrtr_inst* h = start(cfg(CNIP_IF_VOLATILE));  // no CS at first
    ASSERT_EQ(cnip_cc_register_opstate_cb(h, opstate_cb, nullptr), 0);
    set_cs(h, host_, kCsPort);
    sleep_ms(5);
    cs_.hook = nullptr;
    cstest::Member& m = cs_.add_member(dev());
    m.registered = true;
    cs_.send_dc(m);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    // Set after the first registration has succeeded; the new name below causes another one, and
    // its refusal takes the device to OFFNET.
    cs_.refuse_reason = 3;
    cnip_dc d{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &d), 0);
    std::strcpy(d.name, "renamed");
    ASSERT_EQ(cnip_ccrtr_config_set(h, &d), 0);
    ASSERT_TRUE(wait_state(h, CNIP_ST_OFFNET));
    stop(h);
    // At once (no CS), WAIT_RES for the CM, IDLE, WAIT_DC again, OFFNET,
    // DONE.
    EXPECT_EQ(g_opstates, (std::vector<uint32_t>{2, 1, 0, 1, 3, 3}));
  });
}

TEST_F(DeviceTest, SettingTheDcTakesTheUsersFieldsAndReRegistersOnlyForAnotherServerOrName) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    // Stands for a second server that listens but does not answer.
    int other = udp_socket(1705);
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    uint32_t regs = uint32_t(cs_.count(CNIP_PKT_DEVREG));
    dc.eto = 99;
    dc.ato = 7;
    // Of these bits, 0x02 and 0x04 are taken over; the read-back gives 0x06.
    dc.dev_flags = 0xFE;
    std::memset(dc.name, 'x', sizeof dc.name);  // 16 characters, no end
    std::memset(dc.secret, 0x5A, sizeof dc.secret);
    dc.cs_port = 0;  // 1629: the same server
    dc.cto = 1234;   // not the user's to set
    ASSERT_EQ(cnip_ccrtr_config_set(h, &dc), 0);
    // A fresh record, so the values compared come from the device and not from what was passed in.
    // The name comes back as 15 characters, the sixteenth having given way to the terminator.
    cnip_dc got{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &got), 0);
    EXPECT_EQ(got.eto, 99);
    EXPECT_EQ(got.ato, 7);
    EXPECT_EQ(got.dev_flags, 0x06);
    EXPECT_EQ(std::string(got.name), std::string(15, 'x'));
    EXPECT_EQ(got.cs_port, kCsPort);
    EXPECT_EQ(got.cto, 0);
    EXPECT_EQ(got.secret[15], 0x5A);
    sleep_ms(10);
    // The name changed: one registration more.
    EXPECT_EQ(uint32_t(cs_.count(CNIP_PKT_DEVREG)), regs + 1);
    // The registration caused by the new name must be complete before the next baseline is taken,
    // or its packets could be counted against the time-out change.
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    // Only the escrow time-out: nothing is sent.
    regs = uint32_t(cs_.count(CNIP_PKT_DEVREG));
    // The record was read back from the device, so its name and server already match and the
    // time-out is the sole difference.
    got.eto = 12;
    ASSERT_EQ(cnip_ccrtr_config_set(h, &got), 0);
    sleep_ms(10);
    EXPECT_EQ(uint32_t(cs_.count(CNIP_PKT_DEVREG)), regs);
    // Another server port: registers there, after the call was answered.
    got.cs_port = 1705;
    ASSERT_EQ(cnip_ccrtr_config_set(h, &got), 0);
    EXPECT_TRUE(drain(other).empty());
    sleep_ms(10);
    std::vector<Bytes> at_other = drain(other);
    ASSERT_EQ(at_other.size(), 1u);
    EXPECT_EQ(at_other[0][3], CNIP_PKT_DEVREG);
    // The other socket sends no DC, so the device stays waiting for one.
    EXPECT_EQ(h->state, CNIP_ST_WAIT_DC);
    libio_close(other);
    stop(h);
  });
}

TEST_F(DeviceTest, OptionsChangeOnlyTheirBits) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    cnip_ccrtr_options o{};
    ASSERT_EQ(cnip_ccrtr_options_get(h, &o), 0);
    EXPECT_EQ(o.flags, CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS);
    EXPECT_EQ(o.cs_ip, host_);
    EXPECT_EQ(o.cs_port, kCsPort);
    EXPECT_EQ(o.instance, 0);
    // Every bit set but one. The device takes those within CNIP_IF_OPTIONS and keeps its other
    // flags as they were.
    o.flags = 0xFFFFFFFFu & ~CNIP_IF_AUTO_CRI_SN;
    ASSERT_EQ(cnip_ccrtr_options_set(h, &o), 0);
    ASSERT_EQ(cnip_ccrtr_options_get(h, &o), 0);
    EXPECT_EQ(o.flags, CNIP_IF_VOLATILE | (CNIP_IF_OPTIONS & ~CNIP_IF_AUTO_CRI_SN));
    EXPECT_NE(h->auto_cri, 0);  // the learned CRI has a slot now
    // Asks for a bit that this call does not accept. All options are switched off as a result, the
    // learned CRI gives up its slot, and the volatile flag survives although the caller left it
    // out.
    o.flags = CNIP_IF_NAT;
    ASSERT_EQ(cnip_ccrtr_options_set(h, &o), 0);
    ASSERT_EQ(cnip_ccrtr_options_get(h, &o), 0);
    EXPECT_EQ(o.flags, CNIP_IF_VOLATILE);
    EXPECT_EQ(h->auto_cri, 0);
    stop(h);
  });
}

TEST_F(DeviceTest, PortZeroIsTheTransportsAndANatAddressIsTheDevicesAddress) {
  run([&] {
    cnip_ccrtr_init_cfg c = cfg();
    // Leaves the choice to the transport; the device must then report the port really bound, in
    // the NAT record, in the DC and as the sender of its registration.
    c.port = 0;
    c.nat_ip = 0xC0000201;
    cnip_ccrtr_inst* h = start(c);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->own_port, 0);
    cnip_ccrtr_nat nat{};
    ASSERT_EQ(cnip_ccrtr_nat_get(h, &nat), 0);
    EXPECT_EQ(nat.ip, 0xC0000201u);
    EXPECT_EQ(nat.port, h->own_port);
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    EXPECT_EQ(dc.ip, 0xC0000201u);
    EXPECT_EQ(dc.port, h->own_port);
    sleep_ms(5);
    std::vector<Rx> regs = cs_.log_of(CNIP_PKT_DEVREG);
    ASSERT_FALSE(regs.empty());
    // The device's address stands at offset 16 of the registration's payload, so the server is
    // told the NAT address as well.
    EXPECT_EQ(cnip_rd32(regs[0].payload.data() + 16), 0xC0000201u);
    EXPECT_EQ(regs[0].peer.port, h->own_port);
    stop(h);
  });
}

TEST_F(DeviceTest, NatSetWithTheOwnAddressClearsItAndTheSameAddressAgainSendsNothing) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    int regs = cs_.count(CNIP_PKT_DEVREG);
    // Port 0 means the device's own port, which the read-back below returns as kDevPort.
    cnip_ccrtr_nat n{0xC0000202, 0, 0};
    ASSERT_EQ(cnip_ccrtr_nat_set(h, &n), 0);
    sleep_ms(10);
    EXPECT_EQ(cs_.count(CNIP_PKT_DEVREG), regs + 1);
    // Equal to what is already set, so the count must stay at one above the baseline.
    ASSERT_EQ(cnip_ccrtr_nat_set(h, &n), 0);
    sleep_ms(10);
    EXPECT_EQ(cs_.count(CNIP_PKT_DEVREG), regs + 1);
    cnip_ccrtr_nat got{};
    ASSERT_EQ(cnip_ccrtr_nat_get(h, &got), 0);
    EXPECT_EQ(got.port, kDevPort);
    // The device's own address means no NAT. The port 1234 given with it is dropped too: the
    // record reads back as zeros and the DC returns to the real address and port.
    n = cnip_ccrtr_nat{host_, 1234, 0};
    ASSERT_EQ(cnip_ccrtr_nat_set(h, &n), 0);
    ASSERT_EQ(cnip_ccrtr_nat_get(h, &got), 0);
    EXPECT_EQ(got.ip, 0u);
    EXPECT_EQ(got.port, 0);
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    EXPECT_EQ(dc.ip, host_);
    EXPECT_EQ(dc.port, kDevPort);
    stop(h);
  });
}

TEST_F(DeviceTest, ListCopiesGrowTheCallersArrayAndRefuseAnInconsistentRecord) {
  run([&] {
    for (int i = 1; i <= 3; ++i) cs_.add_member(far_member(i));
    cnip_ccrtr_inst* h = registered();
    cnip_cm cm{};
    ASSERT_EQ(cnip_ccrtr_cm_get(h, &cm), 0);
    // Three added members and the device itself, which is the last entry.
    EXPECT_EQ(cm.count, 4);
    EXPECT_EQ(cm.capacity, 4 + 32);  // the device's
    EXPECT_EQ(cm.entries[3].ip, host_);
    EXPECT_EQ(cm.datetime, cs_.cm_datetime);
    // The array was allocated by the call and belongs to the caller.
    std::free(cm.entries);
    cnip_cm bad{};
    cnip_cm_entry one{};
    // An array with capacity 0, and below a capacity without an array: the two must agree, or the
    // call refuses the record with -1.
    bad.entries = &one;
    EXPECT_EQ(cnip_ccrtr_cm_get(h, &bad), -1);
    bad.entries = nullptr;
    bad.capacity = 3;
    EXPECT_EQ(cnip_ccrtr_cm_get(h, &bad), -1);
    cnip_sl sl{};
    ASSERT_EQ(cnip_ccrtr_sl_get(h, &sl), 0);
    EXPECT_EQ(sl.count, 0);
    std::free(sl.entries);
    // The CR of a device that is not there: 0 and the caller's routing cleared.
    cnip_cr cr{};
    uint8_t id[6] = {1};
    // Gives the record something to lose, so that the emptied lists below prove the call cleared
    // it.
    cri_nid_add(&cr.cri, id);
    cnip_ccrtr_dev_addr who{0x0B000001, 0};
    EXPECT_EQ(cnip_ccrtr_cr_get(h, &who, &cr), 0);
    EXPECT_EQ(cr.cri.nid_cnt, 0);
    EXPECT_EQ(cr.cri.nids, nullptr);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest
