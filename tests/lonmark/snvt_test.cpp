// The SNVT helpers: names and sizes, network forms (pinned by their bytes),
// the time conversions in UTC whatever the host's zone, and the bounds of
// every table and conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/lonmark/snvt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer has exactly the type's size and starts as 0xEE, so a byte that the conversion leaves
// unwritten shows up when the result is compared. An index of size 0 gives an empty result.
Bytes hton(uint32_t index, const void* host) {
  Bytes net(SNVT_get_size(index), 0xEE);
  SNVT_hton(index, host, net.data());
  return net;
}

TEST(Snvt, NamesSizesAndStatusNamesAnswerEveryIndexWithinTheirTables) {
  // Index 140 stands for the unused indexes, which have a name but size 0; index 0 has size 0 as
  // well.
  struct Row {
    uint32_t index;
    const char* name;
    uint32_t size;
  };
  const Row rows[] = {{1, "SNVT_amp", 2},           {73, "SNVT_file_req", 12},   {74, "SNVT_file_status", 27},
                      {84, "SNVT_time_stamp", 7},   {87, "SNVT_elapsed_tm", 7},  {88, "SNVT_alarm", 29},
                      {90, "SNVT_file_pos", 6},     {92, "SNVT_obj_request", 3}, {93, "SNVT_obj_status", 6},
                      {95, "SNVT_switch", 2},       {107, "SNVT_time_sec", 2},   {164, "SNVT_alarm_2", 31},
                      {165, "SNVT_state_64", 8},    {176, "SNVT_date_event", 26}, {36, "SNVT_str_asc", 31},
                      {183, "SNVT_count_32", 4},    {187, "SNVT_clothes_w_a", 5}, {140, "unused", 0},
                      {0, "", 0}};
  for (const Row& r : rows) {
    EXPECT_STREQ(SNVT_get_name(r.index), r.name) << r.index;
    EXPECT_EQ(SNVT_get_size(r.index), r.size) << r.index;
  }
  for (uint32_t i : {140u, 141u, 142u, 167u, 178u, 179u}) EXPECT_EQ(SNVT_get_size(i), 0u) << i;
  // 188 lies just past the table: it has no name at all, where an unused index still answers
  // "unused".
  EXPECT_EQ(SNVT_get_size(188), 0u);
  EXPECT_EQ(SNVT_get_name(188), nullptr);
  // Several indexes are unused, and the lookup answers the lowest of them. 0 is the answer for not
  // found, which the name in lower case shows: the comparison minds the case.
  EXPECT_EQ(SNVT_name2index("unused"), 140u);
  EXPECT_EQ(SNVT_name2index(""), 0u);
  EXPECT_EQ(SNVT_name2index("SNVT_file_req"), 73u);
  EXPECT_EQ(SNVT_name2index("snvt_file_req"), 0u);
  EXPECT_EQ(SNVT_name2index(nullptr), 0u);
  // 0xFF has a name of its own although it lies far beyond the run of small values; 12 and 0x80
  // fall outside both and answer "invalid".
  const std::pair<int, const char*> status[] = {{0, "FS_XFER_OK"}, {11, "FS_SEEK_WAIT"}, {12, "invalid"},
                                                {0xFF, "FS_NUL"},    {0x80, "invalid"}};
  for (auto [v, name] : status) EXPECT_STREQ(SNVT_file_status2str(uint8_t(v)), name);
}

