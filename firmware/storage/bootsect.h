// The boot sector: sector 0 of the boot flash holds the boot loader's code,
// a tag block with the board's system tags and a trailer at the end of the
// sector.  This module parses a boot-sector image (from flash or memory)
// into a context with a system-tag edit buffer, writes edited tags back into
// the image, and erases and programs sector 0 with a new image.
//
// Trailers (big-endian words, S = image size; the first image byte has 0xE
// in its high nibble):
//   version 0: S-8 word 0, S-4 checksum making the XOR of all words 0; the
//              tag block is found by scanning the image;
//   version 2: S-16 a word that is not 0xFFFFFFFF, S-12 tag-area offset T,
//              S-8 version byte 2, S-4 XOR of the words from 0 up to T; the
//              tag area runs from T to S-16.
#pragma once

#include <cstdint>

#include "firmware/storage/systag_edit.h"

struct BootSectorImage {
  uint32_t version;
  uint32_t checksum;
  uint32_t tag_offset;
  uint32_t tag_end;
  SystagEditBuffer* edit;
  uint8_t* image;
  uint32_t flags;  // bit 0: the image was read from flash and belongs to the context
  uint32_t size;
};
constexpr uint32_t KBF_BOOT_OWNED = 0x1;

// Parse results.
constexpr int KBF_BOOT_OK = 0;
constexpr int KBF_BOOT_ESIZE = 1;      // no context, or too small for a trailer
constexpr int KBF_BOOT_ETRAILER = 2;   // neither trailer format
constexpr int KBF_BOOT_ECHECKSUM = 3;
constexpr int KBF_BOOT_ETAGS = 4;      // the tags could not be imported or do not fit

// The guard only the boot-loader update passes to _kbf_boot_write.
constexpr uint32_t KBF_BOOT_WRITE_GUARD = 0xB007C0DE;

BootSectorImage* _kbf_boot_open(uint32_t edit_slots);
int _kbf_boot_read_memory(BootSectorImage* ctx, uint8_t* image, uint32_t size);
int _kbf_boot_read_flash(BootSectorImage* ctx);
int _kbf_boot_commit(BootSectorImage* ctx);
int _kbf_boot_write(BootSectorImage* ctx, uint32_t guard);
int _kbf_boot_close(BootSectorImage* ctx);
int _kbf_boot_version();

// The tag area's offset in the image as the flash tag store finds it, from
// the word at S-12 read as the trailer's version says: in a version-2
// trailer the big-endian offset T; in a version-0 sector the boot loader
// keeps the area's address there, little-endian (0x04000000 + offset).
// size when the image is too small, has neither trailer or the word points
// outside the image.
uint32_t _kbf_boot_tag_offset(const uint8_t* image, uint32_t size);
