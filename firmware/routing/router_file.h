// The router's record files: the global file 1792 (instance and group
// counts) and one file 1793 + i per router instance (stored sides, flood
// and disabled flags, and the EEPROM algorithm with its tables).  Both use
// the stack's record-file layout (a 20-byte file header, records behind
// 12-byte headers with a CRC-16); records are rewritten in place at the
// offset where they were found or first appended.
#pragma once

#include <cstdint>

#include "firmware/routing/router_core.h"

constexpr uint32_t RTR_FILE_GLOBAL = 1792;
constexpr uint32_t RTR_FILE_INSTANCE = 1793;  // + instance
constexpr uint32_t RTR_FILE_INSTANCE_MAX = 32;

// Record types and lengths (header included).
constexpr uint32_t RTR_REC_COUNTER = 0;
constexpr uint32_t RTR_REC_EEPROM = 1;
constexpr uint32_t RTR_GLB_CNT_LENGTH = 20;
constexpr uint32_t RTR_INST_CNT_LENGTH = 32;
constexpr uint32_t RTR_INST_EEPROM_LENGTH = 2064;

// Results.
constexpr int RTR_FILE_OPEN_ERROR = 8;
constexpr int RTR_FILE_WRITE_ERROR = 9;
constexpr int RTR_FILE_CLOSE_ERROR = 10;
constexpr int RTR_FILE_DELETE_ERROR = 15;

struct CfgRecHeader;

// Opens the file (rb+) and checks its header: 0 with valid telling whether
// it is usable; 8 no build id, or an open error other than "not found".
int RouterFileInit(RtrFile* f, uint32_t id, int32_t version, uint32_t kind);
// Creates the file anew with its header: 0; 8 open error; 9.
int RouterFileRecreate(RtrFile* f, uint32_t id, uint32_t kind, uint8_t reserved);
// direct 1: in the caller; 0: through the writer thread.  0; 9.
int RouterFileSync(RtrFile* f, int direct);
// 0; 10.
int RouterFileShutdown(RtrFile* f);
// 0 (also when absent); 15.
int RouterFileDelete(int32_t storage, uint32_t id);
// Removes 1793, 1794, ... up to the first that cannot be removed.
void RouterFileRemoveInst();
// Read the records of a valid file into the context (a bad record closes
// the file and clears valid): 0; 8.
int RouterFileMapGlb();
int RouterFileMapInst(int32_t instance);
// 0; 9.
int RouterFileWriteGlbCntRec(int direct);
int RouterFileWriteInstCntRec(int32_t instance, int direct);
int RouterFileWriteInstEEPROMRec(int32_t instance, int direct);
// Read one record's contents at offset (its header as read): 0; 8 a set
// flag, a wrong length or a short read.
int RouterFileReadGlbCntRec(const CfgRecHeader* rec, uint32_t offset);
int RouterFileReadInstCntRec(int32_t instance, const CfgRecHeader* rec, uint32_t offset);
int RouterFileReadInstEEPROMRec(int32_t instance, const CfgRecHeader* rec, uint32_t offset);
