// Section 1536 of the configuration backup file: the diagnostic node's
// configuration record, field by field, big-endian (elapsed times in 7
// bytes).  A restored section is checked whole before anything changes:
// every value must be one its block takes.  It then replaces the record
// and goes through the blocks, which persist what they take.
#pragma once

#include <cstdint>

constexpr uint16_t RED_NODE_BACKUP_TYPE = 1536;
constexpr uint32_t RED_NODE_BACKUP_BODY = 59;
constexpr uint32_t RED_NODE_BACKUP_SIZE = 4 + RED_NODE_BACKUP_BODY;

// Marker and body: 63, or -1 for a buffer below 63 bytes.
int RedNodeBackup(uint8_t* buffer, uint32_t size);
// 0 applied; 1 a body below 59 bytes or with a value out of range (nothing
// changed); 2 a block refused a value, or the node has not started (its
// configuration area is not there: nothing changed).
int RedNodeRestore(const uint8_t* body, uint32_t length);