// Every size the conversion classes imply and every index's conversion by
// its class, and the names and sizes that the NV tables of the blocks and
// of the port nodes give.
TEST(Snvt, SizesFollowTheConversionClassesAndTheTypesTheBlocksName) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  // The network form of a host record for a class: the host bytes
  // 1, 2, 3, ... turned by the class's rule.
  using Rule = Bytes (*)(size_t size);
  // One conversion class: the rule takes a type's size and gives the bytes expected on the
  // network, and the ranges list the indexes of the class with both ends included.
  struct Class {
    const char* what;
    uint32_t size;  // 0: not given, any
    Rule rule;
    Ranges ranges;
  };
  // The rules are static so that the later lambdas can call this one without a capture; a lambda
  // with a capture would not convert to a plain function pointer.
  static Bytes (*const copied)(size_t) = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
    return b;
  };
  // Host bytes 1, 2, 3, 4 become 2, 1, 4, 3: each 16-bit integer turns by itself, which takes the
  // host to be little-endian.
  static Bytes (*const swapped16)(size_t) = [](size_t n) {
    Bytes b = copied(n);
    for (size_t i = 0; i + 1 < n; i += 2) std::swap(b[i], b[i + 1]);
    return b;
  };
  // The size is ignored here and in the next rule, so a type of any size but 4 fails the
  // comparison.
  static Bytes (*const reversed32)(size_t) = [](size_t) { return Bytes{4, 3, 2, 1}; };
  static Bytes (*const bytes_then16)(size_t) = [](size_t) { return Bytes{1, 2, 4, 3}; };
  // Bit k moves to bit 7 - k within its byte, and the bytes keep their order: 1 becomes 0x80, 2
  // becomes 0x40 and 3 becomes 0xC0.
  static Bytes (*const mirrored)(size_t) = [](size_t n) {
    Bytes b = copied(n);
    for (uint8_t& v : b) {
      uint8_t m = 0;
      for (int k = 0; k < 8; ++k) m = uint8_t(m | ((v >> k) & 1) << (7 - k));
      v = m;
    }
    return b;
  };
  // The two digits of a byte change places, 0x12 becoming 0x21. The shift is done in int, so the
  // cast is needed to drop the bits above the byte.
  static Bytes (*const nibbles)(size_t) = [](size_t n) {
    Bytes b = copied(n);
    for (uint8_t& v : b) v = uint8_t(v << 4 | v >> 4);
    return b;
  };
  const Class classes[] = {
      {"one byte", 1, copied,
       {{7, 7}, {11, 11}, {21, 22}, {38, 38}, {69, 69}, {97, 97}, {103, 103}, {108, 109}, {118, 122}, {130, 130},
        {132, 133}, {145, 145}, {154, 155}, {162, 163}, {168, 169}, {171, 171}, {177, 177}}},
      {"one 16-bit integer", 2, swapped16,
       {{1, 6},     {8, 9},     {13, 20},   {23, 35},   {39, 39},   {41, 47},   {71, 71},   {76, 79},
        {81, 82},   {98, 98},   {100, 100}, {102, 102}, {104, 105}, {107, 107}, {110, 110}, {113, 114},
        {123, 125}, {129, 129}, {131, 131}, {138, 139}, {143, 143}, {147, 147}, {153, 153}, {160, 161}}},
      {"one float", 4, reversed32, {{48, 68}, {72, 72}, {75, 75}, {99, 99}, {101, 101}, {126, 126}, {144, 144}}},
      {"one 32-bit integer", 4, reversed32, {{146, 146}, {183, 183}}},
      {"two 16-bit integers", 4, swapped16, {{85, 85}, {91, 91}}},
      {"two bytes", 2, copied, {{95, 95}, {115, 115}}},
      {"two bytes and a 16-bit integer", 4, bytes_then16, {{128, 128}, {151, 151}}},
      {"string", 31, copied, {{36, 36}}},
      {"bit fields", 0, mirrored, {{83, 83}, {165, 165}}},
      {"4-bit digits", 0, nibbles, {{80, 80}, {86, 86}}},
  };
  for (const Class& c : classes) {
    for (auto [lo, hi] : c.ranges) {
      for (uint32_t i = lo; i <= hi; ++i) {
        if (c.size != 0) {
          EXPECT_EQ(SNVT_get_size(i), c.size) << c.what << " " << i;
        }
        // For the classes without a size the length comes from the table itself, so only the order
        // of bits or digits is tested here; the last loop of this test makes sure that the size is
        // not 0.
        const size_t n = SNVT_get_size(i);
        // 64 bytes are more than the longest size given above, the 31 of the string, so one host
        // record serves every class.
        const Bytes host = copied(64);
        EXPECT_EQ(hton(i, host.data()), c.rule(n)) << c.what << " " << i;
      }
    }
  }
  EXPECT_EQ(SNVT_get_size(165), 8u);
  EXPECT_EQ(SNVT_get_size(149), 7u);   // selector, two values or one, and a final value: bytes 0-6
  EXPECT_EQ(SNVT_get_size(134), 15u);  // rules at bytes 8-9 and 13-14
  for (uint32_t i : {173u, 174u, 175u}) EXPECT_EQ(SNVT_get_size(i), 4u) << i;  // selector and three bytes
  const std::pair<uint32_t, const char*> named[] = {{8, "SNVT_count"},   {21, "SNVT_lev_cont"},
                                                    {39, "SNVT_temp"},   {44, "SNVT_volt"},
                                                    {81, "SNVT_lev_percent"},
                                                    {134, "SNVT_time_zone"}, {149, "SNVT_ctrl_resp"},
                                                    {152, "SNVT_pos_ctrl"}, {173, "SNVT_dev_status"},
                                                    {174, "SNVT_dev_fault"}, {175, "SNVT_dev_maint"},
                                                    {181, "SNVT_rac_ctrl"}, {182, "SNVT_rac_req"}};
  for (auto [i, name] : named) EXPECT_STREQ(SNVT_get_name(i), name) << i;
  // Sizes the port nodes' and the diagnostic node's tables give by name.
  const std::pair<const char*, uint32_t> sized[] = {{"SNVT_state", 2},       {"SNVT_temp", 2},
                                                    {"SNVT_volt", 2},        {"SNVT_count", 2},
                                                    {"SNVT_lev_percent", 2}, {"SNVT_lev_cont", 1}};
  for (auto [name, size] : sized) EXPECT_EQ(SNVT_get_size(SNVT_name2index(name)), size) << name;
  // Every other index from 1 to 187 has a name of its own and a size.
  for (uint32_t i = 1; i < SNVT_COUNT; ++i) {
    const bool unused = i == 140 || i == 141 || i == 142 || i == 167 || i == 178 || i == 179;
    // The comparison works both ways: a used index without a size fails, and so does an unused
    // index with one.
    EXPECT_EQ(SNVT_get_size(i) == 0, unused) << i;
    if (!unused) {
      // The way back from name to index also proves the names distinct, since two indexes with one
      // name would both resolve to the same index and one of them would fail.
      EXPECT_EQ(SNVT_name2index(SNVT_get_name(i)), i) << i;
    }
  }
}

