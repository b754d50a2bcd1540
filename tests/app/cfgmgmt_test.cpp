// The configuration modules 0x90 (Brisa) and 0x8C (Dravel Max) on started
// products: transceiver, switch and mode settings, the configuration
// lock and its pause after wrong passwords, the clock, the IP settings
// with their checks, statistics, the port list, and the requests each
// module does not take.
#include "firmware/app/brisacfgmgmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/boardstate.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/switch.h"
#include "tests/app/app_fixture.h"
#include "tests/app/mgmt_fixture.h"

namespace {

using mgmttest::Bytes;
using mgmttest::esc;
using mgmttest::hex;
using mgmttest::hx;

// One request and its expected answer, both as hex text. An answer starting with 3D means done and
// 1D means refused. An empty one stands for kNotTaken, where the module does not take the request
// at all.
struct Step {
  const char* what;
  const char* args;
  const char* answer;  // "" not taken
};

// The steps run in order on one product, so a step such as "as set" reads what the step before it
// wrote, and moving one can change later answers. A mismatch does not stop the loop. It is
// reported under the step's name, with both sides as hex.
void run_steps(uint8_t module, const Step* steps, size_t n, uint8_t code = 0x7D) {
  for (size_t i = 0; i < n; ++i) {
    const Step& s = steps[i];
    const Bytes want = *s.answer == '\0' ? mgmttest::kNotTaken : hex(s.answer);
    EXPECT_EQ(hx(mgmttest::ask(1, esc(module, hex(s.args), code))), hx(want)) << s.what;
  }
}

Bytes ask90(const char* args) { return mgmttest::ask(1, esc(0x90, hex(args))); }

// The IP tests need platform 7, which also gets tag 80. On platform 9 the module refuses the IP
// settings and the Ethernet statistics with 1D.
apptest::Board board(uint32_t device, uint32_t platform, uint32_t xcvr_type) {
  apptest::Board b;
  b.device_id = device;
  b.platform = platform;
  b.xcvr_type = xcvr_type;
  if (platform == 7) b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}});
  return b;
}

