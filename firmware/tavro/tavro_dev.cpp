/*
 * Opens, configures, starts, stops, resets and lists stack devices. Callers on other threads use
 * front ends that fill the one mailbox block between TavroApiBegin and TavroApiEnd, while the Be
 * functions serve that block on the stack task and leave a result code in it. A download needs a
 * device that is not running, a start needs an opened one, and stopping or closing a running
 * device takes it out of the network first. Listing devices and transceivers, clearing the stored
 * data and setting the display name work directly on the calling thread, without the mailbox.
 */
#include "firmware/tavro/tavro_dev.h"

#include <cstdio>
#include <cstring>

#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_mbox.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_task.h"
#include "firmware/tavro/unitmem.h"
#include "platform/executive/executive.h"

namespace {

constexpr int32_t kClearedDevices = 10;
// Used by download() for a word given as -1. Entries 5 and 6 are not applied, since the loop there
// skips those two words.
constexpr int32_t kQnDefaults[12] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32};
// Highest accepted values of words 0 to 4; the lowest is 0 for all five. A value equal to its
// limit still passes.
constexpr int32_t kQnLimits[5] = {2, 65535, 4096, 4096, 65535};

TavroUnitCtx* dev_of(const TavroApiBlock* b) { return GetQnCtxFromHandle(b->handle); }

void post_device(TavroUnitCtx* dev, uint32_t event) {
  KdiHandle h = dev->handle;
  TavroExtModulePostEventDevice(dev->index, event, &h, 1);
}

// Takes a running device out of the network and announces it stopped.
void stop_device(TavroUnitCtx* dev) {
  DisableNetwork(dev, TAVRO_FILTER_DISABLED);
  // The state falls back to opened, not closed, so the device can be started again without a new
  // download.
  dev->state = TAVRO_DEV_OPENED;
  post_device(dev, TAVRO_EXT_STOPPED);
}

// The clock code of a usable rate, 0 for one the chip cannot use.
int32_t clock_code(uint32_t usable) {
  // The rate must match exactly: 10000000 gives 5, while 10000001 gives 0, which download() turns
  // into error 24.
  switch (usable) {
    case 5000000:
      return 4;
    case 10000000:
      return 5;
    case 20000000:
      return 6;
    case 40000000:
      return 7;
    default:
      return 0;
  }
}

// Brings an opened device to running; the caller has checked the state. With a valid file, an
// unclaimed static NV ends the start with 6 before anything is announced or changed. Without one
// the file is rewritten first, and a failed rewrite is reported as 6 while the device still goes
// on to running.
int start_one(TavroUnitCtx* dev) {
  int result = 0;
  TavroNode& n = dev->node;
  if (n.file_valid) {
    // Every stored static NV must have been claimed since the download.
    for (uint32_t i = 0; n.nvs != nullptr && i < n.mem.nv_table_size; ++i) {
      // Undefined and dynamic entries are passed over. If nv_bytes is null no NV counts as
      // claimed, so a single defined static NV is enough for 6.
      if (n.nvs[i].defined && !n.nvs[i].dynamic && (dev->nv_bytes == nullptr || dev->nv_bytes[i] == 0)) return 6;
    }
  } else if (UnitMemFileRewrite(dev, 1) != 0) {
    result = 6;
  }
  post_device(dev, TAVRO_EXT_STARTED);
  SetNodeStateInQn(dev);
  dev->state = TAVRO_DEV_RUNNING;
  return result;
}

