// One change of stored records: the merge onto what other threads changed
// meanwhile, the journal of a change of more records (its bytes pinned),
// a failed put that puts back what was put, and the start that finishes a
// journal left by a power cut (the NV areas at once, the other records
// when their owner is ready) or drops a torn one; a record whose journal
// holds only what its put changes, replayed onto the record at the start.
#include "firmware/app/cfgchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/ffsmgmt.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "tests/app/app_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two records in NV areas of their own (mapped direct, as DeviceConfig
// is) and one in RAM whose owner counts its puts and can refuse them.
constexpr uint32_t kAreaA = 900, kAreaB = 901;
uint8_t g_a[8], g_b[4];
uint8_t g_ram[4];
int g_ram_puts = 0;
bool g_ram_refuses = false;
std::vector<Bytes> g_journals;  // the journal file as each put of the RAM record found it

Bytes journal_file() {
  const uint32_t part = ossi_file_partition(CFG_JOURNAL_ID);
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(part, CFG_JOURNAL_ID, &info) != 0) return {};
  Bytes b(info.size);
  if (info.size != 0) ffs_read(part, CFG_JOURNAL_ID, 0, b.data(), info.size);
  return b;
}

int get_a(void* c) { return std::memcpy(c, g_a, sizeof g_a), 0; }
int put_a(const void* c) { return std::memcpy(g_a, c, sizeof g_a), OssiNvMemSync(kAreaA) == OSSI_OK ? 0 : -1; }
int get_b(void* c) { return std::memcpy(c, g_b, sizeof g_b), 0; }
int put_b(const void* c) { return std::memcpy(g_b, c, sizeof g_b), OssiNvMemSync(kAreaB) == OSSI_OK ? 0 : -1; }
int get_ram(void* c) { return std::memcpy(c, g_ram, sizeof g_ram), 0; }
int put_ram(const void* c) {
  ++g_ram_puts;
  g_journals.push_back(journal_file());
  if (g_ram_refuses) return -1;
  std::memcpy(g_ram, c, sizeof g_ram);
  return 0;
}

const CfgRecord kA{CFGREC_DEVICE, sizeof g_a, kAreaA, 0, get_a, put_a};
const CfgRecord kB{CFGREC_WEB, sizeof g_b, kAreaB, 0, get_b, put_b};
const CfgRecord kRam{CFGREC_SWITCH, sizeof g_ram, 0, 0, get_ram, put_ram};

void map_areas() {
  for (auto [id, buf, n] : {std::tuple{kAreaA, static_cast<void*>(g_a), uint32_t(sizeof g_a)},
                            std::tuple{kAreaB, static_cast<void*>(g_b), uint32_t(sizeof g_b)}}) {
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(id, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(id, buf, n, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
  }
}

void release_areas() {
  OssiNvMemRelease(kAreaA);
  OssiNvMemRelease(kAreaB);
}

// The stored data of an area (behind its 12-byte header).
Bytes area_data(uint32_t id) {
  FfsFileInfo info{};
  info.form = 1;
  const uint32_t part = ossi_nvmem_partition(id);
  if (ffs_info(part, id, &info) != 0 || info.size < OSSI_NVMEM_HDR) return {};
  Bytes b(info.size - OSSI_NVMEM_HDR);
  ffs_read(part, id, OSSI_NVMEM_HDR, b.data(), uint32_t(b.size()));
  return b;
}

// CRC-32, reflected, polynomial 0xEDB88320, initial 0xFFFFFFFF, not
// inverted.
uint32_t crc32(const Bytes& b) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t x : b) {
    crc ^= x;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

void fresh_records() {
  std::memcpy(g_a, "AAAAAAAA", 8);
  std::memcpy(g_b, "BBBB", 4);
  std::memcpy(g_ram, "RRRR", 4);
  g_ram_puts = 0;
  g_ram_refuses = false;
  g_journals.clear();
}

apptest::Board board(const std::string& file = "") {
  apptest::Board b;
  b.backing_file = file;
  b.write_boot_flash = true;
  return b;
}

TEST(CfgChange, ACommitTakesOnlyTheBytesItChangedOntoTheRecordAsItIsNow) {
  apptest::run(board(), [] {
    map_areas();
    fresh_records();
    CfgChange c;
    auto* a = static_cast<uint8_t*>(c.edit(kA));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c.edit(kA), a);  // one copy per record
    a[0] = 'x';
    g_a[7] = 'z';  // another thread, meanwhile
    EXPECT_TRUE(c.changed(kA));
    ASSERT_EQ(c.commit(), CFG_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_a), 8), "xAAAAAAz");
    EXPECT_EQ(area_data(kAreaA), Bytes({'x', 'A', 'A', 'A', 'A', 'A', 'A', 'z'}));
    // One record alone needs no journal.
    EXPECT_TRUE(journal_file().empty());

    // Nothing changed: nothing is put.
    CfgChange same;
    ASSERT_NE(same.edit(kRam), nullptr);
    EXPECT_EQ(same.commit(), CFG_OK);
    EXPECT_EQ(g_ram_puts, 0);
    release_areas();
  });
}

