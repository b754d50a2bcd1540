// System tags: small numbered values that describe the board, kept in up to
// three stores (the RAM block the boot loader hands over, the tag block in
// the boot sector, the one-wire EEPROM).  This module holds the tag block
// format shared by the RAM and flash stores and by boot-sector images, the
// store-independent API with its lock and per-tag protection flags, and the
// edit buffer used to rewrite and merge whole blocks.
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

#include "platform/executive/executive.h"

using SystagId = uint16_t;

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

// Tag ids used by the system.
constexpr uint32_t SYSTAG_SIGNATURE = 0;
constexpr uint32_t SYSTAG_VENDOR_ID = 1;
constexpr uint32_t SYSTAG_DEVICE_ID = 2;
constexpr uint32_t SYSTAG_BOOTLDR_FLAGS = 7;
constexpr uint32_t SYSTAG_BOOTLDR_OFFSET = 8;
constexpr uint32_t SYSTAG_BOOTLDR_SIZE = 9;
constexpr uint32_t SYSTAG_PRIMARY_AREA = 11;
constexpr uint32_t SYSTAG_SPARED_AREA = 12;
constexpr uint32_t SYSTAG_SERIAL = 14;
constexpr uint32_t SYSTAG_PLATFORM_ID = 15;
constexpr uint32_t SYSTAG_RUNNING_IMAGE = 17;
constexpr uint32_t SYSTAG_PORT_DESC = 32;    // 32-47
constexpr uint32_t SYSTAG_NODE_ID = 48;      // 48-52 chip ports, 64 CN/IP, 72 null port
constexpr uint32_t SYSTAG_MAC = 80;          // 80 + interface
constexpr uint32_t SYSTAG_FLASH_DEV = 96;    // 96-103
constexpr uint32_t SYSTAG_PARTTAB = 104;
constexpr uint32_t SYSTAG_PARTFLAGS = 108;
constexpr uint32_t SYSTAG_XCVR_DEFAULT = 516;
constexpr uint32_t SYSTAG_RTC_MODE = 517;
constexpr uint32_t SYSTAG_PORT_MASK = 519;
constexpr uint32_t SYSTAG_MNI_MASK = 520;
constexpr uint32_t SYSTAG_K852_VENDOR = 521;  // u32: the maker's CEA-852 vendor code
constexpr uint32_t SYSTAG_PORT_XCVR = 2048;  // 2048 + chip port index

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

constexpr size_t SYSTAG_NSTORES = 3;
constexpr uint32_t SYSTAG_STORE_RAM = 0x1;
constexpr uint32_t SYSTAG_STORE_FLASH = 0x2;
constexpr uint32_t SYSTAG_STORE_ONEWIRE = 0x4;
constexpr uint32_t SYSTAG_MASK_ALL = 0xFF;
constexpr uint32_t SYSTAG_OVERRIDE = 0x100;  // in a mask: ignore the protection flags
// Store number to mask bit, in search order; ended by a 0 entry.
extern const uint32_t _systag_storeflags[SYSTAG_NSTORES + 1];

struct SystagApi {
  rtems_id lock = 0;  // binary semaphore "TAGM"
  SystagStore stores[SYSTAG_NSTORES];
};
extern SystagApi _systag_api;

// Per-tag protection flags.
constexpr uint32_t SYSTAG_READ_PROTECTED = 0x1;
constexpr uint32_t SYSTAG_WRITE_PROTECTED = 0x2;
struct SystagInfo {
  uint32_t id;
  uint32_t flags;
};
extern SystagInfo* _systag_info;
extern uint32_t _systag_info_cnt;

// Set-up.  _systag_init_fn runs once at start before the application (it
// also starts the flash layer and resets the board when that or the lock
// cannot be made); _systag_init does the same without the flash layer and
// without the reset.
void _systag_init_fn();
int _systag_init();
// _systag_init on a given RAM area in place of bsp_boot_data; the one-wire
// store only when asked (it drives the bus on its GPIO pin).
int _systag_init_on(uint8_t* ram_area, uint32_t ram_length, bool with_onewire = false);
int _systag_cleanup();
int _systag_lock();
int _systag_unlock();

// Access (under the lock).
int _systag_read_ext(uint32_t id, void* buffer, uint32_t length, uint32_t mask);
int _systag_write_ext(uint32_t id, const void* data, uint32_t length, uint32_t mask);
int _systag_delete_ext(uint32_t id, uint32_t mask);
int _systag_clear(uint32_t mask);
int _systag_stat(uint32_t* total, uint32_t* free_bytes);
int _systag_read(uint32_t id, void* buffer, uint32_t length);
int _systag_write(uint32_t id, const void* data, uint32_t length);
int _systag_delete(uint32_t id);
struct SystagArrayItem {
  uint32_t id;
  void* buffer;
  uint32_t size;   // in: buffer size; out: bytes read
  uint32_t flags;  // bit 0: read
};
int _systag_read_array(SystagArrayItem* items, uint32_t count);
int _systag_set_flags(uint32_t id, uint32_t flags);
int _systag_get_flags(uint32_t id, uint32_t* flags);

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

// Edit buffers.
struct SystagEditSlot {
  int32_t id;      // -1 free
  int32_t length;
  uint8_t data[256];
};
struct SystagEditBuffer {
  uint32_t n;
  int16_t* index;  // 65536 entries: slot of each id, -1 none
  SystagEditSlot* slots;
};
SystagEditBuffer* _systag_edit_alloc(uint32_t n);
void _systag_edit_free(SystagEditBuffer* buffer);
int _systag_edit_import(SystagEditBuffer* buffer, const uint8_t* block, int32_t length);
int _systag_edit_export(const SystagEditBuffer* buffer, uint8_t* area, uint32_t length);
SystagEditSlot* _systag_edit_access(SystagEditBuffer* buffer, uint32_t id);
int _systag_edit_read(SystagEditBuffer* buffer, uint32_t id, void* data, uint32_t length);
int _systag_edit_write(SystagEditBuffer* buffer, uint32_t id, const void* data, uint32_t length);
int _systag_edit_delete(SystagEditBuffer* buffer, uint32_t id);
// Operation bytes of a merge.
constexpr uint8_t SYSTAG_MERGE_ADD = 1;      // copy when absent in the destination
constexpr uint8_t SYSTAG_MERGE_REPLACE = 2;  // copy when present in the source
constexpr uint8_t SYSTAG_MERGE_MIRROR = 3;   // copy, or delete when absent in the source
constexpr uint8_t SYSTAG_MERGE_KEEP = 4;
constexpr uint8_t SYSTAG_MERGE_DELETE = 5;
int _systag_edit_merge(SystagEditBuffer* source, SystagEditBuffer* destination, const uint8_t* operations,
                       uint32_t count, uint32_t first_id);