TEST(Snvt, NetworkFormsAreBigEndianPackedWithMirroredBitFields) {
  // 500 is 0x01F4. It lands at the odd offset 5, right after three single bytes, because the
  // network form has no padding.
  SNVT_elapsed_tm e{1, 2, 3, 4, 500};
  EXPECT_EQ(hton(87, &e), (Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x01, 0xF4}));
  SNVT_state_64 s{};
  // Bit 0 is the lowest bit of the first host byte and goes out as the highest, 0x80.
  SNVT_state_64_set_bit(&s, 0, 1);
  EXPECT_EQ(hton(165, &s), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // With 2 as the first address byte, all five address bytes go out as zeros, whatever the other
  // members hold.
  SNVT_file_req r{4, 0x0102, 0x0304, {2, 1, 5, 3, 4, 9}, 1, 0};
  EXPECT_EQ(hton(73, &r), (Bytes{4, 1, 2, 3, 4, 0, 0, 0, 0, 0, 1, 0}));
  r.rcv = {1, 1, 5, 0xF3, 0xF4, 9};  // upper nibbles of retry and timer never go out
  // The second and third members share one byte: 1 << 7 | 5 is 0x85.
  EXPECT_EQ(hton(73, &r), (Bytes{4, 1, 2, 3, 4, 1, 0x85, 3, 4, 9, 1, 0}));
  r.rcv = {0x83, 1, 5, 3, 4, 7};  // a group of 3: member bits 0
  EXPECT_EQ(hton(73, &r), (Bytes{4, 1, 2, 3, 4, 0x83, 0x80, 3, 4, 7, 1, 0}));
  SNVT_obj_status os{0x0102, {0x01, 0x00, 0x02, 0x00}};  // invalid id, in alarm
  // The id is turned to big-endian, while each flag byte is mirrored by itself: 0x01 becomes 0x80
  // and 0x02 becomes 0x40.
  EXPECT_EQ(hton(93, &os), (Bytes{1, 2, 0x80, 0x00, 0x40, 0x00}));
  SNVT_alarm_2 a2{31, 1, 0x01020304, 0x0506, 7, {'R', 'i'}};
  // Eleven bytes are spelled out; the other 20 are the rest of the text, which the initializer
  // left at zero.
  Bytes want2 = {31, 1, 1, 2, 3, 4, 5, 6, 7, 'R', 'i'};
  want2.resize(31, 0);
  EXPECT_EQ(hton(164, &a2), want2);
  SNVT_file_status fs{};
  fs.status = 3;
  fs.num_files = 2;
  fs.file_index = 9;
  fs.domain_id[0] = 0x4B;
  fs.domain_length = 1;
  fs.subnet = 1;
  fs.node = 20;
  // The domain id keeps its full six bytes although its length is 1, so the length, subnet and
  // node follow at bytes 11 to 13.
  Bytes want = {3, 0, 2, 0, 9, 0x4B, 0, 0, 0, 0, 0, 1, 1, 20};
  want.resize(27, 0);
  EXPECT_EQ(hton(74, &fs), want);
  uint16_t t = 0x1234;
  EXPECT_EQ(hton(107, &t), (Bytes{0x12, 0x34}));
  float f = 1.0f;
  EXPECT_EQ(hton(65, &f), (Bytes{0x3F, 0x80, 0, 0}));
}