// Loads the device configuration and returns 0 or an error code. *io is written only on success,
// so a refused caller keeps its own values. *opened turns true once any file of an earlier
// download has been given up; from then on the caller has to undo the memory file and index tables
// on failure. Mode 0 uses the given configuration; mode 1 prefers the stored one and falls back on
// the given one.
uint8_t download(TavroUnitCtx* dev, const KdiConfig* given, TavroQnInitParams* io, int32_t mode, bool* opened) {
  if (given == nullptr && mode != 1) return 12;
  if (dev->state == TAVRO_DEV_RUNNING) return 11;
  TavroQnInitParams in = *io;
  // The chip clock from the chip; without an answer, from the record.
  KdiSelection sel{};
  KdiXcvrInfo info{};
  // What the chip reports outranks the caller's clock words. The code comes from the usable rate,
  // 40000000 giving 7, but the word in hertz takes clock_hz.
  if (KdiSelect(dev->handle, &sel, &info, nullptr, nullptr) == KDI_OK && info.usable_rate != 0) {
    int32_t code = clock_code(info.usable_rate);
    if (code == 0) return 24;
    in.w[TAVRO_QN_CLOCK_CODE] = code;
    in.w[TAVRO_QN_CLOCK_HZ] = int32_t(info.clock_hz);
  } else if (in.w[TAVRO_QN_CLOCK_CODE] == -1) {
    // With no answer from the chip and no code from the caller, 6 and 20000000 are taken together,
    // the same pair that clock_code() forms.
    in.w[TAVRO_QN_CLOCK_CODE] = 6;
    in.w[TAVRO_QN_CLOCK_HZ] = 20000000;
  }
  if (in.w[TAVRO_QN_CLOCK_HZ] == -1) in.w[TAVRO_QN_CLOCK_HZ] = 20000000;
  for (int i = 0; i <= 11; ++i) {
    // Here -1 means that no value was given. Word 1 left at -1 becomes 15, for instance, while
    // words 5 and 6 pass through as they came.
    if ((i <= 4 || i >= 7) && in.w[i] == -1) in.w[i] = kQnDefaults[i];
  }
  for (int i = 0; i <= 4; ++i) {
    // Runs after the defaults are filled in, so a negative value found here was given as such by
    // the caller. Word 2 may be 4096 but not 4097.
    if (in.w[i] < 0 || in.w[i] > kQnLimits[i]) return 12;
  }
  TavroQnInitParams p = in;
  const bool marker = in.w[TAVRO_QN_MARKER] == TAVRO_INIT_MARKER;
  // Only a record carrying the marker may set these words. Without it fixed values replace
  // whatever they held, and of the service-pin filter only the lowest bit counts, so 3 becomes 1.
  if (!marker) {
    p.w[TAVRO_QN_CAPABILITY] = 0;
    p.w[TAVRO_QN_FILE_VERSION] = -1;
    p.w[TAVRO_QN_CLASSIC] = 0;
    p.w[TAVRO_QN_SP_FILTER] = in.w[TAVRO_QN_SP_FILTER] & 1;
  }
  // The classic setting narrows the limits of the first two words; their defaults, 2 and 15, just
  // meet it.
  if (p.w[TAVRO_QN_CLASSIC] != 0 && (p.w[0] > 2 || p.w[1] > 15)) return 12;
  dev->params = p;
  // A file still open from an earlier download has to be shut down before the calls below set it
  // up anew.
  if (dev->node.file != nullptr) UnitMemFileShutdown(dev);
  *opened = true;
  if (UnitFlashMemInit(dev) != 0) return 13;
  if (UnitMemFileInit(p.w[TAVRO_QN_FILE_VERSION], dev, stackInitGlobals.w[TAVRO_IP_STORAGE]) < 0) {
    _ErrorFunctionLong(0x20005, "Could not allocate qn device names memory!");
    return 6;
  }
  // Negative is a failure, 0 means that nothing was stored, and a positive value that stored data
  // was mapped.
  int mapped = UnitMemFileMap(dev);
  if (mapped < 0) {
    _ErrorFunctionLong(0x20005, "Could not allocate nv memory!");
    return 8;
  }
  dev->stored = mapped > 0 ? 1 : 0;
  if (!dev->stored) {
    // Nothing stored and nothing given leaves no configuration to load. Otherwise the missing data
    // is only logged and the checks go on.
    if (mode == 1 && given == nullptr) return 18;
    _ErrorFunctionShort(0x0102000B);
  }
  bool new_cfg = false;
  // Mode 1 with stored data ignores a given configuration and keeps the stored one. A mode other
  // than 0 and 1 ends with 12 here, when the file is already open.
  if (mode == 0 || (mode == 1 && !dev->stored)) {
    if (given == nullptr) return 12;
    // A configuration whose timing cannot be read is refused before it
    // reaches the chip.
    if (p.w[TAVRO_QN_CLOCK_CODE] < 4 || p.w[TAVRO_QN_CLOCK_CODE] > 7) return 24;
    if (!QnConfigConvertible(dev, given)) return 12;
    dev->node.kdi.cfg = *given;
    new_cfg = true;
  } else if (mode != 1) {
    return 12;
  }
  if (AllocIndexTables(dev) != 0) return 8;
  // The choice depends on stored data alone, so mode 0 with a new configuration still restores the
  // tables if something was stored.
  if (dev->stored) {
    RestoreSelectorIndexTab(dev);
    RestoreGroupIndexTab(dev);
  } else {
    InitGroupTable(dev);
  }
  KdiConfig& cfg = dev->node.kdi.cfg;
  // Bit 0 is set when word 17 is zero and bit 1 when word 16 is zero: both zero gives 0x23,
  // neither gives 0x20.
  dev->xmt_flags = 0x20 | (cfg.W(17) == 0 ? 1 : 0) | (cfg.W(16) == 0 ? 2 : 0);
  cfg.W(8) = TAVRO_FILTER_LOADING;
  // The chip gets a seed from OssiSeed in word 1, but the record keeps its own. The old value is
  // put back before the result is checked, so it survives a refusal as well.
  uint32_t seed = cfg.W(1);
  cfg.W(1) = OssiSeed();
  uint32_t r = KdiSetConfig(dev->handle, &cfg, nullptr);
  cfg.W(1) = seed;
  if (r != KDI_OK) {
    dev->state = TAVRO_DEV_CLOSED;
    return 6;
  }
  SetSPMsgFilter(dev);
  if (ConfigureNodeId(dev) != 0) {
    // No valid unique id: the node does not run.
    dev->state = TAVRO_DEV_CLOSED;
    return 6;
  }
  dev->state = TAVRO_DEV_OPENED;
  if (new_cfg) MapQnConfigToEIAConfig(dev, &cfg);
  RegisterKdiEvents(dev);
  if (dev->node.file_valid) {
    // All three records are attempted even after one fails, and w remembers the failure. The sync
    // comes last, once they have been queued.
    int w = WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
    if (WriteKdiCfgRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) w = -1;
    if (WriteSelfdocRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) w = -1;
    if (w < 0) {
      TavroSyncFailed();
      return 8;
    }
    if (UnitMemFileSync(dev) < 0) return 8;
  }
  // The accepted values go back; the service-pin filter option in its own
  // word also without the marker.
  if (marker) {
    *io = p;
  } else {
    for (int i = 0; i <= 13; ++i) io->w[i] = p.w[i];
    io->w[15] = p.w[15];
    io->w[TAVRO_QN_SP_FILTER] = p.w[TAVRO_QN_SP_FILTER];
  }
  return 0;
}

}  // namespace