TEST(BrisaConfigModule, TransceiversModeAndTheLock) {
  apptest::run(board(10, 9, 1), [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    // Puts 0xA in the top four bits and keeps the other 28. Command 6 answers with that nibble
    // moved down, 0A.
    deviceConfig.flags = (deviceConfig.flags & 0x0FFFFFFF) | 0xA0000000;
    char version[16];
    uint8_t v[4];
    FmwVersion2Array(v);
    // The expected answer is built from the running firmware's version, so a new version does not
    // break the test. The text takes 14 characters and its end, which fits in 16. The steps hold
    // just a pointer to it, so it must outlive them.
    std::snprintf(version, sizeof version, "3D %02X %02X %02X %02X", v[0], v[1], v[2], v[3]);
    // The byte counts in the names include code and module but not the sum: 7D 90 02 00 05 01 0A
    // is seven. Command 5 tells what still follows the DIP switches: 03 once the detection was set
    // by hand, 00 once the mode was chosen too. Command 9 tells how the product runs now, so it
    // still answers 0, a router, after "0A 00" chose switch mode. Command 8 carries a password
    // ending in 00 (70 77 00 is "pw") and both locks and unlocks; an empty password just asks.
    const Step steps[] = {
        {"no password, asked", "08 00", "3D 00"},
        {"an RS-485 port: id 9, no detection", "01 00", "3D 04 00 00"},
        {"a port past 7", "01 08", "1D"},
        {"RS-485 id 10, detected 10 (seven bytes)", "02 00 05 01 0A", "3D"},
        {"as set", "01 00", "3D 05 01 0A"},
        {"the changed detection leaves its DIP switch", "05", "3D 03"},
        {"flag 0 clears bit and id (six bytes)", "02 00 06 00", "3D"},
        {"as set", "01 00", "3D 06 00 00"},
        {"a code the port cannot take gets its default", "02 01 03 00", "3D"},
        {"the default", "01 01", "3D 04 00 00"},
        {"a port past 7", "02 08 05 01 0A", "1D"},
        {"command 2 of 5 bytes", "02 00 05", ""},
        {"switch settings on a router", "03", "1D"},
        {"on a router they cannot be set", "04 00 00", "1D"},
        {"the boot-loader nibble", "06", "3D 0A"},
        {"runs as a router", "09", "3D 00"},
        {"switch mode chosen", "0A 00", "3D"},
        {"router mode and learning leave the DIP switches", "05", "3D 00"},
        {"the web server", "13", "3D 01"},
        {"off", "14 00", "3D"},
        {"as set", "13", "3D 00"},
        {"the port list", "17 00", "3D 02 03"},
        {"port 1's status", "18 01", "3D 01 01"},
        {"no such port", "18 09", "3D FF 00"},
        {"the firmware version", "19", version},
        {"IP settings without an IP port", "0D 00", "1D"},
        {"statistics without an Ethernet port", "15 00", "1D"},
        {"an unknown command", "1A", ""},
        {"command 0", "00", ""},
        // Locking: the password is stored; writes are refused.
        {"locked with a password", "08 70 77 00", "3D 01"},
        {"asked", "08 00", "3D 01"},
        {"a write while locked", "0A 01", "1D"},
        {"a transceiver while locked", "02 00 05 01 0A", "1D"},
        {"reads go on", "09", "3D 00"},
        {"another password does not unlock", "08 71 00", "3D 01"},
        {"the password unlocks", "08 70 77 00", "3D 00"},
        {"a write again", "0A 01", "3D"},
    };
    run_steps(0x90, steps, sizeof steps / sizeof steps[0]);
    // "02 00 06 00" cleared the flag, and the write tried under the lock did not set it again.
    EXPECT_EQ(deviceConfig.xcvr_state.detected[0], 0);
    // The last "0A 01" set the router bit, and "14 00" cleared the web server's.
    EXPECT_EQ(deviceConfig.mode & (DEVCFG_MODE_ROUTER | DEVCFG_MODE_WEB), DEVCFG_MODE_ROUTER);
    // Code 0x3D is taken too; a bad sum is not.
    EXPECT_EQ(hx(mgmttest::ask(1, esc(0x90, hex("09"), 0x3D))), "3D 00");
    // Written out by hand instead of through esc, so the final 00 stands where the sum belongs.
    EXPECT_EQ(mgmttest::ask(1, hex("7D 90 09 00")), mgmttest::kNotTaken);
    // The unacknowledged command 7 is not taken while locked: nothing
    // happens (unlocked, it resets the switch configuration and the board).
    std::strcpy(deviceConfig.password, "pw");
    // The password in deviceConfig is the lock itself: copying "pw" there locks the device without
    // command 8, and clearing its first byte unlocks it. The password still being there afterwards
    // shows that no reset took place.
    mgmttest::tell(1, esc(0x90, hex("07")), 200);
    EXPECT_STREQ(deviceConfig.password, "pw");
    deviceConfig.password[0] = '\0';
    mgmttest::detach();
  });
}

// Command 7, an unacknowledged message, on an unlocked device: the switch
// configuration is reset and the board with it.
TEST(BrisaConfigModule, Command7ResetsTheSwitchConfiguration) {
  std::string out;
  // The reset ends the run, so it happens in a child process, whose way of ending is compared with
  // kChildReset and whose output is collected in out.
  EXPECT_EQ(apptest::run_child(board(10, 9, 4),
                               [] {
                                 ASSERT_TRUE(apptest::start_product());
                                 mgmttest::attach();
                                 mgmttest::tell(1, esc(0x90, hex("07")), 5000);
                               },
                               &out),
            tavrotest::kChildReset);
  // The two messages are searched as one text, which also pins their order: the tables are cleared
  // before the board resets.
  EXPECT_NE(out.find("Clearing switching tables ...\nResetting device ..."), std::string::npos) << out;
}

