// One change to the stored configuration: what one user action changes of
// the stored records (the device configuration, the switch settings, the
// web configuration, the IP configuration, ...) is staged as copies of the
// records and committed whole.
//
// Each record has one owner module, which describes it by a CfgRecord: its
// size, how to read the current record into a copy, and how to put a copy
// into the running system and the store (on flash when it returns 0).  A
// face (a console menu, a page, a management module, the backup restore)
// edits copies through the owners' Edit functions and commits them:
//
// - Every record is merged first: the bytes the face changed in its copy
//   go onto the record as it is now, so that what other threads changed
//   meanwhile (a port's bit-rate detection) is kept.
// - A change of one record is that record's own write: its store writes it
//   whole or not at all (a record whose put takes steps is journalled).
// - A change of more records first writes a journal with all of their new
//   contents (one file, written and synced at once: whole or absent), then
//   puts the records in turn and removes the journal.  A put that fails
//   puts back, in a journal of its own, what the change had put: a commit
//   that fails leaves every record as it was.
// - A start that finds a whole journal finishes its change: the records of
//   direct NV areas are written into their areas before anything maps them
//   (CfgRecoverAreas), the others when their owner is ready (CfgReplay).
//   So a power cut at any point leaves every record of a change old, or
//   every one new.
//
// The journal (file CFG_JOURNAL_ID, system partition), little-endian:
//   0  u32 magic 0x4A474643
//   4  u16 version 1
//   6  u16 number of entries
//   8  u32 build id of the firmware that wrote it (OssiGetBuildId): the
//      entries without an NV area hold records as that firmware lays them
//      out, and another firmware drops them
//  12  entries, each: u8 kind | u8 with base (0 or 1) | u16 0 |
//      u32 NV area (0: none) | u32 length | the record's bytes (or, for
//      a record with a pack function, the parts its put changes, packed
//      by its owner) | with base: the record as the change found it
//      (length bytes again)
//   .. u32 CRC-32 (reflected, polynomial 0xEDB88320, initial 0xFFFFFFFF,
//      not inverted) of every byte before it.
// A journal is written over the one before it and synced once; bytes after
// the CRC (of a longer journal before) mean nothing.
// It holds the records as they are stored, secrets included, and is kept
// like them (the file management module withholds it).
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t CFG_JOURNAL_ID = 785;
constexpr uint32_t CFG_JOURNAL_MAGIC = 0x4A474643;
constexpr uint16_t CFG_JOURNAL_VERSION = 1;
constexpr uint32_t CFG_JOURNAL_HEADER = 12;
constexpr uint32_t CFG_JOURNAL_ENTRY_HEADER = 12;

// Record kinds, one per stored record.
constexpr uint8_t CFGREC_DEVICE = 1;   // DeviceConfig
constexpr uint8_t CFGREC_SWITCH = 2;   // the switch settings
constexpr uint8_t CFGREC_WEB = 3;      // the web configuration
constexpr uint8_t CFGREC_CNIP = 4;     // CnipConfig
constexpr uint8_t CFGREC_CC = 5;       // the CEA-852 device
constexpr uint8_t CFGREC_K852 = 6;     // the K852 extended configuration
constexpr uint8_t CFGREC_SERVER = 7;   // the configuration server's channel and members
constexpr uint8_t CFGREC_REDNODE = 8;  // the diagnostic node's parameters
constexpr uint8_t CFGREC_REDMON = 9;   // the diagnostic node's device-monitor list

// The put writes its store in more than one step (a power cut may leave a
// part): its changes go through the journal even alone.
constexpr uint32_t CFGREC_IN_STEPS = 0x1;
// The record moves under a change (a device other puts restart, or that
// keeps running state beside its settings): its copy goes on, right before
// it is put and at CfgReplay, as the bytes the change made differ onto the
// record as it is then (the journal keeps the record as the change found
// it too).
constexpr uint32_t CFGREC_REPLAY_MERGE = 0x2;
// An edited copy is put even when it holds what the record holds: its
// owner hands it to more than its store (the diagnostic node's blocks).
constexpr uint32_t CFGREC_PUT_ALWAYS = 0x4;