// ---- back ends ---------------------------------------------------------------------

void TavroOpenQnBe(TavroApiBlock* b) {
  // Ends the name whatever the block holds. A failed open shows only as handle 0, since the result
  // is 0 either way and TavroOpenQn looks at the handle.
  b->rec[GLOBMEM_NAME_SIZE - 1] = 0;
  b->handle = OpenQN(reinterpret_cast<const char*>(b->rec));
  b->result = 0;
}

void TavroCloseQnBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  // The stop is announced before the close, and it stands even if CloseQN then fails.
  if (dev->state == TAVRO_DEV_RUNNING) stop_device(dev);
  b->result = CloseQN(dev) == 0 ? 0 : 1;
}

void TavroDownloadQnConfigBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  KdiConfig given{};
  std::memcpy(&given, b->rec, sizeof given);
  TavroQnInitParams p;
  std::memcpy(&p, b->rec2, sizeof p);
  bool opened = false;
  // given[0] tells whether a configuration came with the request; rec cannot, because
  // TavroApiBegin leaves the bytes of earlier requests in it.
  uint8_t r = download(dev, b->given[0] ? &given : nullptr, &p, b->a[0], &opened);
  // An error before the file was touched leaves the earlier file and index tables in place; only a
  // later one clears them away.
  if (r != 0 && opened) {
    UnitMemFileShutdown(dev);
    FreeIndexTables(dev);
  }
  std::memcpy(b->rec2, &p, sizeof p);
  b->result = r;
}

// With a[0] at 0 one device is started by its handle, with 1 every opened device. Result 1 covers
// an unknown handle and a device that is not opened alike.
void TavroStartBe(TavroApiBlock* b) {
  int32_t all = b->a[0];
  if (all == 0) {
    TavroUnitCtx* dev = dev_of(b);
    b->result = dev == nullptr || dev->state != TAVRO_DEV_OPENED ? 1 : uint8_t(start_one(dev));
    return;
  }
  if (all != 1) {
    b->result = 1;
    return;
  }
  b->result = 0;
  for (int32_t i = 0; i < iNumQnRequested; ++i) {
    // Devices in another state are passed over without an error. The first failure ends the loop:
    // devices started before it stay running and later ones are not tried.
    if (unitCtx[i].state != TAVRO_DEV_OPENED) continue;
    if (start_one(&unitCtx[i]) != 0) {
      b->result = 6;
      return;
    }
  }
}

