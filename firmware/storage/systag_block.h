// The system-tag block format, shared by the RAM and flash stores, by
// boot-sector images and by the edit buffers, and the interface of a store.
//
// Block layout (32-bit little-endian words, 4-byte aligned from the block
// start): signature tag {0x0F080000, 0x4E8C06D2, 0x91A5F3B7}, the tags, the
// end mark 0xFFFFFFFF, free space of 0xFF bytes, and a terminator (the first
// byte after the end mark that is not 0xFF).
//
// Tag header: bits 31-26 state, 25-24 reserved (1), 23-16 data length,
// 15-0 tag id.  The data follows, padded with 0xFF to a multiple of 4.
#pragma once

#include <cstddef>
#include <cstdint>

// Results (0 or a byte count on success).
constexpr int SYSTAG_EGENERIC = -1;   // bad argument, protected tag, not found (RAM store)
constexpr int SYSTAG_ENOENT = -2;
constexpr int SYSTAG_EIO = -5;        // bad block or device error
constexpr int SYSTAG_ENOMEM = -12;
constexpr int SYSTAG_ELOCK = -14;
constexpr int SYSTAG_EREPAIRED = -16; // a scan repaired the block
constexpr int SYSTAG_EINVAL = -22;
constexpr int SYSTAG_ENOSPC = -28;
constexpr int SYSTAG_ENOTSUP = -134;

// Block constants.
constexpr uint32_t SYSTAG_SIG0 = 0x0F080000;
constexpr uint32_t SYSTAG_SIG1 = 0x4E8C06D2;
constexpr uint32_t SYSTAG_SIG2 = 0x91A5F3B7;
constexpr uint32_t SYSTAG_SIG_LEN = 12;
constexpr uint32_t SYSTAG_ENDMARK = 0xFFFFFFFF;
constexpr uint32_t SYSTAG_MAXLEN = 255;

// Header states.
constexpr uint32_t SYSTAG_ST_EMPTY = 63;
constexpr uint32_t SYSTAG_ST_RESERVED = 31;
constexpr uint32_t SYSTAG_ST_LENGTH = 15;
constexpr uint32_t SYSTAG_ST_WRITTEN = 7;
constexpr uint32_t SYSTAG_ST_VALID = 3;
constexpr uint32_t SYSTAG_ST_DELETING = 1;
constexpr uint32_t SYSTAG_ST_DELETED = 0;

constexpr uint32_t systag_state(uint32_t header) { return header >> 26; }
constexpr uint32_t systag_hdr_len(uint32_t header) { return (header >> 16) & 0xFF; }
constexpr uint32_t systag_hdr_id(uint32_t header) { return header & 0xFFFF; }
constexpr uint32_t systag_with_state(uint32_t header, uint32_t state) {
  return (header & 0x03FFFFFFu) | (state << 26);
}
constexpr uint32_t systag_valid_header(uint32_t id, uint32_t length) {
  return 0x0F000000u | ((length & 0xFF) << 16) | (id & 0xFFFF);
}
// The bytes a tag of the given data length occupies (header included).
constexpr uint32_t systag_tag_size(uint32_t length) { return 4 + ((length + 3) & ~3u); }

// A store's description of one block.
struct SystagList {
  uint8_t* block = nullptr;  // block start
  uint32_t capacity = 0;     // distance from the block start to the terminator
  uint32_t offset = 0;       // offset of the block start in the scanned area
  uint32_t used = 0;         // offset of the end mark from the block start
  uint32_t kind = 0;         // 1: made in RAM
};
constexpr uint32_t SYSTAG_LIST_RAM = 1;

// A store: its context and its seven operations (a missing one is null).
struct SystagStoreOps {
  int (*read)(void* ctx, uint32_t id, void* buffer, uint32_t length, uint32_t flags);
  int (*write)(void* ctx, uint32_t id, const void* data, uint32_t length, uint32_t flags);
  int (*del)(void* ctx, uint32_t id);
  int (*stat)(void* ctx, uint32_t* total, uint32_t* free_bytes);
  int (*scan)(void* ctx);
  int (*free)(void* ctx);
  int (*clear)(void* ctx);
};
struct SystagStore {
  void* ctx = nullptr;
  SystagStoreOps ops{};
};

// Block helpers (no lock).
uint32_t _systag_readtag(const uint8_t* p);
uint32_t _systag_read32(const uint8_t* buffer, uint32_t offset);
uint32_t _systag_read16(const uint8_t* buffer, uint32_t offset);
uint32_t _systag_read8(const uint8_t* buffer, uint32_t offset);
void _systag_write32(uint8_t* buffer, uint32_t offset, uint32_t value);
void _systag_write16(uint8_t* buffer, uint32_t offset, uint32_t value);
void _systag_write8(uint8_t* buffer, uint32_t offset, uint32_t value);
int _systag_list_initram(SystagList* list, uint8_t* area, uint32_t length);
uint8_t* _systag_start(const SystagList* list, uint32_t* header);
uint32_t _systag_get_len(uint32_t header);
uint32_t _systag_get_totallen(uint32_t header);
// The tag after the one at p (whose header is *header); *header becomes the
// next header.  Null at the end mark.
uint8_t* _systag_next(uint8_t* p, uint32_t* header);
// The current copy of a tag by the lookup rule (pointer to its header), or
// null; the walk stays inside the list's capacity.
uint8_t* _systag_find(const SystagList* list, uint32_t id);
int _systag_scan(SystagList* list, uint8_t* area, uint32_t length);
int _systag_scan_ro(SystagList* list, uint8_t* area, uint32_t length);
using SystagIterateFn = int (*)(void* user, uint32_t id, uint32_t length, const uint8_t* data);
int _systag_iterate(const uint8_t* block, uint32_t length, SystagIterateFn callback, void* user);
