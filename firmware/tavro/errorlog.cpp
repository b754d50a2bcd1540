/*
 * Keeps the newest error entries in a ring of 50 slots, errorBuffer, and mirrors it to a record
 * file through the cfgfile writer. A report enters at WriteErrorLogEntry, which folds repeats and
 * adds time markers; _WriteErrorInternal then fills one slot and writes its record and the index
 * record, and sync pushes the batch to the file. InitErrorLog has to run first: it loads or
 * rebuilds the file and raises bErrorLogInitialized, without which reports are dropped.
 * errorlogMutex covers the buffer, the repeat counters and the file context while entries are
 * written, read or cleared.
 */
#include "firmware/tavro/errorlog.h"

#include <cstdio>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

ErrorBuffer errorBuffer;
ErrFileCtx errFileCtx;
volatile uint32_t bErrorLogInitialized;
OssiMutexId errorlogMutex;
// Time of day in the last time marker; 0 until there is one, so the first report that gets a
// present-day time writes a marker.
uint32_t lastTv;
uint32_t iLastErrorCode;
uint32_t iLastErrorRepCount;
uint32_t iLastErrorSyncCount;

namespace {

// The slot whose entry holds the current repeat count.
uint32_t g_count_slot;
// How long a report that resets the board waits for its entry to reach
// flash.
constexpr uint32_t kFatalFlushWait = 10000;

void reset_errorlog() {
  errorBuffer = {};
  errFileCtx = {};
  bErrorLogInitialized = 0;
  errorlogMutex = 0;
  lastTv = 0;
  iLastErrorCode = 0;
  iLastErrorRepCount = 0;
  iLastErrorSyncCount = 0;
  g_count_slot = 0;
}

bool initialized() {
  _Thread_Disable_dispatch();
  bool r = bErrorLogInitialized != 0;
  _Thread_Enable_dispatch();
  return r;
}

bool is_marker(uint32_t code) { return code == ERRLOG_MARK_TIME || code == ERRLOG_MARK_REPEAT; }

// PerformErrorAction resets or halts the board for these classes, so their entries must be on
// flash before the writer returns.
bool fatal_class(uint32_t code) {
  uint32_t c = code >> 24;
  return c >= 2;
}

// Where records go: queued to the writer, or written at once when the
// writer itself reports (it cannot wait for its own queue).
struct Sink {
  uint32_t flags;
  // Stays set once one record fails, so a caller checks the whole batch once at its end.
  bool failed;
};

void write_record(Sink* s, uint32_t position, const uint8_t* rec, uint32_t length) {
  if (CfgFileWrite(errFileCtx.file, int32_t(position), rec, length, s->flags) != 0) s->failed = true;
}

void write_index(Sink* s) {
  uint8_t rec[20];
  // The header takes 12 bytes, so load_record finds first at offset 0 of the body and next at
  // offset 4.
  CfgRecHeaderToBuffer(20, ERRLOG_REC_INDEX, rec);
  cfg_put32(rec + 12, errorBuffer.first);
  cfg_put32(rec + 16, errorBuffer.next);
  write_record(s, errorBuffer.index_position, rec, sizeof rec);
}

void write_slot(Sink* s, uint32_t i) {
  ErrorLogSlot& slot = errorBuffer.slot[i];
  // A slot for which the loaded file had no record gets one at the end of the file. The place is
  // remembered, so later writes of the slot overwrite it instead of appending again.
  if (slot.position == ERRLOG_POS_UNKNOWN) {
    slot.position = errFileCtx.size;
    errFileCtx.size += 24;
  }
  uint8_t rec[24];
  CfgRecHeaderToBuffer(24, ERRLOG_REC_SLOT, rec);
  cfg_put32(rec + 12, i);
  cfg_put32(rec + 16, slot.time);
  cfg_put32(rec + 20, slot.code);
  write_record(s, slot.position, rec, sizeof rec);
}

// One entry into the slot `next`, then the index record.
void _WriteErrorInternal(Sink* s, uint32_t code) {
  uint32_t i = errorBuffer.next;
  errorBuffer.slot[i].time = ErrorLogMsSinceStart();
  errorBuffer.slot[i].code = code;
  write_slot(s, i);
  errorBuffer.next = (i + 1) % ERRLOG_SLOTS;
  // Equal indexes mean an empty log, so a full ring gives up its oldest entry and holds at most
  // 49. With first 0 and next 49 the write fills slot 49, next becomes 0, and first moves to 1, or
  // to 2 when slot 0 held a marker.
  if (errorBuffer.next == errorBuffer.first) {
    // A marker never stays without its value.
    uint32_t step = is_marker(errorBuffer.slot[errorBuffer.first].code) ? 2 : 1;
    errorBuffer.first = (errorBuffer.first + step) % ERRLOG_SLOTS;
  }
  // Written after the slot: until then the index in the file still ends before the new entry.
  write_index(s);
}

bool time_of_day(uint32_t* seconds) {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return false;
  *seconds = tv.tv_sec;
  return true;
}

void write_time_marker(Sink* s) {
  uint32_t now = 0;
  // Without a clock lastTv stays as it was, so a later report tries again.
  if (!time_of_day(&now)) return;
  lastTv = now;
  _WriteErrorInternal(s, ERRLOG_MARK_TIME);
  _WriteErrorInternal(s, now);
}

// A burst of one code ends: the count that so far lived in memory only is
// written to its slot.
void write_pending_count(Sink* s) {
  // Counts 1 and 2 went to the file with their own entries; from 3 on only the slot in memory has
  // changed.
  if (iLastErrorRepCount > 2 && iLastErrorSyncCount != iLastErrorRepCount) {
    write_slot(s, g_count_slot);
    iLastErrorSyncCount = iLastErrorRepCount;
  }
}

void forget_repeats() {
  iLastErrorCode = 0;
  iLastErrorRepCount = 0;
  iLastErrorSyncCount = 0;
}

// Makes the records written through the sink reach flash.
bool sync(Sink* s, bool wait) {
  // Direct writes bypass the queue, so the file itself is synced and there is nothing to wait for.
  if (s->flags == CFG_WRITE_NOW) return OssiFileSync(errFileCtx.file) == OSSI_OK;
  if (CfgFileSync(errFileCtx.file) != 0) return false;
  return !wait || CfgFileFlush(kFatalFlushWait) == 0;
}

void fresh_buffer() {
  // The index record lies at 20 and takes 20 bytes, then each slot takes 24: slot 0 is at 40, slot
  // 49 at 1216, and the file ends at 1240.
  errorBuffer.index_position = 20;
  errorBuffer.first = errorBuffer.next = 0;
  for (uint32_t i = 0; i < ERRLOG_SLOTS; ++i) errorBuffer.slot[i] = {40 + 24 * i, 0, 0};
}

struct LoadState {
  bool have_index;
  uint32_t end;
};

int load_record(void* user, uint32_t pos, const CfgRecHeader* rec, const uint8_t* body, uint32_t got) {
  auto* st = static_cast<LoadState*>(user);
  // Counted for ignored records too, so that an appended slot does not land on one.
  st->end = pos + rec->length;
  if (rec->type == ERRLOG_REC_INDEX) {
    if (body == nullptr || got < 8) return CFG_SCAN_READ_ERROR;
    uint32_t first = cfg_get32(body), next = cfg_get32(body + 4);
    // Both values later serve as array subscripts without another check.
    if (first >= ERRLOG_SLOTS || next >= ERRLOG_SLOTS) return CFG_SCAN_BAD_HEADER;
    errorBuffer.index_position = pos;
    errorBuffer.first = first;
    errorBuffer.next = next;
    st->have_index = true;
  } else if (rec->type == ERRLOG_REC_SLOT) {
    if (body == nullptr || got < 12) return CFG_SCAN_READ_ERROR;
    uint32_t i = cfg_get32(body);
    if (i >= ERRLOG_SLOTS) return 0;  // ignored
    errorBuffer.slot[i] = {pos, cfg_get32(body + 4), cfg_get32(body + 8)};
  }
  return 0;
}

// Reads the records of an existing file; false when it must be made fresh.
bool load_file() {
  // Slots without a record keep this position, and write_slot appends them on first use.
  for (auto& s : errorBuffer.slot) s = {ERRLOG_POS_UNKNOWN, 0xFFFFFFFF, 0xFFFFFFFF};
  errorBuffer.index_position = ERRLOG_POS_UNKNOWN;
  LoadState st{false, CFG_FILE_HEADER_SIZE};
  if (CfgFileScan(errFileCtx.file, load_record, &st) != 0 || !st.have_index) return false;
  errFileCtx.size = st.end;
  return true;
}

// Opens file id 1 and checks its header: 1 existing and good, 0 new or
// emptied, -1 failure.
int open_file() {
  OssiFileHandle* f = nullptr;
  int r = OssiFileOpen(ERRLOG_FILE_ID, "rb+", 0, 0, &f);
  if (r == OSSI_ENOENT) {
    if (OssiFileOpen(ERRLOG_FILE_ID, "wb+", 0, 0, &f) != OSSI_OK) return -1;
    errFileCtx.file = f;
    return 0;
  }
  if (r != OSSI_OK) return -1;
  errFileCtx.file = f;
  uint8_t h[CFG_FILE_HEADER_SIZE];
  uint32_t got = 0;
  CfgFileHeader hdr{};
  if (CfgFileRead(f, 0, h, sizeof h, &got) == 0 && got == sizeof h) {
    CfgBufferToFileHeader(h, &hdr);
    if (hdr.magic == CFG_FILE_MAGIC && hdr.kind == CFG_KIND_ERROR_LOG) return 1;
  }
  // A short or foreign header gives up the old content; the file is then built like a new one.
  return OssiFileTruncate(f, 0) == OSSI_OK ? 0 : -1;
}

// Leaves the file positions alone, unlike fresh_buffer. The empty code equals ERRLOG_MARK_START,
// so only first and next tell which slots hold entries.
void clear_buffer() {
  for (auto& s : errorBuffer.slot) {
    s.time = 0xFFFFFFFF;
    s.code = 0xFFFFFFFF;
  }
  errorBuffer.first = errorBuffer.next = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_errorlog, "errorlog", 60, nullptr, reset_errorlog);

uint32_t ErrorLogMsSinceStart() {
  const uint32_t tps = time_ticks_per_second();
  uint32_t ticks = rtems_clock_ticks_since_boot();
  // At 100 ticks a second each tick counts 10 ms; at 10000, ten ticks make 1 ms.
  if (tps < 1000) return ticks * (1000 / tps);
  return ticks / (tps / 1000);
}

// ---- logging -------------------------------------------------------------------

void WriteErrorLogEntry(uint32_t code) {
  // One code reported five times in a row takes three slots: the code, ERRLOG_MARK_REPEAT and the
  // count. The count is written to the file as 2, rises to 5 in memory, and reaches the file when
  // another code, a due time marker or CloseErrorLog comes.
  if (!initialized()) return;
  if (_OssiMutexObtain(errorlogMutex, ERRLOG_MUTEX_WAIT) != OSSI_OK) return;
  bool fatal = fatal_class(code);
  // Only a fatal report waits for flash, so the writer's lesser reports can still be queued.
  Sink s{fatal && CfgFileIsWriter() ? CFG_WRITE_NOW : CFG_WRITE_QUEUED, false};
  bool wrote = false;
  uint32_t now = 0;
  // The limit is 4294912 seconds, just short of the 4294967 after which the millisecond stamps
  // wrap. A clock set back makes the unsigned difference huge, which gives a new marker as well.
  if (time_of_day(&now) && now - lastTv > ERRLOG_TIME_MARK_SECONDS) {
    write_pending_count(&s);
    write_time_marker(&s);
    wrote = true;
  }
  // The count is tested because code 0 would otherwise match the cleared iLastErrorCode.
  if (iLastErrorRepCount != 0 && code == iLastErrorCode) {
    ++iLastErrorRepCount;
    if (iLastErrorRepCount == 2) {
      _WriteErrorInternal(&s, ERRLOG_MARK_REPEAT);
      // Taken after the marker is in, when next names the slot that will get the count.
      g_count_slot = errorBuffer.next;
      _WriteErrorInternal(&s, 2);
      iLastErrorSyncCount = 2;
      wrote = true;
    } else {
      ErrorLogSlot& slot = errorBuffer.slot[g_count_slot];
      slot.time = ErrorLogMsSinceStart();
      slot.code = iLastErrorRepCount;
      // A fatal repeat ends the run: its count goes to flash now.
      if (fatal) {
        write_pending_count(&s);
        wrote = true;
      }
    }
  } else {
    write_pending_count(&s);
    _WriteErrorInternal(&s, code);
    iLastErrorCode = code;
    iLastErrorRepCount = 1;
    iLastErrorSyncCount = 1;
    wrote = true;
  }
  // Only printed: a report through the error functions would come back into this writer.
  if (wrote && (s.failed || !sync(&s, fatal))) OssiPrintError("Error: Could not sync errorlog entry to file");
  _OssiMutexRelease(errorlogMutex);
}

int ReadErrorLogEntry(uint32_t index, ErrorLogEntry* out) {
  if (out == nullptr || !initialized()) return -1;
  if (_OssiMutexObtain(errorlogMutex, ERRLOG_MUTEX_WAIT) != OSSI_OK) return -1;
  // The index is not compared with the log's size; beyond the newest entry the result is whatever
  // that slot holds, so callers check GetErrorLogSize first.
  uint32_t i = index == 0xFFFF ? errorBuffer.next : (errorBuffer.first + index) % ERRLOG_SLOTS;
  out->time = errorBuffer.slot[i].time;
  out->code = errorBuffer.slot[i].code;
  _OssiMutexRelease(errorlogMutex);
  return 0;
}

uint32_t GetErrorLogSize() {
  // Adding 50 before subtracting keeps the unsigned value from wrapping: first 48 and next 3 give
  // 5.
  return (errorBuffer.next + ERRLOG_SLOTS - errorBuffer.first) % ERRLOG_SLOTS;
}

void ClearErrorLog() {
  if (!initialized()) {
    clear_buffer();
    return;
  }
  if (_OssiMutexObtain(errorlogMutex, ERRLOG_MUTEX_WAIT) != OSSI_OK) return;
  // The slots keep their places in the file, so that clearing never makes
  // the file grow; their records are rewritten as empty.
  clear_buffer();
  // Otherwise a further report of the old code would raise the count in a slot that was just
  // emptied.
  forget_repeats();
  Sink s{CfgFileIsWriter() ? CFG_WRITE_NOW : CFG_WRITE_QUEUED, false};
  for (uint32_t i = 0; i < ERRLOG_SLOTS; ++i) write_slot(&s, i);
  write_index(&s);
  write_time_marker(&s);
  if (s.failed || !sync(&s, false)) OssiPrintError("Error: Could not sync errorlog entry to file");
  _OssiMutexRelease(errorlogMutex);
  // Comes after the release because WriteErrorLogEntry obtains the mutex itself.
  WriteErrorLogEntry(ERRLOG_CODE_CLEARED);
}

int ErrorlogFileCreate() {
  OssiFileHandle* f = errFileCtx.file;
  uint8_t h[CFG_FILE_HEADER_SIZE];
  uint32_t build = 0;
  OssiGetBuildId(&build);
  CfgFileHeader hdr{CFG_FILE_MAGIC, CFG_KIND_ERROR_LOG, 0, build, 0};
  CfgFileHeaderToBuffer(&hdr, h);
  if (CfgFileWrite(f, 0, h, sizeof h, CFG_WRITE_NOW) != 0) return -1;
  fresh_buffer();
  // All slots have their places from the start, so a later append would begin behind them.
  errFileCtx.size = ERRLOG_FILE_SIZE;
  Sink s{CFG_WRITE_NOW, false};
  write_index(&s);
  for (uint32_t i = 0; i < ERRLOG_SLOTS; ++i) write_slot(&s, i);
  if (s.failed || OssiFileSync(f) != OSSI_OK) return -1;
  return 0;
}

int InitErrorLog(int32_t) {
  // Can be set this early because WriteErrorLogEntry returns at once until the flag is raised.
  SetErrorLogWriter(WriteErrorLogEntry);
  if (CfgFileInit() != 0) return 0;
  _Thread_Disable_dispatch();
  bool again = bErrorLogInitialized != 0;
  _Thread_Enable_dispatch();
  if (again) return 1;
  // A close of an earlier handle may still be queued.
  CfgFileFlush(OSSI_WAIT_FOREVER);
  OssiMutexId m = 0;
  if (_OssiMutexCreate(&m, 1) != OSSI_OK) return 0;
  // Held before the flag goes up, so that reports of other tasks wait for the mutex instead of
  // using a half-loaded buffer.
  _OssiMutexObtain(m, OSSI_WAIT_FOREVER);
  errorlogMutex = m;
  _Thread_Disable_dispatch();
  bErrorLogInitialized = 1;
  _Thread_Enable_dispatch();
  errFileCtx = {};
  int state = open_file();
  if (state < 0) {
    OssiPrintError("Fatal error: Could not create error log");
    _Thread_Disable_dispatch();
    bErrorLogInitialized = 0;
    _Thread_Enable_dispatch();
    _OssiMutexRelease(m);
    _OssiMutexDelete(m);
    errorlogMutex = 0;
    return 0;
  }
  if (state == 1 && !load_file()) {
    OssiPrintError("Error: Could not map error log");
    if (OssiFileTruncate(errFileCtx.file, 0) != OSSI_OK) state = -1;
    else state = 0;
  }
  if (state == 0) {
    clear_buffer();
    if (ErrorlogFileCreate() != 0) OssiPrintError("Fatal error: Could not create error log");
  }
  errFileCtx.valid = 1;
  forget_repeats();
  lastTv = 0;
  Sink s{CFG_WRITE_QUEUED, false};
  write_time_marker(&s);
  // Bypasses the repeat logic, so each start leaves an entry of its own.
  _WriteErrorInternal(&s, ERRLOG_MARK_START);
  if (s.failed || !sync(&s, false)) OssiPrintError("Error: Could not sync error log");
  _OssiMutexRelease(m);
  return 1;
}

int TavroInitErrorLog(int32_t storage) { return InitErrorLog(storage) == 1 ? 0 : 19; }

int CloseErrorLog() {
  if (!initialized()) return 1;
  if (_OssiMutexObtain(errorlogMutex, ERRLOG_MUTEX_WAIT) != OSSI_OK) return 0;
  Sink s{CfgFileIsWriter() ? CFG_WRITE_NOW : CFG_WRITE_QUEUED, false};
  // The count of a running burst may exist in memory only and would be lost with the close.
  write_pending_count(&s);
  sync(&s, false);
  if (CfgFileClose(errFileCtx.file) != 0) {
    OssiPrintError("Fatal error: Could not close error log file");
    _OssiMutexRelease(errorlogMutex);
    return 0;
  }
  errFileCtx.file = nullptr;
  errFileCtx.valid = 0;
  _Thread_Disable_dispatch();
  // Lowered before the mutex goes away, so that new reports stop at the flag.
  bErrorLogInitialized = 0;
  _Thread_Enable_dispatch();
  OssiMutexId m = errorlogMutex;
  errorlogMutex = 0;
  _OssiMutexRelease(m);
  _OssiMutexDelete(m);
  return 1;
}

int ErrorlogFileDelete(int32_t) {
  if (OssiFileRemove(ERRLOG_FILE_ID, 0, 0) == OSSI_OK) return 0;
  OssiFileHandle* f = nullptr;
  // A failed removal may only mean that there was no file; opening it tells the two apart.
  if (OssiFileOpen(ERRLOG_FILE_ID, "rb", 0, 0, &f) == OSSI_ENOENT) return 0;
  if (f != nullptr) OssiFileClose(f);
  return -1;
}
