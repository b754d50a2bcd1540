/*
 * Drives a firmware download as a state machine, one request at a time. ProcessApplMgmtRequest
 * checks module, length and lock, then start, write, commit or close moves applDlCtrl.state and
 * fills the answer. The slow work, preparing and committing, runs in threads of its own, and the
 * tool learns the outcome by repeating start or commit. While the state is PREPARING or
 * COMMITTING, the thread works with applFmwUpd and the window fields, so the request handlers
 * leave them alone until it publishes a new state.
 */
#include "firmware/app/applmgmt.h"

#include <cstring>

#include "firmware/app/devcfg.h"
#include "firmware/app/mgmtmsg.h"
#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/fmw_update.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

ApplDlCtrl applDlCtrl{};
FmwUpdateCtx* applFmwUpd = nullptr;

namespace {

constexpr uint8_t kModule = 0x82;
constexpr uint8_t kVersion = 4;
constexpr int kThreadPriority = 128;
constexpr uint32_t kThreadStack = 1024;
constexpr uint32_t kNameBytes = 32;
// Sent as the window when the preparation failed. A thread that could not be started is answered
// with a window of 0 instead.
constexpr uint32_t kNoWindow = 0xFFFFFFFF;

uint32_t now() {
  rtems_interval t = 0;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t);
  return uint32_t(t);
}

// The acquire load pairs with the release store in publish: a handler that sees PREPARED or
// COMMITTED also sees the window and context written before it.
uint32_t state() { return applDlCtrl.state.load(std::memory_order_acquire); }
void publish(uint32_t s) { applDlCtrl.state.store(s, std::memory_order_release); }

// The unsigned difference stays right when the tick counter wraps. At 1000 ticks per second the
// limit is 60000 ticks.
bool stale() { return now() - applDlCtrl.last_activity >= APPL_DL_STALE_S * time_ticks_per_second(); }

// A thread of the module: 0 when it runs.
int start_thread(OssiThreadFunc entry, uintptr_t arg) {
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kThreadPriority, kThreadStack, entry, arg, 0) != OSSI_OK) return -1;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    // A thread that was created but did not start would keep its resources, so it is deleted.
    _OssiThreadDelete(tid);
    return -1;
  }
  return 0;
}

void close_update() {
  if (applFmwUpd != nullptr) fmw_update_close(applFmwUpd);
  // Cleared so that a second close does nothing and a write without an open update is refused.
  applFmwUpd = nullptr;
}

void status_window(MgmtAnswer* a, uint8_t status, uint32_t window) {
  a->u8(status);
  a->u32(window);
}

void start(MgmtAnswer* a, uint32_t size) {
  switch (state()) {
    case APPL_DL_PREPARING:
      status_window(a, APPL_ST_PREPARING, 0);
      return;
    case APPL_DL_PREPARED:
      applDlCtrl.last_activity = now();
      // The poll that finds the preparation done receives the window and opens it for writing. The
      // size in this repeated request is not used.
      publish(APPL_DL_READY);
      status_window(a, APPL_ST_DONE, applDlCtrl.window);
      return;
    case APPL_DL_PREPARE_FAILED:
      // The failure is reported once; the next start then begins a new download.
      publish(APPL_DL_IDLE);
      status_window(a, APPL_ST_FAILED, kNoWindow);
      return;
    default:
      break;
  }
  // A download in progress stays as it is: while it is active, and while
  // its commit runs (the commit thread uses its context).
  const uint32_t s = state();
  if ((s != APPL_DL_IDLE && !stale()) || s == APPL_DL_COMMITTING) {
    status_window(a, APPL_ST_BUSY, 0);
    return;
  }
  // A stale download is dropped whole.
  close_update();
  applDlCtrl.size = size;
  applDlCtrl.window_offset = 0;
  applDlCtrl.window = 0;
  applDlCtrl.last_activity = now();
  // Published before the thread starts. The thread may finish before start_thread returns, and a
  // later store would overwrite its result.
  publish(APPL_DL_PREPARING);
  if (start_thread(ApplFlashPrepareThread, size) != 0) {
    publish(APPL_DL_IDLE);
    status_window(a, APPL_ST_FAILED, 0);
    return;
  }
  status_window(a, APPL_ST_PREPARING, 0);
}

