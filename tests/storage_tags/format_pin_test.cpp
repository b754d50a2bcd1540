// The formats that the boot loader, earlier firmware and the flash in the
// field rely on, against bytes written out here: the tag block of the boot
// sector as the flash store writes it, the version-2 boot-sector trailer,
// the KBF1 header, the partition table and flags tags, and the NV area
// header.  Each expected value is literal so that a change of a field, its
// place or its byte order fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/bootsect.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/exec_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes flash_bytes(const tagtest::Board& b, uint32_t off, uint32_t n) {
  Bytes v(n);
  hw::norflash::peek(b.chip, off, v.data(), n);
  return v;
}

TEST(FormatPin, FlashTagStoreWritesAndDeletesTags) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    auto* list = static_cast<SystagList*>(_systag_api.stores[1].ctx);
    ASSERT_NE(list, nullptr);
    uint32_t at = list->offset + list->used;  // the end mark: the next tag goes here
    const uint8_t v[3] = {1, 2, 3};
    ASSERT_EQ(_systag_write(600, v, 3), 3);
    // Header 0x0F030258 (state 3, reserved bits, length 3, id 600), the
    // data, padding left erased, then the end mark.
    EXPECT_EQ(flash_bytes(scope.b, at, 12),
              (Bytes{0x58, 0x02, 0x03, 0x0F, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(_systag_delete(600), 0);
    EXPECT_EQ(flash_bytes(scope.b, at, 4), (Bytes{0x58, 0x02, 0x03, 0x03}));  // state 0
  });
}

// A 96-byte boot-sector image: 16 bytes of code, the tag area from 16 to
// 80, and the version-2 trailer: a word that is not all ones, the tag-area
// offset 16, version byte 2, and the XOR of the code words, all
// big-endian.
const Bytes kBootImage = {
    0xEA, 0x00, 0x00, 0x0E, 0xE1, 0xA0, 0x00, 0x00, 0xE1, 0xA0, 0x00, 0x00, 0xE1, 0x2F, 0xFF, 0x1E,  // code
    0x00, 0x00, 0x08, 0x0F, 0xD2, 0x06, 0x8C, 0x4E, 0xB7, 0xF3, 0xA5, 0x91,                          // signature
    0x02, 0x00, 0x02, 0x0F, 0x0A, 0x00, 0xFF, 0xFF,  // tag 2: 10
    0xFF, 0xFF, 0xFF, 0xFF,                          // end mark
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x00, 0x00, 0x00, 0x00,                                                                          // terminator
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x2F, 0xFF, 0x10,  // trailer
};

TEST(FormatPin, BootSectorTrailerAndTagArea) {
  Bytes image = kBootImage;
  ASSERT_EQ(image.size(), 96u);
  BootSectorImage* c = _kbf_boot_open(16);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(_kbf_boot_read_memory(c, image.data(), uint32_t(image.size())), KBF_BOOT_OK);
  EXPECT_EQ(c->version, 2u);
  EXPECT_EQ(c->tag_offset, 16u);
  EXPECT_EQ(c->tag_end, 80u);
  EXPECT_EQ(c->checksum, 0x0B2FFF10u);
  uint8_t v[2] = {};
  EXPECT_EQ(_systag_edit_read(c->edit, 2, v, 2), 2);
  EXPECT_EQ(v[0], 10);
  // Commit writes the edited tags as a new block over the tag area and
  // leaves code and trailer alone.
  const uint8_t dev[2] = {11, 0}, platform[2] = {7, 0};
  ASSERT_EQ(_systag_edit_write(c->edit, 2, dev, 2), 2);
  ASSERT_EQ(_systag_edit_write(c->edit, 15, platform, 2), 2);
  ASSERT_EQ(_kbf_boot_commit(c), KBF_BOOT_OK);
  Bytes want = kBootImage;
  const Bytes tags = {0x02, 0x00, 0x02, 0x0F, 0x0B, 0x00, 0xFF, 0xFF,   // tag 2: 11
                      0x0F, 0x00, 0x02, 0x0F, 0x07, 0x00, 0xFF, 0xFF,   // tag 15: 7
                      0xFF, 0xFF, 0xFF, 0xFF};                          // end mark
  std::copy(tags.begin(), tags.end(), want.begin() + 28);
  EXPECT_EQ(image, want);
  // A changed code byte breaks the checksum.
  image[5] ^= 1;
  EXPECT_EQ(_kbf_boot_read_memory(c, image.data(), uint32_t(image.size())), KBF_BOOT_ECHECKSUM);
  _kbf_boot_close(c);
}