// Five wrong passwords in a row: for 60 s even the right one answers
// "locked"; then it unlocks.  A right one before the fifth resets the
// count.
TEST(BrisaConfigModule, WrongPasswordsPauseTheLock) {
  apptest::run(board(10, 9, 4), [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    // Starts from a clean count, so that the four wrong tries below are exactly one short of the
    // pause.
    CfgMgmtLockForget();
    ASSERT_EQ(hx(ask90("08 61 62 63 00")), "3D 01");
    // 61 62 63 is "abc", the password, and 78 is "x", a wrong one. Four wrong tries leave the
    // right one working; after the lock is set again, five do not.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hx(ask90("08 78 00")), "3D 01");
    EXPECT_EQ(hx(ask90("08 61 62 63 00")), "3D 00");  // unlocked: the count starts again
    ASSERT_EQ(hx(ask90("08 61 62 63 00")), "3D 01");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hx(ask90("08 78 00")), "3D 01");
    EXPECT_EQ(hx(ask90("08 61 62 63 00")), "3D 01");
    // The right password is tried at once and again after 59 s, both inside the 60 s. A further
    // 1.1 s makes 60.1 s, and then it unlocks, so tries during the pause do not lengthen it.
    apptest::sleep_ms(59000);
    EXPECT_EQ(hx(ask90("08 61 62 63 00")), "3D 01");
    EXPECT_STREQ(deviceConfig.password, "abc");
    apptest::sleep_ms(1100);
    EXPECT_EQ(hx(ask90("08 61 62 63 00")), "3D 00");
    EXPECT_EQ(deviceConfig.password[0], '\0');
    // A password of 16 characters and more is compared over 16.
    ASSERT_EQ(hx(ask90("08 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 47 00")), "3D 01");
    // 17 characters were sent and the first 16 are kept. They can fill the field with no end mark,
    // so the length is given here. The next line leaves out the "G" and still unlocks.
    EXPECT_EQ(std::string(deviceConfig.password, 16), "0123456789ABCDEF");
    EXPECT_EQ(hx(ask90("08 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 00")), "3D 00");
    mgmttest::detach();
  });
}

TEST(BrisaConfigModule, ClockAndIpSettings) {
  apptest::run(board(10, 7, 4), [] {
    OssiTimeval t{1798000000, 0};  // 2026-12-23 08:26:40 UTC
    _OssiClockSetTOD(&t);
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    // The real-time clock: what it is set to.
    static std::vector<uint32_t> rtc;
    rtc.clear();
    const OssiRtcCallback saved_cb = ossiRtcCb;
    void* const saved_ctx = ossiRtcCtx;
    // The callback is a plain function pointer, so the lambda can capture nothing and rtc has to
    // be static. Operation 2 is the one that sets the clock, and its time is noted.
    _OssiClockRegisterRTC(
        [](void*, int operation, OssiTimeval* time) -> int {
          if (operation == 2) rtc.push_back(time->tv_sec);
          return 0;
        },
        nullptr);
    ASSERT_EQ(_OssiClockSetTOD(&t), OSSI_OK);  // ms before the first question
    const Step steps[] = {
        {"the time of day", "0B", "3D 28 1A 04 17 0B 7E"},
        {"set: 2030-01-02 03:04:05", "0C 05 04 03 02 00 82", "3D"},
        {"as set", "0B", "3D 05 04 03 02 00 82"},
        {"a date that is none", "0C 00 00 00 1F 01 82", "1D"},
        {"the IP settings", "0D 00", "3D 00 C0 A8 01 FE FF FF FF 00 C0 A8 01 FE 00 00 00 00"},
        {"argument 1", "0D 01", "1D"},
        {"a static address", "0E 00 00 0A 00 00 05 FF 00 00 00 0A 00 00 01 00 00 00 00", "3D"},
        {"as set", "0D 00", "3D 00 0A 00 00 05 FF 00 00 00 0A 00 00 01 00 00 00 00"},
        {"a netmask that does not fit: the guess", "0E 00 00 AC 10 00 05 FF 00 FF 00 00 00 00 00 00 00 00 00",
         "3D"},
        {"and a guessed gateway", "0D 00", "3D 00 AC 10 00 05 FF FF 00 00 AC 10 00 01 00 00 00 00"},
        {"a broadcast address is refused", "0E 00 00 C0 A8 01 FF FF FF FF 00 C0 A8 01 01 00 00 00 00", "1D"},
        {"an address that is none", "0E 00 00 00 00 00 00 FF FF FF 00 00 00 00 00 00 00 00 00", "1D"},
        {"a NAT address that is none", "0E 00 00 C0 A8 01 05 FF FF FF 00 C0 A8 01 01 E0 00 00 01", "1D"},
        {"kept", "0D 00", "3D 00 AC 10 00 05 FF FF 00 00 AC 10 00 01 00 00 00 00"},
        {"argument 1", "0E 01 00 C0 A8 01 05 FF FF FF 00 C0 A8 01 01 00 00 00 00", "1D"},
        {"DNS servers", "10 01 02 03 04 00 00 00 00 05 06 07 08", "3D"},
        {"as set", "0F", "3D 01 02 03 04 00 00 00 00 05 06 07 08"},
        {"the host name", "11", "3D 6E 65 77 62 72 69 73 61 00"},
        {"set", "12 72 74 72 00", "3D"},
        {"as set", "11", "3D 72 74 72 00"},
        {"a host name without its end", "12 72 74 72", "1D"},
        {"kept", "11", "3D 72 74 72 00"},
        {"statistics argument 1", "15 01", "1D"},
        {"IP statistics argument 1", "16 01", "1D"},
        {"DHCP: the static address is kept", "0E 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "3D"},
    };
    run_steps(0x90, steps, sizeof steps / sizeof steps[0]);
    // One entry: the refused date did not reach the real-time clock, nor did the direct
    // _OssiClockSetTOD calls.
    EXPECT_EQ(rtc, (std::vector<uint32_t>{1893553445}));  // 2030-01-02 03:04:05
    _OssiClockRegisterRTC(saved_cb, saved_ctx);
    EXPECT_EQ(CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP), CNIPCFG_DHCP);
    EXPECT_EQ(CnipConfig.ip, 0xAC100005u);
    // The length alone is checked, the answer byte and 16 more.
    EXPECT_EQ(ask90("15 00").size(), 17u);
    EXPECT_EQ(ask90("16 00").size(), 17u);
    mgmttest::detach();
  });
}