void write(MgmtAnswer* a, const uint8_t* d, uint32_t n) {
  uint32_t s = state();
  if (s != APPL_DL_READY && s != APPL_DL_WRITING) {
    a->fail(1);
    return;
  }
  if (s == APPL_DL_READY) publish(APPL_DL_WRITING);
  // The offset counts from the start of the image and is in bytes 2 to 5, the count is in byte 6,
  // and the data starts at byte 7 with one more byte after it. A count of 16 therefore needs a
  // request of 24 bytes.
  const int32_t offset = int32_t(MgmtBe32(d + 2));
  const uint32_t count = d[6];
  const int32_t first = int32_t(applDlCtrl.window_offset);
  const int32_t end = int32_t(applDlCtrl.window_offset + applDlCtrl.window);
  // The service wants the position inside the window: with the window at 65536, image offset 65600
  // is written at 64. A write shorter than count is refused like a wrong offset.
  if (offset < first || offset >= end || n != count + 8 || applFmwUpd == nullptr ||
      fmw_update_write_at(applFmwUpd, d + 7, count, uint32_t(offset - first)) != int(count)) {
    a->fail(1);
    return;
  }
  applDlCtrl.last_activity = now();
}

// 1 when the request is not taken in this state.
int commit(MgmtAnswer* a) {
  const uint32_t s = state();
  if (s == APPL_DL_IDLE || s >= APPL_DL_PREPARING) return 1;
  applDlCtrl.last_activity = now();
  switch (s) {
    case APPL_DL_READY:
      // Nothing has been written since the window was handed out, so the answer is simply given
      // again. A tool that lost the answer to its commit can repeat the request.
      status_window(a, APPL_ST_DONE, applDlCtrl.window);
      return 0;
    case APPL_DL_WRITING:
      // Stored before the thread exists, for the same reason as in start: the thread's own result
      // must come last.
      publish(APPL_DL_COMMITTING);
      if (start_thread(ApplFlashThread, 0) != 0) {
        // The window is still there to be committed again.
        publish(APPL_DL_WRITING);
        status_window(a, APPL_ST_FAILED, 0);
        return 0;
      }
      status_window(a, APPL_ST_BUSY, 0);
      return 0;
    case APPL_DL_COMMITTING:
      status_window(a, APPL_ST_BUSY, 0);
      return 0;
    case APPL_DL_COMMITTED:
      // The first poll after the commit opens the next window, whose length it returns.
      publish(APPL_DL_READY);
      status_window(a, APPL_ST_DONE, applDlCtrl.window);
      return 0;
    case APPL_DL_COMMIT_FAILED:
      // The state stays as it is: further writes are refused until close, or a start after the
      // download went stale, drops the update.
      status_window(a, APPL_ST_COMMIT_FAILED, 0);
      return 0;
    default:
      return 1;
  }
}

int close(MgmtAnswer* a) {
  switch (state()) {
    case APPL_DL_READY:
    case APPL_DL_WRITING:
    case APPL_DL_COMMITTED:
    case APPL_DL_COMMIT_FAILED:
      close_update();
      publish(APPL_DL_IDLE);
      a->u8(APPL_ST_DONE);
      return 0;
    case APPL_DL_IDLE:
      a->u8(APPL_ST_DONE);
      return 0;
    case APPL_DL_COMMITTING:
      // The commit thread still uses the context, so it is not closed now; the tool has to ask
      // again.
      applDlCtrl.last_activity = now();
      a->u8(APPL_ST_BUSY);
      return 0;
    default:
      // The preparation states land here, where the prepare thread may be using the context.
      return 1;
  }
}

uint16_t tag16(uint32_t id) {
  uint16_t v = 0;
  _systag_read(id, &v, sizeof v);
  return v;
}