struct CfgRecord {
  uint8_t kind;
  uint32_t size;
  // The record is the whole data of this NV area (mapped in direct mode):
  // a journal's copy is written there at start.  0: put at CfgReplay.
  uint32_t nv_area;
  uint32_t flags;  // CFGREC_*
  int (*get)(void* copy);        // 0, or -1 when the record cannot be read now
  int (*put)(const void* copy);  // 0 when running and stored, else -1
  // How a change's copy goes onto the record as it is now (null: the
  // bytes the copy changed against the base): for records whose parts
  // move (a list).
  void (*merge)(const void* now, const void* base, const void* copy, void* out) = nullptr;
  // The bytes a journal holds of an image (null: the record's own bytes;
  // not for a record with CFGREC_REPLAY_MERGE):
  // for a record whose put changes only the parts that differ, those parts
  // against `against`, the record as the put finds it (null: every part).
  // At most twice the record's size; the length written.
  uint32_t (*pack)(const void* image, const void* against, uint8_t* out) = nullptr;
  // The image a journal's packed bytes make of the record as it is now: 0,
  // or -1 when they are not a packed image of the record.
  int (*unpack)(const uint8_t* bytes, uint32_t length, const void* now, void* image) = nullptr;
};

// Results of CfgChange::commit.
constexpr int CFG_OK = 0;
constexpr int CFG_NO_RECORD = -1;   // a record could not be read (or no memory for a copy)
constexpr int CFG_NOT_STORED = -2;  // the journal or a record could not be written: nothing changed

constexpr int CFG_CHANGE_MAX = 12;  // every record kind, and more

class CfgChange {
 public:
  CfgChange() = default;
  ~CfgChange();
  CfgChange(const CfgChange&) = delete;
  CfgChange& operator=(const CfgChange&) = delete;

  // The staged copy of a record: the current record at the first call,
  // the same copy at later calls; null when the record cannot be read now
  // (it is not part of the change) or memory runs out (the commit then
  // fails).
  void* edit(const CfgRecord& record);
  // The copy as the record was when it was first edited (null when not).
  const void* base(const CfgRecord& record) const;
  // Whether the copy differs from the record as it was at the first edit.
  bool changed(const CfgRecord& record) const;
  // Commits every edited record (or none): CFG_OK also when nothing
  // changed; the copies stay readable afterwards.
  int commit();

 private:
  struct Entry {
    const CfgRecord* record;
    uint8_t* base;
    uint8_t* copy;
  };
  const Entry* find(const CfgRecord& record) const;
  std::array<Entry, CFG_CHANGE_MAX> entries_{};
  int count_ = 0;
  bool failed_ = false;
};

// A change a caller keeps open while it calls a hook that stores records
// of its own (the product's KDISCO hook): in the caller's task the hook
// finds it with CfgChangeOpen and edits into it, and the caller commits
// both as one change.
class CfgChangeScope {
 public:
  explicit CfgChangeScope(CfgChange* change);
  ~CfgChangeScope();
  CfgChangeScope(const CfgChangeScope&) = delete;
  CfgChangeScope& operator=(const CfgChangeScope&) = delete;

 private:
  CfgChange* outer_;
  uint32_t outer_task_;
};
// The change the calling task keeps open, or null.
CfgChange* CfgChangeOpen();

// At start, before the NV areas are mapped: a whole journal's records of
// NV areas are written into their areas; the others wait for CfgReplay.
// The number of records written.
int CfgRecoverAreas();
// An owner whose record can now be put: a journal's copy waiting for it
// is put.  1 when one was, 0 when none waits, -1 when the put failed (it
// waits on).
int CfgReplay(const CfgRecord& record);
// Journal entries still waiting for their owners.
int CfgPending();
