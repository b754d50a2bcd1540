/*
 * Serves the status, diagnostic and raw access requests for one device, each working on the chip
 * under the device's section. Where the device filters in software, or its chip revision is 3 or
 * lower, some values come from copies in the device structure (rx_status, table, shadow) instead
 * of the chip, and writes keep those copies current. A wait for a chip event can end with the
 * section no longer held, shown by KDI_ERROR_CRITICAL_SECTION, and that result must be returned
 * without unlocking.
 */
#include "firmware/kdi/kdi_stat.h"

#include <cstring>

#include "firmware/include/cea709_frame.h"
#include "firmware/kdi/kdi_cfg.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_io.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"

namespace {

// Bit i moves to bit 7 - i, so 0x12 becomes 0x48.
uint8_t reverse_bits(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r | ((x >> i) & 1) << (7 - i));
  return r;
}

uint32_t bit(uint32_t x, unsigned n) { return (x >> n) & 1; }

// Type 2: the last receive status, its bits in the order of the record.
void last_receive(const KdiDevice* d, KdiStatus* st) {
  uint8_t r[4];
  // A software-filtering device keeps these bytes in rx_status; otherwise they come from registers
  // 36 to 39.
  for (uint32_t i = 0; i < 4; ++i) r[i] = d->sw_filter ? d->rx_status[i] : KdiRd(d, 36 + i);
  uint8_t* b = st->data;
  // Bits 7-5 move down to 2-0 in order and bits 4-0 follow in reverse, so 0x90 becomes 0x0C.
  b[0] = uint8_t(((r[0] >> 5) & 7) | bit(r[0], 4) << 3 | bit(r[0], 3) << 4 | bit(r[0], 2) << 5 | bit(r[0], 1) << 6 |
                 bit(r[0], 0) << 7);
  // Bits 7-3 move to 4-0, bits 2-1 to 6-5 and bit 0 to 7, so 0x81 becomes 0x90.
  b[1] = uint8_t(((r[1] >> 3) & 0x1F) | ((r[1] >> 1) & 3) << 5 | bit(r[1], 0) << 7);
  b[2] = uint8_t(((r[2] >> 2) & 3) | (r[2] & 3) << 2 | ((r[3] >> 2) & 0x0F) << 4);
  // The upper four bits of this byte keep what the caller had in the record.
  b[3] = uint8_t((b[3] & 0xF0) | ((r[3] >> 6) & 3) | bit(r[3], 1) << 2 | bit(r[3], 0) << 3);
}

// Status type 4: the seven special-purpose bytes read back (section held on
// entry and on return unless the result is 8).
uint32_t xcvr_readback(KdiDevice* d, KdiStatus* st) {
  // Runs from byte 7 down to byte 1 and fills data[12] down to data[6]; an error leaves the bytes
  // already read in the record.
  for (uint32_t n = 7; n >= 1; --n) {
    // Cleared before the request, so that the bit found set after the wait belongs to this byte.
    d->sticky[1] &= uint8_t(~0x40);
    // The low three bits are comm-port output pins and must survive. With pins 5 and n = 7 this
    // gives 0x7D, and the second write raises bit 7 to make 0xFD.
    uint8_t v = uint8_t((KdiRd(d, 76) & 7) | n << 3 | 0x40);
    KdiWr(d, 76, v);
    KdiWr(d, 76, uint8_t(v | 0x80));
    uint32_t ev = 0;
    uint32_t r = KdiDrvWaitStatus(d, KDI_EVENT_STI_BYTE, 5000, &ev);
    if (r != KDI_OK) return r;
    if (d->sticky[1] & 0x40) return KDI_ERROR_STI_ABORTED;
    st->data[5 + n] = KdiRd(d, 27);
  }
  return KDI_OK;
}

