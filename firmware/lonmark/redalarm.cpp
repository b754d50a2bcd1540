/*
 * Logs alarms in a ring of fixed records mapped to an NV memory area. A post formats the alarm's
 * text, looks back through the ring for an open record with the same code and text, and adds one
 * only if there is none; a clear stamps that record's end time. Changes pass through
 * apply_sync_rule, which writes them out or leaves them to the sync thread. RedAlarmInit has to
 * come first: until g_log.ready is set, Locked obtains nothing and the calls that need the ring
 * fail.
 */
#include "firmware/lonmark/redalarm.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

// Indexed by alarm code, so the order must follow the constants; entry 0 is blank because code 0
// marks an empty slot.
const char* const red_alarm_desc[RED_ALARM_CODES] = {
    "",
    "Ring open",
    "Twin error EIA709",
    "Twin error IP",
    "Fwd warning EIA709",
    "Fwd warning IP",
    "Fwd error EIA709",
    "Fwd error IP",
    "%s error",
    "Side 1 disconnect",
    "Side 2 disconnect",
};

namespace {

constexpr int kSyncPriority = 190;
constexpr uint32_t kSyncStack = 4096;

struct RedAlarm {
  int32_t count;
  OssiMutexId lock;
  // Slot the next record goes to, 0 to count - 1; in a full ring it holds the oldest record.
  int32_t wpos;
  uint32_t next_seq;
  RedAlarmEntry* ring;
  // The log in file format, refilled when a file read starts at position 0, so that a transfer in
  // pieces shows one state even if alarms arrive meanwhile.
  uint8_t* snapshot;
  bool ready;
  // Syncing: the tick of the last sync (0 none yet), and a change waiting
  // for the 60 s to pass, which the sync thread writes then.
  uint32_t last_sync;
  bool deferred;
  OssiSemId kick;
  OssiThreadId syncer;
  volatile bool syncer_busy;
};

RedAlarm g_log;

class Locked {
 public:
  // ready is tested first, since the mutex exists only once RedAlarmInit has created it.
  Locked() : held_(g_log.ready && _OssiMutexObtain(g_log.lock, OSSI_WAIT_FOREVER) == OSSI_OK) {}
  ~Locked() {
    if (held_) _OssiMutexRelease(g_log.lock);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_;
};

uint32_t sync_interval() { return time_ticks_per_second() * RED_ALARM_SYNC_SECONDS; }

// The time of an entry: the time of day, or on a board whose clock was
// never set the time since start (from 1970-01-01 00:00:01), so that an
// alarm is logged and closed all the same.
void now_of(OssiTimeval* now) {
  if (_OssiClockGetTOD(now) == OSSI_OK) return;
  // The added 1 keeps the seconds off 0, which in a clear time means still open: at 100 ticks per
  // second, tick 50 gives 1 and tick 250 gives 3.
  now->tv_sec = 1 + rtems_clock_ticks_since_boot() / time_ticks_per_second();
  now->tv_usec = 0;
}

int sync_now() {
  if (OssiNvMemSync(RED_ALARM_NV_AREA) != OSSI_OK) return FB_EOS;
  uint32_t now = rtems_clock_ticks_since_boot();
  // Tick 0 is stored as 1 because 0 stands for no sync yet.
  g_log.last_sync = now == 0 ? 1 : now;
  g_log.deferred = false;
  return 0;
}

// After a change (lock held): synced now, or by the sync thread once 60 s
// have passed since the last sync.
int apply_sync_rule() {
  const uint32_t now = rtems_clock_ticks_since_boot();
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it is
  // 32 ticks.
  if (g_log.last_sync == 0 || now - g_log.last_sync >= sync_interval()) return sync_now();
  // Only the first change in the interval kicks the thread; later ones find deferred set and go
  // out with the same sync.
  if (!g_log.deferred) {
    g_log.deferred = true;
    _OssiSemRelease(g_log.kick);
  }
  return 0;
}

// Sleeps without limit while nothing is deferred. A kick makes it work out what is left of the
// interval, sleep that long with the lock released, and sync on the next pass. At 100 ticks per
// second, a change 20 s after the last sync gives since 2000 and wait 4000.
void sync_thread(uintptr_t, uintptr_t) {
  for (;;) {
    uint32_t wait = OSSI_WAIT_FOREVER;
    {
      Locked l;
      if (l.ok() && g_log.deferred) {
        const uint32_t since = rtems_clock_ticks_since_boot() - g_log.last_sync;
        if (since >= sync_interval()) {
          sync_now();  // a failure stays deferred to the next change
          // Dropped after a failure too; last_sync is then still the old one, so the next change
          // finds the interval over and syncs at once.
          g_log.deferred = false;
        } else {
          wait = sync_interval() - since;
        }
      }
      g_log.syncer_busy = false;
    }
    _OssiSemObtain(g_log.kick, wait);
    g_log.syncer_busy = true;
  }
}

// The text of an alarm: 22 bytes, zero-padded.
void alarm_text(int32_t code, const char* arg, uint8_t* out) {
  char buf[23] = {};
  if (code == RED_ALARM_LOG_CLEARED) {
    std::strncpy(buf, "Log Cleared", sizeof buf - 1);
  } else if (code > 0 && code < RED_ALARM_CODES) {
    const char* fmt = red_alarm_desc[code];
    const char* at = arg != nullptr ? std::strstr(fmt, "%s") : nullptr;
    if (at == nullptr) {
      std::strncpy(buf, fmt, sizeof buf - 1);
    } else {
      size_t n = 0;
      for (const char* p = fmt; *p != 0 && n < sizeof buf - 1; ++p) {
        if (p == at) {
          for (const char* a = arg; *a != 0 && n < sizeof buf - 1; ++a) buf[n++] = *a;
          // Steps over the '%', and the loop's own ++p over the 's': code 8 with "Pump" gives
          // "Pump error".
          ++p;
        } else {
          buf[n++] = *p;
        }
      }
    }
  }
  // The padding counts, because find_open compares all 22 bytes. A text that fills them has no
  // terminator.
  std::memset(out, 0, 22);
  std::memcpy(out, buf, std::strlen(buf) > 22 ? 22 : std::strlen(buf));
}

int32_t newest_slot() { return g_log.wpos == 0 ? g_log.count - 1 : g_log.wpos - 1; }

// Searches from the newest record back and returns the slot of the first open match, or -1. An
// empty slot ends the search, as nothing older lies beyond it.
int32_t find_open(int32_t code, const uint8_t* text) {
  int32_t s = newest_slot();
  for (int32_t n = 0; n < g_log.count; ++n) {
    const RedAlarmEntry& e = g_log.ring[s];
    if (e.code == 0) break;
    if (e.code == code && std::memcmp(e.text, text, 22) == 0 && e.clear.tv_sec == 0) return s;
    s = s == 0 ? g_log.count - 1 : s - 1;
  }
  return -1;
}

// Writes one record at the write position (lock held).
int add_entry(int32_t code, const uint8_t* text) {
  OssiTimeval now{};
  now_of(&now);
  RedAlarmEntry& e = g_log.ring[g_log.wpos];
  e = {};
  e.seq = g_log.next_seq;
  e.code = code;
  std::memcpy(e.text, text, 22);
  e.set = now;
  // The marker is closed from the start, so that clear_log does not carry it over as an open
  // alarm.
  if (code == RED_ALARM_LOG_CLEARED) e.clear = now;
  g_log.wpos = (g_log.wpos + 1) % g_log.count;
  if (++g_log.next_seq == 0) {
    // The numbers wrapped: renumber from the oldest entry.
    uint32_t seq = 0;
    // derive_position finds the oldest record by the place where seq drops, so the numbers must
    // rise from oldest to newest. A full ring of 256 gets 0 to 255, and next_seq becomes 256.
    for (int32_t n = 0, s = g_log.wpos; n < g_log.count; ++n, s = (s + 1) % g_log.count) {
      if (g_log.ring[s].code != 0) g_log.ring[s].seq = seq++;
    }
    g_log.next_seq = seq;
  }
  return apply_sync_rule();
}

// Search and insertion share one lock, so two threads posting the same alarm cannot both add it.
int post_entry(int32_t code, const char* arg) {
  Locked l;
  if (!l.ok()) return FB_EOS;
  uint8_t text[22];
  alarm_text(code, arg, text);
  if (find_open(code, text) >= 0) return 0;
  return add_entry(code, text);
}

// The slot reading starts at: the write position once the ring wrapped.
int32_t oldest_slot() { return g_log.ring[g_log.wpos].code != 0 ? g_log.wpos : 0; }

// Copies the open records aside, zeroes the ring, restarts the numbering at 0 and puts the marker
// and the copies back through add_entry, which gives them new set times. Five records with two
// open end as the marker in slot 0, the two in slots 1 and 2, and wpos 3.
int clear_log() {
  Locked l;
  if (!l.ok()) return FB_EOS;
  int32_t open = 0;
  for (int32_t s = 0; s < g_log.count && g_log.ring[s].code != 0; ++s) {
    if (g_log.ring[s].clear.tv_sec == 0) ++open;
  }
  RedAlarmEntry* saved = nullptr;
  if (open > 0) {
    saved = static_cast<RedAlarmEntry*>(std::calloc(size_t(open), sizeof(RedAlarmEntry)));
    // Returns before the ring is touched, so the log is still whole.
    if (saved == nullptr) return FB_ENOMEM;
    int32_t k = 0;
    for (int32_t s = 0; s < g_log.count && g_log.ring[s].code != 0; ++s) {
      if (g_log.ring[s].clear.tv_sec == 0) saved[k++] = g_log.ring[s];
    }
  }
  std::memset(g_log.ring, 0, size_t(g_log.count) * sizeof(RedAlarmEntry));
  g_log.wpos = 0;
  g_log.next_seq = 0;
  uint8_t text[22];
  alarm_text(RED_ALARM_LOG_CLEARED, nullptr, text);
  int r = add_entry(RED_ALARM_LOG_CLEARED, text);
  for (int32_t k = 0; k < open && r == 0; ++k) r = add_entry(saved[k].code, saved[k].text);
  std::free(saved);
  return r == 0 ? 0 : FB_EOS;
}

// Where the next record goes, from the stored records alone.
int derive_position() {
  const int32_t last = g_log.count - 1;
  // An empty last slot means the ring has not filled yet: records run from slot 0, and the first
  // empty slot is next.
  if (g_log.ring[last].code == 0) {
    int32_t s = 0;
    while (s < g_log.count && g_log.ring[s].code != 0) ++s;
    g_log.wpos = s;
    g_log.next_seq = s == 0 ? 0 : g_log.ring[s - 1].seq + 1;
    return 0;
  }
  // In a full ring the oldest record is the one numbered below its predecessor. For seq 4, 5, 2, 3
  // that is slot 2, so wpos is 2 and next_seq 6; for 0, 1, 2, 3 slot 0 is compared with the last
  // and wpos is 0.
  for (int32_t s = 0; s < g_log.count; ++s) {
    const RedAlarmEntry& prev = g_log.ring[s == 0 ? last : s - 1];
    if (g_log.ring[s].seq < prev.seq) {
      g_log.wpos = s;
      g_log.next_seq = prev.seq + 1;
      return 0;
    }
  }
  return FB_EOS;
}

void node_alarm(KdiHandle node, int32_t code, const uint8_t* text, TavroNodeObjAlarm* a) {
  *a = {};
  a->alarm_type = 31;
  a->priority_level = 1;
  a->object_index = 0;
  a->index_to_snvt = 0xFFFF;
  TavroGetLocationString(node, a->location);
  snvt_put32(a->value, uint32_t(code));
  std::memcpy(a->description, text, 22);
}

void free_log() {
  std::free(g_log.ring);
  std::free(g_log.snapshot);
  g_log = {};
}

}  // namespace

// Maps the stored log over the ring, starts the sync thread, then begins a new log or takes over
// the stored one. Once ready is set, another call returns 0 without comparing count.
int RedAlarmInit(const RedAlarmInitParams* params) {
  if (params == nullptr || params->count <= 0) return FB_EINVAL;
  if (g_log.ready) return 0;
  free_log();
  g_log.count = params->count;
  const size_t bytes = size_t(g_log.count) * sizeof(RedAlarmEntry);
  if (_OssiMutexCreate(&g_log.lock, 1) != OSSI_OK) return FB_ENOMEM;
  g_log.ring = static_cast<RedAlarmEntry*>(std::calloc(1, bytes));
  g_log.snapshot = static_cast<uint8_t*>(std::calloc(size_t(g_log.count), RED_ALARM_FILE_RECORD));
  if (g_log.ring == nullptr || g_log.snapshot == nullptr || _OssiSemCreate(&g_log.kick, 0) != OSSI_OK) {
    _OssiMutexDelete(g_log.lock);
    free_log();
    return FB_ENOMEM;
  }
  uint32_t stored = 0;
  if (int r = OssiNvMemCreate(RED_ALARM_NV_AREA, &stored, 0); r != OSSI_OK) return r;
  if (stored != 0 && stored != bytes) return FB_EOS;  // another log's area: left as it is
  if (int r = OssiNvMemMap(RED_ALARM_NV_AREA, g_log.ring, uint32_t(bytes), OSSI_NVMEM_SHADOW, 0); r != OSSI_OK) {
    return r;
  }
  // Must precede the Locked below, which refuses while ready is false.
  g_log.ready = true;
  if (_OssiThreadCreate(&g_log.syncer, kSyncPriority, kSyncStack, sync_thread, 0, 0) != OSSI_OK ||
      _OssiThreadStart(g_log.syncer) != OSSI_OK) {
    g_log.ready = false;
    return FB_ENOMEM;
  }
  Locked l;
  if (!l.ok()) return FB_EOS;
  if (stored == 0) {
    std::memset(g_log.ring, 0, bytes);
    g_log.wpos = 0;
    g_log.next_seq = 0;
    uint8_t text[22];
    alarm_text(RED_ALARM_LOG_CLEARED, nullptr, text);
    return add_entry(RED_ALARM_LOG_CLEARED, text) == 0 ? 0 : FB_EOS;
  }
  // Alarms do not outlive a restart: what still holds is raised again.
  OssiTimeval now{};
  bool changed = false;
  for (int32_t s = 0; s < g_log.count; ++s) {
    RedAlarmEntry& e = g_log.ring[s];
    if (e.code != 0 && e.clear.tv_sec == 0) {
      if (!changed) now_of(&now);
      e.clear = now;
      changed = true;
    }
  }
  if (changed && apply_sync_rule() != 0) return FB_EOS;
  return derive_position();
}

// The log comes first, and if it fails the node object is left alone. An alarm already open is
// still set there again.
int RedAlarmPost(KdiHandle node, int32_t code, const char* arg) {
  if (post_entry(code, arg) != 0) return FB_EOS;
  uint8_t text[22];
  alarm_text(code, arg, text);
  TavroNodeObjAlarm a{};
  node_alarm(node, code, text, &a);
  return TavroNodeObjSetAlarm(node, &a);
}

int RedAlarmClear(KdiHandle node, int32_t code, const char* arg) {
  uint8_t text[22];
  alarm_text(code, arg, text);
  TavroNodeObjAlarm a{};
  node_alarm(node, code, text, &a);
  {
    Locked l;
    if (!l.ok()) return FB_EOS;
    const int32_t s = find_open(code, text);
    // Without an open record the log stays as it is, but the node object's alarm is cleared all
    // the same.
    if (s >= 0) {
      OssiTimeval now{};
      now_of(&now);
      g_log.ring[s].clear = now;
      if (apply_sync_rule() != 0) return FB_EOS;
    }
  }
  return TavroNodeObjClearAlarm(node, &a);
}

int RedAlarmLogGet(RedAlarmLogRec* records, int32_t n) {
  if (records == nullptr || n <= 0) return FB_EINVAL;
  std::memset(records, 0, size_t(n) * sizeof(RedAlarmLogRec));
  Locked l;
  if (!l.ok()) return FB_EOS;
  int32_t k = 0;
  for (int32_t i = 0, s = oldest_slot(); i < g_log.count && k < n; ++i, s = (s + 1) % g_log.count) {
    const RedAlarmEntry& e = g_log.ring[s];
    if (e.code == 0) break;
    records[k].code = e.code;
    std::memcpy(records[k].text, e.text, 22);
    records[k].set = e.set;
    records[k].clear = e.clear;
    ++k;
  }
  return 0;
}

int RedAlarmLogClear() { return clear_log(); }

// Depends on count and not on the records present: 256 slots give 8704 bytes.
uint32_t RedAlarmFileGetSize(int) { return uint32_t(g_log.count) * RED_ALARM_FILE_RECORD; }

int RedAlarmFileRead(int slot, uint32_t* position, uint8_t* buffer, uint32_t length) {
  if (position == nullptr || buffer == nullptr || !g_log.ready) return -1;
  const uint32_t size = RedAlarmFileGetSize(slot);
  if (*position > size) return -1;
  if (*position == size) return 0;
  if (*position == 0) {
    Locked l;
    if (!l.ok()) return -1;
    std::memset(g_log.snapshot, 0, size);
    for (int32_t i = 0, s = oldest_slot(); i < g_log.count; ++i, s = (s + 1) % g_log.count) {
      const RedAlarmEntry& e = g_log.ring[s];
      if (e.code == 0) continue;
      uint8_t* r = g_log.snapshot + size_t(i) * RED_ALARM_FILE_RECORD;
      snvt_put32(r, uint32_t(e.code));
      snvt_put32(r + 4, e.set.tv_sec);
      snvt_put32(r + 8, e.clear.tv_sec);
      std::memcpy(r + 12, e.text, 22);
    }
  }
  // Limits a read to what is left: at position 8600 of 8704, a length of 228 moves 104 bytes.
  const uint32_t n = length < size - *position ? length : size - *position;
  std::memcpy(buffer, g_log.snapshot + *position, n);
  *position += n;
  return int(n);
}

int RedAlarmFileWrite(int slot, uint32_t* position, const uint8_t*, uint32_t length) {
  if (position == nullptr || !g_log.ready) return -1;
  const uint32_t size = RedAlarmFileGetSize(slot);
  if (*position > size) return -1;
  if (*position == size) return 0;
  const uint32_t n = length < size - *position ? length : size - *position;
  *position += n;
  return int(n);
}

int RedAlarmFileBackout(int) { return 0; }

int RedAlarmFileCommit(int) { return clear_log(); }

// Looks once per tick and gives up the lock in between, so that the sync thread can finish.
int RedAlarmSyncIdle(uint32_t max_ticks) {
  for (uint32_t waited = 0;; ++waited) {
    bool idle = false;
    {
      Locked l;
      idle = !g_log.deferred && !g_log.syncer_busy;
    }
    if (idle) return 0;
    if (waited >= max_ticks) return FB_EBUSY;
    _OssiThreadDelay(1);
  }
}

void RedAlarmTestReset() { free_log(); }

namespace {
void redalarm_reset() { RedAlarmTestReset(); }
}  // namespace

BSP_STARTUP_ENTRY(lonmark_redalarm, "redalarm", 80, nullptr, redalarm_reset);
