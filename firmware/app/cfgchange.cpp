#include "firmware/app/cfgchange.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/crc.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kJournalTooBig = 1u << 20;

// One record in a journal: its bytes (and the record as the change found
// it, or null) are not owned.
struct JournalEntry {
  uint8_t kind;
  uint32_t nv_area;
  uint32_t length;
  const uint8_t* data;
  const uint8_t* base;
};

// What a journal read at start left to put: entries with bytes of their
// own (data, then the base when there is one).
struct Pending {
  uint8_t kind;
  uint32_t nv_area;
  uint32_t length;
  uint8_t* data;
  bool with_base;
  const uint8_t* base() const { return with_base ? data + length : nullptr; }
};
Pending g_pending[CFG_CHANGE_MAX];
int g_pending_count = 0;

OssiMutexId g_mutex = 0;

// The change a task keeps open for its hooks.
CfgChange* g_open = nullptr;
uint32_t g_open_task = 0;

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

// One change at a time; the mutex is made at the first use.
struct Lock {
  Lock() {
    if (g_mutex == 0 && _OssiMutexCreate(&g_mutex, 1) != OSSI_OK) g_mutex = 0;
    if (g_mutex != 0) _OssiMutexObtain(g_mutex, OSSI_WAIT_FOREVER);
  }
  ~Lock() {
    if (g_mutex != 0) _OssiMutexRelease(g_mutex);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

uint32_t part() { return ossi_file_partition(CFG_JOURNAL_ID); }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The CRC of the journal; false without memory for the table.
bool crc32(const uint8_t* data, uint32_t length, uint32_t* out) {
  CrcTable* t = crc_generate_table(CRC_TYPE_CRC32_LSB, 0xEDB88320, 0xFFFFFFFF);
  if (t == nullptr) return false;
  *out = crc_generate(t, data, length);
  crc_free_table(t);
  return true;
}

int remove_journal() {
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(part(), CFG_JOURNAL_ID, &info) != 0) return 0;
  return ffs_remove(part(), CFG_JOURNAL_ID);
}

// Writes a journal of the entries (replacing any): 0 once it is whole on
// flash, -1 otherwise (then no journal is left).
int write_journal(const JournalEntry* e, int n) {
  uint32_t size = CFG_JOURNAL_HEADER + 4;
  for (int i = 0; i < n; ++i) size += CFG_JOURNAL_ENTRY_HEADER + e[i].length * (e[i].base != nullptr ? 2 : 1);
  auto* buf = static_cast<uint8_t*>(std::calloc(1, size));
  if (buf == nullptr) return -1;
  put32(buf, CFG_JOURNAL_MAGIC);
  buf[4] = uint8_t(CFG_JOURNAL_VERSION);
  buf[5] = uint8_t(CFG_JOURNAL_VERSION >> 8);
  buf[6] = uint8_t(n);
  buf[7] = uint8_t(n >> 8);
  uint32_t build = 0;
  OssiGetBuildId(&build);
  put32(buf + 8, build);
  uint32_t at = CFG_JOURNAL_HEADER;
  for (int i = 0; i < n; ++i) {
    buf[at] = e[i].kind;
    buf[at + 1] = e[i].base != nullptr ? 1 : 0;
    put32(buf + at + 4, e[i].nv_area);
    put32(buf + at + 8, e[i].length);
    std::memcpy(buf + at + CFG_JOURNAL_ENTRY_HEADER, e[i].data, e[i].length);
    at += CFG_JOURNAL_ENTRY_HEADER + e[i].length;
    if (e[i].base != nullptr) {
      std::memcpy(buf + at, e[i].base, e[i].length);
      at += e[i].length;
    }
  }
  uint32_t crc = 0;
  bool ok = crc32(buf, at, &crc);
  put32(buf + at, crc);
  // Written over any journal before it and synced once: the file holds the
  // one or the other whole.  Bytes of a longer one stay behind the CRC.
  ok = ok && ffs_write(part(), CFG_JOURNAL_ID, 0, buf, size) == int32_t(size) &&
       ffs_sync(part(), CFG_JOURNAL_ID) >= 0;
  std::free(buf);
  if (!ok) {
    remove_journal();
    report(0x60, "Could not write configuration journal");
    return -1;
  }
  return 0;
}

// The journal once nothing waits for it any more, or with what still
// waits.
void settle_journal() {
  JournalEntry e[CFG_CHANGE_MAX];
  for (int i = 0; i < g_pending_count; ++i) {
    const Pending& p = g_pending[i];
    e[i] = {p.kind, p.nv_area, p.length, p.data, p.base()};
  }
  if (g_pending_count > 0 ? write_journal(e, g_pending_count) != 0 : remove_journal() != 0) {
    report(0x61, "Could not finish configuration change");
  }
}

void drop_pending(int i) {
  std::free(g_pending[i].data);
  for (int k = i + 1; k < g_pending_count; ++k) g_pending[k - 1] = g_pending[k];
  --g_pending_count;
}

// Writes a record into its NV area, which nothing maps now: 0, or -1.
int write_area(uint32_t area, const uint8_t* data, uint32_t length) {
  uint32_t stored = 0;
  if (OssiNvMemCreate(area, &stored, 0) != OSSI_OK || (stored != 0 && stored != length)) return -1;
  auto* buf = static_cast<uint8_t*>(std::malloc(length));
  if (buf == nullptr) return -1;
  int r = -1;
  if (OssiNvMemMap(area, buf, length, OSSI_NVMEM_DIRECT, 0) == OSSI_OK) {
    std::memcpy(buf, data, length);
    r = OssiNvMemSync(area) == OSSI_OK ? 0 : -1;
    OssiNvMemRelease(area);
  }
  std::free(buf);
  return r;
}

// Reads and checks the journal: its bytes (to be freed) and size, or null
// when there is none or it is not whole (then it is removed).
uint8_t* read_journal(uint32_t* size_out) {
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(part(), CFG_JOURNAL_ID, &info) != 0) return nullptr;
  const uint32_t size = info.size;
  uint8_t* buf = size >= CFG_JOURNAL_HEADER + 4 && size < kJournalTooBig ? static_cast<uint8_t*>(std::malloc(size))
                                                                          : nullptr;
  bool ok = buf != nullptr && ffs_read(part(), CFG_JOURNAL_ID, 0, buf, size) == int32_t(size);
  ok = ok && get32(buf) == CFG_JOURNAL_MAGIC && uint16_t(buf[4] | buf[5] << 8) == CFG_JOURNAL_VERSION;
  // The entries, then the CRC of everything before it.
  const uint32_t n = ok ? uint32_t(buf[6] | buf[7] << 8) : 0;
  uint32_t at = CFG_JOURNAL_HEADER;
  ok = ok && n <= uint32_t(CFG_CHANGE_MAX);
  for (uint32_t i = 0; i < n && ok; ++i) {
    ok = size - 4 - at >= CFG_JOURNAL_ENTRY_HEADER && buf[at + 1] <= 1;
    const uint64_t bytes = ok ? uint64_t(get32(buf + at + 8)) * (buf[at + 1] + 1u) : 0;
    ok = ok && bytes <= size - 4 - at - CFG_JOURNAL_ENTRY_HEADER;
    if (ok) at += CFG_JOURNAL_ENTRY_HEADER + uint32_t(bytes);
  }
  uint32_t crc = 0;
  ok = ok && crc32(buf, at, &crc) && crc == get32(buf + at);
  if (!ok) {
    // Torn or foreign: its change never began to be put.
    std::free(buf);
    remove_journal();
    return nullptr;
  }
  *size_out = size;
  return buf;
}

