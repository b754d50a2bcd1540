/*
 * Answers queries about the flash file system: partition statistics, file and sector information,
 * a list of file ids and file contents. The first three share items(), which walks the item
 * numbers in the request and asks a selector function for each value. File contents pass the check
 * in FFSMgmtFileWithheld first. Each command fills one MgmtAnswer, sent at the end, while a wrong
 * length or unknown command returns 1 with nothing sent.
 */
#include "firmware/app/ffsmgmt.h"

#include "firmware/app/cfgchange.h"
#include "firmware/app/mgmtmsg.h"
#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/storage/ffs.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/unitmem.h"

namespace {

constexpr uint8_t kModule = 0x8E;
constexpr uint8_t kVersion = 2;
// Items are appended while the answer holds at most this many bytes.
constexpr uint32_t kItemsUpTo = 227;
// A full list takes 4 bytes for the count and 57 * 4 for the ids, 232 in all, which is also where
// an item begun at 227 bytes ends.
constexpr int32_t kListMax = 57;

// Files with secrets, by the id their store gives them.
constexpr uint32_t kDeviceConfig = 784;
constexpr uint32_t kWebConfig = 769;
constexpr uint32_t kCnipFirst = 256;  // 256 + 4i device contexts, 257 + 4i server channels
constexpr uint32_t kCnipLast = 511;   // 511 the server's context

// Command 1: the words of the partition statistics, items 1-11.
bool stat_item(const FfsPartitionStat& s, uint8_t item, uint32_t* v) {
  // The order of this array is the item numbering of the protocol: 1 gives sectors, 11 gives
  // bad_sectors. Moving an entry changes what a requester reads.
  const uint32_t w[11] = {s.sectors,     s.files,      s.data_nodes,  s.free_bytes,     s.live_bytes, s.dead_bytes,
                          s.memory,      s.read_errors, s.write_errors, s.erase_failures, s.bad_sectors};
  if (item < 1 || item > 11) return false;
  *v = w[item - 1];
  return true;
}

// Command 2: items 1-6 of the file information.
bool file_item(const FfsFileInfo& f, uint8_t item, uint32_t* v) {
  switch (item) {
    case 1:
      *v = f.flags;
      return true;
    case 2:
      *v = f.data_nodes;
      return true;
    case 3:
      *v = f.lowest;
      return true;
    case 4:
      *v = f.current;
      return true;
    case 5:
      *v = f.size;
      return true;
    case 6:
      *v = f.changes;
      return true;
    default:
      return false;
  }
}

// Command 3: items 1-18 of the sector information.
bool sector_item(const FfsSectorInfo& s, uint8_t item, uint32_t* v) {
  // The case numbers travel in requests and answers, so they must stay as they are even if the
  // record's fields move.
  switch (item) {
    case 1:
      *v = s.flags;
      return true;
    case 2:
      *v = s.index;
      return true;
    case 3:
      *v = s.manufacturer;
      return true;
    case 4:
      *v = s.device;
      return true;
    case 5:
      *v = s.write_errors;
      return true;
    case 6:
      *v = s.erase_failures;
      return true;
    case 7:
      *v = s.read_errors;
      return true;
    case 8:
      *v = s.live;
      return true;
    case 9:
      *v = s.dead;
      return true;
    case 10:
      *v = s.dead_pct;
      return true;
    case 11:
      *v = s.status;
      return true;
    case 12:
      *v = s.erase_count;
      return true;
    case 13:
      *v = s.last_ms;
      return true;
    case 14:
      *v = s.longest_ms;
      return true;
    case 15:
      *v = s.avg_ms;
      return true;
    case 16:
      *v = s.size;
      return true;
    case 17:
      *v = s.zero_fills;
      return true;
    case 18:
      *v = s.error_total;
      return true;
    default:
      return false;
  }
}

// The item list of the request bytes from `first` up to the checksum.
template <typename Record>
void items(MgmtAnswer* a, const TavroMsgIn* r, uint32_t first, const Record& rec,
           bool (*value)(const Record&, uint8_t, uint32_t*)) {
  // The last byte is the checksum and is left out. A 3-byte request with first at 2 therefore
  // names no items and gets an answer without any.
  for (uint32_t i = first; i + 1 < r->length && a->length <= kItemsUpTo; ++i) {
    uint32_t v = 0;
    // An unknown item is skipped silently; the requester can tell because each value is preceded
    // by its item number.
    if (!value(rec, r->data[i], &v)) continue;
    a->u8(r->data[i]);
    a->u32(v);
  }
}

// Sends a status byte and then exactly n bytes, zeros unless the status is 0. Status 1 covers a
// withheld file and a failed open, seek or read, including a short one; 2 means that only the
// close failed. The count comes from a single request byte, so n cannot exceed the 255-byte
// buffer.
void read_file(MgmtAnswer* a, uint32_t id, uint32_t offset, uint32_t n) {
  uint8_t data[255] = {};
  uint8_t status = 1;
  OssiFileHandle* f = nullptr;
  if (!FFSMgmtFileWithheld(id) && OssiFileOpen(id, "r", 0, 0, &f) == OSSI_OK) {
    uint32_t done = 0;
    // The seek takes a signed offset, so anything above 0x7FFFFFFF would turn negative.
    if (offset <= 0x7FFFFFFF && OssiFileSeek(f, int32_t(offset), OSSI_SEEK_SET) == OSSI_OK &&
        OssiFileRead(f, data, n, &done) == OSSI_OK && done == n) {
      status = 0;
    }
    if (OssiFileClose(f) != OSSI_OK && status == 0) status = 2;
  }
  a->u8(status);
  // Only a complete read sends what was read.
  for (uint32_t i = 0; i < n; ++i) a->u8(status == 0 ? data[i] : 0);
}

}  // namespace

