/*
 * Lets callers queue file operations for one writer task, which carries them out in the order
 * posted. new_msg allocates a request, post hands it to the box, and CfgFileBgThread drains the
 * box and frees what it has executed. CfgFileInit must succeed before anything can be queued, and
 * CfgFileShutdown waits until the queue is drained. Reading, scanning and CFG_WRITE_NOW work
 * directly on the calling task, past the queue. cfgFileCtx and g_started carry the shared state.
 */
#include "firmware/tavro/cfgfile.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "firmware/board/startup.h"
#include "firmware/tavro/errreport.h"
#include "platform/executive/executive.h"

CfgFileCtx cfgFileCtx;

// One queued request: the box links, then what to do.  A write carries a
// copy of its data behind the message.
struct CfgFileMsg {
  // Must stay the first member: drain casts the link pointer back to the message.
  MsgboxMessage link;
  uint8_t type;
  OssiFileHandle* file;
  TavroUnitCtx* dev;  // of a rewrite
  CfgRewriteFn rewrite;
  const uint8_t* data;
  uint32_t length;
  int32_t offset;
  // A fence (CfgFileFlush): its state, changed with dispatching disabled.
  volatile uint8_t fence_state;
};

namespace {

constexpr uint8_t kMsgSync = 1;
constexpr uint8_t kMsgWrite = 2;
constexpr uint8_t kMsgClose = 3;
constexpr uint8_t kMsgRewrite = 4;
constexpr uint8_t kMsgFence = 5;

// Writer or waiter moves a fence out of waiting, whichever comes first, and the other one frees
// it.
constexpr uint8_t kFenceWaiting = 0;
constexpr uint8_t kFenceDone = 1;
constexpr uint8_t kFenceAbandoned = 2;

constexpr uint32_t kWarning = 0x00070004;

// The writer's start flag: 0 starting, 1 running, -1 failed.
volatile int g_started;

const CrcTable* crc_table() {
  if (cfgFileCtx.crc == nullptr) cfgFileCtx.crc = crc_generate_table(CRC_TYPE_CRC16, CFG_CRC_POLYNOMIAL, 0);
  return cfgFileCtx.crc;
}

void reset_cfgfile() {
  crc_free_table(cfgFileCtx.crc);
  cfgFileCtx = {};
  g_started = 0;
}

void warn(const char* text) { _ErrorFunctionLong(kWarning, text); }

int seek_to(OssiFileHandle* f, int32_t offset) {
  if (offset < 0) return OssiFileSeek(f, 0, OSSI_SEEK_END);
  return OssiFileSeek(f, offset, OSSI_SEEK_SET);
}

// Failures end in a warning, because post has already returned to the caller.
void execute(CfgFileMsg* m) {
  switch (m->type) {
    case kMsgSync:
      if (m->file == nullptr || OssiFileSync(m->file) != OSSI_OK) warn("Could not sync configuration data (4)");
      break;
    case kMsgWrite: {
      if (m->file == nullptr || seek_to(m->file, m->offset) != OSSI_OK) {
        warn(m->offset < 0 ? "Could not write configuration data (6)" : "Could not write configuration data (5)");
        break;
      }
      uint32_t done = 0;
      if (OssiFileWrite(m->file, m->data, m->length, &done) != OSSI_OK) {
        warn("Could not write configuration data (7)");
      } else if (done < m->length) {
        warn("Could not write configuration data  (8)");
      }
      break;
    }
    case kMsgClose:
      if (m->file != nullptr) OssiFileClose(m->file);
      m->file = nullptr;
      break;
    case kMsgRewrite:
      // The callback gets the image inside the message, which is freed after this call, so it must
      // not keep the pointer.
      if (m->rewrite(m->dev, m->data, m->length, 1) != 0) warn("Could not close configuration data (9)");
      break;
    case kMsgFence:
      break;
    default:
      TavroAssertFailed("known message type", "cfgfile");
  }
}

// Takes every queued message in order and executes it.
void drain(MsgboxHandle* box) {
  while (MsgboxMessage* link = msgbox_get_message(box)) {
    auto* m = reinterpret_cast<CfgFileMsg*>(link);
    execute(m);
    if (m->type == kMsgFence) {
      // The waiter frees a fence it still waits for; an abandoned one is
      // the writer's to free.
      _Thread_Disable_dispatch();
      // With dispatching off, the test and the change are one step to the waiter. Once the fence
      // is marked done the waiter may free it, so m is not touched again.
      bool abandoned = m->fence_state == kFenceAbandoned;
      if (!abandoned) m->fence_state = kFenceDone;
      _Thread_Enable_dispatch();
      if (abandoned) std::free(m);
    } else {
      std::free(m);
    }
  }
}

void CfgFileBgThread(uintptr_t, uintptr_t) {
  MsgboxHandle* box = msgbox_init(CFG_WRITER_CAPACITY, rtems_task_self(), CFG_EVENT_POST);
  if (box == nullptr) {
    g_started = -1;
    return;
  }
  cfgFileCtx.box = box;
  g_started = 1;
  for (;;) {
    uint32_t got = 0;
    int r = _OssiEventWait(CFG_EVENT_POST | CFG_EVENT_SHUTDOWN, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (r == OSSI_EBUSY && got == 0) continue;  // the longest wait ended
    if (r != OSSI_OK) {
      // A failed wait must not end the writer: callers keep queueing.
      warn("Could not sync configuration data (3)");
      // The pause keeps a lasting failure from spinning, and the drain serves requests whose event
      // was missed.
      _OssiThreadDelay(10);
      drain(box);
      continue;
    }
    drain(box);
    if (got & CFG_EVENT_SHUTDOWN) break;
  }
  // Everything posted before the shutdown has been written.
  _Thread_Disable_dispatch();
  cfgFileCtx.box = nullptr;
  _Thread_Enable_dispatch();
  // Takes messages that came in between the last drain and the clearing of the box.
  drain(box);
  msgbox_free(box);
  // Fetched before the release, which comes last: CfgFileShutdown then deletes the semaphore and
  // frees the CRC table.
  OssiSemId sem = cfgFileCtx.shutdown_sem;
  cfgFileCtx.thread = 0;
  g_started = 0;
  _OssiSemRelease(sem);
}

CfgFileMsg* new_msg(uint8_t type, OssiFileHandle* file, uint32_t data_length) {
  // One zeroed allocation holds message and data, so one free releases both, and offset and
  // fence_state start at 0.
  auto* m = static_cast<CfgFileMsg*>(std::calloc(1, sizeof(CfgFileMsg) + data_length));
  if (m == nullptr) return nullptr;
  m->type = type;
  m->file = file;
  m->data = reinterpret_cast<uint8_t*>(m + 1);
  m->length = data_length;
  return m;
}

int post(CfgFileMsg* m) {
  // post owns the message from here on and frees it when it cannot be queued. Null is accepted so
  // that a failed new_msg can be passed straight in.
  if (m == nullptr) return -1;
  MsgboxHandle* box = cfgFileCtx.box;
  if (box == nullptr || msgbox_post_message(box, &m->link) != 1) {
    std::free(m);
    return -1;
  }
  return 0;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_cfgfile, "cfgfile", 60, nullptr, reset_cfgfile);

// ---- headers -----------------------------------------------------------------

void CfgFileHeaderToBuffer(const CfgFileHeader* h, uint8_t* out) {
  cfg_put32(out, h->magic);
  cfg_put32(out + 4, h->kind);
  cfg_put32(out + 8, uint32_t(h->version));
  cfg_put32(out + 12, h->build_id);
  cfg_put32(out + 16, h->reserved);
}

void CfgBufferToFileHeader(const uint8_t* in, CfgFileHeader* h) {
  h->magic = cfg_get32(in);
  h->kind = cfg_get32(in + 4);
  h->version = int32_t(cfg_get32(in + 8));
  h->build_id = cfg_get32(in + 12);
  h->reserved = cfg_get32(in + 16);
}

uint16_t CfgRecCrc(const uint8_t* header) { return uint16_t(crc_generate(crc_table(), header, 10)); }

void CfgRecHeaderToBuffer(uint32_t length, uint32_t type, uint8_t* out) {
  cfg_put32(out, length);
  cfg_put32(out + 4, type);
  // Bytes 8 and 9 are set before the CRC is taken, since it covers the first 10 bytes.
  out[8] = 0;
  out[9] = 0;
  cfg_put16(out + 10, CfgRecCrc(out));
}

int CfgBufferToRecHeader(const uint8_t* in, CfgRecHeader* h) {
  h->length = cfg_get32(in);
  h->type = cfg_get32(in + 4);
  h->flag = in[8];
  h->zero = in[9];
  h->crc = cfg_get16(in + 10);
  // The length counts the header too, so a smaller value is refused; CfgFileScan relies on this
  // when it subtracts the header size.
  return h->crc == CfgRecCrc(in) && h->length >= CFG_REC_HEADER_SIZE ? 1 : 0;
}

int CfgFileScan(OssiFileHandle* file, CfgScanFn fn, void* user) {
  uint8_t* body = static_cast<uint8_t*>(std::malloc(CFG_SCAN_BODY_MAX));
  if (body == nullptr) return CFG_SCAN_READ_ERROR;
  uint32_t pos = CFG_FILE_HEADER_SIZE;
  int result = 0;
  for (;;) {
    uint8_t hdr[CFG_REC_HEADER_SIZE];
    uint32_t got = 0;
    if (CfgFileRead(file, pos, hdr, sizeof hdr, &got) != 0) {
      result = CFG_SCAN_READ_ERROR;
      break;
    }
    // A header cut short also counts as the end, not as an error.
    if (got < sizeof hdr) break;  // the end of the file
    CfgRecHeader rec{};
    if (!CfgBufferToRecHeader(hdr, &rec)) {
      result = CFG_SCAN_BAD_HEADER;
      break;
    }
    uint32_t blen = rec.length - CFG_REC_HEADER_SIZE;
    uint32_t bgot = 0;
    const uint8_t* bp = nullptr;
    // A larger body is not read and fn gets null. With a body, bgot can be below the recorded
    // length when the file ends early, and fn has to check.
    if (blen <= CFG_SCAN_BODY_MAX) {
      if (blen != 0 && CfgFileRead(file, pos + CFG_REC_HEADER_SIZE, body, blen, &bgot) != 0) {
        result = CFG_SCAN_READ_ERROR;
        break;
      }
      bp = body;
    }
    int r = fn(user, pos, &rec, bp, bgot);
    if (r < 0) {
      result = r;
      break;
    }
    // Keeps pos from wrapping: at pos 0xFFFFFF00 a length of 0x200 is above the 0xFF left.
    if (rec.length > 0xFFFFFFFFu - pos) break;  // nothing can follow
    pos += rec.length;
  }
  std::free(body);
  return result;
}

// ---- the writer --------------------------------------------------------------------

int CfgFileInit() {
  if (g_started == 1) return 0;
  if (crc_table() == nullptr) return -1;
  OssiSemId sem = 0;
  if (_OssiSemCreate(&sem, 0) != OSSI_OK) return -1;
  g_started = 0;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CFG_WRITER_PRIORITY, CFG_WRITER_STACK, CfgFileBgThread, 0, 0) != OSSI_OK) {
    _OssiSemDelete(sem);
    return -1;
  }
  // Stored before the start, because the writer takes the semaphore from cfgFileCtx when it ends.
  cfgFileCtx.thread = tid;
  cfgFileCtx.shutdown_sem = sem;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    _OssiSemDelete(sem);
    cfgFileCtx.thread = 0;
    cfgFileCtx.shutdown_sem = 0;
    return -1;
  }
  while (g_started == 0) _OssiThreadDelay(10);
  if (g_started < 0) {
    _OssiSemDelete(sem);
    cfgFileCtx.thread = 0;
    cfgFileCtx.shutdown_sem = 0;
    g_started = 0;
    return -1;
  }
  return 0;
}

