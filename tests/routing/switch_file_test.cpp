// The switch's file 2048 by its bytes, the configuration without a switch,
// the creation's checks of the file and the timed write-back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "firmware/ossi/ossi.h"
#include "firmware/routing/switch_core.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "platform/executive/executive.h"
#include "tests/routing/switch_fixture.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace swtest;
using tavrotest::read_file;

std::string hex(const std::vector<uint8_t>& v, size_t from, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = from; i < from + n && i < v.size(); ++i) {
    std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v[i]);
    s += b;
  }
  return s;
}

std::string header_of_build() {
  uint32_t build = 0;
  OssiGetBuildId(&build);
  std::vector<uint8_t> h{0x00, 0x76, 0x61, 0x54, 0x00, 0x08, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) h.push_back(uint8_t(build >> (8 * i)));
  for (int i = 0; i < 4; ++i) h.push_back(0);
  return hex(h, 0, 20);
}

// A record: header with its CRC (CRC-16, polynomial 0x8801, over header
// bytes 0-9, pinned in the expected bytes below), then the body.
std::vector<uint8_t> rec(uint32_t type, const std::vector<uint8_t>& body) {
  uint8_t h[12];
  CfgRecHeaderToBuffer(uint32_t(12 + body.size()), type, h);
  std::vector<uint8_t> r(h, h + 12);
  testbytes::append(r, body);
  return r;
}

std::vector<uint8_t> file_of(const std::vector<std::vector<uint8_t>>& recs) {
  uint32_t build = 0;
  OssiGetBuildId(&build);
  CfgFileHeader fh{CFG_FILE_MAGIC, CFG_KIND_SWITCH, -1, build, 0};
  std::vector<uint8_t> f(20);
  CfgFileHeaderToBuffer(&fh, f.data());
  for (const auto& r : recs) testbytes::append(f, r);
  return f;
}

TEST(SwitchFile, TheConfigurationWithoutASwitchByItsBytes) {
  tavrotest::run({}, [] {
    ASSERT_EQ(tavrotest::start_stack(4), 0);
    TavroSwConfig c{};
    ASSERT_EQ(TavroSwGetConfig(&c), 0);  // no file: the defaults
    EXPECT_EQ(c.flags, 0x07);
    EXPECT_EQ(c.forward[7], 0xFF);
    EXPECT_EQ(c.flood[0], 0x00);
    EXPECT_EQ(c.learning[3], 1);
    c.flags = 0x0B;
    c.forward[2] = 0x0A;
    c.flood[2] = 0x01;
    c.learning[2] = 0;
    ASSERT_EQ(TavroSwSetConfig(&c), 0);
    std::vector<uint8_t> f = read_file(SW_FILE_ID);
    ASSERT_EQ(f.size(), 20u + 9 * 16);
    EXPECT_EQ(hex(f, 0, 20), header_of_build());
    EXPECT_EQ(hex(f, 20, 16), "10 00 00 00 00 00 00 00 00 00 CB 24 0B 00 00 00");
    EXPECT_EQ(hex(f, 36, 16), "10 00 00 00 01 00 00 00 00 00 D7 7D 00 FF 00 01");
    EXPECT_EQ(hex(f, 68, 16), "10 00 00 00 01 00 00 00 00 00 D7 7D 02 0A 01 00");
    // A second record of port 2 behind the others: the last one wins, and
    // is the one an update rewrites.
    f = file_of({rec(SW_REC_GLOBAL, {0x07, 0, 0, 0}), rec(SW_REC_PORT, {2, 0x0C, 0, 1}), rec(99, {1, 2, 3}),
                 rec(SW_REC_PORT, {2, 0x0E, 0x02, 1})});
    tavrotest::write_file(SW_FILE_ID, f);
    ASSERT_EQ(TavroSwGetConfig(&c), 0);
    EXPECT_EQ(c.forward[2], 0x0E);
    EXPECT_EQ(c.flood[2], 0x02);
    c.forward[2] = 0x06;
    ASSERT_EQ(TavroSwSetConfig(&c), 0);
    std::vector<uint8_t> g = read_file(SW_FILE_ID);
    EXPECT_EQ(hex(g, 36, 16), hex(f, 36, 16));  // the first one untouched
    EXPECT_EQ(hex(g, 67, 16), "10 00 00 00 01 00 00 00 00 00 D7 7D 02 06 02 01");
    EXPECT_EQ(g.size(), f.size() + 7 * 16);  // the other ports appended
    // Without a switch the stored configuration can go; with one it stays.
    EXPECT_EQ(TavroSwResetConfig(), 0);
    EXPECT_FALSE(tavrotest::file_exists(SW_FILE_ID));
  });
}