// A copy's changes onto the record as it is now.
void merge_onto(const CfgRecord& r, const uint8_t* now, const uint8_t* base, const uint8_t* copy, uint8_t* out) {
  if (r.merge != nullptr) {
    r.merge(now, base, copy, out);
    return;
  }
  std::memcpy(out, now, r.size);
  for (uint32_t k = 0; k < r.size; ++k) {
    if (copy[k] != base[k]) out[k] = copy[k];
  }
}

// Puts an image.  A record that moves under a change (the device other
// puts of the same change restart) takes only what the image changed
// against `against`, onto itself as it is right now.
int put_onto(const CfgRecord& r, const uint8_t* image, const uint8_t* against) {
  if (!(r.flags & CFGREC_REPLAY_MERGE)) return r.put(image);
  auto* now = static_cast<uint8_t*>(std::calloc(1, r.size));
  auto* out = static_cast<uint8_t*>(std::malloc(r.size));
  int result = -1;
  if (now != nullptr && out != nullptr && r.get(now) == 0) {
    merge_onto(r, now, against, image, out);
    result = r.put(out);
  }
  std::free(now);
  std::free(out);
  return result;
}

void reset_cfgchange() {
  while (g_pending_count > 0) drop_pending(g_pending_count - 1);
  g_mutex = 0;
  g_open = nullptr;
  g_open_task = 0;
}

}  // namespace

