// The console's debug menu: the CN/IP debug mask (an empty line keeps
// it), the EMC test's modes and its one thread, the files of the system
// partition (never one with secrets), a chip's registers and transfer
// buffer, and the keys that only answer.
#include "firmware/app/consoledebug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "firmware/app/console.h"
#include "firmware/app/devcfg.h"
#include "firmware/cnip/cnip.h"
#include "firmware/ossi/ossi.h"
#include "platform/hw/led_panel.h"
#include "platform/media/cea709.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

std::string typed(const std::string& keys, const std::function<void()>& menu = ConsoleDebug) {
  apptest::type_on_console(keys);
  testing::internal::CaptureStdout();
  menu();
  return testing::internal::GetCapturedStdout();
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

Board board(uint32_t platform) {
  Board b;
  b.platform = platform;
  return b;
}

TEST(DebugMenu, DebugMaskDialogue) {
  struct Case {
    const char* typed;
    uint32_t mask;  // afterwards
    const char* said;
  } cases[] = {
      {"\n", 0x00000012, nullptr},  // kept
      {"0000ABCD\nn\n", 0x00000012, "Are you sure you want to enable CNIP debug output (y/n)? "},
      {"0000ABCD\ny\n", 0x0000ABCD, "\nSetting CNIP debug mask to 0x0000ABCD...\n"},
      {"zz\n", 0x00000012, "Invalid input!\n"},
      {"12 34\n", 0x00000012, "Invalid input!\n"},
      {"00:00:00:00\n", 0, "\nSetting CNIP debug mask to 0x00000000...\n"},
  };
  apptest::run(board(7), [&] {
    ASSERT_TRUE(apptest::start_product());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      cnip_set_dbg_mask(0x12);
      deviceConfig.cnip_dbg_mask = 0x12;
      const std::string out = typed(std::string("1\n") + c.typed + "q\n");
      EXPECT_NE(out.find("Current CNIP debug mask is 0x00000012\nEnter new CNIP debug mask (4 byte hex): "),
                std::string::npos)
          << out;
      EXPECT_EQ(cnip_get_dbg_mask(), c.mask);
      EXPECT_EQ(deviceConfig.cnip_dbg_mask, c.mask);
      if (c.said != nullptr) {
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
      } else {
        EXPECT_EQ(out.find("Setting"), std::string::npos) << out;
      }
    }
    cnip_set_dbg_mask(0);
  });
}

// The debug menu's text, the keys that only answer, and those a board
// without Ethernet does not have.
TEST(DebugMenu, KeysThatOnlyAnswer) {
  apptest::run(board(9), [] {
    ASSERT_TRUE(apptest::start_product());
    const std::string out = typed("1\n2\n5\nd\nz\nr\nl\nq\n");
    EXPECT_NE(out.find("\nDebug Menu\n==========\n\n[1] Change CNIP debug mask\n"), std::string::npos) << out;
    EXPECT_NE(out.find("choose Quenel port to debug (0):\n[6] Quenel port 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[e] EMC Testmode (OFF)\n\n[f] Dump files\n\n[q] Quit\n\nPlease choose: "), std::string::npos)
        << out;
    EXPECT_EQ(count(out, "Debug option not enabled!\n"), 4u) << out;
    EXPECT_EQ(count(out, "Invalid choice!\n"), 1u) << out;
    EXPECT_NE(out.find("\nOK\n"), std::string::npos) << out;  // the clock's registers
    EXPECT_TRUE(std::regex_search(out, std::regex("\nMemory: [0-9]+/[0-9]+ \\(Current/Peak\\)\nCPU   : [0-9]+/[0-9]+ "
                                                  "\\(Current/Peak\\)\n\n")))
        << out;
  });
}