TEST(FormatPin, Kbf1Header) {
  ASSERT_EQ(kbf_init(), 0);
  // Magic, "KBF1", format byte 1, header length 128, the kept u16 0x1234,
  // priority 5, timestamp 1700000000, data length 4, data CRC (stored
  // complemented), version 2.3.5, the kept u32 0xCAFEF00D, the name; the
  // header CRC (complemented) in the last four bytes; then the data.
  Bytes img = {0x18, 0xFC, 0xD0, 0xA3, 0x4B, 0x42, 0x46, 0x31, 0x01, 0x00, 0x80, 0x00, 0x34, 0x12, 0x00, 0x00,
               0x05, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x53, 0x65, 0x04, 0x00, 0x00, 0x00, 0x8B, 0x3B, 0xE7, 0x17,
               0x00, 0x05, 0x03, 0x02, 0x0D, 0xF0, 0xFE, 0xCA, 0x42, 0x72, 0x69, 0x73, 0x61, 0x00, 0x00, 0x00};
  img.resize(124, 0);
  const Bytes tail = {0x29, 0x61, 0x9E, 0xB0, 0xDE, 0xAD, 0xBE, 0xEF};
  img.insert(img.end(), tail.begin(), tail.end());
  KbfHeader h{};
  ASSERT_EQ(kbf1_read(&h, img.data(), 132, 0), 0);
  EXPECT_EQ(h.header_length, 128u);
  EXPECT_EQ(h.data_length, 4u);
  EXPECT_EQ(h.total_length, 132u);
  EXPECT_EQ(h.format_byte, 1u);
  EXPECT_EQ(h.kept16, 0x1234u);
  EXPECT_EQ(h.priority, 5u);
  EXPECT_EQ(h.timestamp, 1700000000u);
  EXPECT_EQ(h.data_crc, 0x17E73B8Bu);
  EXPECT_EQ(h.version, 0x02030500u);
  EXPECT_EQ(h.kept32, 0xCAFEF00Du);
  EXPECT_STREQ(h.name, "Brisa");
  img[131] ^= 1;  // the data
  EXPECT_EQ(kbf1_read(&h, img.data(), 0, 0), KBF_EBADCRC);
}

// Tag 104: two entries {id, device, first, last, target first, target
// last}, little-endian, ids as stored ("SYS0" is 30 53 59 53).
const Bytes kTable = {0x02, 0x00, 0x00, 0x00,                          //
                      0x30, 0x53, 0x59, 0x53, 0x00, 0x00, 0x00, 0x04,  //
                      0x03, 0x00, 0x14, 0x00, 0x03, 0x00, 0x14, 0x00,  // "SYS0" 3-20
                      0x31, 0x52, 0x53, 0x55, 0x00, 0x00, 0x00, 0x04,  //
                      0x15, 0x00, 0x22, 0x00, 0x15, 0x00, 0x22, 0x00};  // "USR1" 21-34
// Tag 108: one entry, "USR1" read-only.
const Bytes kFlags = {0x01, 0x00, 0x00, 0x00, 0x31, 0x52, 0x53, 0x55, 0x01, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(FormatPin, PartitionTableAndFlagsTags) {
  testenv::run_in_executive([] {
    tagtest::BoardSetup s;
    s.ram_overrides = {{SYSTAG_PARTTAB, kTable}, {SYSTAG_PARTFLAGS, kFlags}};
    tagtest::BoardScope scope(s);
    PartitionTable* t = parttab_open();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->entries, 2u);
    EXPECT_EQ(t->part[0].id, 0x53595330u);
    EXPECT_EQ(t->part[1].id, 0x55535231u);
    EXPECT_EQ(t->entry[0].first, 3);
    EXPECT_EQ(t->entry[0].last, 20);
    EXPECT_EQ(t->entry[1].target_first, 21);
    EXPECT_EQ(t->entry[1].target_last, 34);
    ASSERT_EQ(parttab_mount(t), 0);
    uint32_t flags = 0;
    EXPECT_EQ(ffs_get_pflags(PARTTAB_USR1, &flags), 0);
    EXPECT_EQ(flags, FFS_PFLAG_READONLY);
    EXPECT_EQ(ffs_get_pflags(PARTTAB_SYS0, &flags), 0);
    EXPECT_EQ(flags, 0u);
    // Written back in the same form.
    ASSERT_EQ(parttab_repartition(t), 0);
    Bytes back(64, 0);
    ASSERT_EQ(_systag_read_ext(SYSTAG_PARTTAB, back.data(), 64, SYSTAG_STORE_FLASH), int(kTable.size()));
    back.resize(kTable.size());
    EXPECT_EQ(back, kTable);
    parttab_unmount(t);
    parttab_close(t);
  });
}

TEST(FormatPin, NvAreaHeader) {
  tagtest::with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(512, &size, 0), 0);
    uint8_t cfg[4] = {};
    ASSERT_EQ(OssiNvMemMap(512, cfg, 4, OSSI_NVMEM_DIRECT, 0), 0);
    const uint8_t data[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    std::memcpy(cfg, data, 4);
    ASSERT_EQ(OssiNvMemSync(512), 0);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    EXPECT_NE(build, 0u);
    Bytes file(32, 0);
    ASSERT_EQ(ffs_read(ossi_nvmem_partition(512), 512, 0, file.data(), 32), 16);
    file.resize(16);
    // Magic 0x0551CD01, the build id and the data size, little-endian.
    Bytes want = {0x01, 0xCD, 0x51, 0x05, uint8_t(build), uint8_t(build >> 8), uint8_t(build >> 16),
                  uint8_t(build >> 24), 0x04, 0x00, 0x00, 0x00, 0xC1, 0xC2, 0xC3, 0xC4};
    EXPECT_EQ(file, want);
    OssiNvMemRelease(512);
    ossi_nvmem_exit();
  });
}

}  // namespace
