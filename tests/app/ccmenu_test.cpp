// The console's EIA-852 device menu: without a device, with a server
// elsewhere (every key, the MD5 key never shown, "x" handing the device and
// the back-end their settings at once and the client port to the next
// start), with the router as its own server, and with a copy that could
// not be read.
#include "firmware/app/ccmenu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852_be.h"
#include "firmware/ossi/ossi_clock.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

// Platform 7 is what these tests start when they want a CNIP device. Without a name the board gets
// no backing file. With one, its storage lasts from run to run, as the own-server test needs.
Board ip_board(const char* name = nullptr) {
  Board b;
  b.platform = 7;
  if (name != nullptr) b.backing_file = tavrotest::state_file(name);
  return b;
}

// The keys are queued before the menu starts, because UiCCConfigMenu() runs on this same thread.
// So the text has to hold the whole dialogue, up to the "q" or "x" that leaves the menu.
// googletest allows one stdout capture at a time, so a caller must not hold one of its own.
std::string menu(const std::string& typed) {
  apptest::type_on_console(typed);
  testing::internal::CaptureStdout();
  UiCCConfigMenu();
  return testing::internal::GetCapturedStdout();
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The search goes on one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
  return n;
}

// The key holds the digits A to F, which a trace could print in either case, so both sides of the
// search are lowered. The cast is needed because std::tolower is undefined for a negative char.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// start_product() is not called, so there is no device. Comparing the whole output also shows that
// no menu was drawn and the "1" went unanswered.
TEST(DeviceMenu, WithoutADeviceNothingCanBeConfigured) {
  apptest::run(Board{}, [] {
    EXPECT_EQ(menu("1\n"), "CNIP module not started! No EIA-852 configuration possible!\n");
  });
}

TEST(DeviceMenu, EveryKeyWithAServerElsewhere) {
  constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    cnip_set_dbg_mask(0xFFFFFFFF);  // everything traced: the key still never shows
    testing::internal::CaptureStderr();
    // Most keys are followed by the value they ask for. The order matters: a later value replaces
    // an earlier one, so escrow goes from 255 to 0 to 40 and 40 is what the device gets. The empty
    // line after "x" answers the "Press <RETURN>" prompt that the changed client port brings up.
    const std::string out = menu(std::string("1\n10.0.0.9\n") +  // server port 0 becomes 1629
                                 "2\n70000\n2\nport\n" +          // refused
                                 "3\n1700\n3\n70000\n" +          // client port for the next start
                                 "4\nA-very-long-device-name\n" +  // cut to 15
                                 "5\n256\n5\nabc\n5\n255\n5\n0\n5\n40\n" + "6\n10\n" +
                                 "7\n2\n7\n1\n" +                  // MD5 on
                                 "8\n0011\n8\n" + kKey + "\n" +    // a short key is refused
                                 "9\nRoom 12\n" + "x\n\n");
    const std::string traced = testing::internal::GetCapturedStderr();
    cnip_set_dbg_mask(0);
    EXPECT_TRUE(has(out, "[1]  Config server address    : none\n[2]  Config server port       : 1629 (default)\n"
                         "[3]  Config client port       : 1628 (default)\n"))
        << out;
    EXPECT_TRUE(has(out, "[1]  Config server address    : 10.0.0.9\n[2]  Config server port       : 1629\n")) << out;
    // Two refusals come from the server port (70000 and "port") and one from the client port
    // (70000).
    EXPECT_EQ(count(out, "Invalid port number!\n"), 3u) << out;
    EXPECT_TRUE(has(out, "[3]  Config client port       : 1700\n")) << out;
    EXPECT_TRUE(has(out, "[4]  Device name              : A-very-long-dev\n")) << out;
    // 256 and "abc" are refused, and 255 is taken. 0 is valid too and turns the timeout off.
    EXPECT_EQ(count(out, "Invalid escrow timeout!\n"), 2u) << out;
    EXPECT_TRUE(has(out, "[5]  Escrow timeout           : on (255 ms)\n")) << out;
    EXPECT_TRUE(has(out, "[5]  Escrow timeout           : off\n")) << out;
    EXPECT_TRUE(has(out, "[6]  Aggregation timeout      : on (10 ms)\n")) << out;
    EXPECT_TRUE(has(out, "Invalid choice!\n")) << out;
    EXPECT_TRUE(has(out, "Switching MD5 authentication on...\n")) << out;
    EXPECT_TRUE(has(out, "Invalid MD5 security key!\n")) << out;
    EXPECT_TRUE(has(out, "New MD5 security key set.\n")) << out;
    EXPECT_TRUE(has(out, "[8]  MD5 secret               : not displayed\n")) << out;
    EXPECT_TRUE(has(out, "[9]  Location string          : Room 12\n")) << out;
    EXPECT_TRUE(has(out, "Changed client port will take effect after a reset!\nPress <RETURN> to continue ")) << out;
    // Both the menu's output and the trace are searched, for the key as typed and for the spaced
    // form of a hex dump. Six bytes are enough there, as a dump may break its line before the
    // sixteenth.
    for (const std::string& text : {out, traced}) {
      EXPECT_FALSE(has(lower(text), lower(kKey))) << "the key was shown";
      EXPECT_FALSE(has(lower(text), "00 11 22 33 44 55")) << "the key was shown";
    }
    // The device has what was typed at once; the client port waits.
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_EQ(dc.cs_ip, 0x0A000009u);
    EXPECT_EQ(dc.cs_port, 1629);
    EXPECT_STREQ(dc.name, "A-very-long-dev");
    EXPECT_EQ(dc.eto, 40);
    EXPECT_EQ(dc.ato, 10);
    // The flags are compared whole. MD5 comes from key 7, the other two from the nonzero timeouts
    // 40 and 10.
    EXPECT_EQ(dc.dev_flags, CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION);
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(dc.secret, key, 16), 0);
    // The running device keeps port 1628, while 1700 stands in CnipConfig with the flag that marks
    // the port as set.
    EXPECT_EQ(dc.port, 1628);
    EXPECT_EQ(CnipConfig.flags & CNIPCFG_OWN_DEV_PORT, CNIPCFG_OWN_DEV_PORT);
    EXPECT_EQ(CnipConfig.dev_port, 1700);
    k852_dc be{};
    ASSERT_EQ(k852_be_config_get(cnipBeCtx, &be), 0);
    EXPECT_STREQ(be.location, "Room 12");
    // "q" drops what was typed.
    menu("4\nother\nq\n");
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_STREQ(dc.name, "A-very-long-dev");
  });
}

