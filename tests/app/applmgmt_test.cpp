// The firmware download module 0x82 on a started Brisa: a whole download
// window by window, the identity commands, the states answered by every
// command, the lock, a download left idle for 60 s, and a damaged image
// that fails its last commit.
#include "firmware/app/applmgmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/devcfg.h"
#include "firmware/storage/fmw_update.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "platform/bootloader/bootdata.h"
#include "platform/executive/executive.h"
#include "tests/app/app_fixture.h"
#include "tests/app/mgmt_fixture.h"
#include "tests/support/bytes.h"

namespace {

using mgmttest::Bytes;
using mgmttest::esc;
using mgmttest::hex;
using mgmttest::hx;

Bytes ask(const Bytes& args, uint32_t ms = 20) { return mgmttest::ask(1, esc(0x82, args), ms); }
Bytes ask(const char* args) { return ask(hex(args)); }

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes image(uint32_t data_bytes, uint32_t seed, const char* name = "Update") {
  bootloader::ImageIdentity id;
  id.name = name;
  id.version = 0x02000000;
  std::vector<uint8_t> data(data_bytes);
  uint32_t x = seed;
  for (uint8_t& c : data) {
    x = x * 1103515245u + 12345u;
    c = uint8_t(x >> 24);
  }
  return bootloader::make_kbf_image(id, data);
}

Bytes start_args(uint32_t size) {
  Bytes a = hex("01");
  for (uint8_t c : be32(size)) a.push_back(c);
  return a;
}
Bytes start(uint32_t size) { return ask(start_args(size)); }

// Whatever a test leaves open is closed before the board goes.
struct Cleanup {
  ~Cleanup() {
    if (applFmwUpd != nullptr) fmw_update_close(applFmwUpd);
    applFmwUpd = nullptr;
    applDlCtrl.state.store(APPL_DL_IDLE);
  }
};

// Writes [from, to) of the image in pieces.
bool write(const Bytes& img, uint32_t from, uint32_t to) {
  for (uint32_t at = from; at < to;) {
    const uint32_t n = std::min<uint32_t>(200, to - at);
    Bytes a = hex("02");
    for (uint8_t c : be32(at)) a.push_back(c);
    a.push_back(uint8_t(n));
    a.insert(a.end(), img.begin() + at, img.begin() + at + n);
    if (ask(a, 5) != hex("3D")) return false;
    at += n;
  }
  return true;
}

// Polls a command until its status is no longer busy (or preparing): the
// last answer.
Bytes poll(const Bytes& args) {
  Bytes a;
  for (int i = 0; i < 200; ++i) {
    a = ask(args);
    if (a.size() < 2 || (a[1] != APPL_ST_BUSY && a[1] != APPL_ST_PREPARING)) break;
    apptest::sleep_ms(50);
  }
  return a;
}

// A whole download: the last commit's status answer.
Bytes download(const Bytes& img) {
  Bytes a = start(uint32_t(img.size()));
  EXPECT_EQ(hx(a), "3D 05 00 00 00 00");
  a = poll(start_args(uint32_t(img.size())));
  if (a.size() != 6 || a[1] != 0) return a;
  uint32_t offset = 0;
  uint32_t window = be32_at(a, 2);
  while (offset < img.size()) {
    const uint32_t end = std::min<uint32_t>(uint32_t(img.size()), offset + window);
    if (!write(img, offset, end)) return {};
    EXPECT_EQ(hx(ask("03")), "3D 01 00 00 00 00");
    a = poll(hex("03"));
    if (a.size() != 6 || a[1] != 0) return a;
    offset = end;
    window = be32_at(a, 2);
  }
  return a;
}

TEST(DownloadModule, AnImageWindowByWindow) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    Cleanup cleanup;
    mgmttest::attach();
    // 100000 bytes: windows of the sectors behind the running image.
    const Bytes img = image(100000 - 128, 7);
    const Bytes last = download(img);
    ASSERT_EQ(last.size(), 6u) << hx(last) << " state " << applDlCtrl.state.load() << " offset " << applDlCtrl.window_offset;
    EXPECT_EQ(last[1], APPL_ST_DONE);
    EXPECT_GE(applDlCtrl.window_offset, 100000u);
    EXPECT_LT(applDlCtrl.window_offset - applDlCtrl.window, 100000u);
    EXPECT_EQ(hx(ask("04")), "3D 00");
    EXPECT_EQ(applDlCtrl.state.load(), APPL_DL_IDLE);
    EXPECT_EQ(applFmwUpd, nullptr);
    // The update service finds the new image, whole, behind the running one.
    FmwUpdateCtx* c = fmw_update_open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->images, 2u);
    EXPECT_STREQ(c->table[1].header.name, "Update");
    EXPECT_EQ(c->table[1].total_length, 100000u);
    fmw_update_close(c);
    mgmttest::detach();
  });
}

