// System tags: small numbered values that describe the board, kept in up to
// three stores (the RAM block the boot loader hands over, the tag block in
// the boot sector, the one-wire EEPROM).  This module holds the
// store-independent API with its lock and per-tag protection flags; the tag
// block format shared by the RAM and flash stores and by boot-sector images
// is systag_block, the edit buffer used to rewrite and merge whole blocks
// systag_edit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/storage/systag_block.h"
#include "firmware/storage/systag_edit.h"
#include "platform/executive/executive.h"

using SystagId = uint16_t;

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
