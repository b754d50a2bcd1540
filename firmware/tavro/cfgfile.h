// Record files of the stack and of the routing modules: a 20-byte file
// header, then records back to back, each behind a 12-byte header whose
// CRC-16 covers the header's first ten bytes.  All integers are
// little-endian and written byte by byte.
//
// Writes normally go through one background writer thread: callers queue a
// copy of the bytes (and syncs, closes and whole-file rewrites) in a message
// box, so that the stack task never waits for flash.  Reads, and the
// immediate writes used while a file is mapped or rebuilt, run in the
// caller; such a caller first waits until the writer has done everything
// queued before (CfgFileFlush), so the two never touch a file at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/ossi/msgbox.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/util/crc.h"

constexpr uint32_t CFG_FILE_MAGIC = 0x54617600;
constexpr uint32_t CFG_FILE_HEADER_SIZE = 20;
constexpr uint32_t CFG_REC_HEADER_SIZE = 12;
constexpr uint32_t CFG_CRC_POLYNOMIAL = 0x8801;

// File kinds.
constexpr uint32_t CFG_KIND_GLOBAL_MEM = 0;
constexpr uint32_t CFG_KIND_ERROR_LOG = 1;
constexpr uint32_t CFG_KIND_UNIT_MEM = 2;
constexpr uint32_t CFG_KIND_ROUTER = 1792;
constexpr uint32_t CFG_KIND_ROUTER_INSTANCE = 1793;  // + instance
constexpr uint32_t CFG_KIND_SWITCH = 2048;

// Write flags of CfgFileWrite.
constexpr uint32_t CFG_WRITE_NOW = 0x1;     // in the caller, at once
constexpr uint32_t CFG_WRITE_QUEUED = 0x2;  // a copy queued to the writer

// Offset -1: at the end of the file.
constexpr int32_t CFG_OFFSET_END = -1;

constexpr int32_t CFG_WRITER_CAPACITY = 10000;
constexpr int CFG_WRITER_PRIORITY = 128;
constexpr uint32_t CFG_WRITER_STACK = 8192;
constexpr uint32_t CFG_EVENT_POST = 0x1;
constexpr uint32_t CFG_EVENT_SHUTDOWN = 0x2;

struct CfgFileHeader {
  uint32_t magic;
  uint32_t kind;
  int32_t version;    // -1: bound to the firmware build id
  uint32_t build_id;  // of the firmware that wrote the file
  uint32_t reserved;  // 0
};

struct CfgRecHeader {
  uint32_t length;  // header included, at least 12
  uint32_t type;
  uint8_t flag;     // 0
  uint8_t zero;
  uint16_t crc;     // over bytes 0-9
};

// ---- byte order ------------------------------------------------------------
inline void cfg_put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void cfg_put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint16_t cfg_get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t cfg_get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---- headers ---------------------------------------------------------------
void CfgFileHeaderToBuffer(const CfgFileHeader* h, uint8_t* out20);
void CfgBufferToFileHeader(const uint8_t* in20, CfgFileHeader* h);
// The CRC-16 of header bytes 0-9.
uint16_t CfgRecCrc(const uint8_t* header);
// Writes the 12-byte record header {length, type, 0, 0, CRC}.
void CfgRecHeaderToBuffer(uint32_t length, uint32_t type, uint8_t* out12);
// Reads a record header; 1 when its CRC is right and the length at least
// 12, else 0.
int CfgBufferToRecHeader(const uint8_t* in12, CfgRecHeader* h);

// ---- the common scan ---------------------------------------------------------
// Called for every record with a good header: its position, header and as
// much of its body as was read (`got` bytes; the body is not read when it
// is longer than CFG_SCAN_BODY_MAX, body is then null).  0 goes on; a
// negative value ends the scan with that value.
constexpr uint32_t CFG_SCAN_BODY_MAX = 4096;
using CfgScanFn = int (*)(void* user, uint32_t position, const CfgRecHeader* rec, const uint8_t* body, uint32_t got);
constexpr int CFG_SCAN_BAD_HEADER = -100;  // a bad CRC or a length below 12
constexpr int CFG_SCAN_READ_ERROR = -101;  // the file service failed
// Scans from offset 20 to the end: 0 at the end of the file (fewer than 12
// bytes left), else one of the negative values.
int CfgFileScan(OssiFileHandle* file, CfgScanFn fn, void* user);

// ---- the writer ----------------------------------------------------------------
struct CfgFileCtx {
  OssiThreadId thread;     // the writer thread, 0 while none runs
  OssiSemId shutdown_sem;  // released by the writer as it ends
  MsgboxHandle* box;       // its message box
  CrcTable* crc;           // CRC-16, polynomial 0x8801, initial value 0
};
extern CfgFileCtx cfgFileCtx;

// 0 once the writer runs (a second call returns 0 at once), else negative.
int CfgFileInit();
// Runs everything still queued, then ends the writer and waits for it;
// 0, or -1 when the writer could not be told.
int CfgFileShutdown();
// 1 while the writer runs.
int CfgFileRunning();
// 1 when the caller is the writer thread itself.
int CfgFileIsWriter();
// Waits (at most timeout ticks) until every message queued before is done;
// 0, or -1 on timeout or without a writer.  The writer itself returns 0.
int CfgFileFlush(uint32_t timeout);

// Reads at offset from the start in the caller; 0 or a negative error.
int CfgFileRead(OssiFileHandle* file, uint32_t offset, void* buffer, uint32_t length, uint32_t* done);
// Writes at offset (CFG_OFFSET_END: the end).  CFG_WRITE_QUEUED: a copy is
// queued, 0 when posted, -1 when memory is short or the box is full.
// CFG_WRITE_NOW: written in the caller, 0 or -1.
int CfgFileWrite(OssiFileHandle* file, int32_t offset, const void* data, uint32_t length, uint32_t flags);
// Queue a sync or a close of the file: 0 when posted, -1 otherwise.
int CfgFileSync(OssiFileHandle* file);
int CfgFileClose(OssiFileHandle* file);
// Queues a whole rewrite of a device's unit memory file from an image of
// its node memory taken now, in the caller (the stack task, which owns the
// node memory): 0 or -1.  It lives with the unit memory file (unitmem),
// whose image it takes, and queues the rewrite with CfgFileQueueRewrite.
struct TavroUnitCtx;
int CfgFileRewrite(TavroUnitCtx* dev);
// The writer thread's part of a rewrite: writes the image into the device's
// file (UnitMemFileWriteImage): 0 or -1.
using CfgRewriteFn = int (*)(TavroUnitCtx* dev, const uint8_t* image, uint32_t length, int commit);
// Queues a copy of the image, which the writer thread writes with write
// (commit 1): 0 when posted, -1 otherwise.
int CfgFileQueueRewrite(TavroUnitCtx* dev, const uint8_t* image, uint32_t length, CfgRewriteFn write);

// Messages waiting in the box (for tests and statistics).
int32_t CfgFileQueued();

// The stack's report of a storage failure ("Could not sync configuration
// data"), for 8.
void TavroSyncFailed();
