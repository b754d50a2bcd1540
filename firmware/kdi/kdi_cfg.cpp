/*
 * Turns a KdiConfig record into register writes for a port and rebuilds such a record from the
 * registers. The first open takes the transmit buffer and the critical section and puts the device
 * at its start values; later opens only count, and the last close undoes it. A configuration is
 * checked first, then applied under the section, which is let go once while the transceiver
 * settles. What the registers cannot give back is kept in the device's config, shadow and
 * ipg_excess, so a change to the packing in one direction needs the same change in the other.
 */
#include "firmware/kdi/kdi_cfg.h"

#include <cstring>

#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"

namespace {

// One past the largest value that fits the 6 + 8 + 8 bits of a three-register field. wr22 drops
// higher bits silently, so range checks belong before it.
constexpr uint32_t k22Bits = 0x400000;

// The indirect table of the download, by controller revision class.
constexpr uint8_t kIndirectOld[16] = {12, 5, 13, 5, 14, 6, 9, 4, 11, 4, 1, 5, 10, 5, 0, 0};
constexpr uint8_t kIndirectNew[16] = {8, 5, 9, 4, 10, 5, 11, 4, 12, 5, 13, 5, 14, 6, 1, 0};

uint32_t bit(uint32_t x, unsigned n) { return (x >> n) & 1; }

// Steps shared by driver open and configuration: the device's enables,
// status, counters and receive ring back to their start values.
void reset_device(KdiDevice* d) {
  KdiDrvResetRegistrations(d);
  // Depends on the revision, so for a chip port the revision must be read before reset_device
  // runs.
  d->ien[0] = d->revision > 3 ? 0x07 : 0x17;
  d->ien[1] = 0x11;
  d->ien[2] = 0xFF;
  d->tx_ien = 0;
  if (d->pair_role > 1) {
    d->tx_ien = 6;
    // Only the second device of the pair loses these enables: ien[1] goes from 0x11 to 0x10 and
    // ien[2] to 0.
    if (KdiIndexOf(d) == d->pair_idx[1]) {
      d->ien[1] &= uint8_t(~0x01);
      d->ien[2] = 0;
    }
  }
  std::memset(d->sticky, 0, sizeof d->sticky);
  d->ctrl = 0;
  d->led = 0;
  std::memset(d->counters, 0, sizeof d->counters);
  d->posted = 0;
  d->inj_len = 0;
  d->inj_frame = nullptr;
  d->inj_trailer = nullptr;
  // The write position and the free count describe the ring together; with the full size free,
  // whatever was still unread is dropped.
  d->ring_wr = 0;
  d->ring_free = KDI_RING_SIZE;
  d->pending_len = 0;
  d->sw_filter = d->virt;
  d->ipg_excess = 0;
  d->service_pin = 0;
}

// Writes the high byte first; flag uses the two bits above the 6-bit top part. For example v =
// 0x012345 with flag 0x80 writes 0x81, 0x23, 0x45.
void wr22(const KdiDevice* d, uint32_t reg, uint32_t v, uint8_t flag) {
  KdiWr(d, reg, uint8_t(((v >> 16) & 0x3F) | flag));
  KdiWr(d, reg + 1, uint8_t(v >> 8));
  KdiWr(d, reg + 2, uint8_t(v));
}

uint32_t rd22(const KdiDevice* d, uint32_t reg) {
  return uint32_t(KdiRd(d, reg) & 0x3F) << 16 | uint32_t(KdiRd(d, reg + 1)) << 8 | KdiRd(d, reg + 2);
}

// The register download of a chip port (steps a-i).  False when the
// controller never shows the programmed buffer pointers.
bool download(KdiDevice* d, const KdiConfig& c, uint32_t w4, uint32_t w6) {
  const uint8_t* b = c.b;
  const uint8_t* e = c.e;
  const bool rev4 = d->revision > 3;
  // a. comm-port pins.
  KdiWr(d, 65, 0x80);
  // Only the low three bits of register 76 belong to W(11); the upper five are kept. With 0x98 in
  // the register and W(11) = 0x234, the pair becomes 0x9A, 0x34.
  KdiWr16(d, 76, uint16_t((KdiRd(d, 76) & 0xF8) << 8 | (c.W(11) & 0x7FF)));
  KdiWr16(d, 74, uint16_t((KdiRd(d, 74) & 0xF8) << 8 | (c.W(10) & 0x7FF)));
  // b. the indirect table.
  const uint8_t* table = rev4 ? kIndirectNew : kIndirectOld;
  for (uint8_t k = 0; k < 16; ++k) {
    KdiWr(d, 113, uint8_t(0x40 + k));
    KdiWr(d, 114, table[k]);
    KdiWr(d, 113, k);
    KdiWr(d, 113, uint8_t(0x40 + k));
  }
  KdiWr(d, 113, 0xC0);
  KdiWr(d, 112, 7);
  // c. timing.
  KdiWr(d, 64, uint8_t(bit(b[1], 7) << 2));
  KdiWr(d, 65, 0);
  KdiWr16(d, 66, uint16_t(c.W(1) | 0x80));
  KdiWr(d, 68, uint8_t((b[1] >> 1) & 0x3F));
  KdiWr(d, 1, 0x40);
  // d.
  KdiWr16(d, 70, uint16_t((c.W(3) & 0x1FFF) | ((b[4] >> 5) & 7u) << 13));
  uint8_t r72 = (rev4 && e[8] != 0) ? uint8_t((e[8] & 0xE0) | (b[5] & 0x1F)) : uint8_t((b[5] & 0x1F) | 0xC0);
  KdiWr(d, 72, r72);
  if (rev4) {
    KdiWr(d, 192, uint8_t(e[9] & 1));
    KdiWr(d, 193, e[10]);
    KdiWr(d, 194, uint8_t((e[9] >> 1) & 0x0F));
  }
  // Must follow the write of W(10) in step a, because it keeps the low three bits which that write
  // left in register 74.
  KdiWr(d, 74, uint8_t(((b[5] >> 5) & 7) << 3 | (KdiRd(d, 74) & 7)));
  // e.
  KdiWr(d, 79, uint8_t(bit(b[2], 6) << 4 | bit(b[2], 7) << 3 | bit(b[3], 0) << 2 | bit(b[3], 1) << 1 | bit(b[3], 2)));
  KdiWr16(d, 80, uint16_t((c.W(2) & 0x1FFF) | ((b[3] >> 3) & 7u) << 13));
  // f.
  uint8_t r82 = uint8_t((b[2] & 3) << 6 | ((b[2] >> 2) & 0x0F));
  if (rev4) r82 = uint8_t(r82 | (e[11] != 0 ? (e[11] & 0x30) : 0x10));
  KdiWr(d, 82, r82);
  // g.
  const bool fixed = (b[4] & 0x02) != 0;
  // Tests the W(6) of the record, not the w6 argument, which may already carry the excess moved
  // over from W(4).
  const bool short_w5 = c.W(5) <= 3 && c.W(6) <= 3 && (b[4] & 1);
  wr22(d, 83, w4, 0);
  wr22(d, 86, c.W(5), (rev4 && !fixed && !short_w5) ? 0x80 : 0);
  wr22(d, 89, w6, (rev4 && !fixed) ? 0x80 : 0);
  KdiWr16(d, 92, uint16_t(c.W(7)));
  KdiWr(d, 94, b[6]);
  KdiWr(d, 98, 0x11);
  // h. control.
  d->ctrl = uint8_t((b[4] & 1) << 1);
  KdiWr(d, 101, d->ctrl);
  uint8_t r102 = uint8_t(bit(b[4], 3) << 3 | bit(b[4], 4) << 2 | bit(b[4], 2) << 4 | bit(b[4], 1) << 5);
  if (e[0] != 0) r102 = uint8_t(r102 | (e[7] & 3));
  KdiWr(d, 102, r102);
  // i. the frame memory layout, read back from the buffer pointers.
  const uint32_t rx = c.W(14);
  // The record holds sizes, the chip wants boundaries. A start of 0x100 with sizes 0x40, 0x80 and
  // 0x200 gives 0x140, 0x1C0 and 0x3C0. The caller has checked that the sum fits 16 bits, so the
  // casts below lose nothing.
  const uint32_t prio = rx + c.W(15);
  const uint32_t norm = prio + c.W(16);
  const uint32_t end = norm + c.W(17);
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Rounded up to units of 256: W(13) = 1000 is written as 4, and KdiDrvGetConfig reports it as
    // 1024.
    KdiWr(d, 103, uint8_t((c.W(13) + 255) >> 8));
    KdiWr16(d, 104, uint16_t(rx));
    KdiWr16(d, 106, uint16_t(prio));
    KdiWr16(d, 108, uint16_t(norm));
    KdiWr16(d, 110, uint16_t(end));
    KdiWr(d, 129, 0);
    // Three pointers must show the receive start, two the priority start and two the normal start;
    // otherwise the whole layout is written again.
    bool ok = KdiRd16(d, 144) == rx && KdiRd16(d, 146) == rx && KdiRd16(d, 148) == rx && KdiRd16(d, 150) == prio &&
              KdiRd16(d, 152) == prio && KdiRd16(d, 154) == norm && KdiRd16(d, 156) == norm;
    if (ok) {
      // Kept only once the chip has confirmed the layout, since KdiDrvGetConfig derives the area
      // sizes from these boundaries.
      d->shadow.rx_start = uint16_t(rx);
      d->shadow.prio_start = uint16_t(prio);
      d->shadow.norm_start = uint16_t(norm);
      d->shadow.end = uint16_t(end);
      return true;
    }
  }
  return false;
}