// The journal of a change of three records, as the last put finds it:
// the header, each record's entry with its area, the CRC.  Gone after the
// commit.
TEST(CfgChange, AChangeOfMoreRecordsGoesThroughItsJournal) {
  apptest::run(board(), [] {
    map_areas();
    fresh_records();
    CfgChange c;
    static_cast<uint8_t*>(c.edit(kA))[1] = 'a';
    static_cast<uint8_t*>(c.edit(kB))[2] = 'b';
    static_cast<uint8_t*>(c.edit(kRam))[3] = 'r';
    ASSERT_EQ(c.commit(), CFG_OK);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    Bytes expected = {
        0x43, 0x46, 0x47, 0x4A, 0x01, 0x00, 0x03, 0x00,  // magic, version 1, 3 entries
        uint8_t(build), uint8_t(build >> 8), uint8_t(build >> 16), uint8_t(build >> 24),
        0x01, 0x00, 0x00, 0x00, 0x84, 0x03, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // kind 1, area 900, 8 bytes
        'A', 'a', 'A', 'A', 'A', 'A', 'A', 'A',
        0x03, 0x00, 0x00, 0x00, 0x85, 0x03, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // kind 3, area 901, 4 bytes
        'B', 'B', 'b', 'B',
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // kind 2, no area, 4 bytes
        'R', 'R', 'R', 'r',
    };
    const uint32_t crc = crc32(expected);
    for (int k = 0; k < 4; ++k) expected.push_back(uint8_t(crc >> (8 * k)));
    ASSERT_EQ(g_journals.size(), 1u);
    EXPECT_EQ(g_journals[0], expected);
    EXPECT_TRUE(journal_file().empty());
    // It holds the records' secrets: the file tools and dumps withhold it
    // as they withhold the records.
    EXPECT_EQ(FFSMgmtFileWithheld(CFG_JOURNAL_ID), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_ram), 4), "RRRr");
    release_areas();
  });
}

TEST(CfgChange, APutThatFailsPutsBackWhatWasPut) {
  apptest::run(board(), [] {
    map_areas();
    fresh_records();
    g_ram_refuses = true;
    CfgChange c;
    static_cast<uint8_t*>(c.edit(kA))[0] = 'x';
    static_cast<uint8_t*>(c.edit(kRam))[0] = 'y';
    EXPECT_EQ(c.commit(), CFG_NOT_STORED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_a), 8), "AAAAAAAA");
    EXPECT_EQ(area_data(kAreaA), Bytes(8, 'A'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_ram), 4), "RRRR");
    EXPECT_EQ(g_ram_puts, 2);  // refused, then put back
    // While putting back, the journal held the records as they were.
    ASSERT_EQ(g_journals.size(), 2u);
    ASSERT_GE(g_journals[1].size(), 32u);
    EXPECT_EQ(Bytes(g_journals[1].begin() + 24, g_journals[1].begin() + 32), Bytes(8, 'A'));
    EXPECT_TRUE(journal_file().empty());
    release_areas();
  });
}