// A single device that is not running gives 16, but stopping all devices gives 0 even if none was
// running.
void TavroStopBe(TavroApiBlock* b) {
  int32_t all = b->a[0];
  if (all == 0) {
    TavroUnitCtx* dev = dev_of(b);
    if (dev == nullptr) {
      b->result = 1;
    } else if (dev->state != TAVRO_DEV_RUNNING) {
      b->result = 16;
    } else {
      stop_device(dev);
      b->result = 0;
    }
    return;
  }
  if (all != 1) {
    b->result = 1;
    return;
  }
  for (int32_t i = 0; i < iNumQnRequested; ++i) {
    if (unitCtx[i].state == TAVRO_DEV_RUNNING) stop_device(&unitCtx[i]);
  }
  b->result = 0;
}

void TavroResetBe(TavroApiBlock* b) {
  ResetStack(nullptr);
  b->result = 0;
}

void TavroResetExBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  ResetInterface(dev, nullptr);
  b->result = 0;
}

void TavroGetCurrentXcvrBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  const uint8_t* e = dev->node.kdi.cfg.e;
  // The id is held as four bytes, highest first: 0, 0, 1, 2 becomes 258.
  b->a[1] = int32_t(uint32_t(e[12]) << 24 | uint32_t(e[13]) << 16 | uint32_t(e[14]) << 8 | e[15]);
  b->result = 0;
}

// ---- front ends ----------------------------------------------------------------------

namespace {

// The round trip for requests that need a handle and at most one integer. The result is read
// before TavroApiEnd, because the block belongs to the next caller once the lock is released. A
// failed TavroApiBegin holds no lock, so that path must not call TavroApiEnd.
int plain(uint32_t code, KdiHandle h, int32_t arg) {
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = arg;
  int w = TavroApiWait();
  int r = w == 0 ? tavroApiData.result : TAVRO_API_TIMEOUT;
  TavroApiEnd();
  return r;
}

}  // namespace

// Returns 0 for a null name, a timeout and a failed open alike. A name that is too long is cut to
// GLOBMEM_NAME_SIZE - 1 characters.
KdiHandle TavroOpenQn(const char* name) {
  if (name == nullptr) return 0;
  if (TavroApiBegin(TAVRO_API_OPEN_QN) != 0) return 0;
  std::memset(tavroApiData.rec, 0, GLOBMEM_NAME_SIZE);
  std::strncpy(reinterpret_cast<char*>(tavroApiData.rec), name, GLOBMEM_NAME_SIZE - 1);
  KdiHandle h = TavroApiWait() == 0 ? tavroApiData.handle : 0;
  TavroApiEnd();
  return h;
}

int TavroCloseQn(KdiHandle h) { return plain(TAVRO_API_CLOSE_QN, h, 0); }

int TavroDownloadQnConfig(KdiHandle h, const KdiConfig* cfg, TavroQnInitParams* params, int32_t mode) {
  if (TavroApiBegin(TAVRO_API_DOWNLOAD_CONFIG) != 0) return TAVRO_API_TIMEOUT;
  TavroApiBlock& b = tavroApiData;
  b.handle = h;
  b.a[0] = mode;
  b.given[0] = cfg != nullptr ? 1 : 0;
  if (cfg != nullptr) std::memcpy(b.rec, cfg, sizeof *cfg);
  TavroQnInitParams p;
  // Without params the words go out as -1, which download() replaces by defaults. It has none for
  // words 5 and 6, so these are set to 0 here.
  if (params != nullptr) {
    p = *params;
  } else {
    for (int32_t& v : p.w) v = -1;
    p.w[5] = p.w[6] = 0;
  }
  std::memcpy(b.rec2, &p, sizeof p);
  int w = TavroApiWait();
  int r = w == 0 ? b.result : TAVRO_API_TIMEOUT;
  // Copied back for a refused request too; download() leaves the values as sent in that case.
  if (w == 0 && params != nullptr) std::memcpy(params, b.rec2, sizeof *params);
  TavroApiEnd();
  return r;
}