CfgChange::~CfgChange() {
  for (int i = 0; i < count_; ++i) {
    std::free(entries_[i].base);
    std::free(entries_[i].copy);
  }
}

const CfgChange::Entry* CfgChange::find(const CfgRecord& record) const {
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].record == &record) return &entries_[i];
  }
  return nullptr;
}

void* CfgChange::edit(const CfgRecord& record) {
  if (const Entry* e = find(record)) return e->copy;
  if (count_ == CFG_CHANGE_MAX) {
    failed_ = true;
    return nullptr;
  }
  auto* base = static_cast<uint8_t*>(std::calloc(1, record.size));
  auto* copy = static_cast<uint8_t*>(std::malloc(record.size));
  if (base == nullptr || copy == nullptr) {
    std::free(base);
    std::free(copy);
    failed_ = true;
    return nullptr;
  }
  // A record that cannot be read now is not part of the change.
  if (record.get(base) != 0) {
    std::free(base);
    std::free(copy);
    return nullptr;
  }
  std::memcpy(copy, base, record.size);
  entries_[count_++] = {&record, base, copy};
  return copy;
}

const void* CfgChange::base(const CfgRecord& record) const {
  const Entry* e = find(record);
  return e != nullptr ? e->base : nullptr;
}

bool CfgChange::changed(const CfgRecord& record) const {
  const Entry* e = find(record);
  return e != nullptr && std::memcmp(e->base, e->copy, record.size) != 0;
}

int CfgChange::commit() {
  if (failed_) return CFG_NO_RECORD;
  Lock lock;
  // Each record as it is now, and merged: the bytes this change made
  // differ go onto it.
  uint8_t* now[CFG_CHANGE_MAX] = {};
  uint8_t* merged[CFG_CHANGE_MAX] = {};
  const CfgRecord* rec[CFG_CHANGE_MAX] = {};
  int n = 0;
  int result = CFG_OK;
  for (int i = 0; i < count_ && result == CFG_OK; ++i) {
    const Entry& e = entries_[i];
    const uint32_t size = e.record->size;
    if (std::memcmp(e.base, e.copy, size) == 0 && !(e.record->flags & CFGREC_PUT_ALWAYS)) continue;
    now[n] = static_cast<uint8_t*>(std::calloc(1, size));
    merged[n] = static_cast<uint8_t*>(std::malloc(size));
    rec[n] = e.record;
    ++n;
    if (now[n - 1] == nullptr || merged[n - 1] == nullptr || e.record->get(now[n - 1]) != 0) {
      result = CFG_NO_RECORD;
      break;
    }
    merge_onto(*e.record, now[n - 1], e.base, e.copy, merged[n - 1]);
  }
  // A journal for more than one record, or beside entries that wait.
  JournalEntry j[2 * CFG_CHANGE_MAX];
  uint8_t* packed[CFG_CHANGE_MAX] = {};
  auto journal_of = [&](uint8_t* const* images, int upto) {
    int k = 0;
    for (int i = 0; i < g_pending_count; ++i) {
      const Pending& p = g_pending[i];
      j[k++] = {p.kind, p.nv_area, p.length, p.data, p.base()};
    }
    for (int i = 0; i < upto; ++i) {
      // A record put by merging keeps, beside the image, what it is merged
      // against: the record as it is now (for the undo: the image again).
      const uint8_t* against = (rec[i]->flags & CFGREC_REPLAY_MERGE) ? (images == merged ? now[i] : merged[i]) : nullptr;
      j[k++] = {rec[i]->kind, rec[i]->nv_area, rec[i]->size, images[i], against};
      if (rec[i]->pack == nullptr || (rec[i]->flags & CFGREC_REPLAY_MERGE)) continue;
      // A packed record holds what its put changes of the record as it is
      // now; the undo puts back all of it.
      std::free(packed[i]);
      packed[i] = static_cast<uint8_t*>(std::malloc(2 * size_t(rec[i]->size)));
      if (packed[i] == nullptr) return -1;
      j[k - 1].length = rec[i]->pack(images[i], images == merged ? now[i] : nullptr, packed[i]);
      j[k - 1].data = packed[i];
    }
    return k;
  };
  const bool journal = n > 1 || g_pending_count > 0 || (n == 1 && (rec[0]->flags & CFGREC_IN_STEPS));
  int entries = result == CFG_OK && n > 0 && journal ? journal_of(merged, n) : 0;
  if (result == CFG_OK && n > 0 && journal && (entries < 0 || write_journal(j, entries) != 0)) {
    result = CFG_NOT_STORED;
  } else if (result == CFG_OK && n > 0) {
    int failed_at = -1;
    for (int i = 0; i < n && failed_at < 0; ++i) {
      if (put_onto(*rec[i], merged[i], now[i]) != 0) failed_at = i;
    }
    if (failed_at >= 0) {
      // What was put goes back (the failed one may have done a part),
      // under a journal of its own.
      result = CFG_NOT_STORED;
      entries = journal ? journal_of(now, failed_at + 1) : 0;
      if (journal && (entries < 0 || write_journal(j, entries) != 0)) {
        report(0x61, "Could not finish configuration change");
      }
      for (int i = 0; i <= failed_at; ++i) put_onto(*rec[i], now[i], merged[i]);
    }
    if (journal) settle_journal();
  }
  for (int i = 0; i < n; ++i) {
    std::free(now[i]);
    std::free(merged[i]);
    std::free(packed[i]);
  }
  return result;
}