TEST(Snvt, HtonWritesNothingPastTheTypeSizeAndNothingForAnUnknownIndex) {
  std::vector<uint8_t> host(256);
  // 37 is odd, so the 256 host bytes all differ.
  for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 37 + 11);
  // The loop runs past the last index, 187, on purpose: an index of size 0 must leave all 64 bytes
  // at 0xA5.
  for (uint32_t index = 0; index < 200; ++index) {
    // The conversion reads a host record of this size, so the check has to stop the test before a
    // read past the 256 bytes.
    ASSERT_LE(SNVT_get_host_size(index), host.size());
    std::vector<uint8_t> net(64, 0xA5);
    SNVT_hton(index, host.data(), net.data());
    for (size_t k = SNVT_get_size(index); k < net.size(); ++k) ASSERT_EQ(net[k], 0xA5) << index << " at " << k;
  }
  // The capture starts after the loop, so that nothing printed there for unknown indexes gets into
  // the comparison.
  testing::internal::CaptureStdout();
  std::vector<uint8_t> net(8, 0xA5);
  SNVT_hton(188, host.data(), net.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SNVT_hton: unknown SNVT ID 188\n");
  EXPECT_EQ(net, std::vector<uint8_t>(8, 0xA5));
}

TEST(Snvt, IntervalsAreTicksWithoutWrapAndTimeStampsAreUtcUnderAnyZone) {
  // In this zone a conversion by local time would turn the start of 1970 into 18000 seconds
  // instead of 0.
  setenv("TZ", "America/New_York", 1);
  uint32_t ticks = 0;
  SNVT_elapsed_tm one{0, 0, 0, 1, 0}, two_h{0, 2, 0, 0, 0}, bad{0xFFFF, 0, 0, 0, 0};
  ASSERT_EQ(SNVT_elapsed_tm2OssiInterval(&ticks, &one), 0);
  EXPECT_EQ(ticks, 1000u);
  ASSERT_EQ(SNVT_elapsed_tm2OssiInterval(&ticks, &two_h), 0);
  EXPECT_EQ(ticks, 7200000u);
  // 0xFFFF days is refused with 22, whereas the 60000 days below are a valid interval that is
  // merely cut to the longest.
  EXPECT_EQ(SNVT_elapsed_tm2OssiInterval(&ticks, &bad), 22);
  EXPECT_EQ(SNVT_elapsed_tm2OssiInterval(nullptr, &one), 22);
  SNVT_elapsed_tm huge{60000, 0, 0, 0, 0};  // beyond 32 bits of ticks: the longest
  ASSERT_EQ(SNVT_elapsed_tm2OssiInterval(&ticks, &huge), 0);
  EXPECT_EQ(ticks, 0xFFFFFFFFu);
  // The value counts tenths of a second: 10 of them are one second, 1000 ticks.
  uint16_t ten = 10;
  ASSERT_EQ(SNVT_time_sec2OssiInterval(&ticks, &ten), 0);
  EXPECT_EQ(ticks, 1000u);

  // Both fields start away from zero, so the zeros expected below prove that the conversion wrote
  // them.
  OssiTimeval tv{123, 456};
  SNVT_time_stamp epoch{1970, 1, 1, 0, 0, 0};
  ASSERT_EQ(SNVT_time_stamp2OssiTimeval(&tv, &epoch), 0);
  EXPECT_EQ(tv.tv_sec, 0u);
  EXPECT_EQ(tv.tv_usec, 0u);
  SNVT_time_stamp y2k{2000, 1, 1, 0, 0, 0};
  ASSERT_EQ(SNVT_time_stamp2OssiTimeval(&tv, &y2k), 0);
  // 30 years with 7 leap days are 10957 days, times 86400 seconds.
  EXPECT_EQ(tv.tv_sec, 946684800u);
  // Each stamp has a single field out of range, so each refusal tests one bound: year 0, month 0,
  // day 0 and month 13.
  for (SNVT_time_stamp bad_ts : {SNVT_time_stamp{0, 1, 1, 0, 0, 0}, SNVT_time_stamp{2000, 0, 1, 0, 0, 0},
                                 SNVT_time_stamp{2000, 1, 0, 0, 0, 0}, SNVT_time_stamp{2000, 13, 1, 0, 0, 0}}) {
    EXPECT_EQ(SNVT_time_stamp2OssiTimeval(&tv, &bad_ts), 22);
  }
  SNVT_time_stamp back{};
  OssiTimeval zero{0, 0};
  ASSERT_EQ(OssiTimeval2SNVT_time_stamp(&back, &zero), 0);
  EXPECT_EQ(back.year, 1970);
  EXPECT_EQ(back.month, 1);
  EXPECT_EQ(back.day, 1);
  // 951825600 is 59.5 days after the start of 2000, noon on the leap day, and 3723 seconds are
  // 1:02:03.
  OssiTimeval leap{951825600 + 3723, 0};  // 2000-02-29 13:02:03
  ASSERT_EQ(OssiTimeval2SNVT_time_stamp(&back, &leap), 0);
  EXPECT_EQ(std::vector<int>({back.year, back.month, back.day, back.hour, back.minute, back.second}),
            std::vector<int>({2000, 2, 29, 13, 2, 3}));
  unsetenv("TZ");
}

