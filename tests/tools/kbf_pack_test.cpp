// tools/kbf-pack: the image it makes, byte by byte, and its refusals.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brisa_build_stamp.h"
#include "platform/bootloader/bootdata.h"
#include "tests/support/temp_dir.h"

namespace {

// Gives the tool's exit status, or -1 when a signal ended it. The shell splits args, so paths in
// it must hold no blanks; the tool's output is dropped.
int run(const std::string& args) {
  int st = std::system((std::string(KBF_PACK) + " " + args + " > /dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The directory is made once and shared by the tests of this process, so each test uses file names
// of its own.
std::string temp(const std::string& name) {
  static const std::string dir = testenv::temp_dir("kbfpack");
  return dir + "/" + name;
}

// A file that cannot be opened reads as empty, which the refusal test relies on.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

TEST(KbfPack, TheImageIsAKbf1HeaderAndTheFile) {
  std::string in = temp("abc.bin"), out = temp("abc.kbf");
  { std::ofstream(in, std::ios::binary) << "abc"; }
  ASSERT_EQ(run("--name Test --version 2.1.3 --priority 5 --timestamp 1700000000 " + in + " " + out), 0);
  std::vector<uint8_t> img = read_file(out);
  ASSERT_EQ(img.size(), 131u);
  // Version 2.1.3 is stored lowest part first, as 00 03 01 02, and the time 1700000000 is
  // 0x6553F100 in little-endian order.
  const std::vector<uint8_t> head = {0x18, 0xFC, 0xD0, 0xA3, 'K', 'B', 'F', '1', 0x01, 0x00, 0x80, 0x00,  // magic, H
                                     0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,                      // priority
                                     0x00, 0xF1, 0x53, 0x65, 0x03, 0x00, 0x00, 0x00,                      // time, D
                                     0x30, 0xDD, 0xA8, 0xA7,                                              // data CRC of "abc"
                                     0x00, 0x03, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 'T', 'e', 's', 't', 0x00};
  EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + long(head.size())), head);
  // The last header word is the inverted CRC over the 124 bytes before it; the file's own bytes
  // follow from 128 on.
  EXPECT_EQ(le32(img, 124), ~bootloader::kbf_crc(0xFFFFFFFF, img.data(), 124));
  EXPECT_EQ(std::string(img.begin() + 128, img.end()), "abc");
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// Without --timestamp the image carries the build's time stamp, as the
// running image's header does: the same for every build of one commit.
TEST(KbfPack, TheDefaultTimestampIsTheBuildsOwn) {
  std::string in = temp("t.bin"), out = temp("t.kbf");
  { std::ofstream(in, std::ios::binary) << "t"; }
  ASSERT_EQ(run(in + " " + out), 0);
  std::vector<uint8_t> img = read_file(out);
  ASSERT_GE(img.size(), 128u);
  // A zero stamp would match a field that was left empty, so it is ruled out first.
  EXPECT_NE(BRISA_BUILD_STAMP, 0u);
  EXPECT_EQ(le32(img, 20), BRISA_BUILD_STAMP);
  EXPECT_EQ(bootloader::ImageIdentity{}.timestamp, BRISA_BUILD_STAMP);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// Status 2 stands for bad arguments, such as 300 in a version whose parts take one byte each; 1
// stands for an input file that is missing.
TEST(KbfPack, BadArgumentsAreRefused) {
  std::string in = temp("x.bin"), out = temp("x.kbf");
  { std::ofstream(in, std::ios::binary) << "x"; }
  EXPECT_EQ(run("--version 2.300.0 " + in + " " + out), 2);
  EXPECT_EQ(run("--name " + std::string(32, 'n') + " " + in + " " + out), 2);
  EXPECT_EQ(run("--priority -1 " + in + " " + out), 2);
  EXPECT_EQ(run(in), 2);
  EXPECT_EQ(run(temp("missing") + " " + out), 1);
  // One check after all the calls shows that none of them left data in the output file.
  EXPECT_TRUE(read_file(out).empty());
  std::remove(in.c_str());
}

}  // namespace