// A journal left behind: the next start writes its NV areas before they
// are mapped, and puts the other record when its owner says it is ready;
// the journal goes once nothing waits.  Another firmware's journal keeps
// only its NV areas; a torn journal is dropped.
TEST(CfgChange, AStartFinishesAWholeJournalAndDropsATornOne) {
  const std::string file = tavrotest::state_file("cfgchange-journal");
  Bytes journal;
  apptest::run(board(file), [&] {
    map_areas();
    fresh_records();
    g_ram_refuses = true;  // the journal as it was when power went
    CfgChange c;
    static_cast<uint8_t*>(c.edit(kA))[0] = 'n';
    static_cast<uint8_t*>(c.edit(kB))[0] = 'n';
    static_cast<uint8_t*>(c.edit(kRam))[0] = 'n';
    c.commit();
    ASSERT_FALSE(g_journals.empty());
    journal = g_journals[0];
    release_areas();
  });
  ASSERT_FALSE(journal.empty());
  auto start_with = [&](const Bytes& j, const std::function<void()>& check) {
    apptest::Board b = board(file);
    b.write_boot_flash = false;
    apptest::run(b, [&] {
      const uint32_t part = ossi_file_partition(CFG_JOURNAL_ID);
      ASSERT_EQ(ffs_write(part, CFG_JOURNAL_ID, 0, j.data(), uint32_t(j.size())), int32_t(j.size()));
      ASSERT_GE(ffs_sync(part, CFG_JOURNAL_ID), 0);
      fresh_records();
      check();
    });
  };
  start_with(journal, [&] {
    EXPECT_EQ(CfgRecoverAreas(), 2);
    map_areas();
    EXPECT_EQ(g_a[0], 'n');
    EXPECT_EQ(g_b[0], 'n');
    EXPECT_EQ(CfgPending(), 1);
    EXPECT_FALSE(journal_file().empty());
    EXPECT_EQ(CfgReplay(kRam), 1);
    EXPECT_EQ(g_ram[0], 'n');
    EXPECT_EQ(CfgPending(), 0);
    EXPECT_TRUE(journal_file().empty());
    EXPECT_EQ(CfgReplay(kRam), 0);
    release_areas();
  });
  // A journal of another firmware: its NV areas are written, the record
  // it laid out its own way is dropped.
  Bytes other = journal;
  other[8] ^= 0x5A;
  other.resize(other.size() - 4);
  const uint32_t crc = crc32(other);
  for (int k = 0; k < 4; ++k) other.push_back(uint8_t(crc >> (8 * k)));
  start_with(other, [&] {
    EXPECT_EQ(CfgRecoverAreas(), 2);
    EXPECT_EQ(CfgPending(), 0);
    EXPECT_TRUE(journal_file().empty());
  });
  Bytes torn = journal;
  torn[torn.size() - 1] ^= 1;
  start_with(torn, [&] {
    map_areas();
    std::memcpy(g_a, "AAAAAAAA", 8);
    OssiNvMemSync(kAreaA);
    release_areas();
    EXPECT_EQ(CfgRecoverAreas(), 0);
    EXPECT_EQ(CfgPending(), 0);
    EXPECT_TRUE(journal_file().empty());
    EXPECT_EQ(area_data(kAreaA), Bytes(8, 'A'));
  });
  std::remove(file.c_str());
}

// A record whose journal holds only the bytes its put changes, packed as
// (offset, byte) pairs; against nothing, every byte.
uint8_t g_packed[16];
Bytes g_packed_put;  // the image each put was given
int get_packed(void* c) { return std::memcpy(c, g_packed, sizeof g_packed), 0; }
int put_packed(const void* c) {
  g_journals.push_back(journal_file());
  g_packed_put.assign(static_cast<const uint8_t*>(c), static_cast<const uint8_t*>(c) + sizeof g_packed);
  if (g_ram_refuses) return -1;
  std::memcpy(g_packed, c, sizeof g_packed);
  return 0;
}
uint32_t pack_pairs(const void* image, const void* against, uint8_t* out) {
  const auto* im = static_cast<const uint8_t*>(image);
  const auto* was = static_cast<const uint8_t*>(against);
  uint32_t n = 0;
  for (uint8_t k = 0; k < sizeof g_packed; ++k) {
    if (was != nullptr && was[k] == im[k]) continue;
    out[n++] = k;
    out[n++] = im[k];
  }
  return n;
}
int unpack_pairs(const uint8_t* bytes, uint32_t length, const void* now, void* image) {
  if (length % 2 != 0) return -1;
  std::memcpy(image, now, sizeof g_packed);
  for (uint32_t i = 0; i < length; i += 2) {
    if (bytes[i] >= sizeof g_packed) return -1;
    static_cast<uint8_t*>(image)[bytes[i]] = bytes[i + 1];
  }
  return 0;
}
const CfgRecord kPacked{CFGREC_SERVER, sizeof g_packed, 0, CFGREC_IN_STEPS, get_packed, put_packed,
                        nullptr,       pack_pairs,      unpack_pairs};