CfgChangeScope::CfgChangeScope(CfgChange* change) : outer_(g_open), outer_task_(g_open_task) {
  g_open = change;
  g_open_task = rtems_task_self();
}

CfgChangeScope::~CfgChangeScope() {
  g_open = outer_;
  g_open_task = outer_task_;
}

CfgChange* CfgChangeOpen() { return g_open != nullptr && g_open_task == rtems_task_self() ? g_open : nullptr; }

int CfgRecoverAreas() {
  Lock lock;
  uint32_t size = 0;
  uint8_t* buf = read_journal(&size);
  if (buf == nullptr) return 0;
  while (g_pending_count > 0) drop_pending(g_pending_count - 1);
  const uint32_t n = uint32_t(buf[6] | buf[7] << 8);
  uint32_t build = 0;
  OssiGetBuildId(&build);
  const bool same_build = get32(buf + 8) == build;
  uint32_t at = CFG_JOURNAL_HEADER;
  int written = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t kind = buf[at];
    const bool with_base = buf[at + 1] != 0;
    const uint32_t area = get32(buf + at + 4);
    const uint32_t length = get32(buf + at + 8);
    const uint8_t* data = buf + at + CFG_JOURNAL_ENTRY_HEADER;
    const uint32_t bytes = length * (with_base ? 2 : 1);
    at += CFG_JOURNAL_ENTRY_HEADER + bytes;
    if (area != 0) {
      if (write_area(area, data, length) == 0) {
        ++written;
      } else {
        report(0x61, "Could not finish configuration change");
      }
      continue;
    }
    if (!same_build) continue;  // laid out by another firmware
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes != 0 ? bytes : 1));
    if (copy == nullptr) continue;
    std::memcpy(copy, data, bytes);
    g_pending[g_pending_count++] = {kind, area, length, copy, with_base};
  }
  std::free(buf);
  settle_journal();
  return written;
}

int CfgReplay(const CfgRecord& record) {
  Lock lock;
  for (int i = 0; i < g_pending_count; ++i) {
    if (g_pending[i].kind != record.kind) continue;
    const Pending& p = g_pending[i];
    uint8_t* image = nullptr;
    if (record.unpack != nullptr && !p.with_base) {
      // Packed: what the change puts, onto the record as it is now.
      auto* now = static_cast<uint8_t*>(std::calloc(1, record.size));
      image = static_cast<uint8_t*>(std::calloc(1, record.size));
      const bool ok = now != nullptr && image != nullptr && record.get(now) == 0;
      const int made = ok ? record.unpack(p.data, p.length, now, image) : 0;
      std::free(now);
      if (!ok || made != 0) {
        std::free(image);
        if (!ok) return -1;
        drop_pending(i);
        settle_journal();
        return 0;
      }
    } else if (p.length != record.size) {
      drop_pending(i);
      settle_journal();
      return 0;
    }
    const int r = image != nullptr  ? record.put(image)
                  : p.with_base     ? put_onto(record, p.data, p.base())
                                    : record.put(p.data);
    std::free(image);
    if (r != 0) return -1;
    drop_pending(i);
    settle_journal();
    return 1;
  }
  return 0;
}

int CfgPending() { return g_pending_count; }

BSP_STARTUP_ENTRY(app_cfgchange, "cfgchange", 90, nullptr, reset_cfgchange);
