// The configuration server with the stack's own CEA-852 devices on one
// board: two devices register with it and learn each other from its lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace {

constexpr uint16_t kCsPort = 1629;

// Passes milliseconds on as clock ticks, which holds with a tick of one millisecond.
void sleep_ms(uint32_t ms) { rtems_task_wake_after(ms); }

// Empties the watchdog's global list and clears its flags so that one test's threads are not
// supervised in the next. The next pointer is read before its entry is freed.
void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
  hwWatchdogBoost = 0;
}

// Runs a body inside the executive with hardware, clock and network prepared, then checks that it
// left no messages, pool references, timer users or sockets. These counters and the module state
// are global, so they are reset around each test.
class CsWithDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    bsp_reset_modules();
    host_ = testenv::use_own_network();
    forget_supervision();
  }
  void TearDown() override {
    bsdnet_sockets_reset();
    bsp_reset_modules();
    forget_supervision();
    arm_dbg_mask = 0;
    ossiInitialized = 0;
    ossiThreadCnt = 0;
  }
  void run(const std::function<void()>& body) {
    testenv::run_in_executive([&] {
      hw::sysctl::attach();
      hw::wdt::attach();
      ASSERT_EQ(qn7k_clk_init(4000000), 0);
      arm_dbg_mask = ARM_DBG_DCC;  // the hardware watchdog stays unarmed
      ossiRtcCb = nullptr;
      ossiInitialized = 1;
      ++ossiThreadCnt;  // the test's task
      OssiTimeval tv{1767225600u, 0};
      _OssiClockSetTOD(&tv);
      // A failed ASSERT inside the body leaves only the body, so the leak checks below still run.
      body();
      // Gives threads that are still ending time to release what they hold before the counters are
      // read.
      sleep_ms(100);
      EXPECT_EQ(cnip_msg_alloc_cnt, 0u) << "messages left in use";
      EXPECT_EQ(pool_users, 0) << "pool references left";
      EXPECT_EQ(rto_users, 0u) << "timer service users left";
      EXPECT_EQ(bsdnet_sockets_open(), 0u) << "sockets left open";
    });
  }
  // A device on an address of its own (a server tells members apart by
  // their addresses).
  cnip_ccrtr_inst* device(int32_t number, uint32_t ip) {
    cnip_ccrtr_init_cfg c{};
    c.ip = ip;
    c.port = 1628;
    c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
    c.cs_ip = host_;
    c.cs_port = kCsPort;
    // Stays null if the start fails; the caller checks for that before using the device.
    cnip_ccrtr_inst* h = nullptr;
    EXPECT_EQ(cnip_ccrtr_init(number, &c, &h), 0);
    return h;
  }
  uint32_t host_ = 0;
};

TEST_F(CsWithDevices, DevicesRegisterAndLearnEachOther) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    cfg.ip = host_;
    cfg.port = kCsPort;
    cfg.flags = CNIP_CS_VOLATILE;
    cnip_cs_ctx* cs = nullptr;
    ASSERT_EQ(cnip_cs_init(&cfg, &cs), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs, "field"), 0);
    cnip_cs_config c{};
    ASSERT_EQ(cnip_cs_config_get(cs, &c), 0);
    // No member is added by hand in this test, so the devices can join only because the server
    // adds unknown ones itself.
    c.flags = CNIP_CS_AUTO_ADD;
    ASSERT_EQ(cnip_cs_config_set(cs, &c), 0);

    uint32_t ip_a = testenv::host_ip(10), ip_b = testenv::host_ip(11);
    cnip_ccrtr_inst* a = device(0, ip_a);
    cnip_ccrtr_inst* b = device(1, ip_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both become members and take the channel's list with both in it.
    cnip_cm cm{};
    // Polls for at most 200 * 100 ms = 20 s and stops as soon as the condition holds.
    for (int t = 0; t < 200; ++t) {
      sleep_ms(100);
      // Each successful read allocates a new entry array, so the previous one is freed and the
      // record zeroed before the next try.
      std::free(cm.entries);
      cm = {};
      // The idle state alone is not enough: b could be idle with a list taken before a had joined,
      // so two entries are required as well.
      if (a->state == CNIP_ST_IDLE && b->state == CNIP_ST_IDLE && cnip_ccrtr_cm_get(b, &cm) == 0 && cm.count == 2) {
        break;
      }
    }
    EXPECT_EQ(a->state, CNIP_ST_IDLE) << cnip_ccrtr_state_name(a->state);
    EXPECT_EQ(b->state, CNIP_ST_IDLE) << cnip_ccrtr_state_name(b->state);
    ASSERT_EQ(cm.count, 2);
    bool sees_a = false;
    for (int i = 0; i < cm.count; ++i) sees_a |= cm.entries[i].ip == ip_a && cm.entries[i].port == 1628;
    EXPECT_TRUE(sees_a);
    std::free(cm.entries);
    cnip_cs_chnl_info ch{};
    ASSERT_EQ(cnip_cs_chnl_get(cs, 0, &ch), 0);
    EXPECT_EQ(ch.members, 2);
    cnip_cs_member_info m{};
    ASSERT_EQ(cnip_cs_member_get(cs, ch.first_uid, &m), 0);
    EXPECT_EQ(m.cfg_state, CNIP_CS_CFG_REGISTERED);
    // A non-zero datetime shows that the server also holds the member's CR, not just its
    // registration.
    EXPECT_NE(m.cr_datetime, 0u);

    // The devices go before the server, so they are not left without it while running.
    EXPECT_EQ(cnip_ccrtr_shutdown(b), 0);
    EXPECT_EQ(cnip_ccrtr_shutdown(a), 0);
    EXPECT_EQ(cnip_cs_shutdown(cs), 0);
  });
}

}  // namespace
