// What the virtual devices do on the image as it stands: the CEA-852 device
// and the NIC module registered as the image's start makes them, with
// neither running yet.
#include <gtest/gtest.h>

#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852_be_wendelr.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_rmtbe.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;

TEST(KdiStandIns, NoCnipPortAndNoExportWithoutABackEnd) {
  run_board(BoardSetup{}, [] {
    cnip_cc_rtr_startup();
    k852_be_wendelr_startup();
    cnip_ccrtr_inst* inst = reinterpret_cast<cnip_ccrtr_inst*>(1);
    EXPECT_EQ(cnip_ccrtr_open(0, &inst), -22);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(KdiOpen("KdiCNIP1"), 0u);
    EXPECT_EQ(KdiOpen("KdiCNIP1-000"), 0u);
    for (uint32_t i = 0; i < KDI_DEVICE_COUNT; ++i) EXPECT_EQ(KdiDevices[i].open_count, 0u) << i;
    // The NIC module takes only a running back-end: a context that is not
    // one exports nothing, and the port works as before.
    k852_bectx* stranger = reinterpret_cast<k852_bectx*>(&inst);
    const k852_nic_il_item descriptions[1] = {{4, 0, "Port 1"}};
    EXPECT_EQ(KdiRmtBeInit(stranger, 1, descriptions), KDI_ERROR_RMT_NIC_INIT);
    KdiHandle p = open_port("KdiPort1", 0x20010400);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(KdiRmtBeSetIfc(0, p, 10, 1, 0, nullptr, 0, nullptr, 0), KDI_ERROR_RMT_NIC_INIT);
    for (const KdiRmtBeEntry& e : KdiRmtBeDev) EXPECT_EQ(e.exported, 0);
    const uint8_t f[8] = {0x00, 0x00, 1, 0x81, 0, 1, 2, 3};
    uint32_t w = 0;
    EXPECT_EQ(KdiWritePacket(p, f, sizeof f, &w, 0, 8), KDI_OK);
    uint32_t counters[11] = {};
    EXPECT_EQ(KdiGetCounters(p, counters), KDI_OK);
    EXPECT_EQ(KdiRmtBeShutdown(), -1);
  });
}

}  // namespace