int CfgFileShutdown() {
  if (g_started != 1) return 0;
  OssiSemId sem = cfgFileCtx.shutdown_sem;
  if (_OssiEventSend(cfgFileCtx.thread, CFG_EVENT_SHUTDOWN) != OSSI_OK) return -1;
  _OssiSemObtain(sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(sem);
  cfgFileCtx.shutdown_sem = 0;
  crc_free_table(cfgFileCtx.crc);
  cfgFileCtx.crc = nullptr;
  return 0;
}

int CfgFileRunning() { return g_started == 1 && cfgFileCtx.box != nullptr ? 1 : 0; }

int CfgFileIsWriter() { return cfgFileCtx.thread != 0 && rtems_task_self() == cfgFileCtx.thread ? 1 : 0; }

int CfgFileFlush(uint32_t timeout) {
  // The writer would wait for itself here.
  if (CfgFileIsWriter()) return 0;
  if (!CfgFileRunning()) return -1;
  // The fence queues behind the earlier requests, so reaching it means they were executed, though
  // not that they succeeded.
  CfgFileMsg* m = new_msg(kMsgFence, nullptr, 0);
  if (m == nullptr) return -1;
  m->fence_state = kFenceWaiting;
  if (post(m) != 0) return -1;
  // A timeout of 3 looks at the fence up to four times with delays of 1 between; 0 looks once.
  // After giving up, m belongs to the writer.
  for (uint32_t waited = 0;; ++waited) {
    _Thread_Disable_dispatch();
    bool done = m->fence_state == kFenceDone;
    if (!done && waited >= timeout) m->fence_state = kFenceAbandoned;
    _Thread_Enable_dispatch();
    if (done) {
      std::free(m);
      return 0;
    }
    if (waited >= timeout) return -1;
    _OssiThreadDelay(1);
  }
}

int32_t CfgFileQueued() {
  MsgboxHandle* box = cfgFileCtx.box;
  return box != nullptr ? box->count : 0;
}

int CfgFileRead(OssiFileHandle* file, uint32_t offset, void* buffer, uint32_t length, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (file == nullptr) return -OSSI_EINVAL;
  int r = OssiFileSeek(file, int32_t(offset), OSSI_SEEK_SET);
  if (r != OSSI_OK) return -r;
  uint32_t got = 0;
  r = OssiFileRead(file, buffer, length, &got);
  if (r != OSSI_OK) return -r;
  // A short read still returns 0, so the caller has to compare done with length.
  if (done != nullptr) *done = got;
  return 0;
}

int CfgFileWrite(OssiFileHandle* file, int32_t offset, const void* data, uint32_t length, uint32_t flags) {
  if (flags & CFG_WRITE_QUEUED) {
    // Queued takes precedence when both flags are set. The copy lets the caller reuse its data at
    // once, and 0 means queued, not written.
    CfgFileMsg* m = new_msg(kMsgWrite, file, length);
    if (m == nullptr) return -1;
    m->offset = offset;
    if (length != 0) std::memcpy(m + 1, data, length);
    return post(m);
  }
  if (flags & CFG_WRITE_NOW) {
    if (file == nullptr || seek_to(file, offset) != OSSI_OK) return -1;
    uint32_t done = 0;
    if (OssiFileWrite(file, data, length, &done) != OSSI_OK || done != length) return -1;
    return 0;
  }
  TavroAssertFailed("flags != 0", "cfgfile");
}

int CfgFileSync(OssiFileHandle* file) { return post(new_msg(kMsgSync, file, 0)); }

// The writer closes the file later, so the caller must give up the handle once this returns 0.
int CfgFileClose(OssiFileHandle* file) { return post(new_msg(kMsgClose, file, 0)); }

int CfgFileQueueRewrite(TavroUnitCtx* dev, const uint8_t* image, uint32_t length, CfgRewriteFn write) {
  CfgFileMsg* m = new_msg(kMsgRewrite, nullptr, length);
  if (m != nullptr) {
    // The image is copied but dev is kept as a pointer, so it must stay valid until the writer has
    // run the rewrite.
    m->dev = dev;
    m->rewrite = write;
    std::memcpy(m + 1, image, length);
  }
  return post(m);
}

void TavroSyncFailed() { _ErrorFunctionLong(kWarning, "Could not sync configuration data"); }
