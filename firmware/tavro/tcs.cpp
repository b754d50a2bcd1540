/*
 * Hands out transaction ids and remembers, per destination, which id was used last and whether a
 * transaction is running. NewTrans finds or takes a record and marks it busy, and TransDone clears
 * the mark and starts the idle time. Records move from one shared free list into a device's hash
 * chains; they go back only on ResetTransactionCtrlLayer, and when the free list is empty an idle
 * one is taken out of any device's chains. InitTransactionCtrlLayer must have run first, and
 * without a device's tables NewTrans returns -2.
 */
#include "firmware/tavro/tcs.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

uint32_t iMaxTransactionSpaces;
TransCtrlRec* pTransCtrlTable;
TransCtrlRec* pFreeTransCtrlRec;
uint32_t ulTransactionExpiryTicks;
uint8_t bMultipleTsp;
uint8_t bNoDuplicateIfZero;

namespace {

constexpr uint32_t kExpiryMs = 24000;

// The chains and last TIDs of a device.
struct TcsDev {
  TransCtrlRec* chains[TAVRO_TCS_CHAINS];
  uint8_t last_tid[2];
};

void reset_tcs() {
  iMaxTransactionSpaces = 0;
  pTransCtrlTable = nullptr;
  pFreeTransCtrlRec = nullptr;
  ulTransactionExpiryTicks = 0;
  bMultipleTsp = 0;
  bNoDuplicateIfZero = 0;
}

TcsDev* tcs_of(TavroUnitCtx* dev) { return static_cast<TcsDev*>(dev->tcs); }

uint32_t format_of(const uint8_t* frame) { return cea709_addr_format(frame); }

// The bytes from frame byte 1 that name the destination.
uint32_t dest_length(const uint8_t* frame) {
  // One header byte, then the addresses, then the domain id: the part of the frame that is copied
  // into TransCtrlRec::dest.
  uint32_t fmt = format_of(frame);
  return 1 + pbyAddrLen[fmt] + cea709_domain_length(frame);
}

// Format 2 with checksum 0x85 gives chain 2 * 256 + 133 = 645. Different destinations can share a
// chain, so a lookup still has to compare.
uint32_t chain_of(const uint8_t* frame) { return format_of(frame) * 256 + CalcAddrCheckSum(frame, format_of(frame)); }

// Both priorities must be idle, as they share the record. The unsigned difference stays right when
// the tick counter wraps.
bool idle_long(const TransCtrlRec* r, uint32_t now) {
  return !r->busy[0] && !r->busy[1] && now - r->ended > ulTransactionExpiryTicks;
}

// Unlinks the first record idle for long enough, scanning the devices in
// order, the formats from 3 down and the checksums up.
TransCtrlRec* recycle(uint32_t now) {
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    TcsDev* t = tcs_of(&unitCtx[i]);
    if (t == nullptr) continue;
    for (int fmt = 3; fmt >= 0; --fmt) {
      for (uint32_t cs = 0; cs < 256; ++cs) {
        for (TransCtrlRec** link = &t->chains[fmt * 256 + cs]; *link != nullptr; link = &(*link)->next) {
          TransCtrlRec* r = *link;
          if (!idle_long(r, now)) continue;
          *link = r->next;
          ++unitCtx[i].svc.recs_recycled;
          return r;
        }
      }
    }
  }
  return nullptr;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_tcs, "tcs", 60, nullptr, reset_tcs);

uint32_t TavroTicks() { return rtems_clock_ticks_since_boot(); }

uint32_t TavroMsToTicks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

uint8_t CalcAddrCheckSum(const uint8_t* frame, uint32_t format) {
  switch (format) {
    case 2:
      // Only the lowest bit of byte 4 survives the cut to 8 bits: bytes 3 and 0x85 give 5 + 384 =
      // 389, which becomes 133.
      return uint8_t((frame[5] & 0x7F) + 128 * frame[4]);
    case 3: {
      uint32_t sum = 0;
      for (int i = 5; i <= 10; ++i) sum += frame[i];
      return uint8_t(sum);
    }
    default:
      return frame[4];
  }
}

// a and b start at frame byte 1.
int ComparePduDestAddrPreselected(uint32_t format, const uint8_t* a, const uint8_t* b) {
  // Holds only for frames with equal checksums. Format 3 sums six bytes, so these must be compared
  // in full. In format 2, an equal byte 4 plus an equal checksum also proves the low seven bits of
  // byte 5 equal. In formats 0 and 1 the checksum is byte 4 itself, which leaves just the domain
  // to check.
  if (format == 3 && std::memcmp(a + 4, b + 4, 6) != 0) return 0;
  if (format == 2 && a[3] != b[3]) return 0;
  if ((a[0] & 3) != (b[0] & 3)) return 0;
  uint32_t at = 1 + pbyAddrLen[format];
  return std::memcmp(a + at, b + at, pbyDomainLen[a[0] & 3]) == 0 ? 1 : 0;
}

int Compare(uint8_t a, uint8_t b) { return a == b ? 1 : 0; }

TransCtrlRec* FindTransactionRecord(const uint8_t* frame, TavroUnitCtx* dev) {
  TcsDev* t = tcs_of(dev);
  if (t == nullptr) return nullptr;
  uint32_t fmt = format_of(frame);
  for (TransCtrlRec* r = t->chains[chain_of(frame)]; r != nullptr; r = r->next) {
    if (ComparePduDestAddrPreselected(fmt, r->dest, frame + 1)) return r;
  }
  return nullptr;
}

