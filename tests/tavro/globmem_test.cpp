// The global memory file through the stack's start: its fresh bytes, the
// device count check, the binding to the build id, names out of range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::le32;
using tavrotest::read_file;
using tavrotest::run;
using tavrotest::start_stack;
using tavrotest::stop_stack;

// Builds the 20 bytes that open the file. The version lands at offset 8 and the build id at 12, so
// a test can forge a file from another build by passing a different id.
std::vector<uint8_t> header(int32_t version, uint32_t build) {
  std::vector<uint8_t> h(20);
  CfgFileHeader fh{CFG_FILE_MAGIC, CFG_KIND_GLOBAL_MEM, version, build, 0};
  CfgFileHeaderToBuffer(&fh, h.data());
  return h;
}

// Appends 16 bytes: a 12-byte record header, then the count at offset 12. After the file header it
// fills bytes 20 to 35, so the first name record starts at 36.
void add_count(std::vector<uint8_t>& f, uint32_t count) {
  uint8_t r[16];
  CfgRecHeaderToBuffer(16, GLOBMEM_REC_COUNT, r);
  cfg_put32(r + 12, count);
  f.insert(f.end(), r, r + 16);
}

void add_name(std::vector<uint8_t>& f, uint32_t index, const char* name) {
  uint8_t r[84] = {};
  // The header's CRC is made before the index and name are filled in, so it covers the header
  // alone.
  CfgRecHeaderToBuffer(84, GLOBMEM_REC_NAME, r);
  cfg_put32(r + 12, index);
  // At most 64 bytes are copied, to offsets 16 to 79. The zeroed last four bytes stay zero, so
  // even a name that fills the field is terminated in the record.
  std::strncpy(reinterpret_cast<char*>(r + 16), name, 64);
  f.insert(f.end(), r, r + 84);
}

uint32_t build_id() {
  uint32_t b = 0;
  OssiGetBuildId(&b);
  return b;
}

TEST(GlobalMemory, FreshFileByItsBytes) {
  run({}, [] {
    ASSERT_EQ(start_stack(3), 0);
    std::vector<uint8_t> f = read_file(GLOBMEM_FILE_ID);
    // 20 bytes of file header and 16 of count record, then 84 per device: 288 bytes for three.
    ASSERT_EQ(f.size(), 36u + 84u * 3);
    EXPECT_EQ(le32(f, 0), CFG_FILE_MAGIC);
    EXPECT_EQ(le32(f, 4), 0u);
    EXPECT_EQ(le32(f, 8), 0xFFFFFFFFu);  // bound to the build id
    EXPECT_EQ(le32(f, 12), build_id());
    const std::vector<uint8_t> count = {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xD7, 0x7D, 3, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 20, f.begin() + 36), count);
    for (uint32_t i = 0; i < 3; ++i) {
      size_t at = 36 + 84 * i;
      const std::vector<uint8_t> name_head = {84, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xED, 0xAA};
      EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(at), f.begin() + long(at) + 12), name_head);
      EXPECT_EQ(le32(f, at + 12), i);
      for (size_t k = at + 16; k < at + 84; ++k) EXPECT_EQ(f[k], 0) << k;
    }
    EXPECT_EQ(qnDevNamesLoaded, 0);
    stop_stack();
    ASSERT_EQ(start_stack(3), 0);  // kept: loaded
    // The flag is 1 although every stored name is empty: it tells that an existing file was
    // accepted, not that a name was found.
    EXPECT_EQ(qnDevNamesLoaded, 1);
  });
}