// Returns 1 for files whose contents must not be sent. For example, id 0x800310 loses the
// partition bit and becomes 0x310, which is 784, the device configuration. Ids with a non-zero top
// byte are compared unchanged.
int FFSMgmtFileWithheld(uint32_t id) {
  // An id of the user partition names its area without the partition bit.
  const uint32_t key = (id >> 24) == 0 ? id & ~0x800000u : id;
  if (key >= UNITMEM_FILE_BASE && key < UNITMEM_FILE_BASE + KDI_DEVICE_COUNT) return 1;
  if (key == kDeviceConfig || key == kWebConfig || key == kCnipLast || key == CFG_JOURNAL_ID) return 1;
  // 260 and 261 leave remainders 0 and 1 and are withheld, 262 leaves 2 and is not. 511 would
  // leave 3, so it is tested by itself above.
  if (key >= kCnipFirst && key < kCnipLast && (key - kCnipFirst) % 4 <= 1) return 1;
  return 0;
}

int ProcessFFSMgmtMessage(TavroMsgIn*) { return 1; }

int ProcessFFSMgmtRequest(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule)) return 1;
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  MgmtAnswer a;
  switch (d[1]) {
    case 1: {
      if (n < 3) return 1;
      FfsPartitionStat s{};
      if (ffs_stat(FFS_PARTITION_SYS0, &s) != 0) {
        a.fail();
      } else {
        items(&a, r, 2, s, stat_item);
      }
      break;
    }
    case 2: {
      // Two leading bytes, the 4-byte id and the checksum make 7; items, if there are any, start
      // at byte 6.
      if (n < 7) return 1;
      FfsFileInfo f{};
      f.form = 1;
      if (ffs_info(FFS_PARTITION_SYS0, MgmtBe32(d + 2), &f) != 0) {
        a.fail();
      } else {
        items(&a, r, 6, f, file_item);
      }
      break;
    }
    case 3: {
      if (n < 7) return 1;
      FfsSectorInfo s{};
      if (ffs_sector_info(FFS_PARTITION_SYS0, MgmtBe32(d + 2), &s) != 0) {
        a.fail();
      } else {
        items(&a, r, 6, s, sector_item);
      }
      break;
    }
    case 4: {
      if (n != 11) return 1;
      const uint32_t first = MgmtBe32(d + 2);
      const int32_t count = int32_t(MgmtBe32(d + 6));
      // The count is signed, so 0xFFFFFFFF is -1, passes here and is answered like 0, with an
      // empty list. The limit also keeps ffs_readdir within ids.
      if (count > kListMax) {
        a.fail();
        break;
      }
      uint32_t ids[kListMax] = {};
      const int32_t got = count <= 0 ? 0 : ffs_readdir(FFS_PARTITION_SYS0, first, uint32_t(count), ids);
      // A negative result goes out as its 32-bit pattern, and the loop then adds no ids.
      a.u32(uint32_t(got));
      for (int32_t i = 0; i < got; ++i) a.u32(ids[i]);
      break;
    }
    case 5:
      if (n != 12) return 1;
      // Status and data that no port could send answer failure, as a
      // count above 57 does for the list.
      if (1u + d[10] > MGMT_ANSWER_FITS) {
        a.fail();
        break;
      }
      read_file(&a, MgmtBe32(d + 2), MgmtBe32(d + 6), d[10]);
      break;
    default:
      return 1;
  }
  return MgmtAnswerSend(r, a);
}

int RegisterFFSMgmtModuleEx(KdiHandle device) {
  return ESCRegisterNmModuleEx(kModule, kVersion, ProcessFFSMgmtMessage, ProcessFFSMgmtRequest, device);
}

int RegisterFFSMgmtModule() { return RegisterFFSMgmtModuleEx(0); }
