// The flash system-tag store: the tag block in sector 0 of the boot flash
// (device 0x04000000), found through the boot sector's trailer.  A private
// RAM copy of the block answers reads; writes append a new copy of the tag
// and program its header in steps, so that a power loss leaves a state the
// next scan understands (31 and 15 are stepped over, 7 is confirmed as 3);
// deletes mark the last copy deleted (state 1, then 0).
#pragma once

#include <cstdint>

#include "firmware/storage/systag_block.h"

extern const SystagStoreOps _systag_flash_ops;

// 0, -12, or -5 when the device cannot be opened or its tag block not found.
int _systag_flash_init(SystagStore* record);

int _systag_flash_read(void* ctx, uint32_t id, void* buffer, uint32_t length, uint32_t flags);
int _systag_flash_write(void* ctx, uint32_t id, const void* data, uint32_t length, uint32_t flags);
int _systag_flash_delete(void* ctx, uint32_t id);
int _systag_flash_stat(void* ctx, uint32_t* total, uint32_t* free_bytes);
int _systag_flash_scan(void* ctx);
int _systag_flash_free(void* ctx);