// The router serves its own channel: the server's items have no keys.
TEST(DeviceMenu, WithTheRouterAsItsOwnServer) {
  // store_ip_config puts a record with CNIPCFG_CS into the board's file. The run below starts on
  // that file with write_boot_flash off, so it finds the record there.
  Board b = ip_board("ccmenu-local");
  apptest::store_ip_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    const OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    const std::string out = menu("1\n2\n3\n4\n7\n8\nq\n");
    EXPECT_TRUE(has(out,
                    "     Config server address    : local\n     Config server port       : 1629\n"
                    "     Config client port       : 1628 (default)\n     Device name              : "))
        << out;
    EXPECT_TRUE(has(out, "     MD5 authentication       : off\n     MD5 secret               : same as for config "
                         "server\n[9]  Location string          : unknown\n"))
        << out;
    // The keys 1, 2, 3, 4, 7 and 8 are refused, one message for each. "q" then leaves the menu.
    EXPECT_EQ(count(out, "Invalid choice!\n"), 6u) << out;
  });
  std::remove(b.backing_file.c_str());
}

// The back-end's configuration could not be read: it is said once, shown
// empty and not written back over the back-end's; the device's is.
TEST(DeviceMenu, ACopyThatCouldNotBeReadIsNotWrittenBack) {
  apptest::run(ip_board(), [] {
    ASSERT_TRUE(apptest::start_product());
    k852_dc before{};
    ASSERT_EQ(k852_be_config_get(cnipBeCtx, &before), 0);
    // A location that is not empty is stored first. If the menu wrote its empty copy back, "Hall
    // 3" would be gone at the end.
    std::snprintf(before.location, sizeof before.location, "Hall 3");
    ASSERT_EQ(k852_be_config_set(cnipBeCtx, &before), 0);
    // With the pointer null the menu cannot read the back-end's configuration. It is put back
    // right after the menu, because the checks below read through cnipBeCtx again.
    k852_bectx* be = cnipBeCtx;
    cnipBeCtx = nullptr;
    const std::string out = menu("5\n20\nx\n");
    cnipBeCtx = be;
    EXPECT_EQ(count(out, "Warning 0x100044: Error reading device configuration from CNIP device\n"), 1u) << out;
    EXPECT_FALSE(has(out, "Error setting device configuration")) << out;
    EXPECT_TRUE(has(out, "[9]  Location string          : \n")) << out;
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_EQ(dc.eto, 20);
    k852_dc after{};
    ASSERT_EQ(k852_be_config_get(cnipBeCtx, &after), 0);
    EXPECT_STREQ(after.location, "Hall 3");
  });
}

}  // namespace