// With an SNTP server in the device's configuration (from its channel on
// the router's own server) the clock is not set by hand.
TEST(BrisaConfigModule, NoClockByHandBesideAnSntpServer) {
  apptest::Board b = board(10, 7, 4);
  b.backing_file = tavrotest::state_file("cfg-sntp");
  // The first run just stores a configuration in NV area 512, and the second starts the product on
  // it. The area is mapped direct, so OssiNvMemSync stores what rec holds at that moment. The
  // defaults go in first and the server flag is added to them.
  apptest::run(b, [] {
    static CnipConfigRecord rec;
    bootArg.uiDefIpAddr = 0xC0A801FE;
    bootArg.uiDefNetmask = 0xFFFFFF00;
    bootArg.uiDefGateway = 0xC0A801FE;
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(512, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(512, &rec, sizeof rec, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    CnipConfigDefaults(&rec);
    rec.flags |= CNIPCFG_CS;
    ASSERT_EQ(OssiNvMemSync(512), OSSI_OK);
  });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    mgmttest::attach();
    cnip_cs_chnl_info chnl{};
    // The channel is read, changed and written back, so its other fields stay as they were. 123 is
    // the standard NTP port.
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    chnl.ts_ip[0] = 0xC0A801FE;
    chnl.ts_port[0] = 123;
    ASSERT_GE(cnip_cs_chnl_set(pCsCtx, 0, &chnl), 0);
    // The channel's change takes time to reach the device, so this polls for up to 30 s (300 times
    // 100 ms). The assertion after it fails if the time ran out.
    for (int i = 0; i < 300 && !CNIPSntpActive(); ++i) apptest::sleep_ms(100);
    ASSERT_TRUE(CNIPSntpActive());
    static int rtc_sets = 0;
    const OssiRtcCallback saved_cb = ossiRtcCb;
    void* const saved_ctx = ossiRtcCtx;
    _OssiClockRegisterRTC(
        [](void*, int operation, OssiTimeval*) -> int {
          if (operation == 2) ++rtc_sets;
          return 0;
        },
        nullptr);
    OssiTimeval before{};
    _OssiClockGetTOD(&before);
    EXPECT_EQ(hx(ask90("0C 05 04 03 02 00 82")), "1D");
    OssiTimeval after{};
    _OssiClockGetTOD(&after);
    // The refused date lies about three years ahead, so a difference under 5 s shows that the
    // clock just ran on.
    EXPECT_LT(after.tv_sec - before.tv_sec, 5u);
    EXPECT_EQ(rtc_sets, 0);
    _OssiClockRegisterRTC(saved_cb, saved_ctx);
    mgmttest::detach();
  });
  std::remove(b.backing_file.c_str());
}

