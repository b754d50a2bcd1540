// The persistent error log: a record file of the last 49 events (OSSI
// file id 1) that survives resets.  Every report (errreport) is written to
// it once it runs; a report that resets or halts the board waits until its
// entry is on flash.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/tavro/errreport.h"

constexpr uint32_t ERRLOG_FILE_ID = 1;
constexpr uint32_t ERRLOG_SLOTS = 50;
constexpr uint32_t ERRLOG_FILE_SIZE = 40 + 24 * ERRLOG_SLOTS;  // 1240
constexpr uint32_t ERRLOG_REC_INDEX = 1;
constexpr uint32_t ERRLOG_REC_SLOT = 2;

// Marker codes: the next entry holds the time of day (seconds since 1970),
// or a repeat count; the log was started; the log was cleared.
constexpr uint32_t ERRLOG_MARK_TIME = 0xFFFFFFFE;
constexpr uint32_t ERRLOG_MARK_REPEAT = 0xFFFFFFFD;
constexpr uint32_t ERRLOG_MARK_START = 0xFFFFFFFF;
constexpr uint32_t ERRLOG_CODE_CLEARED = 0x0102000E;
constexpr uint32_t ERRLOG_POS_UNKNOWN = 0xFFFFFFFF;
constexpr uint32_t ERRLOG_MUTEX_WAIT = 1000;
// Seconds between two time markers (about 2^32 ms).
constexpr uint32_t ERRLOG_TIME_MARK_SECONDS = 0x418900;

struct ErrorLogSlot {
  uint32_t position;  // of the slot's record in the file
  uint32_t time;      // milliseconds since start
  uint32_t code;
};

struct ErrorBuffer {
  uint32_t index_position;  // of the index record
  uint32_t first;           // oldest entry
  uint32_t next;            // slot written next
  ErrorLogSlot slot[ERRLOG_SLOTS];
};

struct ErrorLogEntry {
  uint32_t time;
  uint32_t code;
};

struct ErrFileCtx {
  OssiFileHandle* file;
  uint32_t valid;
  uint32_t size;  // where an appended record goes
};

extern ErrorBuffer errorBuffer;
extern ErrFileCtx errFileCtx;
extern volatile uint32_t bErrorLogInitialized;
extern OssiMutexId errorlogMutex;
extern uint32_t lastTv;
extern uint32_t iLastErrorCode;
extern uint32_t iLastErrorRepCount;   // occurrences of iLastErrorCode in a row (0: none yet)
extern uint32_t iLastErrorSyncCount;  // the count last written to the file

void WriteErrorLogEntry(uint32_t code);
// The entry `index` places after the oldest (modulo 50); 0xFFFF the slot
// written next.  0, or -1 while the log is not initialized.
int ReadErrorLogEntry(uint32_t index, ErrorLogEntry* out);
uint32_t GetErrorLogSize();
void ClearErrorLog();
// Starts the log on file id 1: 1 when it runs, 0 on failure.
int InitErrorLog(int32_t storage);
// The same for the application: 0 when the log runs, 19 on failure.
int TavroInitErrorLog(int32_t storage);
// 1 when the log was closed, 0 on failure.
int CloseErrorLog();
// Writes a fresh file: 0 or -1.
int ErrorlogFileCreate();
// Removes file id 1: 0 when removed or absent, else -1.
int ErrorlogFileDelete(int32_t storage);
// Milliseconds since start.
uint32_t ErrorLogMsSinceStart();