// Bits 6 and 7 of b[3] change places on the way to the register: b[3] = 0x40 gives 0x94.
uint8_t reg100_of(const KdiConfig& c) { return uint8_t(bit(c.b[3], 6) << 7 | bit(c.b[3], 7) << 6 | 0x14); }

// The download of the seven special-purpose parameters (section held on
// entry and on return, unless the result is 8).
uint32_t sti_download(KdiDevice* d, const uint8_t* p7) {
  // Sends p7[6] first and p7[0] last. The byte goes into register 78 before its number i goes into
  // bits 3-5 of register 76, and bit 7 is raised in a separate write; for i = 7 these are 0x38 and
  // 0xB8 plus the three low bits kept from W(11).
  for (uint32_t i = 7; i >= 1; --i) {
    // Cleared before each byte, so that the test after the wait sees only an abort of this byte.
    d->sticky[1] &= uint8_t(~0x40);
    KdiWr(d, 78, p7[i - 1]);
    uint8_t v = uint8_t((KdiRd(d, 76) & 7) | i << 3);
    KdiWr(d, 76, v);
    KdiWr(d, 76, uint8_t(v | 0x80));
    uint32_t ev = 0;
    uint32_t r = KdiDrvWaitStatus(d, KDI_EVENT_STI_BYTE, 5000, &ev);
    if (r != KDI_OK) return r;
    if (ev == 0) return KDI_ERROR_ACK_EMPTY;
    if (d->sticky[1] & 0x40) return KDI_ERROR_STI_ABORTED;
  }
  return KDI_OK;
}

}  // namespace

