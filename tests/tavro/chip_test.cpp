// Chip management: the receive filter, LED and service-pin filter that
// follow the node state, device slots, chip failures, the timing
// conversions and the 110-byte transfer form.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/hw/quenel.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::port_params;
using tavrotest::ports_board;
using tavrotest::run;
using tavrotest::start_stack;

uint32_t filter_of(KdiHandle h) {
  uint32_t f = 0xDEAD;
  EXPECT_EQ(KdiGetFilter(h, &f), KDI_OK);
  return f;
}

uint32_t led_of(KdiHandle h) {
  uint32_t v = 0xDEAD;
  EXPECT_EQ(KdiGetNodeLed(h, &v), KDI_OK);
  return v;
}

// Edits the filter in place through the pointer in the event argument. Only an exact
// TAVRO_FILTER_CONFIGURED gains bit 0x100; other filter values pass unaltered. A mode change
// returns 1 either way, any other event 0.
int change_filter(uint32_t event, void* arg, uintptr_t) {
  if (event != TAVRO_EXT_MODE_CHANGE) return 0;
  uint32_t* f = static_cast<TavroExtModeChange*>(arg)->filter;
  if (*f == TAVRO_FILTER_CONFIGURED) *f |= 0x100;  // a module takes more frames
  return 1;
}
// The device handler is added when TAVRO_EXT_INIT arrives, so change_filter sees only the mode
// changes that come after that event.
int register_changer(uint32_t event, void*, uintptr_t) {
  if (event == TAVRO_EXT_INIT) TavroExtModuleRegisterDevice(0, change_filter, 0);
  return 0;
}

TEST(Chip, FilterLedAndServicePinFilterFollowTheNodeState) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    TavroQnInitParams p = port_params();
    p.w[TAVRO_QN_SP_FILTER] = 1;
    KdiHandle h = tavrotest::start_port("KdiPort1", &p);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(filter_of(h), TAVRO_FILTER_UNCONFIGURED);
    EXPECT_EQ(led_of(h), TAVRO_LED_UNCONFIGURED);
    EXPECT_EQ(hw::quenel::reg(tavrotest::port_id(0), 96) & TAVRO_SP_FILTER_BIT, TAVRO_SP_FILTER_BIT);
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
    EXPECT_EQ(filter_of(h), TAVRO_FILTER_CONFIGURED);
    EXPECT_EQ(led_of(h), TAVRO_LED_CONFIGURED);
    EXPECT_EQ(hw::quenel::reg(tavrotest::port_id(0), 96) & TAVRO_SP_FILTER_BIT, TAVRO_SP_FILTER_BIT);
    // An applicationless node shows it on the LED.
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    // The state is set directly here, so SetServiceLedQn has to be called to carry it to the LED.
    TavroSetNodeState(dev, TAVRO_NODE_APPLLESS);
    SetServiceLedQn(dev);
    EXPECT_EQ(led_of(h), TAVRO_LED_APPLLESS);
    ASSERT_EQ(TavroStop(h, 0), 0);
    EXPECT_EQ(filter_of(h), TAVRO_FILTER_DISABLED);
    // The filter value as the mode-change handlers leave it.
    ASSERT_EQ(TavroExtModuleRegister(register_changer, 0, 0), 0);
    // The module was registered while the port was stopped, so both this start and the step to
    // configured go through change_filter.
    ASSERT_EQ(TavroStart(h, 0), 0);
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
    EXPECT_EQ(filter_of(h), TAVRO_FILTER_CONFIGURED | 0x100);
    // Without the option the bit is cleared.
    KdiHandle h2 = tavrotest::start_port("KdiPort2");
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(hw::quenel::reg(tavrotest::port_id(1), 96) & TAVRO_SP_FILTER_BIT, 0);
  });
}

// Builds the file byte by byte: a 20-byte file header, a 16-byte count record and one 84-byte
// record per name, so two names give 20 + 16 + 168 = 204 bytes. Each record has 12 bytes of header
// before its payload. The position in the list becomes the slot index, and an empty string leaves
// that slot nameless.
std::vector<uint8_t> names_file(const std::vector<const char*>& names) {
  std::vector<uint8_t> f(20);
  uint32_t build = 0;
  OssiGetBuildId(&build);
  CfgFileHeader h{CFG_FILE_MAGIC, CFG_KIND_GLOBAL_MEM, -1, build, 0};
  CfgFileHeaderToBuffer(&h, f.data());
  uint8_t c[16];
  CfgRecHeaderToBuffer(16, GLOBMEM_REC_COUNT, c);
  cfg_put32(c + 12, uint32_t(names.size()));
  f.insert(f.end(), c, c + 16);
  for (uint32_t i = 0; i < names.size(); ++i) {
    uint8_t r[84] = {};
    CfgRecHeaderToBuffer(84, GLOBMEM_REC_NAME, r);
    cfg_put32(r + 12, i);
    // At most 64 bytes go to offset 16, so bytes 80 to 83 of the zeroed record stay zero and even
    // a name that fills the field is terminated.
    std::strncpy(reinterpret_cast<char*>(r + 16), names[i], 64);
    f.insert(f.end(), r, r + 84);
  }
  return f;
}

