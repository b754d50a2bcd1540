// The one-wire system-tag store: a copy of the board's tags in the 128-byte
// memory of a DS2431 EEPROM, as records {u16 id (high byte first), u8
// length, data}; a record with id 0 and length 0 ends the list.  Read,
// write and clear only.
#pragma once

#include <cstdint>

#include "firmware/storage/systag_block.h"

constexpr uint32_t SYSTAG_ONEWIRE_SIZE = 128;

extern const SystagStoreOps _systag_onewire_ops;
extern uint8_t _systag_onewire_cache[SYSTAG_ONEWIRE_SIZE];

// Finds the first DS2431 whose memory reads completely; without one the
// store stays absent.  Always 0.
int _systag_onewire_init(SystagStore* record);

int _systag_onewire_read(void* ctx, uint32_t id, void* buffer, uint32_t length, uint32_t flags);
int _systag_onewire_write(void* ctx, uint32_t id, const void* data, uint32_t length, uint32_t flags);
int _systag_onewire_clear(void* ctx);
int _systag_onewire_stat(void* ctx, uint32_t* total, uint32_t* free_bytes);