// The chip of the selected port: its registers in three ranges, its
// transfer buffer, a register written and read back; a port without a
// chip answers with the error, once per range.
TEST(DebugMenu, ChipRegistersAndTransferBuffer) {
  apptest::run(board(9), [] {
    ASSERT_TRUE(apptest::start_product());
    std::string out = typed("a\nq\n");
    EXPECT_EQ(count(out, "\nReg 0x"), 0x71u + 0x16u + 3u) << out;
    EXPECT_NE(out.find("\nReg 0x70: "), std::string::npos);
    EXPECT_NE(out.find("\nReg 0x88: "), std::string::npos);
    EXPECT_NE(out.find("\nReg 0xC2: "), std::string::npos);
    EXPECT_EQ(out.find("\nReg 0x71: "), std::string::npos);
    out = typed("7\nb\nq\n");
    EXPECT_NE(out.find("choose Quenel port to debug (1):"), std::string::npos);
    EXPECT_EQ(count(out, "\nAddr 0x"), 128u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nAddr 0x07F0:( [0-9A-F]{2}){16}\n"))) << out;
    out = typed("c\n6A5A\nc\nzz\nc\n\nq\n");
    EXPECT_NE(out.find("Enter Addr and Value in Hex (AAVV): Reg 0x6A set to 0x5A\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Invalid input!\n"), 1u) << out;
    out = typed("8\na\nb\nq\n");
    EXPECT_EQ(count(out, "KdiReadRegister error "), 3u) << out;
    EXPECT_EQ(count(out, "KdiReadRam error "), 1u) << out;
    EXPECT_EQ(out.find("Reg 0x"), std::string::npos) << out;
  });
}

std::string hex_dump(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 16 == 0) s += "\n";
    std::snprintf(b, sizeof b, "%02x ", unsigned(bytes[i]));
    s += b;
  }
  return s + "\n";
}

// A file of the system partition in hex; a file that holds secrets is
// refused in a line.
TEST(DebugMenu, FilesAreDumpedButNotTheSecretOnes) {
  apptest::run(board(7), [] {
    ASSERT_TRUE(apptest::start_product());
    for (uint32_t id : {784u, 769u, 256u, 257u, 260u, 261u, 511u, 12u, 13u}) {
      const std::string out = typed("f\n" + std::to_string(id) + "\nq\n");
      EXPECT_NE(out.find("Enter file number: File " + std::to_string(id) + " holds secrets and is not shown!\n"),
                std::string::npos)
          << out;
    }
    tavrotest::write_file(4000, std::vector<uint8_t>(600, 0x5A));
    // The IP configuration's NV area.
    const std::vector<uint8_t> ip = tavrotest::read_file(512);
    ASSERT_GT(ip.size(), 700u);
    for (const auto& [typed_id, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
             {"512", ip}, {"0xFA0", std::vector<uint8_t>(600, 0x5A)}, {"4001", {}}}) {
      const std::string out = typed("f\n" + typed_id + "\nq\n");
      EXPECT_NE(out.find("Enter file number: " + hex_dump(bytes) + "\nDebug Menu"), std::string::npos) << out;
    }
    EXPECT_NE(typed("f\nabc\nq\n").find("Invalid input!\n"), std::string::npos);
  });
}

uint64_t frames() { return media::cea709::frames_carried("app"); }

// "e" goes OFF, XMT, RCV, OFF, and the mode is stored.  XMT sends a
// service pin message on each chip port every 200 ms; RCV reports each
// port every 2000 ms; OFF ends the thread, and the XMT after it runs one
// thread again, not two.
TEST(DebugMenu, EmcModesCycleWithOneThread) {
  apptest::run(board(9), [] {
    ASSERT_TRUE(apptest::start_product());
    std::string out = typed("e\nq\n");
    EXPECT_NE(out.find("[e] EMC Testmode (XMT)"), std::string::npos) << out;
    EXPECT_EQ(EmcMode(), EMC_XMT);
    testing::internal::CaptureStdout();
    uint64_t before = frames();
    apptest::sleep_ms(2000);
    EXPECT_NEAR(double(frames() - before), 20.0, 2.0);
    testing::internal::GetCapturedStdout();

    out = typed("e\nq\n");
    EXPECT_EQ(EmcMode(), EMC_RCV);
    testing::internal::CaptureStdout();
    apptest::sleep_ms(4100);
    out += testing::internal::GetCapturedStdout();
    const std::regex line("([01]): rcv=([0-9]+) crc=0 incomplete=0 crc/rcv=0.00%\n");
    EXPECT_GE(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 4) << out;

    // OFF and at once XMT again.
    out = typed("e\ne\nq\n");
    EXPECT_EQ(count(out, "EMC thread terminated"), 1u) << out;
    EXPECT_EQ(EmcMode(), EMC_XMT);
    before = frames();
    testing::internal::CaptureStdout();
    apptest::sleep_ms(2000);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "EMC thread started"), 1u) << out;
    EXPECT_NEAR(double(frames() - before), 20.0, 2.0);
    out = typed("e\ne\nq\n");
    EXPECT_EQ(count(out, "EMC thread terminated"), 1u) << out;
    EXPECT_FALSE(EmcThreadRunning());
    EXPECT_EQ(EmcMode(), EMC_OFF);
  });
}