TEST(Chip, SlotsByNameKeepTheirIndexAndAreNeverOpenedTwice) {
  run(ports_board(), [] {
    // The file has to be in place before the stack starts, since its second name is what reserves
    // slot 1 for KdiPort2.
    tavrotest::write_file(GLOBMEM_FILE_ID, names_file({"", "KdiPort2"}));
    ASSERT_EQ(start_stack(2, [](TavroInitParams& p) { p.w[TAVRO_IP_SLOT_POLICY] = 0; }), 0);
    KdiHandle h2 = TavroOpenQn("KdiPort2");
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(GetQnIndexFromHandler(h2), 1);  // first opened, still slot 1
    EXPECT_EQ(TavroOpenQn("KdiPort2"), 0u);
    // KdiPort1 matches no stored name, so it gets the nameless slot 0, and its name is written to
    // record 0.
    KdiHandle h1 = TavroOpenQn("KdiPort1");
    EXPECT_EQ(GetQnIndexFromHandler(h1), 0);
    std::vector<uint8_t> f = tavrotest::read_file(GLOBMEM_FILE_ID);
    ASSERT_EQ(f.size(), 36u + 84u * 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 36 + 16), "KdiPort1");
    EXPECT_EQ(TavroOpenQn("KdiCNIP1"), 0u);  // every slot taken
  });
  // With the default policy the slots go in the order of opening.
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h2 = TavroOpenQn("KdiPort2");
    EXPECT_EQ(GetQnIndexFromHandler(h2), 0);
    EXPECT_STREQ(GlbMem.names[0].name, "KdiPort2");
  });
}

TEST(Chip, AChipErrorIsReportedForItsChipAndResetsTheBoard) {
  ::testing::internal::CaptureStdout();
  // The result of run_child tells a reset from a normal end. Standard output is already being
  // captured here, which puts the child's error text into the string searched below.
  int r = tavrotest::run_child(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    ASSERT_NE(tavrotest::start_port("KdiPort1"), 0u);
    ASSERT_NE(tavrotest::start_port("KdiPort2"), 0u);
    // Raised on the second port while both are running, so the message must name Quenel 1 and not
    // Quenel 0.
    hw::quenel::raise_xmt_buffer_error(tavrotest::port_id(1));
    tavrotest::sleep_ms(1000);
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, tavrotest::kChildReset);
  EXPECT_NE(out.find("Fatal Error/Reset 0x6010012 on Quenel 1: Quenel xmit buffer error occurred, resetting node!"),
            std::string::npos)
      << out;
}

TEST(Chip, AChipWithoutAnIdStopsItsNode) {
  tavrotest::Board b = ports_board();
  b.unique_id = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  b.tags = {{48, std::vector<uint8_t>(6, 0xFF)}};  // and no node id tag for the port
  run(b, [] {
    ASSERT_EQ(start_stack(2), 0);
    ::testing::internal::CaptureStdout();
    int result = -1;
    EXPECT_EQ(tavrotest::open_port("KdiPort1", nullptr, &result), 0u);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 6);
    EXPECT_EQ(unitCtx[0].state, TAVRO_DEV_CLOSED);
    EXPECT_NE(out.find("Warning 0x10007: Could not read from Status Register ID!"), std::string::npos) << out;
  });
}

// ---- conversions ---------------------------------------------------------------------

TavroUnitCtx timing_device(uint32_t code, uint32_t hz) {
  // A zeroed context with just the clock rate and the clock code is enough for the mapping
  // functions, so these tests need neither a board nor a stack.
  TavroUnitCtx dev{};
  dev.params.w[12] = int32_t(hz);
  dev.params.w[13] = int32_t(code);
  return dev;
}

KdiConfig rs485() {
  KdiConfig c{};
  KdiSelectConfig(10, 1, &c);
  c.b[2] = uint8_t(c.b[2] & ~0x3C);  // divider 0
  c.b[0] = 0;                       // mode 0, kind 0
  return c;
}

