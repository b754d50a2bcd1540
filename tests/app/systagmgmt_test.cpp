// The system-tag module 0x8D on a started Brisa: the boot loader's
// version, reads, masked writes, deletes and store clears per store, the
// requests it does not take, and the configuration lock over everything
// that changes a tag.
#include "firmware/app/systagmgmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/devcfg.h"
#include "firmware/storage/bootsect.h"
#include "firmware/storage/systag.h"
#include "tests/app/app_fixture.h"
#include "tests/app/mgmt_fixture.h"

namespace {

using mgmttest::Bytes;
using mgmttest::esc;
using mgmttest::hex;
using mgmttest::hx;

Bytes ask(const char* args, int port = 1) { return mgmttest::ask(port, esc(0x8D, hex(args))); }

struct Step {
  const char* what;
  const char* args;
  const char* answer;  // "" for not taken
};

void run_steps(const Step* steps, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Step& s = steps[i];
    const Bytes want = *s.answer == '\0' ? mgmttest::kNotTaken : hex(s.answer);
    EXPECT_EQ(hx(ask(s.args)), hx(want)) << s.what;
  }
}

TEST(SystagModule, ReadsWritesDeletesAndClears) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    char version[8];
    std::snprintf(version, sizeof version, "3D %02X", unsigned(_kbf_boot_version() & 0xFF));
    ASSERT_GE(syst_bootloader_version, 0);
    const Step steps[] = {
        {"the boot loader's version", "01", version},
        {"command 1 of 4 bytes", "01 00", ""},
        {"no boot loader to write", "02", "1D"},
        {"command 5", "05 00", "1D"},
        {"command 5 of 3 bytes", "05", ""},
        {"an unknown command", "09", ""},
        {"the platform id", "03 00 00 00 0F", "3D 02 09 00"},
        {"a tag that is not there", "03 00 00 12 34", "1D"},
        {"a tag id past 16 bits names no tag", "03 00 01 00 0F", "1D"},
        // Write 0x1234 = AA BB in plain, read it back from any store.
        {"a plain write", "04 00 00 00 12 34 02 AA BB", "3D"},
        {"its read", "03 00 00 12 34", "3D 02 AA BB"},
        {"from the flash store", "06 00 00 00 12 34", "3D 02 AA BB"},
        {"not in the RAM store", "06 02 00 00 12 34", "1D"},
        // Masked with 0x5A: id 0x1235, size 1, payload 0x77.
        {"a masked write", "04 5A 5A 5A 48 6F 5B 2D", "3D"},
        {"its read", "03 00 00 12 35", "3D 01 77"},
        {"a payload past the request", "04 00 00 00 12 36 03 AA BB", ""},
        {"a write of a tag id past 16 bits", "04 00 00 01 00 02 01 0A", "1D"},
        {"the device id kept", "03 00 00 00 02", "3D 02 0A 00"},
        // The RAM store by selector 2.
        {"a write to RAM", "07 02 00 00 00 12 40 01 55", "3D"},
        {"its read", "06 02 00 00 12 40", "3D 01 55"},
        {"selector 3 reads nothing", "06 03 00 00 12 40", "1D"},
        {"selector 3 writes nothing", "07 03 00 00 00 12 41 01 55", "1D"},
        {"nor past its request", "07 03 00 00 00 12 41 02 55", ""},
        {"selector 3 deletes nothing", "08 03 00 00 12 40", "1D"},
        {"still there", "06 02 00 00 12 40", "3D 01 55"},
        {"the RAM store deletes nothing", "08 02 00 00 12 40", "1D"},
        {"a write to flash", "07 00 00 00 00 12 50 01 44", "3D"},
        {"a delete there", "08 00 00 00 12 50", "3D"},
        {"gone", "06 00 00 00 12 50", "1D"},
        {"a delete of a tag id past 16 bits", "08 00 00 01 12 34", "1D"},
    };
    run_steps(steps, sizeof steps / sizeof steps[0]);
    // Not the module's: another code, a bad sum, another module id.
    EXPECT_EQ(mgmttest::ask(1, esc(0x8D, hex("01"), 0x3D)), mgmttest::kNotTaken);
    EXPECT_EQ(mgmttest::ask(1, hex("7D 8D 01 00")), mgmttest::kNotTaken);
    EXPECT_EQ(mgmttest::ask(2, esc(0x8D, hex("03 00 00 12 34"))), hex("3D 02 AA BB"));

    // Locked: reads go on, nothing changes a tag.
    std::strcpy(deviceConfig.password, "pw");
    const Step locked[] = {
        {"a write", "04 00 00 00 12 34 01 CC", "1D"},
        {"a write to RAM", "07 02 00 00 00 12 42 01 55", "1D"},
        {"a delete", "08 00 00 00 12 34", "1D"},
        {"a clear", "08 02 FF FF FF FF", "1D"},
        {"the tag kept", "03 00 00 12 34", "3D 02 AA BB"},
    };
    run_steps(locked, sizeof locked / sizeof locked[0]);
    deviceConfig.password[0] = '\0';

    // Id 0xFFFFFFFF clears the whole selected store and answers as the
    // store does; any other id deletes that tag.  The one-wire store
    // (selector 1) is a recording stand-in here.
    static std::vector<std::string> calls;
    SystagStore& ow = _systag_api.stores[2];
    const SystagStore kept = ow;
    ow.ops.clear = [](void*) -> int {
      calls.push_back("clear");
      return 0;
    };
    ow.ops.del = [](void*, uint32_t id) -> int {
      calls.push_back("delete " + std::to_string(id));
      return id == 0x99 ? SYSTAG_ENOENT : 0;
    };
    EXPECT_EQ(hx(ask("08 01 FF FF FF FF")), "3D");
    EXPECT_EQ(hx(ask("08 01 00 00 12 60")), "3D");
    EXPECT_EQ(hx(ask("08 01 00 00 00 99")), "1D");
    EXPECT_EQ(hx(ask("08 03 FF FF FF FF")), "1D");
    std::strcpy(deviceConfig.password, "pw");
    EXPECT_EQ(hx(ask("08 01 FF FF FF FF")), "1D");
    deviceConfig.password[0] = '\0';
    ow = kept;
    EXPECT_EQ(calls, (std::vector<std::string>{"clear", "delete 4704", "delete 153"}));
    // The RAM and flash stores cannot be cleared: their tags stay.
    EXPECT_EQ(hx(ask("08 02 FF FF FF FF")), "1D");
    EXPECT_EQ(hx(ask("08 00 FF FF FF FF")), "1D");
    EXPECT_EQ(hx(ask("06 02 00 00 12 40")), "3D 01 55");
    EXPECT_EQ(hx(ask("06 00 00 00 12 34")), "3D 02 AA BB");
    mgmttest::detach();
  });
}

}  // namespace
