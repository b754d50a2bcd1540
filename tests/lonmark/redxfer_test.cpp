// Transfers to the twin from a Brisa Duo: the entry points' checks, the
// parameter copy to a twin played from the ring whose stack is asked by
// enumeration, an enumeration that names another NV, an empty copy, and a
// file transfer to a twin that does not answer.  The copy between two
// real diagnostic nodes is a system test.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "firmware/lonmark/redxfer.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

using duotest::Bytes;
using duotest::hex;

constexpr uint8_t kTwinNode = 30;
const uint8_t kTwin[8] = {0x01, kTwinNode << 1, 0x30, 0x50, 0x01, 0, 0, 0};

RedTwinXferStatus params_status() {
  RedTwinXferStatus s{};
  EXPECT_EQ(RedTwinObjGetXferParamsStatus(&s), 0);
  return s;
}

RedTwinXferStatus file_status() {
  RedTwinXferStatus s{};
  EXPECT_EQ(RedTwinObjGetXferFileStatus(&s), 0);
  return s;
}

RedTwinParamSet set_of(std::initializer_list<uint32_t> blocks, std::initializer_list<uint32_t> nvs) {
  RedTwinParamSet p{};
  for (uint32_t b : blocks) p.blocks[p.block_count++] = b;
  for (uint32_t n : nvs) p.nvs[p.nv_count++] = n;
  return p;
}

void wait_done(RedTwinXferStatus (*get)(), uint32_t ms) {
  for (uint32_t at = 0; at < ms && get().running != 0; at += 100) duotest::sleep_ms(100);
}

TEST(TwinTransfers, TheEntryPointsCheckTheirArguments) {
  duotest::run([] {
    duotest::commission();
    EXPECT_EQ(params_status().result, 10000u);  // no copy yet
    const RedTwinParamSet ok = set_of({1}, {16});
    uint8_t bad[4][8];
    for (auto& b : bad) std::memcpy(b, kTwin, 8);
    bad[0][0] = 2;     // not subnet/node
    bad[1][1] = 0;     // node 0
    bad[2][4] = 0;     // subnet 0
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(RedTwinObjXferParamsToTwin(bad[i], &ok), 22) << i;
      EXPECT_EQ(RedTwinObjXferFileToTwin(bad[i], 3, 2), 22) << i;
    }
    EXPECT_EQ(RedTwinObjXferParamsToTwin(nullptr, &ok), 22);
    EXPECT_EQ(RedTwinObjXferParamsToTwin(kTwin, nullptr), 22);
    RedTwinParamSet many = ok;
    many.block_count = 16;
    EXPECT_EQ(RedTwinObjXferParamsToTwin(kTwin, &many), 22);
    many = ok;
    many.nv_count = 32;
    EXPECT_EQ(RedTwinObjXferParamsToTwin(kTwin, &many), 22);
    EXPECT_EQ(RedTwinObjGetXferParamsStatus(nullptr), 22);
    EXPECT_EQ(params_status().running, 0u);
  });
}

// The blocks' states and the NVs' values reach the twin; its stack refuses
// Query NV configuration, so every selector is had by enumeration.
TEST(TwinTransfers, AParameterCopyAsksByEnumerationWhenTheTwinRefusesTheQuery) {
  duotest::run([] {
    duotest::commission();
    duotest::Station* twin = duotest::station(1000, 1, kTwinNode);
    twin->twin = true;
    twin->refuses_query = true;
    const RedTwinParamSet set = set_of({1, 3, 2, 4, 5}, {16, 28, 64});
    ASSERT_EQ(RedTwinObjXferParamsToTwin(kTwin, &set), 0);
    EXPECT_EQ(RedTwinObjXferParamsToTwin(kTwin, &set), 16);  // one at a time
    EXPECT_EQ(RedTwinObjXferFileToTwin(kTwin, 3, 2), 16);
    wait_done(params_status, 20000);
    EXPECT_EQ(params_status().result, 0u);
    EXPECT_EQ(params_status().running, 0u);
    std::set<std::pair<uint16_t, Bytes>> got;
    for (const auto& g : twin->got) got.insert({g.selector, g.value});
    const std::set<std::pair<uint16_t, Bytes>> want = {
        {0x2000, hex("0001 07")}, {0x2000, hex("0003 07")}, {0x2000, hex("0002 07")},  // every block enabled
        {0x2000, hex("0004 07")}, {0x2000, hex("0005 07")},
        {0x2010, duotest::fetch(16)}, {0x201C, duotest::fetch(28)}, {0x2040, duotest::fetch(64)},
    };
    EXPECT_EQ(got, want);
    // The next copy may start.
    const RedTwinParamSet none = set_of({}, {});
    EXPECT_EQ(RedTwinObjXferParamsToTwin(kTwin, &none), 0);
    wait_done(params_status, 5000);
    EXPECT_EQ(params_status().result, 0u);
  });
}

// An enumeration answers the first NV from the index on; a copy takes the
// selector only when it is the NV asked for, else it writes nothing.
TEST(TwinTransfers, AnEnumerationNamingAnotherNvEndsTheCopyWith13) {
  duotest::run([] {
    duotest::commission();
    duotest::Station* twin = duotest::station(1000, 1, kTwinNode);
    twin->twin = true;
    twin->refuses_query = true;
    const RedTwinParamSet set = set_of({}, {16});
    twin->enum_offset = 1;
    ASSERT_EQ(RedTwinObjXferParamsToTwin(kTwin, &set), 0);
    wait_done(params_status, 10000);
    EXPECT_EQ(params_status().result, 13u);
    EXPECT_TRUE(twin->got.empty());
  });
}

// A twin that does not answer: the file transfer ends with 1 and the next
// transfer may start.
TEST(TwinTransfers, AFileTransferToASilentTwinEndsWithOne) {
  duotest::run([] {
    duotest::commission();
    ASSERT_EQ(RedTwinObjXferFileToTwin(kTwin, 3, 2), 0);
    EXPECT_EQ(file_status().running, 1u);
    wait_done(file_status, 20000);
    EXPECT_EQ(file_status().running, 0u);
    EXPECT_EQ(file_status().result, 1u);
    const RedTwinParamSet none = set_of({}, {});
    EXPECT_EQ(RedTwinObjXferParamsToTwin(kTwin, &none), 0);
    wait_done(params_status, 10000);
    EXPECT_EQ(params_status().result, 13u);  // nobody answers the query of NV 0
  });
}

}  // namespace