void reset_applmgmt() {
  applDlCtrl.state.store(APPL_DL_IDLE);
  applDlCtrl.window = applDlCtrl.size = applDlCtrl.last_activity = applDlCtrl.window_offset = 0;
  applFmwUpd = nullptr;
}

}  // namespace

void ApplFlashPrepareThread(uintptr_t size, uintptr_t) {
  FmwUpdateCtx* c = fmw_update_open();
  if (c == nullptr) {
    publish(APPL_DL_PREPARE_FAILED);
    return;
  }
  // Set before the update is started, so that close_update finds the context on the failure path.
  applFmwUpd = c;
  const FmwUpdateRequest req{FMW_BY_INDEX, 1, uint32_t(size), 0};
  FmwUpdateInfo info{};
  if (fmw_update_start(c, &req) < 0 || fmw_update_info(c, &info) != 0) {
    close_update();
    publish(APPL_DL_PREPARE_FAILED);
    return;
  }
  applDlCtrl.window = info.sector_size;
  publish(APPL_DL_PREPARED);
}

void ApplFlashThread(uintptr_t, uintptr_t) {
  const int r = fmw_update_commit(applFmwUpd);
  // Adds the length of the window just committed, so it has to come before the next length is
  // stored: after a first window of 16384 bytes the offset is 16384.
  applDlCtrl.window_offset += applDlCtrl.window;
  FmwUpdateInfo info{};
  if (r >= 0 && fmw_update_info(applFmwUpd, &info) == 0) {
    applDlCtrl.window = info.sector_size;
    publish(APPL_DL_COMMITTED);
  } else {
    publish(APPL_DL_COMMIT_FAILED);
  }
}

int ProcessApplMgmtMessage(TavroMsgIn*) { return 1; }

int ProcessApplMgmtRequest(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule)) return 1;
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  const uint8_t cmd = d[1];
  MgmtAnswer a;
  // The lengths are checked before any field is read: command 2 reads up to byte 6 and so needs at
  // least 7 bytes. Unknown commands and wrong lengths return 1 without an answer.
  switch (cmd) {
    case 1:
      if (n != 7) return 1;
      break;
    case 2:
      if (n < 7) return 1;
      break;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      if (n != 3) return 1;
      break;
    default:
      return 1;
  }
  // Commands 5 to 7 only read identity values, so they are answered on a locked device too.
  if (cmd <= 4 && DeviceLocked()) {
    // A refused request changes nothing of a download.
    a.fail(1);
    return MgmtAnswerSend(r, a);
  }
  switch (cmd) {
    case 1:
      start(&a, MgmtBe32(d + 2));
      break;
    case 2:
      write(&a, d, n);
      break;
    case 3:
      if (commit(&a) != 0) return 1;
      break;
    case 4:
      if (close(&a) != 0) return 1;
      break;
    case 5: {
      a.u32(kbf_my_version());
      a.u32(kbf_my_timestamp());
      char name[kNameBytes] = {};
      // The name field has a fixed 32 bytes, padded with zeros. A name of 32 characters or more
      // fills it without a terminator.
      if (const char* s = kbf_my_name()) std::memcpy(name, s, strnlen(s, sizeof name));
      a.bytes(name, sizeof name);
      break;
    }
    case 6:
      a.u16(tag16(SYSTAG_PLATFORM_ID));
      a.u16(tag16(SYSTAG_DEVICE_ID));
      break;
    default:
      a.u16(tag16(SYSTAG_VENDOR_ID));
      break;
  }
  return MgmtAnswerSend(r, a);
}

int RegisterApplMgmtModuleEx(KdiHandle device) {
  return ESCRegisterNmModuleEx(kModule, kVersion, ProcessApplMgmtMessage, ProcessApplMgmtRequest, device);
}

int RegisterApplMgmtModule() { return RegisterApplMgmtModuleEx(0); }

BSP_STARTUP_ENTRY(app_applmgmt, "applmgmt", 90, nullptr, reset_applmgmt);