// On a switch: the two bytes of the switch settings.
TEST(BrisaConfigModule, SwitchSettings) {
  apptest::Board b = board(10, 9, 4);
  b.dips = 0x03;  // DIP switches 1 and 2 on: a switch with every learning on
  b.channel2 = "app-2";  // a switch between two ports of one channel would loop
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    // The top four bits of the first byte are the switch's flags 1, 0, 2 and 3, in that order.
    // Flags 7 therefore read as E0, and D0 sets flags 1, 0 and 3, which is 0x0B. The second byte
    // has one learning bit per port: 05 is ports 0 and 2.
    const Step steps[] = {
        {"runs as a switch", "09", "3D 01"},
        {"flags 7: bits 1, 0, 2; ports learning", "03", "3D E0 FF"},
        {"flag 3 on, flooding off, ports 0 and 2", "04 D0 05", "3D"},
        {"as set", "03", "3D D0 05"},
        {"learning set by hand leaves the DIP switches", "05", "3D 04"},
    };
    run_steps(0x90, steps, sizeof steps / sizeof steps[0]);
    TavroSwConfig sw{};
    ASSERT_EQ(TavroSwGetConfig(&sw), 0);
    EXPECT_EQ(sw.flags & 0x0F, 0x0B);
    EXPECT_EQ(sw.learning[0], 1);
    EXPECT_EQ(sw.learning[1], 0);
    EXPECT_EQ(sw.learning[2], 1);
    mgmttest::detach();
  });
}

TEST(DravelRtrConfigModule, ItsOwnNumbering) {
  apptest::run(board(11, 9, 3), [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    char version[16];
    uint8_t v[4];
    FmwVersion2Array(v);
    std::snprintf(version, sizeof version, "3D %02X %02X %02X %02X", v[0], v[1], v[2], v[3]);
    // The numbers differ from module 0x90's: the port list is 0B instead of 17, the port status 0C
    // instead of 18, the version 0F instead of 19. Command 2 needs all seven bytes here, where
    // 0x90 also takes six. With flag 0 the id sent is not kept: 05 reads back as 00.
    const Step steps[] = {
        {"an XF/TP-1250 port", "01 00", "3D 01 00 00"},
        {"backbone mode, id 5", "02 00 01 01 05", "3D"},
        {"as set", "01 00", "3D 01 01 05"},
        {"flag 0: backbone id 0", "02 00 02 00 05", "3D"},
        {"as set", "01 00", "3D 02 00 00"},
        {"command 2 of 6 bytes", "02 00 02 00", ""},
        {"runs as a router", "09", "3D 01"},
        {"the port list", "0B 00", "3D 02 03"},
        {"port 0's status", "0C 00", "3D 00 01"},
        {"factory reset by the button allowed", "0D", "3D 00"},
        {"disallowed", "0E 01", "3D"},
        {"as set", "0D", "3D 01"},
        {"the firmware version", "0F", version},
        {"no command 16", "10", ""},
        {"no command 7 as a request", "07", ""},
        {"locked", "08 70 00", "3D 01"},
        {"command 14 locked", "0E 00", "1D"},
        {"command 10 locked", "0A 00", "1D"},
        {"unlocked", "08 70 00", "3D 00"},
    };
    run_steps(0x8C, steps, sizeof steps / sizeof steps[0]);
    // "0E 01" set this bit, and the "0E 00" sent under the lock was refused, so it stays.
    EXPECT_EQ(deviceConfig.mode & DEVCFG_MODE_NO_BUTTON_RESET, DEVCFG_MODE_NO_BUTTON_RESET);
    // Code 0x3D is not the module's; module 0x90 is not there.
    EXPECT_EQ(mgmttest::ask(1, esc(0x8C, hex("09"), 0x3D)), mgmttest::kNotTaken);
    EXPECT_EQ(mgmttest::ask(1, esc(0x90, hex("09"))), mgmttest::kNotTaken);
    mgmttest::detach();
  });
}

// On a switch the two modules answer command 9 the other way round from
// each other: 0x90 with 1, 0x8C with 0.
TEST(DravelRtrConfigModule, OnASwitchCommand9Answers0) {
  apptest::Board b = board(11, 9, 3);
  b.dips = 0x03;         // a switch with every learning on
  b.channel2 = "app-2";  // a switch between two ports of one channel would loop
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    // The other half of the pair is the first step of SwitchSettings, where module 0x90 answers
    // "3D 01" with the same DIP switches and second channel.
    EXPECT_EQ(hx(mgmttest::ask(1, esc(0x8C, hex("09")))), "3D 00");
    mgmttest::detach();
  });
}

}  // namespace
