// The RAM system-tag store: the tag block that the boot loader leaves in the
// last 1024 bytes of RAM (copied to bsp_boot_data at start).  Read, write
// (appending a new copy), stat and rescan; no delete.
#pragma once

#include <cstdint>

#include "firmware/storage/systag_block.h"

extern const SystagStoreOps _systag_ram_ops;

// Takes over the block in the area; an area without a clean block is
// reformatted (the tags handed over are then lost).  0, -12, -5.
int _systag_ram_init(SystagStore* record, uint8_t* area, uint32_t length);

int _systag_ram_read(void* ctx, uint32_t id, void* buffer, uint32_t length, uint32_t flags);
int _systag_ram_write(void* ctx, uint32_t id, const void* data, uint32_t length, uint32_t flags);
int _systag_ram_delete(void* ctx, uint32_t id);
int _systag_ram_stat(void* ctx, uint32_t* total, uint32_t* free_bytes);
int _systag_ram_scan(void* ctx);
int _systag_ram_free(void* ctx);
