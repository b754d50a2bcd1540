// Device open, configuration download, start and stop, and clearing the
// stored data, on the board's two chip ports.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/unitmem.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::port_params;
using tavrotest::ports_board;
using tavrotest::run;
using tavrotest::start_stack;

KdiConfig rs485() {
  KdiConfig c{};
  KdiSelectConfig(10, 1, &c);
  return c;
}

// The codes tell refusals apart: 18 when the stored configuration is wanted and there is none, 12
// for arguments or a configuration that break the rules, 6 when the chip refuses, 1 for a handle
// with no device. The cases share one handle, so a 12 must leave it usable for the next call.
TEST(Download, RecordRulesAndTheirResults) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = TavroOpenQn("KdiPort1");
    ASSERT_EQ(h, KDI_HANDLE_BASE);
    KdiConfig c = rs485();
    // Nothing given and nothing stored.
    TavroQnInitParams p = port_params();
    EXPECT_EQ(TavroDownloadQnConfig(h, nullptr, &p, 1), 18);
    EXPECT_EQ(TavroDownloadQnConfig(h, nullptr, &p, 0), 12);
    // The last argument is 0 for the configuration passed in and 1 for the stored one; 2 is
    // refused even with a good configuration.
    EXPECT_EQ(TavroDownloadQnConfig(h, &c, &p, 2), 12);
    p.w[TAVRO_QN_DOMAINS] = 3;
    EXPECT_EQ(TavroDownloadQnConfig(h, &c, &p, 0), 12);
    // Without a fresh record the 3 domains would still be there and could cause the next 12 by
    // themselves.
    p = port_params();
    p.w[TAVRO_QN_CLASSIC] = 1;
    p.w[TAVRO_QN_ADDRESSES] = 16;
    EXPECT_EQ(TavroDownloadQnConfig(h, &c, &p, 0), 12);
    // A slot width of 0 cannot be read: refused before it reaches the chip.
    p = port_params();
    KdiConfig zero = c;
    zero.W(7) = 0;
    EXPECT_EQ(TavroDownloadQnConfig(h, &zero, &p, 0), 12);
    EXPECT_EQ(unitCtx[0].node.file, nullptr);  // closed again
    EXPECT_EQ(unitCtx[0].sel_index, nullptr);
    // The defaults, and the clock from the chip: usable rate 20 MHz.
    p = port_params();
    // -1 asks for the default and comes back as 2 domains. The clock code 4 given below is
    // likewise overwritten, with the 6 found from the chip clock.
    p.w[TAVRO_QN_DOMAINS] = -1;
    p.w[TAVRO_QN_CLOCK_CODE] = 4;
    c.W(16) = 0;
    c.W(17) = 0;
    c.W(1) = 0x1234;
    ASSERT_EQ(TavroDownloadQnConfig(h, &c, &p, 0), 0);
    EXPECT_EQ(p.w[TAVRO_QN_DOMAINS], 2);
    EXPECT_EQ(p.w[TAVRO_QN_CLOCK_CODE], 6);
    EXPECT_EQ(p.w[TAVRO_QN_CLOCK_HZ], int32_t(qn7k_clk_get(QN7K_CLK_SYS)));
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    EXPECT_EQ(dev->state, TAVRO_DEV_OPENED);
    EXPECT_EQ(dev->xmt_flags, 0x23u);
    EXPECT_EQ(dev->node.kdi.cfg.W(8), TAVRO_FILTER_LOADING);
    EXPECT_EQ(dev->node.kdi.cfg.W(1), 0x1234u);  // the seed only while loading
    // Without the marker the service-pin option comes back in its own word.
    TavroQnInitParams old = port_params();
    old.w[TAVRO_QN_MARKER] = 0;
    old.w[TAVRO_QN_SP_FILTER] = 3;
    ASSERT_EQ(TavroDownloadQnConfig(h, &c, &old, 0), 0);
    EXPECT_EQ(old.w[TAVRO_QN_SP_FILTER], 1);
    EXPECT_EQ(old.w[TAVRO_QN_MARKER], 0);
    EXPECT_EQ(dev->params.w[TAVRO_QN_FILE_VERSION], -1);
    // A configuration the chip refuses: 6, the device unusable.
    KdiConfig bad = c;
    // This value passes the checks that give 12 and is refused only at the chip, hence the 6. The
    // device then ends closed, with no file attached.
    bad.W(13) = 0x10000;
    p = port_params();
    EXPECT_EQ(TavroDownloadQnConfig(h, &bad, &p, 0), 6);
    EXPECT_EQ(dev->state, TAVRO_DEV_CLOSED);
    EXPECT_EQ(dev->node.file, nullptr);
    EXPECT_EQ(TavroDownloadQnConfig(h + 5, &c, &p, 0), 1);
  });
}

TEST(Download, AnUnusableChipClockGivesTwentyFour) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = TavroOpenQn("KdiPort1");
    // The clock table is global. The value is put back before TavroConfigInterface is called,
    // which would otherwise meet the same unusable clock.
    uint32_t saved = qn7k_clks[QN7K_CLK_SYS];
    qn7k_clks[QN7K_CLK_SYS] = 48000000;  // a usable rate of 16 MHz
    TavroQnInitParams p = port_params();
    KdiConfig c = rs485();
    EXPECT_EQ(TavroDownloadQnConfig(h, &c, &p, 0), 24);
    qn7k_clks[QN7K_CLK_SYS] = saved;
    EXPECT_EQ(TavroConfigInterface(h, 10, &p, 0), 0);  // selects port 1 for this id
    EXPECT_EQ(GetQnCtxFromHandle(h)->node.kdi.cfg.e[1] & 3, 1);
    uint32_t id = 0;
    EXPECT_EQ(TavroGetCurrentXcvr(h, &id), 0);
    EXPECT_EQ(id, 10u);
  });
}