// A mode other than OFF starts the test with the board.
TEST(DebugMenu, AStoredModeStartsTheTestAtStart) {
  apptest::run(board(9), [] {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apptest::start_product(
        [](BootArg& a) { a.pfnInitDevConfig = [] { InitDevConfig(); deviceConfig.mode |= EMC_RCV << 3; }; }));
    apptest::sleep_ms(100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nEMC thread started"), std::string::npos) << out;
    EXPECT_TRUE(EmcThreadRunning());
    deviceConfig.mode &= uint8_t(~(3u << 3));
    apptest::sleep_ms(2500);
    EXPECT_FALSE(EmcThreadRunning());
  });
}

// The memory map: the heap's blocks in address order, at most 500, and
// the counts of what was listed.
TEST(DebugMenu, MemoryMapListsTheHeapsBlocks) {
  apptest::run(board(9), [] {
    ASSERT_TRUE(apptest::start_product());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_NE(typed("4\nq\n").find("print_heap: The heap cannot be walked on this build\n"), std::string::npos);
    GTEST_SKIP() << "the sanitizer's allocator keeps no blocks to walk";
#endif
    std::vector<void*> held;
    for (int i = 0; i < 600; ++i) held.push_back(std::malloc(40));
    std::string out = typed("4\nq\n");
    const std::regex block("heap: (0x)?[0-9a-f]+ +([0-9]+) ([ *])\n");
    size_t blocks = 0, used = 0;
    uintptr_t last = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), block); it != std::sregex_iterator(); ++it) {
      ++blocks;
      if ((*it)[3] == "*") ++used;
      const uintptr_t at = std::stoull(it->str().substr(6), nullptr, 16);
      EXPECT_GT(at, last);
      last = at;
    }
    EXPECT_EQ(blocks, 500u) << out;
    EXPECT_NE(out.find("*** TRUNCATED ***\ninfo: "), std::string::npos) << out;
    EXPECT_NE(out.find("\ncnt:  500\nfree: " + std::to_string(500 - used) + "\nused: " + std::to_string(used) + "\n"),
              std::string::npos)
        << out;
    for (void* p : held) std::free(p);
    print_heap(5);
  });
}

// While a port's errors grow its LED is red; it goes back once they stop.
TEST(DebugMenu, RcvLightsAPortRedWhileItsErrorsGrow) {
  apptest::run(board(9), [] {
    ASSERT_TRUE(apptest::start_product());
    media::cea709::Tap tap;
    media::cea709::tap_attach(&tap, "app");
    typed("e\ne\nq\n");
    ASSERT_EQ(EmcMode(), EMC_RCV);
    testing::internal::CaptureStdout();
    apptest::sleep_ms(2100);
    EXPECT_NE(hw::led_panel::state(0), 2u);
    // A frame whose CRC is wrong.
    media::cea709::tap_send(&tap, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00}, false);
    apptest::sleep_ms(2000);
    EXPECT_EQ(hw::led_panel::state(0), 2u);
    apptest::sleep_ms(2000);
    EXPECT_NE(hw::led_panel::state(0), 2u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("0: rcv="), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n0: rcv=[0-9]+ crc=1 incomplete=0 crc/rcv=[0-9.]+%\n"))) << out;
    typed("e\nq\n");
    media::cea709::tap_detach(&tap);
  });
}

}  // namespace
