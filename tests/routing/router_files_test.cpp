// The router's files 1792 and 1793 + i: their bytes, and when they are
// recreated (a bad header, version or build id, a bad record, other
// counts) with everything back to defaults.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/ossi/ossi.h"
#include "firmware/routing/router.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/routing/router_fixture.h"

namespace {

using namespace rtrtest;
using tavrotest::run;

// The file header: magic, kind, version 7, the build id, reserved.
Bytes header(uint32_t kind, uint8_t reserved) {
  uint32_t build = 0;
  OssiGetBuildId(&build);
  Bytes h = {0x00, 0x76, 0x61, 0x54, uint8_t(kind), uint8_t(kind >> 8), 0, 0, 7, 0, 0, 0};
  for (int s = 0; s < 32; s += 8) h.push_back(uint8_t(build >> s));
  h.insert(h.end(), {reserved, 0, 0, 0});
  return h;
}

// Logged by the router as a stack report (with the stack's module byte).
bool logged(uint32_t code) {
  code = (code & 0xFF00FFFFu) | 0x00100000u;
  ErrorLogEntry e{};
  for (uint32_t i = 0; i < GetErrorLogSize() && ReadErrorLogEntry(i, &e) == 0; ++i) {
    if (e.code == code) return true;
  }
  return false;
}

uint8_t eeprom_entry(int32_t instance, uint32_t at) {
  uint8_t v = 0;
  on_stack([&] { v = rtrCtx->instances[instance].eeprom.t[at]; });
  return v;
}

TEST(RouterFiles, FreshFilesByteForByte) {
  run(board(), [] {
    Router r;
    start(&r, false);
    tavrotest::flush();
    Bytes g = header(1792, 0x00);
    // Counter record: length 20, type 0, flag 0, CRC; one instance, no groups.
    Bytes grec = hex("14 00 00 00 00 00 00 00 00 00 F9 8B 01 00 00 00 00 00 00 00");
    g.insert(g.end(), grec.begin(), grec.end());
    EXPECT_EQ(tavrotest::read_file(1792), g);
    Bytes i = header(1793, 0x01);
    // The EEPROM record first (algorithm 0, empty tables), then the counter
    // record with port 0 on side 0 and port 1 on side 1.
    Bytes erec = hex("10 08 00 00 01 00 00 00 00 00 A9 29 00 00 00 00");
    erec.resize(erec.size() + 2048, 0);
    i.insert(i.end(), erec.begin(), erec.end());
    Bytes crec = hex("20 00 00 00 00 00 00 00 00 00 96 49 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    i.insert(i.end(), crec.begin(), crec.end());
    EXPECT_EQ(tavrotest::read_file(1793), i);
    EXPECT_TRUE(logged(0x01000387));
    EXPECT_TRUE(logged(0x01000390));
    // New files reset the stored configuration: both halves unconfigured.
    EXPECT_EQ(TavroNodeState(GetQnCtxFromHandle(r.a)), TAVRO_NODE_UNCONFIGURED);
    EXPECT_EQ(TavroNodeState(GetQnCtxFromHandle(r.b)), TAVRO_NODE_UNCONFIGURED);
  });
}

// The files of a first start, with entry 5 of table 0 set and stored.
void first_start(uint32_t instances = 1) {
  Router r;
  start(&r, false, params(int32_t(instances)));
  on_stack([] {
    rtrCtx->instances[0].eeprom.t[5] = 1;
    RouterSyncEEPROM(0, 1);
  });
  tavrotest::stop_stack();
}

struct Damage {
  const char* name;
  int32_t version;
  std::function<void()> spoil;
  bool recreated;  // else the stored entry survives
};

void patch(uint32_t id, size_t at, std::initializer_list<uint8_t> bytes) {
  Bytes f = tavrotest::read_file(id);
  ASSERT_GE(f.size(), at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), f.begin() + long(at));
  tavrotest::write_file(id, f);
}

TEST(RouterFiles, ADamagedOrForeignFileIsRecreatedAndStartsFromDefaults) {
  const Damage cases[] = {
      {"nothing wrong", 7, [] {}, false},
      {"a bad CRC in the EEPROM record", 7, [] { patch(1793, 20 + 10, {0x00, 0x00}); }, true},
      {"a record shorter than its header",
       7,
       [] {
         Bytes f = tavrotest::read_file(1793);
         Bytes rec = hex("04 00 00 00 05 00 00 00 00 00");
         const uint16_t crc = CfgRecCrc(rec.data());
         rec.push_back(uint8_t(crc));
         rec.push_back(uint8_t(crc >> 8));
         f.insert(f.begin() + 20, rec.begin(), rec.end());
         tavrotest::write_file(1793, f);
       },
       true},
      {"another file version", 7, [] { patch(1793, 8, {6}); }, true},
      {"a truncated header", 7, [] { tavrotest::write_file(1793, Bytes(10, 0)); }, true},
      {"bound to the build id, another build", -1, [] { patch(1793, 12, {0x5A, 0xA5}); }, true},
      {"a bad global file", 7, [] { patch(1792, 0, {0xFF}); }, true},
  };
  for (const Damage& c : cases) {
    file_version = c.version;
    run(board(), [&] {
      first_start();
      c.spoil();
      Router r;
      start(&r, false);
      tavrotest::flush();
      EXPECT_EQ(eeprom_entry(0, 5), c.recreated ? 0 : 1) << c.name;
      EXPECT_EQ(tavrotest::read_file(1793).size(), 20u + 2064u + 32u) << c.name;
    });
  }
  file_version = 7;
}

TEST(RouterFiles, OtherCountsKeepTheGlobalFileAndRemoveTheInstanceFiles) {
  run(board(), [] {
    first_start(3);
    EXPECT_TRUE(tavrotest::file_exists(1795));
    Router r;
    start(&r, false);
    tavrotest::flush();
    EXPECT_EQ(errors.front(), std::make_pair(int32_t(-1), uint32_t(1)));
    EXPECT_FALSE(tavrotest::file_exists(1794));
    EXPECT_FALSE(tavrotest::file_exists(1795));
    EXPECT_EQ(eeprom_entry(0, 5), 0);
    const Bytes g = tavrotest::read_file(1792);
    ASSERT_EQ(g.size(), 40u);
    EXPECT_EQ(g[32], 1);  // the new instance count, in place
  });
}

TEST(RouterFiles, ClearNVMemDeletesTheFilesOnlyWhileNoRouterExists) {
  run(board(), [] {
    first_start(2);
    EXPECT_EQ(TavroRtrClearNVMem(0, 2), 0);
    EXPECT_FALSE(tavrotest::file_exists(1792));
    EXPECT_FALSE(tavrotest::file_exists(1793));
    EXPECT_FALSE(tavrotest::file_exists(1794));
    EXPECT_EQ(TavroRtrClearNVMem(0, 2), 0);  // absent files are no failure
    Router r;
    start(&r, false);
    EXPECT_EQ(TavroRtrClearNVMem(0, 1), 5);
    EXPECT_TRUE(tavrotest::file_exists(1792));
  });
}

}  // namespace