// The march test over size bytes of frame memory; the first failing address
// in *fail.
bool march(const KdiDevice* d, uint32_t size, uint32_t* fail) {
  // A negative expect skips the check and a negative write skips the store. Each cell is checked
  // before it is overwritten, so a store that also changed a later address is found when the pass
  // gets there.
  auto up = [&](int expect, int write) {
    for (uint32_t a = 0; a < size; ++a) {
      if (expect >= 0 && KdiFrameMemRead(d, a) != uint8_t(expect)) {
        *fail = a;
        return false;
      }
      if (write >= 0) KdiFrameMemWrite(d, a, uint8_t(write));
    }
    return true;
  };
  auto down = [&](int expect, int write) {
    // The decrement inside the test lets the unsigned address reach 0 and stop; a size of 0 visits
    // nothing.
    for (uint32_t a = size; a-- > 0;) {
      if (expect >= 0 && KdiFrameMemRead(d, a) != uint8_t(expect)) {
        *fail = a;
        return false;
      }
      if (write >= 0) KdiFrameMemWrite(d, a, uint8_t(write));
    }
    return true;
  };
  // Passes run left to right and the first failure ends the test, so fail holds the first bad
  // address. A full run leaves the memory filled with zeros.
  return up(-1, 0) && down(-1, 0) && up(0, 0xFF) && up(0xFF, 0) && down(0, 0xFF) && down(0xFF, 0) && up(0, -1) &&
         down(0, -1);
}

}  // namespace

// A virtual device offers only the identification and the last receive status. Cases that break
// out share the unlock at the end, while the others release the section themselves or have lost it
// in a wait.
uint32_t KdiDrvGetStatus(KdiDevice* d, KdiStatus* st) {
  if (st == nullptr) return KDI_ERROR_POINTER_NULL;
  if (st->type > KDI_STATUS_XCVR_READBACK) return KDI_ERROR_OUT_OF_RANGE;
  if (d->virt && st->type != KDI_STATUS_IDENT && st->type != KDI_STATUS_LAST_RCV) return KDI_ERROR_NOT_SUPPORTED;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t r = KDI_OK;
  switch (st->type) {
    case KDI_STATUS_IDENT: {
      if (d->virt) {
        std::memset(st->data, 0, sizeof st->data);
        // The section is released first, so KdiIOGetFixed runs outside it here and in the chip
        // branch below.
        _KdiSysCSUnlock(d->cs);
        return KdiIOGetFixed(KdiIndexOf(d), st) ? KDI_OK : KDI_ERROR_NO_NODE_ID;
      }
      // If bit 7 is not set yet, the event is awaited. A timeout is tolerated and the registers
      // are read as they are; other errors end the request.
      if ((KdiRd(d, 41) & 0x80) == 0) {
        uint32_t ev = 0;
        r = KdiDrvWaitStatus(d, 0x01, 500, &ev);
        if (r == KDI_ERROR_CRITICAL_SECTION) return r;
        if (r == KDI_ERROR_TIMEOUT) r = KDI_OK;
        if (r != KDI_OK) break;
      }
      for (uint32_t i = 0; i < 6; ++i) st->data[i] = KdiRd(d, 16 + i);
      st->data[6] = KdiRd(d, 22);
      st->data[7] = KdiRd(d, 23);
      st->data[8] = KdiRd(d, 24);
      // The low three bits of register 25 are comm-port input pins, so they are shifted out: 0xA3
      // gives 0x14.
      st->data[9] = uint8_t(KdiRd(d, 25) >> 3);
      KdiWr(d, 78, 0);
      st->data[10] = uint8_t(KdiRd(d, 30) & 0x0F);
      _KdiSysCSUnlock(d->cs);
      return KdiIOGetFixed(d->chip, st) ? KDI_OK : KDI_ERROR_NO_NODE_ID;
    }
    case KDI_STATUS_LINE:
      st->data[0] = reverse_bits(KdiRd(d, 28));
      st->data[1] = uint8_t(KdiRd(d, 41) & 0x3F);
      st->data[2] = KdiRd(d, 42);
      break;
    case KDI_STATUS_LAST_RCV:
      last_receive(d, st);
      break;
    case KDI_STATUS_POINTERS:
      st->data[0] = 0;
      st->data[1] = 0;
      st->data[2] = KdiRd(d, 44);
      st->data[3] = KdiRd(d, 45);
      st->data[4] = 0;
      st->data[5] = 0;
      st->data[6] = KdiRd(d, 46);
      st->data[7] = KdiRd(d, 47);
      break;
    case KDI_STATUS_XCVR_READBACK:
      r = xcvr_readback(d, st);
      if (r == KDI_ERROR_CRITICAL_SECTION) return r;
      break;
    default:
      break;
  }
  _KdiSysCSUnlock(d->cs);
  return r;
}