TEST(Snvt, StateBitsChannelTypesAndManufacturerIds) {
  SNVT_state_64 s{};
  ASSERT_EQ(SNVT_state_64_set_bit(&s, 9, 1), 0);
  // Bit 9 is byte 9 / 8 = 1 and mask 1 << (9 % 8) = 0x02; the mirroring belongs to the network
  // form alone.
  EXPECT_EQ(s.bits[1], 0x02);
  EXPECT_EQ(SNVT_state_64_get_bit(&s, 9), 1u);
  // 64 is the first bit past the end. The getter has no result code, so it answers all ones, which
  // no bit can be.
  EXPECT_EQ(SNVT_state_64_get_bit(&s, 64), 0xFFFFFFFFu);
  EXPECT_EQ(SNVT_state_64_set_bit(&s, 9, 2), 22);
  EXPECT_EQ(SNVT_state_64_set_bit(&s, 64, 1), 22);
  // Several ids may share one channel type, as 201 and 210 do, so the mapping cannot be turned
  // round.
  const std::pair<uint32_t, uint32_t> xcvr[] = {{9, 5},     {10, 12},   {14, 11},   {110, 1},   {114, 3},
                                                {201, 4},   {210, 4},   {1101, 16}, {1102, 17}, {1105, 16},
                                                {1106, 17}, {2001, 25}, {3001, 3},  {0, 30},    {4, 30}};
  for (auto [id, type] : xcvr) EXPECT_EQ(TavroXcvrId2LonMarkChannelType(id), type) << id;
  // The manufacturer is the 20 bits after the first digit: 9F FF 12 without the leading 9 is
  // 0xFFF12.
  const uint8_t pid[8] = {0x9F, 0xFF, 0x12, 0, 0, 0, 0, 0};
  EXPECT_EQ(TavroLonMarkManufacturerID(pid), 0xFFF12u);
}

}  // namespace
