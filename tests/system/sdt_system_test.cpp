// The serial download end to end: a board process offers it at key 2 of
// its console's main menu (on the board's own pty); images made with
// tools/kbf-pack are sent with tools/sdt-send to that pty, and key 0
// resets the board so that its boot loader chooses again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/system/console_pty.h"

namespace {

std::string run_tool(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string payload(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// An image made with kbf-pack from a payload.
std::string pack(const std::string& dir, const std::string& name, const std::string& version, size_t bytes,
                 uint32_t seed) {
  std::string in = dir + "/" + name + "-" + version + ".bin";
  std::string out = dir + "/" + name + "-" + version + ".kbf";
  write_file(in, payload(bytes, seed));
  int st = 0;
  std::string text = run_tool(std::string(KBF_PACK) + " --name " + name + " --version " + version +
                                  " --timestamp 1700000000 " + in + " " + out,
                              &st);
  EXPECT_EQ(st, 0) << text;
  return out;
}

constexpr const char* kMenu = "Please choose: ";
constexpr uint32_t kBoot = 60000;  // ms of the board's time

// Sends the image with sdt-send on the console: what it printed, and the
// console's mark taken before it ran.
std::string send(systest::ConsolePty& c, const std::string& image, int* status, systest::ConsolePty::Mark* before) {
  std::string out;
  const std::string command = std::string(SDT_SEND) + " --timeout 60 " + c.path() + " " + image;
  *before = c.before([&] { out = run_tool(command, status); });
  return out;
}

bool start(testenv::BoardProcess& b, const std::string& dir, std::vector<std::string> more = {}) {
  const std::string id = std::to_string(getpid());
  std::vector<std::string> a = {"--state", dir, "--console", "pty", "--fast", "--set", "port1_channel=sdt-1-" + id,
                                "--set", "port2_channel=sdt-2-" + id};
  a.insert(a.end(), more.begin(), more.end());
  return b.start_board(a);
}

// Key 2 at the main menu shown after `from`: the board names itself and
// then offers the download; the line is read to its end, the offer is
// left to sdt-send.
bool offer(systest::ConsolePty& c, const systest::ConsolePty::Mark& from) {
  if (!c.expect(kMenu, kBoot, from)) return false;
  return bool(c.expect("platform: 0x0007 device: 0x000a vendor: 0x0001\n", 30000, c.send("2\r")));
}

constexpr const char* kFirstImage = "boot: image 1 at 00004000: Brisa 1.0.0, priority 1, 4096 bytes: started";

TEST(SdtSystem, AGoodImageIsDownloadedCheckedAndStartedAfterReset) {
  std::string dir = testenv::fresh_state_dir("sdt-good");
  testenv::BoardProcess b;
  systest::ConsolePty c;
  ASSERT_TRUE(start(b, dir));
  ASSERT_TRUE(b.expect(kFirstImage, kBoot)) << b.output();
  // The image is ready before the offer: the board's ACCEPT follows the
  // offer at once, and sdt-send must be there to read it.
  std::string image = pack(dir, "Update", "2.0.0", 30000, 1);
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  ASSERT_TRUE(offer(c, c.origin())) << c.output();
  int st = 0;
  systest::ConsolePty::Mark sent;
  std::string out = send(c, image, &st, &sent);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("SDT:100 ACCEPT 00004000 001fc000 00000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SDT:102 PARMOK"), std::string::npos) << out;
  EXPECT_NE(out.find("SDT:500 STATUS Rcvd 00007400"), std::string::npos) << out;
  EXPECT_NE(out.find("SDT:101 DONE"), std::string::npos) << out;
  // Back at the menu; key 0 resets the board and its boot loader starts
  // the new image.
  ASSERT_TRUE(c.expect(kMenu, kBoot, sent)) << c.output();
  c.send("0\r");
  ASSERT_TRUE(b.expect("boot: image 2 at 00006000: Update 2.0.0, priority 1, 30128 bytes: started", kBoot))
      << b.output();
  EXPECT_NE(b.output().find("boot: image 1 at 00004000: Brisa 1.0.0, priority 1, 4096 bytes: skipped (image 2 is "
                            "preferred)"),
            std::string::npos)
      << b.output();
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

TEST(SdtSystem, AForeignFileOrADamagedHeaderIsRefusedBeforeAnythingIsErased) {
  std::string dir = testenv::fresh_state_dir("sdt-refused");
  testenv::BoardProcess b;
  systest::ConsolePty c;
  ASSERT_TRUE(start(b, dir));
  ASSERT_TRUE(b.expect(kFirstImage, kBoot)) << b.output();
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  std::string foreign = dir + "/foreign.bin";
  write_file(foreign, payload(20000, 2));
  std::string damaged = pack(dir, "Update", "2.0.0", 20000, 3);
  std::string bytes = read_file(damaged);
  bytes[45] ^= 0x20;  // in the name: the header CRC no longer matches
  write_file(damaged, bytes);
  // The running image's sector (the running product writes its file
  // system meanwhile, so only the image is compared).
  auto image_sector = [&dir] { return read_file(dir + "/bootflash.bin").substr(0x4000, 0x2000); };
  const std::string image = image_sector();
  ASSERT_EQ(image.size(), 0x2000u);
  systest::ConsolePty::Mark from = c.origin();
  for (const std::string& file : {foreign, damaged}) {
    ASSERT_TRUE(offer(c, from)) << c.output();
    int st = 0;
    systest::ConsolePty::Mark sent;
    std::string out = send(c, file, &st, &sent);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("SDT:204 FATAL Error reading header"), std::string::npos) << out;
    from = c.expect("Download failed (error code 204)\n", 30000, sent);
    ASSERT_TRUE(from) << c.output();
    EXPECT_TRUE(image_sector() == image) << file;
  }
  EXPECT_EQ(b.output().find("board: reset"), std::string::npos) << b.output();
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
  // Nothing was erased: the next power-on starts the same image with the
  // device configuration it had.
  testenv::BoardProcess again;
  ASSERT_TRUE(start(again, dir, {"--set", "trace=boot"}));
  ASSERT_TRUE(again.expect("DeviceConfig found", kBoot)) << again.output();
  EXPECT_NE(again.output().find(kFirstImage), std::string::npos) << again.output();
  EXPECT_EQ(again.stop(SIGINT, 10000), 0) << again.output();
}

TEST(SdtSystem, AnImageDamagedInItsDataIsReportedAndNeverStarted) {
  std::string dir = testenv::fresh_state_dir("sdt-damaged");
  {
    testenv::BoardProcess b;
    systest::ConsolePty c;
    ASSERT_TRUE(start(b, dir));
    ASSERT_TRUE(b.expect(kFirstImage, kBoot)) << b.output();
    std::string image = pack(dir, "Update", "3.0.0", 30000, 4);
    std::string bytes = read_file(image);
    bytes[20000] ^= 0x01;
    write_file(image, bytes);
    ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
    ASSERT_TRUE(offer(c, c.origin())) << c.output();
    int st = 0;
    systest::ConsolePty::Mark sent;
    std::string out = send(c, image, &st, &sent);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("SDT:200 COMMFAIL Checksum error"), std::string::npos) << out;
    EXPECT_TRUE(c.expect("Download failed (error code 200)\n", 30000, sent)) << c.output();
    EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
  }
  // The next power-on starts the other valid image.
  testenv::BoardProcess again;
  ASSERT_TRUE(start(again, dir));
  ASSERT_TRUE(again.expect(kFirstImage, kBoot)) << again.output();
  // The line of image 2 follows that of image 1: waited for, not looked up.
  EXPECT_TRUE(again.expect("boot: image 2 at 00006000: Update 3.0.0, priority 1, 30128 bytes: skipped (data "
                           "CRC does not match)",
                           kBoot))
      << again.seen();
  EXPECT_EQ(again.stop(SIGINT, 10000), 0) << again.output();
}

}  // namespace