int TavroConfigInterface(KdiHandle h, uint32_t xcvr, TavroQnInitParams* params, int32_t mode) {
  // No configuration is passed for id 0, which download() accepts only in mode 1.
  if (xcvr == 0) return TavroDownloadQnConfig(h, nullptr, params, mode);
  KdiSelection sel{};
  sel.id[0] = xcvr;
  KdiXcvrInfo info{};
  KdiConfig cfg{};
  uint32_t r = KdiSelect(h, &sel, &info, &cfg, nullptr);
  // The id is first tried in position 0. If the chip reports no port 0, the first of ports 1 and 2
  // it does report is tried instead, and that second answer decides.
  if ((r == KDI_OK || r == KDI_ERROR_NO_XCVR_FOUND) && info.ports[0] == 0) {
    for (uint32_t port = 1; port <= 2; ++port) {
      if (!info.ports[port]) continue;
      sel = {};
      sel.id[port] = xcvr;
      sel.port = port;
      r = KdiSelect(h, &sel, &info, &cfg, nullptr);
      break;
    }
  }
  switch (r) {
    case KDI_OK:
      return TavroDownloadQnConfig(h, &cfg, params, mode);
    case KDI_ERROR_INVALID_HANDLE:
    case KDI_ERROR_NO_CHIP:
      return 1;
    case KDI_ERROR_OUT_OF_RANGE:
    case 201:
      return 12;
    case KDI_ERROR_NOT_SUPPORTED:
      return 22;
    case KDI_ERROR_NO_XCVR_FOUND:
      return 26;
    case KDI_ERROR_CHANNEL_NO_XCVR:
      return 25;
    default:
      return 23;
  }
}

int TavroStart(KdiHandle h, int32_t all) { return plain(TAVRO_API_START, h, all); }
int TavroStop(KdiHandle h, int32_t all) { return plain(TAVRO_API_STOP, h, all); }
int TavroReset() { return plain(TAVRO_API_RESET, 0, 0); }
int TavroResetEx(KdiHandle h) { return plain(TAVRO_API_RESET_EX, h, 0); }