// Writes two different values, then swaps them. Reading first the register that was written first
// means a bus merely echoing the last value fails the test.
bool KdiChipAnswers(const KdiDevice* d) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    KdiWr(d, 136, 0);
    KdiWr(d, 137, 0x55);
    KdiWr(d, 136, 0x0A);
    if (KdiRd(d, 137) != 0x55 || KdiRd(d, 136) != 0x0A) continue;
    KdiWr(d, 137, 0x0A);
    KdiWr(d, 136, 0x55);
    if (KdiRd(d, 137) == 0x0A && KdiRd(d, 136) == 0x55) return true;
  }
  return false;
}

uint32_t KdiDrvOpen(KdiDevice* d) {
  if (d->open_count == 0) {
    if (!d->virt && KdiXmtBufOpen(&d->xmt) != KDI_OK) return KDI_ERROR_NO_SLOT;
    d->last_error = 0;
    d->cs = _KdiSysCSCreate(d->chip);
    // Gives back the transmit buffer and leaves open_count at 0, so a later open starts afresh.
    if (d->cs == nullptr) {
      if (!d->virt) KdiXmtBufClose(d->xmt);
      d->xmt = nullptr;
      return KDI_ERROR_CRITICAL_SECTION;
    }
    d->sti_notify = nullptr;
    if (!d->virt) {
      d->revision = uint8_t(KdiRd(d, 30) & 0x0F);
      for (uint32_t r = 8; r <= 11; ++r) KdiWr(d, r, 0);
    }
    reset_device(d);
  }
  ++d->open_count;
  return KDI_OK;
}