TEST(Timing, PreambleLimitsNodePriorityAndUnreadableConfigurations) {
  TavroUnitCtx dev = timing_device(6, 20000000);
  KdiConfig c = rs485();
  c.W(2) = 175;  // v = 235
  ASSERT_EQ(MapQnConfigToEIAConfig(&dev, &c), 0);
  EXPECT_EQ(TavroCfgByte(&dev, 10), 1);
  c.W(2) = 6223;  // v = 8299
  ASSERT_EQ(MapQnConfigToEIAConfig(&dev, &c), 0);
  EXPECT_EQ(TavroCfgByte(&dev, 10), 253);
  // Far above the last value, yet the byte stays at 253: it is capped and does not wrap.
  c.W(2) = 1000000;
  ASSERT_EQ(MapQnConfigToEIAConfig(&dev, &c), 0);
  EXPECT_EQ(TavroCfgByte(&dev, 10), 253);
  // Node priority 0 is W6 = 3 with B4 bit 0, and back.
  TavroCfgByte(&dev, 15) = 0;
  TavroCfgByte(&dev, 16) = 2;
  KdiConfig back = c;
  ASSERT_EQ(MapEIAConfigToQnConfig(&dev, &back), 0);
  EXPECT_EQ(back.W(6), 3u);
  EXPECT_EQ(back.b[4] & 1, 1);
  // A different value is planted first, so the 0 read afterwards must have been written by the
  // mapping.
  TavroCfgByte(&dev, 15) = 9;
  ASSERT_EQ(MapQnConfigToEIAConfig(&dev, &back), 0);
  EXPECT_EQ(TavroCfgByte(&dev, 15), 0);
  // Interface kind 7 of mode 0 counts as the plain comm type.
  KdiConfig k7 = c;
  k7.b[0] = 7 << 5;
  ASSERT_EQ(MapQnConfigToEIAConfig(&dev, &k7), 0);
  EXPECT_EQ(TavroCfgByte(&dev, 9) & 7, 0);
  // Large words stay in range instead of overflowing.
  KdiConfig big = c;
  big.W(3) = 0x3FFFFF;
  big.W(4) = 0x3FFFFF;
  ASSERT_EQ(MapQnConfigToEIAConfig(&dev, &big), 0);
  EXPECT_EQ(TavroCfgByte(&dev, 11), 255);
  // A slot width of 0, or an input clock code outside 4-7, is refused and
  // changes nothing.
  uint8_t before[TAVRO_CFG_HELD];
  std::memcpy(before, dev.node.mem.cfg, sizeof before);
  KdiConfig zero = c;
  zero.W(7) = 0;
  EXPECT_EQ(MapQnConfigToEIAConfig(&dev, &zero), -1);
  TavroUnitCtx odd = timing_device(3, 20000000);
  EXPECT_EQ(MapQnConfigToEIAConfig(&odd, &c), -1);
  EXPECT_EQ(std::memcmp(before, dev.node.mem.cfg, sizeof before), 0);
  // 2 << 5 puts code 2 in bits 7 to 5 of byte 8. The reverse mapping goes by this byte: the
  // parameters of dev still hold the valid code 6, and the call is refused all the same.
  TavroCfgByte(&dev, 8) = 2 << 5;  // input clock 2
  KdiConfig untouched = c;
  EXPECT_EQ(MapEIAConfigToQnConfig(&dev, &untouched), -1);
  EXPECT_EQ(std::memcmp(&untouched, &c, sizeof c), 0);
}

// Bit positions come first, then the round trip. In byte 0, bit 0 moves to bit 7 (0x01 to 0x80),
// bits 2-1 to bits 6-5 (0x06 to 0x60) and bits 7-5 to bits 2-0 (0xE0 to 0x07). W(1) is stored high
// byte first at offsets 7 to 10.
TEST(Timing, TheTransferFormMovesBitsAndRoundTrips) {
  KdiConfig c{};
  c.b[0] = 0x01;
  c.W(1) = 0x11223344;
  uint8_t form[TAVRO_TRANSFER_FORM];
  KdiConfigToMem(&c, form);
  EXPECT_EQ(form[0], 0x80);
  EXPECT_EQ(std::vector<uint8_t>(form + 7, form + 11), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  c.b[0] = 0x06;  // the two-bit field of bits 2-1 keeps its value
  KdiConfigToMem(&c, form);
  EXPECT_EQ(form[0], 0x60);
  c.b[0] = 0xE0;
  KdiConfigToMem(&c, form);
  EXPECT_EQ(form[0], 0x07);
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    KdiConfig a{};
    auto* raw = reinterpret_cast<uint8_t*>(&a);
    // Fills the whole object, including the parts the form leaves out, which therefore have to be
    // evened up by hand before the memcmp.
    for (size_t i = 0; i < sizeof a; ++i) raw[i] = uint8_t(rng());
    KdiConfigToMem(&a, form);
    KdiConfig b{};
    b.spare = a.spare;
    MemToKdiConfig(form, &b);
    reinterpret_cast<uint8_t*>(&b)[sizeof b - 1] = raw[sizeof a - 1];  // padding
    // b started from zeros, so its bit is 0. Clearing the bit in a must wait until KdiConfigToMem
    // has read the random value.
    a.b[5] &= 0xFE;  // not carried
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << round;
  }
}

}  // namespace