int TavroGetCurrentXcvr(KdiHandle h, uint32_t* id) {
  if (id == nullptr) return 12;
  // Tested before taking the lock, so that a stopped stack gives 16 and not the timeout code of
  // TavroApiBegin.
  if (!stackRunning) return 16;
  if (TavroApiBegin(TAVRO_API_GET_CURRENT_XCVR) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  int w = TavroApiWait();
  int r = w == 0 ? tavroApiData.result : TAVRO_API_TIMEOUT;
  if (r == 0) *id = uint32_t(tavroApiData.a[1]);
  TavroApiEnd();
  return r;
}

int TavroSPMessageSend(KdiHandle h) {
  if (!stackRunning) return 16;
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  if (dev == nullptr) return 1;
  if (dev->state != TAVRO_DEV_RUNNING) return 16;
  // Bypasses the mailbox: only the scheduler row for this device index is signalled, so 0 does not
  // mean that the message has gone out.
  TavroSchedSignal(tavro_row_service_pin(uint32_t(dev->index)));
  return 0;
}

// Lists devices from the name in list[0] on, which must therefore be set before the call; an empty
// name starts at the first device. next receives the name to resume from, empty at the end. After
// an error *size still counts the entries already filled, and next is not written.
int TavroGetDevice(TavroDeviceListEntry* list, int32_t* size, char* next) {
  if (list == nullptr || size == nullptr) return 10;
  if (*size <= 0) return 12;
  char name[GLOBMEM_NAME_SIZE] = {};
  std::memcpy(name, list[0].name, strnlen(list[0].name, sizeof name - 1));
  int32_t filled = 0;
  char following[16] = {};
  // An empty start name costs one extra pass that only fetches the first name. With devices A, B
  // and C and room for two, the first pass fills nothing, the next two fill A and B, and C is the
  // name to resume from.
  bool described = name[0] != '\0';
  for (;;) {
    KdiDeviceInfo info{};
    uint32_t r = KdiGetDeviceInfo(name[0] != '\0' ? name : nullptr, following, &info);
    if (r != KDI_OK) {
      *size = filled;
      return r == KDI_ERROR_OUT_OF_RANGE ? 12 : r == KDI_ERROR_NO_CHIP ? 1 : r == KDI_ERROR_NOT_SUPPORTED ? 22 : 23;
    }
    if (described && name[0] != '\0') {
      TavroDeviceListEntry& e = list[filled++];
      e = {};
      e.available = info.free;
      std::snprintf(e.name, sizeof e.name, "%s", name);
      if (info.iface[0] == '\0') {
        std::snprintf(e.description, sizeof e.description, "%s", name);
      } else if (info.medium[0] != '\0') {
        std::snprintf(e.description, sizeof e.description, "%s: %s", info.iface, info.medium);
      } else {
        std::snprintf(e.description, sizeof e.description, "%s", info.iface);
      }
      std::snprintf(e.first_sub, sizeof e.first_sub, "%s", info.first_sub);
    }
    described = true;
    std::snprintf(name, sizeof name, "%s", following);
    if (name[0] == '\0' || filled >= *size) break;
  }
  *size = filled;
  if (next != nullptr) std::strcpy(next, name);
  return 0;
}

int TavroGetXcvr(const char* device, TavroXcvrListEntry* list, int32_t* size, uint32_t* next) {
  if (list == nullptr || size == nullptr || device == nullptr) return 10;
  if (*size <= 0) return 12;
  KdiHandle h = KdiOpen(device);
  if (h == 0) return 1;
  uint32_t id = list[0].id;
  int32_t filled = 0;
  int result = 0;
  while (filled < *size) {
    KdiSelection sel{};
    sel.id[0] = id;
    KdiXcvrInfo info{};
    uint32_t r = KdiSelect(h, &sel, &info, nullptr, nullptr);
    // An id without a transceiver does not end the walk, which goes on with info.next_id.
    if (r != KDI_OK && r != KDI_ERROR_NO_XCVR_FOUND) {
      result = (r == KDI_ERROR_OUT_OF_RANGE || r == 201) ? 12 : r == KDI_ERROR_NO_CHIP ? 1
               : r == KDI_ERROR_NOT_SUPPORTED ? 22 : r == KDI_ERROR_XCVR_NOT_DETECTED ? 26 : 23;
      break;
    }
    uint32_t in_force = sel.id[sel.port];
    // A 0 here uses up no entry, so the loop may pass more ids than it lists.
    if (in_force != 0) {
      list[filled].id = in_force;
      std::snprintf(list[filled].name, sizeof list[filled].name, "%s", info.short_name);
      ++filled;
    }
    id = info.next_id;
    if (id == 0) break;
  }
  KdiClose(h);
  *size = filled;
  // 0 after the last id, the id to resume from after a full list, and the id that failed after an
  // error.
  if (next != nullptr) *next = id;
  return result;
}

int TavroClearNVMem(int32_t storage) {
  if (stackRunning || TavroStackAlive()) return 11;
  int r = 0;
  if (GlobMemFileDelete(storage) != 0) r = 8;
  for (int32_t i = 0; i < kClearedDevices; ++i) {
    if (UnitMemFileDelete(i, storage) != 0) r = 8;
  }
  if (ErrorlogFileDelete(storage) != 0) r = 8;
  return r;
}

int TavroSetApplDispName(const char* name) {
  if (!stackRunning) return 11;
  if (name == nullptr) return 12;
  // Starts out zeroed, so that a shorter name leaves no tail of the previous one behind.
  char copy[sizeof cApplDisplayName] = {};
  for (size_t i = 0; i < sizeof copy && name[i] != '\0'; ++i) copy[i] = name[i];
  // The stack task reads it: the copy is taken whole.
  _Thread_Disable_dispatch();
  std::memcpy(cApplDisplayName, copy, sizeof copy);
  _Thread_Enable_dispatch();
  return 0;
}

void TavroQueryStackVersion(uint32_t* major, uint32_t* minor) {
  if (major == nullptr || minor == nullptr) return;
  *major = 4;
  *minor = 0;
}

// Words 0 to 4 and 7 to 11 get the same values as kQnDefaults. Of word 5 only the first byte is
// cleared, and word 6 is left as the caller had it.
void TavroInitQnInitStruct(TavroQnInitParams* p) {
  if (p == nullptr) return;
  const int32_t v[] = {2, 15, 62, 62, 0};
  for (int i = 0; i <= 4; ++i) p->w[i] = v[i];
  const int32_t later[] = {1, 0, 0, 0, 32, 20000000, 6, 0, 0};
  for (int i = 7; i <= 15; ++i) p->w[i] = later[i - 7];
  reinterpret_cast<uint8_t*>(&p->w[5])[0] = 0;
}
