// The serial download end to end: a board process (with the test start-up
// program that offers the download on its console), images made with
// tools/kbf-pack and sent with tools/sdt-send to the board's console pty.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/board_harness.h"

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

// The board's console pty, as the last power-on printed it.
std::string console_of(const systest::BoardProcess& b) {
  const std::string key = "board: console on ";
  size_t at = b.output().rfind(key);
  if (at == std::string::npos) return "";
  size_t end = b.output().find_first_of("\r\n", at);
  return b.output().substr(at + key.size(), end - at - key.size());
}

std::string send(const systest::BoardProcess& b, const std::string& image, int* status) {
  return run_tool(std::string(SDT_SEND) + " --timeout 60 " + console_of(b) + " " + image, status);
}

bool start(systest::BoardProcess& b, const std::string& dir) {
  return b.start({"--state", dir, "--console", "pty", "--fast", "--set", "trace=sdt"});
}

TEST(SdtSystem, AGoodImageIsDownloadedCheckedAndStartedAfterReset) {
  std::string dir = systest::fresh_state_dir("sdt-good");
  systest::BoardProcess b;
  ASSERT_TRUE(start(b, dir));
  ASSERT_TRUE(b.expect("[sdt] running Brisa 1.0.0", 60000)) << b.output();
  std::string image = pack(dir, "Update", "2.0.0", 30000, 1);
  int st = 0;
  std::string out = send(b, image, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("SDT:100 ACCEPT 00004000 001fc000 00000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SDT:102 PARMOK"), std::string::npos) << out;
  EXPECT_NE(out.find("SDT:500 STATUS Rcvd 00007400"), std::string::npos) << out;
  EXPECT_NE(out.find("SDT:101 DONE"), std::string::npos) << out;
  // The board resets and its boot loader starts the new image.
  ASSERT_TRUE(b.expect("[sdt] running Update 2.0.0", 60000)) << b.output();
  EXPECT_NE(b.output().find("boot: image 1 at 00004000: Brisa 1.0.0, priority 1, 4096 bytes: skipped (image 2 is "
                            "preferred)"),
            std::string::npos)
      << b.output();
  EXPECT_NE(b.output().find("boot: image 2 at 00006000: Update 2.0.0, priority 1, 30128 bytes: started"),
            std::string::npos)
      << b.output();
  EXPECT_EQ(b.interrupt_and_wait(SIGINT, 10000), 0) << b.output();
}

TEST(SdtSystem, AForeignFileOrADamagedHeaderIsRefusedBeforeAnythingIsErased) {
  std::string dir = systest::fresh_state_dir("sdt-refused");
  systest::BoardProcess b;
  ASSERT_TRUE(start(b, dir));
  ASSERT_TRUE(b.expect("[sdt] running Brisa 1.0.0", 60000)) << b.output();
  std::string foreign = dir + "/foreign.bin";
  write_file(foreign, payload(20000, 2));
  std::string damaged = pack(dir, "Update", "2.0.0", 20000, 3);
  std::string bytes = read_file(damaged);
  bytes[45] ^= 0x20;  // in the name: the header CRC no longer matches
  write_file(damaged, bytes);
  std::string flash = read_file(dir + "/bootflash.bin");
  ASSERT_FALSE(flash.empty());
  for (const std::string& file : {foreign, damaged}) {
    int st = 0;
    std::string out = send(b, file, &st);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("SDT:204 FATAL Error reading header"), std::string::npos) << out;
    EXPECT_TRUE(read_file(dir + "/bootflash.bin") == flash) << file;
  }
  ASSERT_TRUE(b.expect("[sdt] download failed (204)", 10000)) << b.output();
  EXPECT_EQ(b.output().find("board: reset"), std::string::npos) << b.output();
  EXPECT_EQ(b.interrupt_and_wait(SIGINT, 10000), 0) << b.output();
}

TEST(SdtSystem, AnImageDamagedInItsDataIsReportedAndNeverStarted) {
  std::string dir = systest::fresh_state_dir("sdt-damaged");
  {
    systest::BoardProcess b;
    ASSERT_TRUE(start(b, dir));
    ASSERT_TRUE(b.expect("[sdt] running Brisa 1.0.0", 60000)) << b.output();
    std::string image = pack(dir, "Update", "3.0.0", 30000, 4);
    std::string bytes = read_file(image);
    bytes[20000] ^= 0x01;
    write_file(image, bytes);
    int st = 0;
    std::string out = send(b, image, &st);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("SDT:200 COMMFAIL Checksum error"), std::string::npos) << out;
    EXPECT_EQ(b.interrupt_and_wait(SIGINT, 10000), 0) << b.output();
  }
  // The next power-on starts the other valid image.
  systest::BoardProcess again;
  ASSERT_TRUE(start(again, dir));
  ASSERT_TRUE(again.expect("[sdt] running Brisa 1.0.0", 60000)) << again.output();
  EXPECT_NE(again.output().find("boot: image 2 at 00006000: Update 3.0.0, priority 1, 30128 bytes: skipped (data "
                                "CRC does not match)"),
            std::string::npos)
      << again.output();
  EXPECT_NE(again.output().find("boot: image 1 at 00004000: Brisa 1.0.0, priority 1, 4096 bytes: started"),
            std::string::npos)
      << again.output();
  EXPECT_EQ(again.interrupt_and_wait(SIGINT, 10000), 0) << again.output();
}

}  // namespace
