// KBF1 firmware images: the header format and its reader, the image CRC,
// the running image's header (found through system tags 7 and 17) and its
// accessors, and small helpers for data held in flash.  The data CRC of the
// running image is the firmware's build id.
//
// Header (little-endian, H = header length): 0 magic 0xA3D0FC18, 4 "KBF1",
// 8 format byte, 10 u16 H, 12 u16 kept, 16 priority, 20 timestamp, 24 data
// length D, 28 data CRC (complemented), 32 version (major.minor.patch in
// bits 31-8), 36 u32 kept, 40 32-byte name, H - 4 header CRC over bytes
// 0 .. H - 5 (complemented).  The D data bytes follow the header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/storage/kbf_bytes.h"

constexpr uint32_t KBF_MAGIC = 0xA3D0FC18;
constexpr uint32_t KBF_CRC_POLY = 0x04C11DB7;
constexpr uint32_t KBF_CRC_INIT = 0xFFFFFFFF;
constexpr uint32_t KBF_NAME_LEN = 32;
constexpr uint32_t KBF_MIN_HDR = 40 + KBF_NAME_LEN + 4;  // fields, name and header CRC
constexpr uint32_t KBF_HDR_READ = 1024;                  // bytes read to parse a header in flash
constexpr uint32_t KBF_BOOT_FLASH = 0x04000000;

// Results.
constexpr int KBF_EBADHDR = -4;  // magic, tag or length
constexpr int KBF_EBADCRC = -3;

struct KbfHeader {
  uint32_t format;        // 1 after a successful parse
  const uint8_t* raw;     // the raw header
  uint32_t total_length;  // H + D
  const uint8_t* data;
  uint32_t data_length;
  uint16_t header_length;
  uint8_t format_byte;
  uint32_t header_crc;    // as stored
  uint16_t kept16;        // offset 12
  uint32_t timestamp;
  uint32_t version;
  uint32_t priority;
  uint32_t data_crc;      // as stored: the build id of the running image
  uint32_t kept32;        // offset 36
  char name[KBF_NAME_LEN + 1];  // the 32 name bytes, always terminated
  uint32_t vma;           // never filled by the parse
};

// The CRC table (allocated once).
extern uint32_t* kbf_crctab;
extern int kbf_initialized;
int kbf_init();
int kbf_shutdown();

// Parses a header at raw: 0, -4, -3.  With expected_total not 0, H + D must
// equal it; with header_only the data CRC is not checked.  The header must
// lie in the KBF_HDR_READ bytes at raw, and with header_only clear the data
// must follow it in memory.
int kbf1_read(KbfHeader* hdr, const uint8_t* raw, uint32_t expected_total, int header_only);
int kbf_read(KbfHeader* hdr, const uint8_t* raw, uint32_t expected_total, int header_only);

// The register after the bytes (start with KBF_CRC_INIT; store ~register).
uint32_t kbf1_crc32(uint32_t reg, const void* data, size_t length);
uint32_t kbf0_crc32(uint32_t reg, const void* data, size_t length);
uint32_t* kbf_crc32_alloc(uint32_t polynomial);
uint32_t kbf_crc32_calc(uint32_t reg, const uint32_t* table, const void* data, size_t length);
void kbf_crc32_free(uint32_t* table);

// The running image.
extern KbfHeader kbf_img_hdr;
extern int kbf_img_no;
// Image number, -1 (lookup failed; tried again next time) or -2 (the boot
// loader started an image without header).
int kbf_get_myhdr();
uint32_t kbf_my_chksum();
uint32_t kbf_my_version();
uint32_t kbf_my_timestamp();
uint32_t kbf_my_priority();
const char* kbf_my_name();
uint32_t kbf_my_length();
uint32_t kbf_my_vma();
// Forgets the running image (the next accessor looks it up again).
void kbf_forget_myhdr();

// Data held in flash, worked on as RAM copies.
int _kbf_flashdata_read(void* destination, const void* source, uint32_t length);
void* _kbf_flashdata_load(const void* source, uint32_t size);
void _kbf_flashdata_unload(void* copy);