uint32_t KdiDrvClose(KdiDevice* d) {
  if (d->open_count == 0) return KDI_ERROR_INVALID_HANDLE;
  uint32_t result = KDI_OK;
  if (d->open_count == 1) {
    // Wake whoever still waits on the device before its section goes.
    KdiDrvResetRegistrations(d);
    // Ends the settling wait of a KdiDrvSetConfig in progress, whose local cell this points to.
    if (d->sti_notify != nullptr) *d->sti_notify = 1;
    d->sti_notify = nullptr;
    rtems_task_wake_after(0);
    KdiSysCS* cs = d->cs;
    // Cleared before the section is deleted: KdiDrvSetConfig looks for null after its wait to
    // learn that the device was closed.
    d->cs = nullptr;
    if (!_KdiSysCSClose(cs)) result = KDI_ERROR_CRITICAL_SECTION;
    if (!d->virt) KdiXmtBufClose(d->xmt);
    d->xmt = nullptr;
  }
  --d->open_count;
  return result;
}

uint32_t KdiDrvSetConfig(KdiDevice* d, const KdiConfig* cfg, const uint8_t* image) {
  if (cfg == nullptr) return KDI_ERROR_POINTER_NULL;
  const KdiConfig& c = *cfg;
  // Each size is limited first, so the 32-bit sum below cannot wrap round.
  for (unsigned n = 13; n <= 17; ++n) {
    if (c.W(n) > 0xFFFF) return KDI_ERROR_OUT_OF_RANGE;
  }
  if (c.W(14) + c.W(15) + c.W(16) + c.W(17) > 0xFFFF) return KDI_ERROR_OUT_OF_RANGE;
  uint32_t w4 = c.W(4);
  uint32_t w6 = c.W(6);
  uint32_t excess = 0;
  // The register gets at most 32 and the rest moves to W(6): W(4) = 40 and W(6) = 10 become 32 and
  // 18 with excess 8. KdiDrvGetConfig undoes this.
  if (w4 > 32) {
    excess = w4 - 32;
    if (uint64_t(w6) + excess >= k22Bits) return KDI_ERROR_OUT_OF_RANGE;
    w4 = 32;
    w6 += excess;
  }
  if (!d->virt && (c.b[1] & 1) == 0) {
    // Bit sync threshold 4, for example, needs W(2) of at least 16 + 2 = 18. Virtual ports and
    // records with bit 0 of b[1] set are exempt.
    if (c.W(2) < kKdiMinPreamble[(c.b[3] >> 3) & 7] + 2) return KDI_ERROR_OUT_OF_RANGE;
  }
  const bool no_switch = (c.e[0] != 0 && (c.e[7] & 1)) || (c.b[4] & 0x02) || (c.W(5) <= 3 && c.W(6) <= 3 && (c.b[4] & 1));
  // With W(5) = 100 and W(7) = 5 the second timing is 180; without switching it equals the first.
  // The 64-bit sum keeps the check below from being fooled by a wrap.
  const uint64_t second = no_switch ? c.W(5) : uint64_t(c.W(5)) + 16 * uint64_t(c.W(7));
  // Checked with the others, before anything of the device is changed.
  if (second >= k22Bits) return KDI_ERROR_OUT_OF_RANGE;

  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (!d->virt) {
    d->revision = uint8_t(KdiRd(d, 30) & 0x0F);
    for (uint32_t r = 8; r <= 11; ++r) KdiWr(d, r, 0);
  }
  reset_device(d);
  if (!d->virt) KdiXmtBufInit(d->xmt);
  d->shadow.timing[0] = c.W(5);
  d->shadow.timing[1] = uint32_t(second);
  d->shadow.keep_mode = uint8_t(c.b[4] & 1);
  d->shadow.switch_flag = no_switch ? 0 : 1;
  if (c.b[0] & 1) d->sw_filter = 1;
  d->w18 = c.W(18);
  d->w19 = c.W(19);
  d->config = c;
  // Stored after reset_device, which sets it to zero.
  d->ipg_excess = excess;

  if (d->virt) {
    if (d->ops.port_set_config != nullptr) {
      uint32_t r = d->ops.port_set_config(d, cfg);
      if (r != KDI_OK) {
        _KdiSysCSUnlock(d->cs);
        return r;
      }
    }
  } else {
    // The download is tried only when the presence test passes; both failures give the same
    // result.
    if (!KdiChipAnswers(d) || !download(d, c, w4, w6)) {
      _KdiSysCSUnlock(d->cs);
      return KDI_ERROR_NO_CHIP;
    }
  }
  // A start of 0 leaves the table alone; otherwise a null image fills it with zeros.
  if (c.W(14) != 0) {
    for (uint32_t j = 0; j < KDI_TABLE_SIZE; ++j) KdiTableWrite(d, j, image != nullptr ? image[j] : 0);
  }
  for (uint32_t r = 0; r <= 3; ++r) KdiWr(d, r, 0xFF);
  SetInterruptMaskReg(d);
  d->led = c.W(9);
  KdiWr(d, 65, uint8_t((c.W(12) >> 1) & 0x3F));
  const uint8_t r100 = reg100_of(c);
  KdiWr(d, 100, r100);

  // Let the transceiver settle; only a close ends the wait early.
  volatile uint32_t settle = 0;
  // The section is released for the wait, so a close can run meanwhile and reach this cell through
  // sti_notify.
  d->sti_notify = &settle;
  _KdiSysCSUnlock(d->cs);
  // At least 1. With w4 = 32 and a shift of 5, 1024 / 625 + 1 gives 2.
  const uint32_t t = ((w4 << ((c.b[2] >> 2) & 0x0F)) / 625) + 1;
  KdiDrvPollCell(&settle, t);
  if (d->cs == nullptr || !_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  // The cell lives on this call's stack, so the pointer must not outlast it.
  d->sti_notify = nullptr;
  KdiWr(d, 73, uint8_t(((c.b[0] >> 1) & 3) << 5 | bit(c.b[1], 0) << 7 | bit(c.b[0], 3) << 4 | bit(c.b[0], 4) << 3 |
                       ((c.b[0] >> 5) & 7)));
  if (!d->virt && (c.b[1] & 1)) {
    uint32_t r = sti_download(d, c.p7);
    // This result means the section is no longer held, so there is nothing to unlock.
    if (r == KDI_ERROR_CRITICAL_SECTION) return r;
    if (r != KDI_OK) {
      _KdiSysCSUnlock(d->cs);
      return r;
    }
  }
  d->shadow.r98 = 0x11;
  d->shadow.r100 = r100;
  uint32_t r = KdiL3ApplyFilter(d, c.W(8));
  _KdiSysCSUnlock(d->cs);
  return r;
}

uint32_t KdiDrvGetConfig(KdiDevice* d, KdiConfig* cfg, uint8_t* table) {
  if (cfg == nullptr) return KDI_ERROR_POINTER_NULL;
  if (d->virt) return KDI_ERROR_NOT_SUPPORTED;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  KdiConfig& c = *cfg;
  c = d->config;  // what no register holds stays as it was given
  const uint8_t r73 = KdiRd(d, 73);
  const uint8_t r79 = KdiRd(d, 79);
  const uint8_t r82 = KdiRd(d, 82);
  const uint8_t r102 = KdiRd(d, 102);
  const uint8_t r100 = KdiRd(d, 100);
  c.b[0] = uint8_t(d->sw_filter | ((r73 >> 5) & 3) << 1 | bit(r73, 4) << 3 | bit(r73, 3) << 4 | (r73 & 7) << 5);
  c.b[1] = uint8_t(bit(r73, 7) | (KdiRd(d, 68) & 0x3F) << 1 | bit(KdiRd(d, 64), 2) << 7);
  // Reverses the packing of the download: 0x4B gives back 1 and 0x2C, together 0x2D, in the low
  // six bits.
  c.b[2] = uint8_t((r82 >> 6) | (r82 & 0x0F) << 2 | bit(r79, 4) << 6 | bit(r79, 3) << 7);
  c.b[3] = uint8_t(bit(r79, 2) | bit(r79, 1) << 1 | bit(r79, 0) << 2 | ((KdiRd(d, 80) >> 5) & 7) << 3 |
                   bit(r100, 7) << 6 | bit(r100, 6) << 7);
  c.b[4] = uint8_t(d->shadow.keep_mode | bit(r102, 5) << 1 | bit(r102, 4) << 2 | bit(r102, 3) << 3 |
                   bit(r102, 2) << 4 | ((KdiRd(d, 70) >> 5) & 7) << 5);
  c.b[5] = uint8_t((KdiRd(d, 72) & 0x1F) | ((KdiRd(d, 74) >> 3) & 7) << 5);
  c.b[6] = KdiRd(d, 94);
  c.W(1) = KdiRd16(d, 66);
  c.W(2) = KdiRd16(d, 80) & 0x1FFFu;
  c.W(3) = KdiRd16(d, 70) & 0x1FFFu;
  c.W(4) = rd22(d, 83) + d->ipg_excess;
  // Taken from the shadow, as given.
  c.W(5) = d->shadow.timing[0];
  const uint32_t w6 = rd22(d, 89);
  c.W(6) = w6 >= d->ipg_excess ? w6 - d->ipg_excess : 0;
  c.W(7) = KdiRd16(d, 92);
  c.W(8) = 0;
  c.W(9) = d->led & 0xFFFF;
  c.W(10) = (KdiRd(d, 74) & 7u) << 8 | KdiRd(d, 75);
  c.W(11) = (KdiRd(d, 76) & 7u) << 8 | KdiRd(d, 77);
  c.W(12) = (KdiRd(d, 65) & 0x3Fu) << 1;
  c.W(13) = uint32_t(KdiRd(d, 103)) * 256;
  const KdiCfgShadow& s = d->shadow;
  c.W(14) = s.rx_start;
  // Sizes are differences of neighbouring boundaries, with 0 in place of a negative one.
  c.W(15) = s.prio_start >= s.rx_start ? s.prio_start - s.rx_start : 0;
  c.W(16) = s.norm_start >= s.prio_start ? s.norm_start - s.prio_start : 0;
  c.W(17) = s.end >= s.norm_start ? s.end - s.norm_start : 0;
  c.W(18) = d->w18;
  c.W(19) = d->w19;
  for (uint32_t i = 0; i < 4; ++i) c.enables[i] = KdiRd(d, 8 + i);
  if (table != nullptr) {
    for (uint32_t j = 0; j < KDI_TABLE_SIZE; ++j) table[j] = KdiTableRead(d, j);
  }
  _KdiSysCSUnlock(d->cs);
  uint32_t filter = 0;
  // The rest of the record is already filled here, so an error from this call concerns the filter
  // alone.
  uint32_t r = KdiDrvGetFilter(d, &filter);
  c.W(8) = filter;
  return r;
}

// Virtual ports accept the call and do nothing. The bytes are not copied into d->config, so
// KdiDrvGetConfig still returns those of the last KdiDrvSetConfig.
uint32_t KdiDrvSetSTIConfig(KdiDevice* d, const uint8_t* p7) {
  if (p7 == nullptr) return KDI_ERROR_POINTER_NULL;
  if (d->virt) return KDI_OK;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t r = sti_download(d, p7);
  if (r == KDI_ERROR_CRITICAL_SECTION) return r;
  _KdiSysCSUnlock(d->cs);
  return r;
}
