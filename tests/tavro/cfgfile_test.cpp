// Record files: the header formats by their bytes, the common scan, and
// the background writer (order, appends, closes, shutdown, a full box,
// its failure reports).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::read_file;
using tavrotest::run;

// CRC-16, most significant bit first, polynomial 0x8801, initial value 0.
uint16_t reference_crc(const uint8_t* p, size_t n) {
  // Works bit by bit and shares no code with the firmware, so that the two can check each other.
  // The shifts are done in int; the cast drops what leaves the 16 bits. No input gives 0.
  uint16_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c = uint16_t(c ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x8801 : c << 1);
  }
  return c;
}

TEST(CfgFile, HeadersByTheirBytes) {
  // Pins the reference itself to a known value before it is used to judge CfgRecCrc.
  EXPECT_EQ(reference_crc(reinterpret_cast<const uint8_t*>("abc"), 3), 0x3F6C);
  uint8_t rec[12];
  CfgRecHeaderToBuffer(24, 2, rec);
  // Length 24 (0x18) and type 2, both with the low byte first, two zero bytes, then the CRC of
  // those first ten bytes.
  const uint8_t want_rec[12] = {0x18, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x96, 0x40};
  EXPECT_EQ(std::memcmp(rec, want_rec, 12), 0);
  EXPECT_EQ(CfgRecCrc(rec), reference_crc(rec, 10));
  CfgRecHeader h{};
  EXPECT_EQ(CfgBufferToRecHeader(rec, &h), 1);
  EXPECT_EQ(h.length, 24u);
  EXPECT_EQ(h.type, 2u);
  rec[4] ^= 1;  // the CRC covers the type
  EXPECT_EQ(CfgBufferToRecHeader(rec, &h), 0);
  // The length counts the 12 bytes of the header, so 11 cannot be right. The CRC written here
  // matches, which leaves the length as the reason for the refusal.
  CfgRecHeaderToBuffer(11, 2, rec);  // shorter than its own header
  EXPECT_EQ(CfgBufferToRecHeader(rec, &h), 0);

  // The version -1 must be stored as four FF bytes and come back signed.
  CfgFileHeader fh{CFG_FILE_MAGIC, CFG_KIND_UNIT_MEM, -1, 0x11223344, 0};
  uint8_t fb[20];
  CfgFileHeaderToBuffer(&fh, fb);
  const uint8_t want_fh[20] = {0x00, 0x76, 0x61, 0x54, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                               0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(fb, want_fh, 20), 0);
  CfgFileHeader back{};
  CfgBufferToFileHeader(fb, &back);
  EXPECT_EQ(back.version, -1);
  EXPECT_EQ(back.build_id, 0x11223344u);
}