TEST(DownloadModule, IdentityAndTheLock) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    Cleanup cleanup;
    mgmttest::attach();
    Bytes id = hex("3D");
    for (uint8_t c : be32(kbf_my_version())) id.push_back(c);
    for (uint8_t c : be32(kbf_my_timestamp())) id.push_back(c);
    char name[32] = {};
    std::memcpy(name, kbf_my_name(), strnlen(kbf_my_name(), sizeof name));
    testbytes::append(id, name, name + 32);
    std::strcpy(deviceConfig.password, "pw");
    // Commands 5-7 answer while locked.
    EXPECT_EQ(hx(ask("05")), hx(id));
    EXPECT_EQ(hx(ask("06")), "3D 00 09 00 0A");
    EXPECT_EQ(hx(ask("07")), "3D 00 01");
    // Without the tags (every store answers that it has none): zeros.
    SystagStore kept[SYSTAG_NSTORES];
    for (size_t i = 0; i < SYSTAG_NSTORES; ++i) {
      kept[i] = _systag_api.stores[i];
      _systag_api.stores[i].ops.read = [](void*, uint32_t, void*, uint32_t, uint32_t) { return SYSTAG_ENOENT; };
    }
    EXPECT_EQ(hx(ask("06")), "3D 00 00 00 00");
    EXPECT_EQ(hx(ask("07")), "3D 00 00");
    for (size_t i = 0; i < SYSTAG_NSTORES; ++i) _systag_api.stores[i] = kept[i];
    // Commands 1-4 fail with their one data byte, and change nothing.
    applDlCtrl.size = 1234;
    applDlCtrl.window_offset = 4096;
    for (const char* c : {"01 00 00 10 00", "02 00 00 00 00 01 AA", "03", "04"}) {
      EXPECT_EQ(hx(ask(c)), "1D 00") << c;
    }
    EXPECT_EQ(applDlCtrl.size, 1234u);
    EXPECT_EQ(applDlCtrl.window_offset, 4096u);
    EXPECT_EQ(applDlCtrl.state.load(), APPL_DL_IDLE);
    deviceConfig.password[0] = '\0';
    // Requests that are not the module's.
    for (const char* c : {"05 00", "01 00 00 10", "02 00 00 00", "08", "03 00"}) {
      EXPECT_EQ(ask(c), mgmttest::kNotTaken) << c;
    }
    EXPECT_EQ(mgmttest::ask(1, esc(0x82, hex("05"), 0x3D)), mgmttest::kNotTaken);
    mgmttest::detach();
  });
}

// What each command answers in each state (the states set directly; the
// threads are not involved).
TEST(DownloadModule, EachStateAnswersAsItShould) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    Cleanup cleanup;
    mgmttest::attach();
    struct Case {
      uint32_t state;
      const char* args;
      const char* answer;  // "" not taken
      uint32_t after;
    } cases[] = {
        {APPL_DL_PREPARING, "01 00 01 00 00", "3D 05 00 00 00 00", APPL_DL_PREPARING},
        {APPL_DL_PREPARED, "01 00 01 00 00", "3D 00 00 01 00 00", APPL_DL_READY},
        {APPL_DL_PREPARE_FAILED, "01 00 01 00 00", "3D 04 FF FF FF FF", APPL_DL_IDLE},
        {APPL_DL_READY, "01 00 01 00 00", "3D 01 00 00 00 00", APPL_DL_READY},  // active: busy
        {APPL_DL_READY, "03", "3D 00 00 01 00 00", APPL_DL_READY},
        {APPL_DL_COMMITTING, "03", "3D 01 00 00 00 00", APPL_DL_COMMITTING},
        {APPL_DL_COMMITTED, "03", "3D 00 00 01 00 00", APPL_DL_READY},
        {APPL_DL_COMMIT_FAILED, "03", "3D 03 00 00 00 00", APPL_DL_COMMIT_FAILED},
        {APPL_DL_IDLE, "03", "", APPL_DL_IDLE},
        {APPL_DL_PREPARED, "03", "", APPL_DL_PREPARED},
        {APPL_DL_COMMITTING, "04", "3D 01", APPL_DL_COMMITTING},  // a commit is never cut short
        {APPL_DL_IDLE, "04", "3D 00", APPL_DL_IDLE},
        {APPL_DL_COMMIT_FAILED, "04", "3D 00", APPL_DL_IDLE},
        {APPL_DL_PREPARING, "04", "", APPL_DL_PREPARING},
        {APPL_DL_COMMITTING, "02 00 00 00 00 01 AA", "1D 00", APPL_DL_COMMITTING},
        {APPL_DL_IDLE, "02 00 00 00 00 01 AA", "1D 00", APPL_DL_IDLE},
    };
    for (const Case& c : cases) {
      applDlCtrl.state.store(c.state);
      applDlCtrl.window = 0x10000;
      applDlCtrl.window_offset = 0;
      applDlCtrl.size = 0x20000;
      applFmwUpd = nullptr;
      rtems_interval t = 0;
      rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t);
      applDlCtrl.last_activity = uint32_t(t);
      const Bytes want = *c.answer == '\0' ? mgmttest::kNotTaken : hex(c.answer);
      EXPECT_EQ(hx(ask(c.args)), hx(want)) << "state " << c.state << ": " << c.args;
      EXPECT_EQ(applDlCtrl.state.load(), c.after) << "state " << c.state << ": " << c.args;
      // A refused or busy start keeps the download's size and offset.
      EXPECT_EQ(applDlCtrl.size, 0x20000u) << c.args;
    }
    applDlCtrl.state.store(APPL_DL_IDLE);
    mgmttest::detach();
  });
}