TEST(CfgChange, APackedRecordJournalsWhatItsPutChangesAndIsReplayedOntoItsRecordThen) {
  const std::string file = tavrotest::state_file("cfgchange-packed");
  Bytes journal;
  apptest::run(board(file), [&] {
    fresh_records();
    std::memcpy(g_packed, "0123456789abcdef", 16);
    CfgChange c;
    auto* copy = static_cast<uint8_t*>(c.edit(kPacked));
    copy[3] = 'X';
    copy[12] = 'Y';
    ASSERT_EQ(c.commit(), CFG_OK);
    // The put gets the whole image; the journal holds two pairs.
    EXPECT_EQ(g_packed_put, Bytes(reinterpret_cast<const uint8_t*>("012X456789abYdef"),
                                  reinterpret_cast<const uint8_t*>("012X456789abYdef") + 16));
    ASSERT_EQ(g_journals.size(), 1u);
    const Bytes& j = g_journals[0];
    ASSERT_EQ(j.size(), CFG_JOURNAL_HEADER + CFG_JOURNAL_ENTRY_HEADER + 4 + 4);
    EXPECT_EQ(j[CFG_JOURNAL_HEADER], CFGREC_SERVER);
    EXPECT_EQ(j[CFG_JOURNAL_HEADER + 1], 0);  // no base
    EXPECT_EQ(j[CFG_JOURNAL_HEADER + 8], 4);  // the length: the pairs
    EXPECT_EQ(Bytes(j.begin() + CFG_JOURNAL_HEADER + CFG_JOURNAL_ENTRY_HEADER, j.end() - 4),
              (Bytes{3, 'X', 12, 'Y'}));
    // A put that fails puts back every byte, under a journal of all 16.
    g_journals.clear();
    g_ram_refuses = true;
    CfgChange d;
    static_cast<uint8_t*>(d.edit(kPacked))[0] = 'Z';
    EXPECT_EQ(d.commit(), CFG_NOT_STORED);
    ASSERT_EQ(g_journals.size(), 2u);
    journal = g_journals[0];  // the change's, as a cut in its put leaves it
    EXPECT_EQ(g_journals[1][CFG_JOURNAL_HEADER + 8], 32);
  });
  // A start puts the journal's bytes onto the record as it is then.
  auto start_with = [&](const Bytes& j, const std::function<void()>& check) {
    apptest::Board b = board(file);
    b.write_boot_flash = false;
    apptest::run(b, [&] {
      const uint32_t part = ossi_file_partition(CFG_JOURNAL_ID);
      ASSERT_EQ(ffs_write(part, CFG_JOURNAL_ID, 0, j.data(), uint32_t(j.size())), int32_t(j.size()));
      ASSERT_GE(ffs_sync(part, CFG_JOURNAL_ID), 0);
      fresh_records();
      std::memcpy(g_packed, "012X456789abYdeF", 16);
      EXPECT_EQ(CfgRecoverAreas(), 0);
      EXPECT_EQ(CfgPending(), 1);
      check();
      EXPECT_EQ(CfgPending(), 0);
      EXPECT_TRUE(journal_file().empty());
    });
  };
  start_with(journal, [] {
    EXPECT_EQ(CfgReplay(kPacked), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_packed), 16), "Z12X456789abYdeF");
  });
  // Bytes its owner does not take as its own are dropped, the record left.
  Bytes odd = journal;
  odd[CFG_JOURNAL_HEADER + CFG_JOURNAL_ENTRY_HEADER] = 200;  // an offset past the record
  odd.resize(odd.size() - 4);
  const uint32_t crc = crc32(odd);
  for (int k = 0; k < 4; ++k) odd.push_back(uint8_t(crc >> (8 * k)));
  start_with(odd, [] {
    EXPECT_EQ(CfgReplay(kPacked), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_packed), 16), "012X456789abYdeF");
  });
  std::remove(file.c_str());
}

}  // namespace