TEST(SwitchFile, CreationChecksTheFileAndRemovesTheOldOnes) {
  tavrotest::run({}, [] {
    start_devices();
    tavrotest::write_file(2049, {1, 2, 3});
    tavrotest::write_file(2056, {1, 2, 3});
    // A group table of slot 4: not a file of this switch.
    std::vector<uint8_t> g(260, 0);
    g[256] = 4;
    tavrotest::write_file(SW_FILE_ID, file_of({rec(SW_REC_PORT, {1, 0x01, 0, 1}), rec(SW_REC_GROUP, g)}));
    iLastErrorCode = 0;
    ASSERT_EQ(start_switch(4), 0);
    EXPECT_EQ(iLastErrorCode, 0x0110040Cu);  // 0x0100040C as the application logs it
    EXPECT_FALSE(tavrotest::file_exists(2049));
    EXPECT_FALSE(tavrotest::file_exists(2056));
    EXPECT_EQ(read_file(SW_FILE_ID).size(), 20u);  // recreated
    TavroSwConfig c{};
    ASSERT_EQ(TavroSwGetConfig(&c), 0);
    EXPECT_EQ(c.forward[1], 0xFF);  // the defaults
    EXPECT_EQ(TavroSwResetConfig(), 3);
    TavroSwInitParams p{4, 0, nullptr, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(TavroSwInit(&p), 3);
    end();
  });
}

TEST(SwitchFile, LearnedTablesAreWrittenBackOnTheTimersSchedule) {
  tavrotest::run({}, [] {
    start_devices();
    ASSERT_EQ(start_switch(4), 0);
    for (int i = 0; i < 4; ++i) start_port(i);
    receive(1, unicast(3, 9, 1, 1));
    std::vector<uint8_t> f = read_file(SW_FILE_ID);
    // The new domain's record at once; the node table waits.
    ASSERT_EQ(f.size(), 44u);
    EXPECT_EQ(hex(f, 20, 24), "18 00 00 00 03 00 00 00 00 00 8A 19 01 4B 00 00 00 00 00 00 00 00 00 00");
    tavrotest::sleep_ms(599000);
    EXPECT_EQ(read_file(SW_FILE_ID).size(), 44u);
    tavrotest::sleep_ms(2000);
    f = read_file(SW_FILE_ID);
    ASSERT_EQ(f.size(), 44u + 144);
    EXPECT_EQ(hex(f, 44, 12), "90 00 00 00 05 00 00 00 00 00 FF 3F");
    EXPECT_EQ(f[44 + 12 + 9], 0x02);  // node 9 on port 1
    EXPECT_EQ(hex(f, 44 + 140, 4), "00 03 00 00");
    EXPECT_EQ(sw->wr[0].interval, 1200000u);
    // The next change waits twice as long; an idle check halves it again.
    receive(2, unicast(3, 9, 1, 1));
    tavrotest::sleep_ms(1190000);
    EXPECT_EQ(read_file(SW_FILE_ID)[44 + 12 + 9], 0x02);
    tavrotest::sleep_ms(20000);
    EXPECT_EQ(read_file(SW_FILE_ID)[44 + 12 + 9], 0x04);
    EXPECT_EQ(sw->wr[0].interval, 2400000u);
    tavrotest::sleep_ms(2400000);
    EXPECT_EQ(sw->wr[0].interval, 1200000u);
    // At most once a day.
    wiretest::on_stack([] {
      for (int i = 0; i < 10; ++i) {
        sw->wr[0].sn_dirty[3] = 1;
        sw->wr[0].force = 1;
        SwitchTimerEventHandler();
      }
    });
    EXPECT_EQ(sw->wr[0].interval, 86400000u);
    // A changed group table goes at the end, by the next tick.
    wiretest::on_stack([] {
      sw->slots[0].group[7] = 0x05;
      WriteSwitchGpTable(0);
      SwitchTimerEventHandler();
    });
    f = read_file(SW_FILE_ID);
    ASSERT_EQ(f.size(), 188u + 272);
    EXPECT_EQ(hex(f, 188, 12), "10 01 00 00 04 00 00 00 00 00 35 64");
    EXPECT_EQ(hex(f, 188 + 12 + 6, 3), "FF 05 FF");
    EXPECT_EQ(hex(f, 188 + 268, 4), "00 00 00 00");
    // What was written comes back after a restart.
    ASSERT_EQ(TavroSwShutdown(), 0);
    ASSERT_EQ(start_switch(4), 0);
    EXPECT_EQ(sw->slots[0].length, 1);
    EXPECT_EQ(sw->slots[0].id[0], 0x4B);
    EXPECT_EQ(sw->slots[0].node[3][9], 0x04);
    EXPECT_EQ(sw->slots[0].sn_offset[3], 44u);
    end();
  });
}

TEST(SwitchFile, LockedDomainsAreKeptOnceEach) {
  tavrotest::run({}, [] {
    start_devices();
    ASSERT_EQ(start_switch(4), 0);
    for (uint8_t i = 0; i < 8; ++i) {
      TavroSwDomain d{1, {i}, 0};
      ASSERT_EQ(TavroSwAddLockedDomain(&d), 0) << int(i);
    }
    std::vector<uint8_t> f = read_file(SW_FILE_ID);
    ASSERT_EQ(f.size(), 20u + 8 * 24);
    EXPECT_EQ(hex(f, 20 + 7 * 24, 24), "18 00 00 00 02 00 00 00 00 00 96 40 01 07 00 00 00 00 00 00 07 00 00 00");
    TavroSwDomain ninth{3, {1, 2, 3}, 0};
    EXPECT_EQ(TavroSwAddLockedDomain(&ninth), 6);
    TavroSwDomain bad{2, {1, 2}, 0};
    EXPECT_EQ(TavroSwAddLockedDomain(&bad), 1);
    // A hole at entry 0: domain 5 behind it is still found.
    TavroSwDomain d0{1, {0}, 0}, d5{1, {5}, 0};
    ASSERT_EQ(TavroSwDeleteLockedDomain(&d0), 0);
    ASSERT_EQ(TavroSwAddLockedDomain(&d5), 0);
    TavroSwDomain out{};
    EXPECT_EQ(TavroSwGetLockedDomain(0, &out), 1);
    ASSERT_EQ(TavroSwDeleteLockedDomain(&d5), 0);
    for (int32_t i = 0; i < 8; ++i) {
      if (TavroSwGetLockedDomain(i, &out) == 0) {
        EXPECT_FALSE(out.length == 1 && out.id[0] == 5) << i;
      }
    }
    // They survive a restart, by their records.
    ASSERT_EQ(TavroSwShutdown(), 0);
    ASSERT_EQ(start_switch(4), 0);
    ASSERT_EQ(TavroSwGetLockedDomain(1, &out), 0);
    EXPECT_EQ(out.id[0], 1);
    EXPECT_EQ(TavroSwGetLockedDomain(5, &out), 1);
    end();
  });
}

TEST(SwitchFile, ARefusedShutdownChangesNothing) {
  tavrotest::run({}, [] {
    start_devices();
    ASSERT_EQ(start_switch(4), 0);
    wiretest::on_stack([] { unitCtx[3].state = TAVRO_DEV_RUNNING; });
    EXPECT_EQ(TavroSwShutdown(), 10);
    EXPECT_EQ(TavroSwRemovePort(handle(3)), 10);
    EXPECT_EQ(sw->ports[0][0].handle, handle(0));
    wiretest::on_stack([] { unitCtx[3].state = TAVRO_DEV_OPENED; });
    EXPECT_EQ(TavroSwRemovePort(handle(3)), 0);
    TavroSwPortParams pp{0, TAVRO_SW_SIDE0, -1};
    EXPECT_EQ(TavroSwAddPort(handle(3), 1, &pp), 4);  // port index 0 is taken
    pp.port = 4;
    EXPECT_EQ(TavroSwAddPort(handle(3), 3, &pp), 1);  // not below the port count
    end();
  });
}

// Times are ticks since boot in 32 bits: a write or a group candidate from
// before the count wrapped is as old as the difference says.
TEST(SwitchFile, TimesAcrossTheClockWrap) {
  tavrotest::run({}, [] {
    start_devices();
    ASSERT_EQ(start_switch(4), 0);
    for (int i = 0; i < 4; ++i) start_port(i);
    receive(1, unicast(3, 9, 1, 1));
    wiretest::on_stack([] {
      const uint32_t now = rtems_clock_ticks_since_boot();
      ASSERT_LT(now, 24000u);  // early: the times below lie before the wrap
      sw->wr[0].last_write = now - 1000000;  // 1000 s ago, near 2^32
      sw->wr[0].interval = 600000;
      sw->cand[7][0] = SwGroupCandidate{now - 30000, 0x02, 0, {0, 0}};
      SwitchTimerEventHandler();
      EXPECT_EQ(sw->wr[0].interval, 1200000u);  // written back
      EXPECT_EQ(sw->slots[0].group[7], 0x02);   // committed
      // Not yet due: one second before the wrap.
      const uint32_t before_wrap = 0xFFFFFFFFu - 1000;
      sw->wr[0].last_write = before_wrap;
      sw->wr[0].sn_dirty[3] = 1;
      sw->cand[8][0] = SwGroupCandidate{before_wrap, 0x02, 0, {0, 0}};
      SwitchTimerEventHandler();
      EXPECT_EQ(sw->wr[0].sn_dirty[3], 1);
      EXPECT_EQ(sw->slots[0].group[8], SW_UNKNOWN);
    });
    end();
  });
}

}  // namespace