// The window bounds of a write, a start within and after 60 s without
// activity, and a stale start that meets a running commit.
TEST(DownloadModule, WindowBoundsAndStaleDownloads) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    Cleanup cleanup;
    mgmttest::attach();
    const Bytes img = image(70000 - 128, 3);
    ASSERT_EQ(hx(start(uint32_t(img.size()))), "3D 05 00 00 00 00");
    Bytes a = poll(start_args(uint32_t(img.size())));
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(a[1], APPL_ST_DONE);
    const uint32_t window = be32_at(a, 2);
    ASSERT_GT(window, 1024u);
    EXPECT_EQ(applDlCtrl.state.load(), APPL_DL_READY);
    auto write_at = [](uint32_t offset, const Bytes& data) {
      Bytes w = hex("02");
      for (uint8_t c : be32(offset)) w.push_back(c);
      w.push_back(uint8_t(data.size()));
      w.insert(w.end(), data.begin(), data.end());
      return hx(ask(w));
    };
    // At the window's end: refused, yet the download is now writing.
    EXPECT_EQ(write_at(window, hex("AA")), "1D 00");
    EXPECT_EQ(applDlCtrl.state.load(), APPL_DL_WRITING);
    EXPECT_EQ(write_at(0, hex("AA")), "3D");
    EXPECT_EQ(write_at(window - 1, hex("AA")), "3D");  // the window's last byte
    EXPECT_EQ(write_at(uint32_t(-1), hex("AA")), "1D 00");  // below the window
    EXPECT_EQ(hx(ask("02 00 00 00 00 02 AA")), "1D 00");  // a count the data do not match
    // Within 60 s of activity a start is busy; after 60 s idle it begins a
    // new download (the old context is closed).
    apptest::sleep_ms(59000);
    EXPECT_EQ(hx(start(uint32_t(img.size()))), "3D 01 00 00 00 00");
    EXPECT_EQ(applDlCtrl.state.load(), APPL_DL_WRITING);
    apptest::sleep_ms(60000);
    EXPECT_EQ(hx(start(uint32_t(img.size()))), "3D 05 00 00 00 00");
    a = poll(start_args(uint32_t(img.size())));
    EXPECT_EQ(hx(a), "3D 00 " + hx(be32(window)));
    EXPECT_EQ(applDlCtrl.window_offset, 0u);
    // A commit that runs is never replaced, however long it is quiet.
    applDlCtrl.state.store(APPL_DL_COMMITTING);
    apptest::sleep_ms(61000);
    EXPECT_EQ(hx(start(uint32_t(img.size()))), "3D 01 00 00 00 00");
    EXPECT_EQ(applDlCtrl.state.load(), APPL_DL_COMMITTING);
    applDlCtrl.state.store(APPL_DL_READY);
    EXPECT_EQ(hx(ask("04")), "3D 00");
    mgmttest::detach();
  });
}

// An image damaged in its data is written whole, and its last commit
// fails: status 3 until the tool closes the download.
TEST(DownloadModule, ADamagedImageFailsItsLastCommit) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    Cleanup cleanup;
    mgmttest::attach();
    Bytes img = image(30000 - 128, 5);
    img[20000] ^= 0x01;
    const Bytes last = download(img);
    EXPECT_EQ(hx(last), "3D 03 00 00 00 00");
    EXPECT_EQ(hx(ask("03")), "3D 03 00 00 00 00");
    EXPECT_EQ(hx(ask("04")), "3D 00");
    // A header that is not the announced image's fails the first commit.
    Bytes other = image(30000 - 128, 6);
    ASSERT_EQ(hx(start(uint32_t(other.size()) + 4)), "3D 05 00 00 00 00");
    ASSERT_EQ(poll(start_args(uint32_t(other.size()) + 4))[1], APPL_ST_DONE);
    ASSERT_TRUE(write(other, 0, 2048));
    EXPECT_EQ(hx(ask("03")), "3D 01 00 00 00 00");
    EXPECT_EQ(hx(poll(hex("03"))), "3D 03 00 00 00 00");
    EXPECT_EQ(hx(ask("04")), "3D 00");
    mgmttest::detach();
  });
}

}  // namespace