TEST(GlobalMemory, AnotherDeviceCountFailsTheStartUntilTheDataIsCleared) {
  run({}, [] {
    ASSERT_EQ(start_stack(3), 0);
    EXPECT_EQ(start_stack(3), 11);  // running
    stop_stack();
    ::testing::internal::CaptureStdout();
    // The file still holds a count of 3. The mismatch fails the start with 6 and leaves the file
    // in place, so only clearing it lets five devices start.
    EXPECT_EQ(start_stack(5), 6);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning 0x70004: Could not map qn configuration data"), std::string::npos) << out;
    EXPECT_EQ(stackRunning, 0u);
    EXPECT_EQ(TavroStackAlive(), 0);
    EXPECT_EQ(TavroClearNVMem(0), 0);
    EXPECT_FALSE(tavrotest::file_exists(GLOBMEM_FILE_ID));
    ASSERT_EQ(start_stack(5), 0);
    EXPECT_EQ(read_file(GLOBMEM_FILE_ID).size(), 36u + 84u * 5);
    EXPECT_EQ(TavroClearNVMem(0), 11);  // not while the stack runs
    EXPECT_TRUE(tavrotest::file_exists(GLOBMEM_FILE_ID));
  });
}

TEST(GlobalMemory, BoundToTheBuildIdUnlessTheVersionIsFixed) {
  // Version -1 ties the file to its build id, so an id one higher is enough to discard both names.
  run({}, [] {
    // Names of another build, version -1: emptied.
    std::vector<uint8_t> f = header(-1, build_id() + 1);
    add_count(f, 2);
    add_name(f, 0, "KdiPort1");
    add_name(f, 1, "KdiPort2");
    tavrotest::write_file(GLOBMEM_FILE_ID, f);
    ASSERT_EQ(start_stack(2), 0);
    EXPECT_EQ(qnDevNamesLoaded, 0);
    EXPECT_STREQ(GlbMem.names[1].name, "");
    EXPECT_EQ(le32(read_file(GLOBMEM_FILE_ID), 12), build_id());
    stop_stack();
    // A fixed version that matches keeps them, whatever the build.
    f = header(7, build_id() + 1);
    add_count(f, 2);
    add_name(f, 0, "KdiPort1");
    add_name(f, 1, "KdiPort2");
    tavrotest::write_file(GLOBMEM_FILE_ID, f);
    // Sets the start's file version to the 7 in the forged header; with that match the differing
    // build id no longer matters.
    auto fixed = [](TavroInitParams& p) {
      p.w[TAVRO_IP_MARKER] = TAVRO_INIT_MARKER;
      p.w[TAVRO_IP_FILE_VERSION] = 7;
    };
    ASSERT_EQ(start_stack(2, fixed), 0);
    EXPECT_EQ(qnDevNamesLoaded, 1);
    EXPECT_STREQ(GlbMem.names[1].name, "KdiPort2");
    // The offset is that of the whole record, 36 + 84 = 120, not of the name text 16 bytes further
    // on.
    EXPECT_EQ(GlbMem.names[1].offset, 36u + 84u);
  });
}

TEST(GlobalMemory, ANameOutsideTheDevicesFailsTheMapAndABadRecordRebuilds) {
  run({}, [] {
    std::vector<uint8_t> f = header(-1, build_id());
    add_count(f, 5);
    // Index 7 is out of range for five devices. The record itself is well formed, so the start
    // fails with 6 instead of rebuilding the file.
    add_name(f, 7, "KdiPort1");
    tavrotest::write_file(GLOBMEM_FILE_ID, f);
    EXPECT_EQ(start_stack(5), 6);
    // A bad header CRC makes the file invalid: it is built anew.
    f = header(-1, build_id());
    add_count(f, 5);
    add_name(f, 0, "KdiPort1");
    // Byte 40 is the low type byte of the first name record; flipping a bit there breaks the match
    // with the stored CRC.
    f[36 + 4] ^= 0x40;
    tavrotest::write_file(GLOBMEM_FILE_ID, f);
    ASSERT_EQ(start_stack(5), 0);
    EXPECT_EQ(qnDevNamesLoaded, 0);
    EXPECT_EQ(read_file(GLOBMEM_FILE_ID).size(), 36u + 84u * 5);
  });
}

}  // namespace
