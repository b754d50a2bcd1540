// The CEA-852 device against the scripted configuration server.
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

TEST_F(DeviceTest, RegistersWithTheServerAndReachesIdle) {
  run([&] {
    cnip_ccrtr_inst* h = start();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE)) << cnip_ccrtr_state_name(h->state);
    EXPECT_EQ(cs_.count(CNIP_PKT_DEVREG), 1);
    EXPECT_EQ(cs_.count(CNIP_PKT_CM_REQ), 1);
    EXPECT_EQ(cs_.count(CNIP_PKT_ACK), 1);
    EXPECT_EQ(cnip_cc_get_opstate(h), CNIP_OPSTATE_REGISTERED);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest
