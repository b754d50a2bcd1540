// Section 1536 of the configuration backup file: the diagnostic node's
// configuration record, field by field, big-endian (elapsed times in 7
// bytes).  A restored section is checked whole before anything changes:
// every value must be one its block takes.  It then replaces the record
// and goes through the blocks, which persist what they take.
#pragma once

#include <cstdint>

struct AppRedMonEntry;
struct RedNodeCfg;

constexpr uint16_t RED_NODE_BACKUP_TYPE = 1536;
constexpr uint32_t RED_NODE_BACKUP_BODY = 59;
constexpr uint32_t RED_NODE_BACKUP_SIZE = 4 + RED_NODE_BACKUP_BODY;

// Marker and body: 63, or -1 for a buffer below 63 bytes.
int RedNodeBackup(uint8_t* buffer, uint32_t size);
// 0 applied; 1 a body below 59 bytes or with a value out of range (nothing
// changed); 2 a block refused a value, or the node has not started (its
// configuration area is not there: nothing changed).
int RedNodeRestore(const uint8_t* body, uint32_t length);
// RedNodeRestore's checks alone: 0 when it would take the body, else 1.
int RedNodeRestoreCheck(const uint8_t* body, uint32_t length);
// A body (59 bytes) read into the node's record (the rest of it left as
// it is), and the record written as a body.
void RedNodeBodyRead(const uint8_t* body, RedNodeCfg* cfg);
void RedNodeBodyWrite(const RedNodeCfg& cfg, uint8_t* body);

// The device-monitor list as the backup file's section 1792 takes it
// (APP_RED_MON_ENTRIES entries, ended by the first of type 0): 0, or the
// monitor's result (a list it refuses changes nothing).
int RedNodeListGet(AppRedMonEntry* list);
int RedNodeListSet(const AppRedMonEntry* list);
// 0 when the monitor would take the list, else 1.
int RedNodeListCheck(const AppRedMonEntry* list);

// Hands the sections' calls to the backup file (appUpper).
extern "C" void lonmark_redbackup_register();