// Global because device_events is a plain function and cannot capture anything. Its content
// outlives a run, so the test clears it first.
std::vector<uint32_t> g_events;
int device_events(uint32_t event, void*, uintptr_t) {
  g_events.push_back(event);
  return 1;
}
int register_device_handler(uint32_t event, void*, uintptr_t) {
  if (event == TAVRO_EXT_INIT) TavroExtModuleRegisterDevice(0, device_events, 0);
  return 0;
}

TEST(Device, StartAndStopNeedTheirStatesAndTellTheModules) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    g_events.clear();
    ASSERT_EQ(TavroExtModuleRegister(register_device_handler, 0, 0), 0);
    KdiHandle h = tavrotest::open_port("KdiPort1");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(TavroStop(h, 0), 16);
    EXPECT_EQ(TavroStart(h + 1, 0), 1);  // not opened
    ASSERT_EQ(TavroStart(h, 0), 0);
    EXPECT_EQ(TavroStart(h, 0), 1);  // running
    EXPECT_EQ(TavroStart(h, 2), 1);
    ASSERT_EQ(TavroStop(h, 0), 0);
    // Exactly four events, from one successful start and one successful stop: the refused stop
    // before them and the refused starts in between have reached no module.
    EXPECT_EQ(g_events, (std::vector<uint32_t>{TAVRO_EXT_STARTED, TAVRO_EXT_MODE_CHANGE, TAVRO_EXT_MODE_CHANGE,
                                               TAVRO_EXT_STOPPED}));
    // Handle 0 with 1 as the second argument names no device, yet the opened one is started.
    ASSERT_EQ(TavroStart(0, 1), 0);
    EXPECT_EQ(GetQnCtxFromHandle(h)->state, TAVRO_DEV_RUNNING);
    EXPECT_EQ(TavroStop(0, 1), 0);
    EXPECT_EQ(TavroSPMessageSend(h), 16);
    ASSERT_EQ(TavroCloseQn(h), 0);
    EXPECT_EQ(TavroCloseQn(h), 1);
    EXPECT_EQ(iNumQnPresent, 0);
  });
}

TEST(Device, StoredStaticNvsMustBeClaimedBeforeTheStart) {
  std::string file = tavrotest::state_file("dev-claim");
  // The length starts at bit 6: 1 + 16 + 2 * 64 = 145 here, and 1 + 16 + 3 * 64 = 209 for the
  // longer variant below.
  TavroNvAttributes attr = 1 | 1u << 4 | 2u << 6;  // repeated, output, 2 bytes
  TavroNvSnvtInfo info = 0x38 | 95u << 7;
  run(ports_board(file), [&] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::open_port("KdiPort1");
    int32_t index = -1;
    ASSERT_EQ(TavroCreateNv(h, &index, 3, &attr, &info, nullptr), 0);
    ASSERT_EQ(TavroStart(h, 0), 0);  // the first start writes the file
  });
  tavrotest::Board b = ports_board(file);
  b.write_boot_flash = false;
  run(b, [&] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = TavroOpenQn("KdiPort1");
    TavroQnInitParams p = port_params();
    ASSERT_EQ(TavroConfigInterface(h, 0, &p, 1), 0);  // the stored configuration
    EXPECT_EQ(GetQnCtxFromHandle(h)->stored, 1u);
    EXPECT_EQ(TavroStart(h, 0), 6);
    int32_t index = -1;
    TavroNvAttributes longer = 1 | 1u << 4 | 3u << 6;
    // A claim has to match the stored definition, and 3 bytes against 2 do not. The refusal uses
    // nothing up: the matching call that follows still gets index 0.
    EXPECT_EQ(TavroCreateNv(h, &index, 3, &longer, &info, nullptr), 12);
    ASSERT_EQ(TavroCreateNv(h, &index, 3, &attr, &info, nullptr), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(TavroStart(h, 0), 0);
  });
  // Reached even when an assertion above fails, because ASSERT_EQ inside a lambda returns from the
  // lambda only.
  std::remove(file.c_str());
}

TEST(Device, ClearingTheStoredDataOnlyWhileTheStackIsDown) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    ASSERT_NE(tavrotest::start_port("KdiPort1"), 0u);
    ASSERT_NE(tavrotest::start_port("KdiPort2"), 0u);
    // A file for slot 9, which has no device here. Going by the ids checked below the base is 12,
    // so this is id 21, and clearing must remove it along with 12 and 13 of the open slots.
    tavrotest::write_file(UNITMEM_FILE_BASE + 9, {1});
    EXPECT_EQ(TavroClearNVMem(0), 11);
    EXPECT_TRUE(tavrotest::file_exists(GLOBMEM_FILE_ID));
    tavrotest::stop_stack();
    for (uint32_t id : {0u, 1u, 12u, 13u, 21u}) EXPECT_TRUE(tavrotest::file_exists(id)) << id;
    EXPECT_EQ(TavroClearNVMem(0), 0);
    for (uint32_t id : {0u, 1u, 12u, 13u, 21u}) EXPECT_FALSE(tavrotest::file_exists(id)) << id;
    uint32_t major = 9, minor = 9;
    TavroQueryStackVersion(&major, nullptr);
    // With a null second pointer nothing is stored, not even the first value, so major keeps its
    // preset 9.
    EXPECT_EQ(major, 9u);
    TavroQueryStackVersion(&major, &minor);
    EXPECT_EQ(major * 10 + minor, 40u);
  });
}

}  // namespace
