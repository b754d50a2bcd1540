/*
 * Takes the flash image once, then measures what the board stores before and after an uncut save,
 * both read after a fresh start. The uncut run also yields the bus-write offset of each program
 * and erase. Each offset then gets one cut run from the restored image, followed by a restart that
 * compares the stored bytes with both results.
 */
#include "tests/web/powercut_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/hw/norflash.h"
#include "tests/tavro/tavro_fixture.h"

namespace powercuttest {

namespace nf = hw::norflash;

Bytes read_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_image(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void sweep(const Sweep& s) {
  // An empty std::function throws when called, so a sweep without a preparation step is let
  // through here.
  const auto before_save = [&s] {
    if (s.before_save) s.before_save();
  };
  const Bytes image = read_image(s.file);
  Bytes before, after;
  s.start_on([&] { before = s.stored(); });

  // The reference save: where its programs and erases start.
  write_image(s.file, image);
  std::vector<uint64_t> ops;
  s.start_on([&] {
    before_save();
    nf::Chip* chip = tavrotest::flash_chip();
    const uint64_t w0 = nf::stats(chip).bus_writes;
    nf::record_operations(chip, true);
    EXPECT_TRUE(s.save()) << s.name << ": the reference save";
    // Offsets count from the start of the save: with w0 at 1000, an operation recorded at 1040 is
    // kept as 40, and its cut run asks for 41.
    for (uint64_t at : nf::recorded_operations(chip)) ops.push_back(at - w0);
    nf::record_operations(chip, false);
  });
  s.start_on([&] { after = s.stored(); });
  ASSERT_NE(before, after) << s.name << ": the save changes nothing";
  ASSERT_FALSE(ops.empty());
  std::printf("%s: %zu programs and erases\n", s.name.c_str(), ops.size());

  size_t old_seen = 0, new_seen = 0, cuts = 0;
  for (uint64_t at : ops) {
    write_image(s.file, image);
    std::string out;
    s.start_child(
        [&] {
          before_save();
          nf::Chip* chip = tavrotest::flash_chip();
          nf::cut_power_after_writes(chip, at + 1);
          static_cast<void>(s.save());
          // Power stays cut until the board is gone.
          if (nf::powered(chip)) std::printf("NOT CUT\n");
        },
        &out);
    // Adds 1 unless the child reported that power was still on.
    cuts += out.find("NOT CUT") == std::string::npos;
    Bytes now;
    s.start_on([&] { now = s.stored(); });
    EXPECT_TRUE(now == before || now == after) << s.name << ": cut at bus write " << at + 1 << " of the save";
    old_seen += now == before;
    new_seen += now == after;
    // One failure ends the sweep, including one recorded before the loop.
    if (testing::Test::HasFailure()) break;
  }
  // The cuts fall inside the save (a run may take a write or two less
  // than the reference), before the change took and after.
  EXPECT_GE(cuts * 10, ops.size() * 9);
  EXPECT_GT(old_seen, 0u);
  EXPECT_GT(new_seen, 0u);
  std::remove(s.file.c_str());
}

}  // namespace powercuttest