// The length in the header covers header and body, and nothing is padded: a body of one byte makes
// a record of 13.
std::vector<uint8_t> record(uint32_t type, std::vector<uint8_t> body) {
  std::vector<uint8_t> r(12);
  CfgRecHeaderToBuffer(uint32_t(12 + body.size()), type, r.data());
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

struct Seen {
  std::vector<uint32_t> types;
  std::vector<uint32_t> positions;
};

// Notes each record in the order of the scan; returning 0 lets the scan go on to the next one.
int collect(void* user, uint32_t pos, const CfgRecHeader* rec, const uint8_t*, uint32_t) {
  auto* s = static_cast<Seen*>(user);
  s->types.push_back(rec->type);
  s->positions.push_back(pos);
  return 0;
}

TEST(CfgFile, ScanStopsAtABadHeaderAndWalksOverUnknownTypes) {
  run({}, [] {
    // Room for the 20-byte file header. It stays zero and the scan still succeeds, so the scan
    // does not judge the file header.
    std::vector<uint8_t> f(20, 0);
    for (auto r : {record(1, {1, 2, 3, 4}), record(77, std::vector<uint8_t>(30, 9)), record(2, {5})}) {
      f.insert(f.end(), r.begin(), r.end());
    }
    f.insert(f.end(), {1, 2, 3});  // a short tail ends the scan normally
    tavrotest::write_file(300, f);
    OssiFileHandle* h = nullptr;
    ASSERT_EQ(OssiFileOpen(300, "rb+", 0, 0, &h), OSSI_OK);
    Seen s;
    EXPECT_EQ(CfgFileScan(h, collect, &s), 0);
    EXPECT_EQ(s.types, (std::vector<uint32_t>{1, 77, 2}));
    // Records follow each other without gaps: 20 + 12 + 4 = 36, then 36 + 12 + 30 = 78.
    EXPECT_EQ(s.positions, (std::vector<uint32_t>{20, 36, 78}));
    // A flipped bit in the second header makes the file invalid there.
    uint8_t bad = f[36 + 5] ^ 0x10;
    // Byte 5 of a record header lies in its type, which the CRC covers. The write is done at once
    // and needs no writer task, which this test never starts.
    ASSERT_EQ(CfgFileWrite(h, 36 + 5, &bad, 1, CFG_WRITE_NOW), 0);
    Seen t;
    EXPECT_EQ(CfgFileScan(h, collect, &t), CFG_SCAN_BAD_HEADER);
    // The first record was already handed over when the bad header was met: a caller must expect
    // some records before the error.
    EXPECT_EQ(t.types, (std::vector<uint32_t>{1}));
    OssiFileClose(h);
  });
}

TEST(CfgFile, WriterKeepsQueueOrderAppendsAndClosesAfterEarlierWrites) {
  run({}, [] {
    ASSERT_EQ(CfgFileInit(), 0);
    EXPECT_EQ(CfgFileInit(), 0);  // once
    OssiFileHandle* h = nullptr;
    ASSERT_EQ(OssiFileOpen(301, "wb+", 0, 0, &h), OSSI_OK);
    const uint8_t a[4] = {'a', 'a', 'a', 'a'}, b[2] = {'b', 'b'}, c[3] = {'c', 'c', 'c'};
    ASSERT_EQ(CfgFileWrite(h, 0, a, 4, CFG_WRITE_QUEUED), 0);
    ASSERT_EQ(CfgFileWrite(h, 1, b, 2, CFG_WRITE_QUEUED), 0);  // over the first, after it
    // The end is looked up when the write runs, not when it is queued. The first two writes leave
    // abba, so the c bytes land at offset 4.
    ASSERT_EQ(CfgFileWrite(h, CFG_OFFSET_END, c, 3, CFG_WRITE_QUEUED), 0);
    ASSERT_EQ(CfgFileSync(h), 0);
    ASSERT_EQ(CfgFileClose(h), 0);  // runs after the writes queued before it
    EXPECT_EQ(read_file(301), (std::vector<uint8_t>{'a', 'b', 'b', 'a', 'c', 'c', 'c'}));
    EXPECT_EQ(CfgFileQueued(), 0);
  });
}

TEST(CfgFile, ShutdownRunsEverythingQueuedBeforeIt) {
  run({}, [] {
    ASSERT_EQ(CfgFileInit(), 0);
    OssiFileHandle* h = nullptr;
    ASSERT_EQ(OssiFileOpen(302, "wb+", 0, 0, &h), OSSI_OK);
    // The test task is more urgent than the writer: nothing runs until the
    // shutdown waits for it.
    for (uint8_t i = 0; i < 50; ++i) ASSERT_EQ(CfgFileWrite(h, CFG_OFFSET_END, &i, 1, CFG_WRITE_QUEUED), 0);
    ASSERT_EQ(CfgFileClose(h), 0);
    // The close takes a place in the box like a write: 50 writes and 1 close.
    EXPECT_EQ(CfgFileQueued(), 51);
    ASSERT_EQ(CfgFileShutdown(), 0);
    EXPECT_EQ(CfgFileRunning(), 0);
    std::vector<uint8_t> v = read_file(302);
    ASSERT_EQ(v.size(), 50u);
    // Every write was given the address of the same loop variable, so the right values here show
    // that the byte is copied when it is queued.
    for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(v[i], i);
    // Without a writer a queued write is refused, not lost unseen.
    uint8_t x = 1;
    EXPECT_EQ(CfgFileWrite(nullptr, 0, &x, 1, CFG_WRITE_QUEUED), -1);
  });
}

TEST(CfgFile, FullBoxRefusesTheNextWriteAndLosesNothingQueued) {
  run({}, [] {
    ASSERT_EQ(CfgFileInit(), 0);
    OssiFileHandle* h = nullptr;
    ASSERT_EQ(OssiFileOpen(303, "wb+", 0, 0, &h), OSSI_OK);
    // The test task does not give way in this loop, so the writer removes nothing and the box
    // fills to exactly its capacity.
    for (int i = 0; i < CFG_WRITER_CAPACITY; ++i) {
      uint8_t v = uint8_t(i);
      ASSERT_EQ(CfgFileWrite(h, CFG_OFFSET_END, &v, 1, CFG_WRITE_QUEUED), 0) << i;
    }
    uint8_t extra = 0xEE;
    // A full box refuses at once instead of waiting for room, so a caller has to look at the
    // result.
    EXPECT_EQ(CfgFileWrite(h, CFG_OFFSET_END, &extra, 1, CFG_WRITE_QUEUED), -1);
    EXPECT_EQ(CfgFileQueued(), CFG_WRITER_CAPACITY);
    // Needed before the close, which takes a place in the box too and would find none.
    tavrotest::sleep_ms(1);  // the writer makes room
    ASSERT_EQ(CfgFileClose(h), 0);
    std::vector<uint8_t> v = read_file(303);
    // The exact size also shows that the refused 0xEE never reached the file.
    ASSERT_EQ(v.size(), size_t(CFG_WRITER_CAPACITY));
    // The value is the index cut to a byte: 9999 - 39 * 256 = 15. The index needs a capacity of at
    // least 10000.
    EXPECT_EQ(v[9999], uint8_t(9999));
  });
}

TEST(CfgFile, WriterFailuresAreReportedAndTheWriterGoesOn) {
  run({}, [] {
    ASSERT_EQ(CfgFileInit(), 0);
    tavrotest::write_file(304, {1, 2, 3});
    OssiFileHandle* ro = nullptr;
    // Opened for reading only, so the write and the sync below are accepted into the box and fail
    // later, in the writer.
    ASSERT_EQ(OssiFileOpen(304, "rb", 0, 0, &ro), OSSI_OK);
    OssiFileHandle* rw = nullptr;
    ASSERT_EQ(OssiFileOpen(305, "wb+", 0, 0, &rw), OSSI_OK);
    uint8_t v = 7;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(CfgFileWrite(ro, 0, &v, 1, CFG_WRITE_QUEUED), 0);
    ASSERT_EQ(CfgFileSync(ro), 0);
    // Queued behind the two failing jobs: it reaches its file only if the writer outlives them.
    ASSERT_EQ(CfgFileWrite(rw, 0, &v, 1, CFG_WRITE_QUEUED), 0);
    // The warnings come from the writer task, so it must have run before the captured output is
    // fetched.
    tavrotest::flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning 0x70004: Could not write configuration data (7)"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning 0x70004: Could not sync configuration data (4)"), std::string::npos) << out;
    EXPECT_EQ(read_file(305), std::vector<uint8_t>{7});
    // Closed directly and not through the box, which is possible only once no queued job still
    // uses the handle.
    OssiFileClose(ro);
    OssiFileClose(rw);
  });
}

}  // namespace