// Fetching and clearing happen in one section, so an error is handed to one caller only.
uint32_t KdiDrvGetLastError(KdiDevice* d, uint32_t* error) {
  if (error == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *error = d->last_error;
  d->last_error = 0;
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

uint32_t KdiDrvSetNodeLed(KdiDevice* d, uint32_t value) {
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  d->led = value;
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

// The setter stores the whole word but only its low 16 bits come back: 0x00012345 reads as 0x2345.
uint32_t KdiDrvGetNodeLed(KdiDevice* d, uint32_t* value) {
  if (value == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *value = d->led & 0xFFFF;
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

namespace {

// The value has eleven bits, the top three in reg and the low eight in reg + 1: 0x5A3 puts 5 and
// 0xA3 there. The other five bits of reg are preserved, which is why this read and write must
// share one section.
uint32_t set_pins(KdiDevice* d, uint32_t reg, uint32_t value) {
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  KdiWr(d, reg, uint8_t((KdiRd(d, reg) & 0xF8) | ((value >> 8) & 7)));
  KdiWr(d, reg + 1, uint8_t(value));
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

uint32_t get_pins(KdiDevice* d, uint32_t reg, uint32_t* value) {
  if (value == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *value = (KdiRd(d, reg) & 7u) << 8 | KdiRd(d, reg + 1);
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

}  // namespace

uint32_t KdiDrvSetCommPortDir(KdiDevice* d, uint32_t value) { return set_pins(d, 74, value); }
uint32_t KdiDrvGetCommPortDir(KdiDevice* d, uint32_t* value) { return get_pins(d, 74, value); }
uint32_t KdiDrvSetCommPortOut(KdiDevice* d, uint32_t value) { return set_pins(d, 76, value); }
uint32_t KdiDrvGetCommPortOut(KdiDevice* d, uint32_t* value) { return get_pins(d, 76, value); }
uint32_t KdiDrvGetCommPortIn(KdiDevice* d, uint32_t* value) { return get_pins(d, 25, value); }

// Bits 1 to 6 go to register 65, so 0x0B writes 5. Bit 0 is not written; KdiDrvGetSprom takes it
// from register 29.
uint32_t KdiDrvSetSprom(KdiDevice* d, uint32_t value) {
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  KdiWr(d, 65, uint8_t((value >> 1) & 0x3F));
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

uint32_t KdiDrvGetSprom(KdiDevice* d, uint32_t* value) {
  if (value == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *value = uint32_t(KdiRd(d, 65)) << 1 | (KdiRd(d, 29) & 1u);
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

// A size of 0 asks for detection, any other size is tested as given. The test overwrites the frame
// memory and restores only its first KDI_TABLE_SIZE bytes. A virtual device reports a pass without
// a test.
uint32_t KdiDrvGetRamInfo(KdiDevice* d, KdiRamInfo* info) {
  if (info == nullptr) return KDI_ERROR_POINTER_NULL;
  if (d->virt) {
    info->passed = 1;
    if (info->size == 0) info->size = 0x10000;
    return KDI_OK;
  }
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (!KdiChipAnswers(d)) {
    _KdiSysCSUnlock(d->cs);
    return KDI_ERROR_NO_CHIP;
  }
  const uint8_t page = KdiRd(d, 103);
  uint8_t saved[KDI_TABLE_SIZE];
  // With software filtering the table lives in the device structure, so the chip holds no copy to
  // preserve.
  if (!d->sw_filter) {
    for (uint32_t j = 0; j < KDI_TABLE_SIZE; ++j) saved[j] = KdiFrameMemRead(d, j);
  }
  if (info->size == 0) {
    KdiWr(d, 103, 0);
    KdiFrameMemWrite(d, 0, 0);
    info->size = 0x10000;
    // An offset that aliases address 0 overwrites the 0 there with 1. On a 32 KB memory this
    // happens at 0x8000; without any alias the size stays 0x10000.
    for (uint32_t off = 256; off <= 0xFFFF; off += 256) {
      KdiFrameMemWrite(d, off, 1);
      if (KdiFrameMemRead(d, 0) == 1) {
        info->size = off;  // the memory wraps here
        break;
      }
    }
  }
  if (info->page_size == 0) info->page_size = info->size;
  // Rounded up to units of 256 bytes: 0x7FF8 gives 0x80, while 0x10000 leaves 0 in the byte.
  KdiWr(d, 103, uint8_t((info->page_size + 255) >> 8));
  uint32_t fail = 0;
  const bool ok = march(d, info->size, &fail);
  info->passed = ok ? 1 : 0;
  info->fail_addr = ok ? 0 : fail;
  // The page value goes back before the table bytes, which were read under it.
  KdiWr(d, 103, page);
  if (!d->sw_filter) {
    for (uint32_t j = 0; j < KDI_TABLE_SIZE; ++j) KdiFrameMemWrite(d, j, saved[j]);
  }
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

uint32_t KdiDrvReadRam(KdiDevice* d, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done) {
  address &= 0x7FFFFFFF;
  if (buffer == nullptr) return KDI_ERROR_POINTER_NULL;
  // The 64-bit sum keeps a huge length from wrapping: 0x10 + 0xFFFFFFF8 would be 8 in 32 bits and
  // pass.
  if (uint64_t(address) + length > 0x10000) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t a = address + i;
    // A range may cross the end of the table; the source is chosen for each byte.
    buffer[i] = (d->sw_filter && a < KDI_TABLE_SIZE) ? d->table[a] : KdiFrameMemRead(d, a);
  }
  _KdiSysCSUnlock(d->cs);
  if (done != nullptr) *done = length;
  return KDI_OK;
}

uint32_t KdiDrvWriteRam(KdiDevice* d, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done) {
  address &= 0x7FFFFFFF;
  if (buffer == nullptr) return KDI_ERROR_POINTER_NULL;
  if (uint64_t(address) + length > 0x10000) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t a = address + i;
    // Table bytes go to the device structure alone and do not reach the chip.
    if (d->sw_filter && a < KDI_TABLE_SIZE) {
      d->table[a] = buffer[i];
    } else {
      KdiFrameMemWrite(d, a, buffer[i]);
    }
  }
  _KdiSysCSUnlock(d->cs);
  if (done != nullptr) *done = length;
  return KDI_OK;
}

// Returns what a caller wrote or should see, even where the chip holds something else. The choice
// is made per register, so a block may mix copies and chip reads.
uint32_t KdiDrvReadRegister(KdiDevice* d, uint32_t first, uint8_t* buffer, uint32_t count) {
  first &= 0x7FFFFFFF;
  if (buffer == nullptr) return KDI_ERROR_POINTER_NULL;
  if (uint64_t(first) + count > 256) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  const KdiCfgShadow& s = d->shadow;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = first + i;
    uint8_t v = 0;
    if (d->sw_filter && r >= 36 && r <= 40) {
      v = d->rx_status[r - 36];
    } else if (d->sw_filter && (r == 96 || r == 97 || r == 98 || r == 100)) {
      v = r == 96 ? s.r96 : r == 97 ? s.r97 : r == 98 ? s.r98 : s.r100;
    } else if (count >= 2 && r >= 128 && r <= 135) {
      v = 0;  // reading the data registers would consume data
    } else if (!d->sw_filter && d->revision <= 3 && r == 38) {
      v = uint8_t((KdiRd(d, 38) & ~CEA709_ST2_DOMAIN_MATCH) | (d->rx_status[2] & CEA709_ST2_DOMAIN_MATCH));
    } else if (!d->sw_filter && d->revision <= 3 && r == 96) {
      v = s.r96;
    } else {
      v = KdiRd(d, r);
    }
    buffer[i] = v;
  }
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

// The shadow takes the caller's value even where the chip gets a changed one, so later reads
// through KdiDrvReadRegister can return the former.
uint32_t KdiDrvWriteRegister(KdiDevice* d, uint32_t first, const uint8_t* buffer, uint32_t count) {
  first &= 0x7FFFFFFF;
  if (buffer == nullptr) return KDI_ERROR_POINTER_NULL;
  if (uint64_t(first) + count > 256) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  KdiCfgShadow& s = d->shadow;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = first + i;
    const uint8_t v = buffer[i];
    if (d->sw_filter && r == 96) {
      s.r96 = v;
      // Only bit 6 of the caller's value reaches the chip: 0x00 is written as 0xBF and 0x40 as
      // 0xFF.
      KdiWr(d, 96, uint8_t(v | 0xBF));
    } else if (d->sw_filter && r == 97) {
      s.r97 = v;
      KdiWr(d, 97, 0xFF);
    } else if (d->sw_filter && (r == 98 || r == 100)) {
      (r == 98 ? s.r98 : s.r100) = v;
      KdiWr(d, r, v);
    } else if (!d->sw_filter && d->revision <= 3 && (r == 96 || r == 98 || r == 100)) {
      (r == 96 ? s.r96 : r == 98 ? s.r98 : s.r100) = v;
      // Bit 4 of register 96 is forced on in the chip, which is why a read of it answers from the
      // shadow.
      KdiWr(d, r, r == 96 ? uint8_t(v | 0x10) : v);
    } else {
      KdiWr(d, r, v);
    }
  }
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}