int NewTrans(const uint8_t* frame, uint32_t p, TavroUnitCtx* dev) {
  TcsDev* t = tcs_of(dev);
  if (t == nullptr) return -2;
  p &= 1;
  TransCtrlRec* r = FindTransactionRecord(frame, dev);
  if (r == nullptr) {
    // The free list is used up before any record is recycled, so remembered TIDs last as long as
    // possible.
    if (pFreeTransCtrlRec != nullptr) {
      r = pFreeTransCtrlRec;
      pFreeTransCtrlRec = r->next;
      ++dev->svc.recs_taken;
    } else {
      r = recycle(TavroTicks());
    }
    if (r == nullptr) {
      ++dev->svc.no_record;
      return -2;
    }
    // A record from the free list or from recycling still carries its former destination's values,
    // so every field is set again before it is linked.
    r->last_tid[0] = r->last_tid[1] = TAVRO_TID_NONE;
    r->busy[0] = r->busy[1] = 0;
    std::memset(r->dest, 0, sizeof r->dest);
    std::memcpy(r->dest, frame + 1, dest_length(frame));
    r->ended = TavroTicks();
    TransCtrlRec*& head = t->chains[chain_of(frame)];
    r->next = head;
    head = r;
  }
  // One transaction per destination and priority. Returning here leaves the TIDs and counters
  // untouched, so the caller may try again after TransDone.
  if (r->busy[p]) return -1;
  // Counts 1 to 15 and back to 1; 0 comes up only as the very first TID.
  auto next = [](uint8_t tid) {
    uint8_t n = uint8_t((tid + 1) % 16);
    return n == 0 ? uint8_t(1) : n;
  };
  uint8_t tid;
  // Format 1 counts in the destination's own record. The other formats share one counter per
  // device and priority, and step over the TID this destination had last: with 4 used last on the
  // device and 5 last at the destination, the result is 6.
  if (format_of(frame) == 1) {
    tid = r->last_tid[p] == TAVRO_TID_NONE ? 0 : next(r->last_tid[p]);
  } else {
    if (t->last_tid[p] == TAVRO_TID_NONE) {
      tid = 0;
    } else {
      tid = next(t->last_tid[p]);
      if (Compare(tid, r->last_tid[p])) tid = next(tid);
    }
    t->last_tid[p] = tid;
  }
  r->busy[p] = 1;
  r->last_tid[p] = tid;
  if (++dev->svc.trans > dev->svc.trans_hwm) dev->svc.trans_hwm = dev->svc.trans;
  return tid;
}

void TransDone(const uint8_t* frame, uint32_t p, TavroUnitCtx* dev) {
  TransCtrlRec* r = FindTransactionRecord(frame, dev);
  p &= 1;
  // A call for a transaction that is not running changes nothing, so the count of running ones
  // drops once per NewTrans.
  if (r == nullptr || !r->busy[p]) return;
  r->busy[p] = 0;
  r->ended = TavroTicks();
  if (dev->svc.trans > 0) --dev->svc.trans;
}

int InitTransactionCtrlLayer() {
  bMultipleTsp = 1;
  bNoDuplicateIfZero = 0;
  int32_t words = stackInitGlobals.w[TAVRO_IP_TRANSACTIONS];
  // A zero or negative setting selects 1024 records.
  iMaxTransactionSpaces = words > 0 ? uint32_t(words) : 1024;
  pTransCtrlTable = static_cast<TransCtrlRec*>(std::calloc(iMaxTransactionSpaces, sizeof(TransCtrlRec)));
  bool ok = pTransCtrlTable != nullptr;
  for (int32_t i = 0; ok && unitCtx != nullptr && i < iNumQnRequested; ++i) {
    auto* t = static_cast<TcsDev*>(std::calloc(1, sizeof(TcsDev)));
    unitCtx[i].tcs = t;
    if (t == nullptr) {
      ok = false;
      break;
    }
    t->last_tid[0] = t->last_tid[1] = TAVRO_TID_NONE;
  }
  if (!ok) {
    // Also frees the tables of the devices that were already served; the rest is null or skipped
    // by free.
    CleanUpTransactionCtrlLayer();
    _ErrorFunctionLong(0x03020008, "Could not allocate memory for transaction control sublayer tables");
    return -1;
  }
  pFreeTransCtrlRec = nullptr;
  // Built from the back, so records are handed out from index 0 up.
  for (uint32_t i = iMaxTransactionSpaces; i-- > 0;) {
    pTransCtrlTable[i].next = pFreeTransCtrlRec;
    pFreeTransCtrlRec = &pTransCtrlTable[i];
  }
  ulTransactionExpiryTicks = TavroMsToTicks(kExpiryMs);
  return 0;
}

void CleanUpTransactionCtrlLayer() {
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    std::free(unitCtx[i].tcs);
    unitCtx[i].tcs = nullptr;
  }
  std::free(pTransCtrlTable);
  pTransCtrlTable = nullptr;
  pFreeTransCtrlRec = nullptr;
}

// Forgets every destination of the device, running transactions included. The records keep stale
// contents in the free list, which NewTrans overwrites.
void ResetTransactionCtrlLayer(TavroUnitCtx* dev) {
  TcsDev* t = tcs_of(dev);
  if (t == nullptr) return;
  for (TransCtrlRec*& head : t->chains) {
    while (head != nullptr) {
      TransCtrlRec* r = head;
      head = r->next;
      r->next = pFreeTransCtrlRec;
      pFreeTransCtrlRec = r;
    }
  }
  t->last_tid[0] = t->last_tid[1] = TAVRO_TID_NONE;
  dev->svc.trans = dev->svc.trans_hwm = 0;
  dev->svc.recs_taken = dev->svc.recs_recycled = dev->svc.no_record = 0;
}
