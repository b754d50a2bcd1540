/*
 * Drives NOR chips that take the AMD command set: identification, reads, word programs and
 * multi-sector erases. The chip has no status register here; two reads in a row that differ in
 * certain bits show that it is busy. Reads, writes and erases first call fda_29fxxx_get_op, which
 * finds out what is running and waits for it or suspends an erase, and an access that suspended
 * one resumes it before returning. The record keeps the running operation (op) and the sectors
 * under erase (erase_bitmap), which the toggling bits alone cannot tell.
 */
#include "firmware/storage/fda_29fxxx.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/hw/bus.h"

namespace {

// As 16-bit word addresses these are 0x555 and 0xAAA.
constexpr uint32_t kCmd1 = 0xAAA;   // byte offsets of the command cycles
constexpr uint32_t kCmd2 = 0x1554;
constexpr uint16_t kReset = 0xF0;
constexpr uint16_t kAutoselect = 0x90;
constexpr uint16_t kProgram = 0xA0;
constexpr uint16_t kEraseSetup = 0x80;
// The same value as kResume: it erases a sector after the unlock and setup cycles, and resumes
// when written alone.
constexpr uint16_t kSectorErase = 0x30;
constexpr uint16_t kSuspend = 0xB0;
constexpr uint16_t kResume = 0x30;

// DQ6 toggles during a program or erase, DQ2 when a sector under erase is read. DQ5 reports an
// exceeded time limit, DQ3 that the erase itself has begun.
constexpr uint16_t DQ2 = 0x04;
constexpr uint16_t DQ3 = 0x08;
constexpr uint16_t DQ5 = 0x20;
constexpr uint16_t DQ6 = 0x40;

constexpr uint32_t kEndurance = 100000;

Fda29Device* amd(FdaDevice* dev) { return reinterpret_cast<Fda29Device*>(dev); }

void unlock(uint32_t base) {
  hw::wr16(base + kCmd1, 0xAA);
  hw::wr16(base + kCmd2, 0x55);
}

// One bit per sector: sector 37 is bit 5 of word 1. Sectors from 256 up do not fit and count as
// not being erased.
bool in_bitmap(const Fda29Device* d, uint32_t sector) {
  return sector < 256 && (d->erase_bitmap[sector / 32] & (1u << (sector % 32))) != 0;
}

// Polls at the base until the bits of `mask` stop toggling.  A time-limit
// report (DQ5) with DQ6 still toggling resets the chip and fails with 5.
int poll(Fda29Device* d, uint16_t mask) {
  uint32_t base = d->dev.id;
  for (;;) {
    uint16_t a = hw::rd16(base);
    uint16_t b = hw::rd16(base);
    if (((a ^ b) & mask) == 0) return 0;
    if (b & DQ5) {
      // The operation may have ended just as DQ5 was read, so a second pair of reads decides
      // whether this is a real timeout.
      a = hw::rd16(base);
      b = hw::rd16(base);
      if ((a ^ b) & DQ6) {
        hw::wr16(base, kReset);
        errno = EIO;
        return -1;
      }
      return 0;
    }
  }
}

void resume(Fda29Device* d) {
  // A program started inside the suspended erase must end first, or the
  // chip would ignore the resume and leave the erase suspended.
  poll(d, DQ6);
  hw::wr16(d->dev.id, kResume);
  d->op = 2;
}

void copy_out(uint32_t addr, uint8_t* buf, uint32_t len, bool bytewise) {
  if (bytewise) {
    for (uint32_t i = 0; i < len; ++i) buf[i] = hw::rd8(addr + i);
  } else {
    hw::rd_block(addr, buf, len);
  }
}

// True when flash at addr holds exactly the bytes.
bool same_as_flash(uint32_t addr, const uint8_t* data, uint32_t len) {
  uint8_t chunk[256];
  for (uint32_t done = 0; done < len;) {
    uint32_t n = len - done < sizeof(chunk) ? len - done : uint32_t(sizeof(chunk));
    hw::rd_block(addr + done, chunk, n);
    if (std::memcmp(chunk, data + done, n) != 0) return false;
    done += n;
  }
  return true;
}

// Programs one word unless flash holds it already; -1 when it would need a
// 0 to become a 1.
int program_word(Fda29Device* d, uint32_t addr, uint16_t value) {
  uint16_t cur = hw::rd16(addr);
  if (cur == value) return 0;
  if (value & ~cur) {
    errno = EINVAL;
    return -1;
  }
  unlock(d->dev.id);
  hw::wr16(d->dev.id + kCmd1, kProgram);
  hw::wr16(addr, value);
  d->op = 1;
  return 0;
}

}  // namespace

namespace {

// Sector i spans entry i to entry i + 1.
constexpr std::array<uint32_t, 36> make_bottom_boot_table() {
  std::array<uint32_t, 36> t{0x0000, 0x4000, 0x6000, 0x8000};
  for (uint32_t i = 4; i < t.size(); ++i) t[i] = (i - 3) * 0x10000;
  return t;
}

// 128 sectors of 64 KiB; entry 128 is the end of the chip, 0x800000.
constexpr std::array<uint32_t, 129> make_uniform_table() {
  std::array<uint32_t, 129> t{};
  for (uint32_t i = 0; i < t.size(); ++i) t[i] = i * 0x10000;
  return t;
}

}  // namespace

constexpr std::array<uint32_t, 36> fda_29fxxxb_sector_table = make_bottom_boot_table();
constexpr std::array<uint32_t, 129> fda_29f652ue_sector_table = make_uniform_table();

const Fda29Desc fda_29fxxx_desc[] = {
    {0x20, 0x0058, 19, fda_29fxxxb_sector_table.data()}, {0x20, 0x2258, 19, fda_29fxxxb_sector_table.data()},
    {0x01, 0x2258, 19, fda_29fxxxb_sector_table.data()}, {0xAD, 0x2258, 19, fda_29fxxxb_sector_table.data()},
    {0x01, 0x22D8, 35, fda_29fxxxb_sector_table.data()}, {0x04, 0x22D7, 128, fda_29f652ue_sector_table.data()},
    {0, 0, 0, nullptr},
};

const FdaDevOps fda_29fxxx_devops = {
    .open = fda_29fxxx_open,
    .close = fda_29fxxx_close,
    .read = fda_29fxxx_read,
    .write = fda_29fxxx_write,
    .erase = fda_29fxxx_erase,
};

// Resets the chip, reads its codes with interrupts off, as its contents are hidden meanwhile, and
// builds the record and sector table from the matching row. A row with a null table ends the
// search.
FdaDevice* fda_29fxxx_open(uint32_t base, void*) {
  rtems_interrupt_level level = rtems_interrupt_disable();
  hw::wr16(base, kReset);
  unlock(base);
  hw::wr16(base + kCmd1, kAutoselect);
  uint16_t mfr = hw::rd16(base);
  uint16_t devcode = hw::rd16(base + 2);
  hw::wr16(base, kReset);
  rtems_interrupt_enable(level);

  const Fda29Desc* row = fda_29fxxx_desc;
  while (row->table != nullptr && !(row->manufacturer == mfr && row->device == devcode)) ++row;
  if (row->table == nullptr) {
    errno = ENODEV;
    return nullptr;
  }
  auto* d = static_cast<Fda29Device*>(std::calloc(1, sizeof(Fda29Device)));
  auto* secs = static_cast<FdaSecInfo*>(std::calloc(row->sectors, sizeof(FdaSecInfo)));
  if (d == nullptr || secs == nullptr) {
    std::free(d);
    std::free(secs);
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t largest = 0;
  for (uint32_t i = 0; i < row->sectors; ++i) {
    secs[i].offset = row->table[i];
    secs[i].size = row->table[i + 1] - row->table[i];
    if (secs[i].size > largest) largest = secs[i].size;
    hw::wr16(base, kReset);
    unlock(base);
    hw::wr16(base + kCmd1, kAutoselect);
    // In autoselect mode the word at byte offset 4 of a sector tells whether that sector is
    // protected.
    if (hw::rd16(base + secs[i].offset + 4) != 0) secs[i].flags |= FDA_SEC_PROTECTED;
    hw::wr16(base, kReset);
  }
  d->dev.ops = fda_29fxxx_devops;
  d->dev.id = base;
  d->dev.manufacturer = mfr;
  d->dev.device = devcode;
  d->dev.sectors = row->sectors;
  // The entry after the last sector is the size of the chip.
  d->dev.size = row->table[row->sectors];
  d->dev.max_sector = largest;
  d->dev.endurance = kEndurance;
  d->dev.sector_table = secs;
  d->table = row->table;
  return &d->dev;
}

// Gate for the other operations. Returns 0 when the access cannot go ahead, 1 when the chip was
// idle, 2 after waiting for the running operation, and 3 when an erase was suspended and the
// caller must resume it.
int fda_29fxxx_get_op(FdaDevice* dev, uint32_t sector, uint32_t flags) {
  static const uint32_t starray[4] = {0, 1, 3, 2};
  Fda29Device* d = amd(dev);
  uint32_t base = dev->id;
  uint32_t addr = base + dev->sector_table[sector].offset;
  uint16_t a = hw::rd16(addr);
  uint16_t b = hw::rd16(addr);
  uint16_t x = a ^ b;
  // Neither bit toggling is idle (0), DQ6 alone a program (1), DQ2 alone a suspended erase (3),
  // both a running erase (2).
  uint32_t state = starray[((x & DQ2) ? 2 : 0) + ((x & DQ6) ? 1 : 0)];
  if (state == 3) {
    hw::wr16(base, kResume);
    state = 2;
  }
  // DQ2 toggles only inside a sector being erased. Seen from another sector an erase looks like a
  // program, and the recorded op tells them apart.
  if (d->op == 2 && state == 1) state = 2;
  if (state == 0) std::memset(d->erase_bitmap, 0, sizeof(d->erase_bitmap));
  d->op = state;
  if (state == 0) return 1;
  // A sector under erase cannot be read even while suspended, so it falls through to the wait.
  if (!(flags & FDA_NOSUSPEND) && state == 2 && !in_bitmap(d, sector)) {
    hw::wr16(base, kSuspend);
    poll(d, DQ6);
    return 3;
  }
  // Both failures return 0. Callers tell them apart by FDA_NOWAIT: with it they set 16 themselves,
  // without it poll has set errno.
  if (flags & FDA_NOWAIT) return 0;
  if (poll(d, DQ6 | DQ2) != 0) return 0;
  return 2;
}

int fda_29fxxx_read(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf, uint32_t flags) {
  Fda29Device* d = amd(dev);
  int r = fda_29fxxx_get_op(dev, sector, flags);
  if (r == 0) {
    if (!(flags & FDA_NOWAIT)) return -1;  // the wait failed; errno is set
    errno = EBUSY;
    return -1;
  }
  uint32_t addr = dev->id + dev->sector_table[sector].offset + offset;
  auto* out = static_cast<uint8_t*>(buf);
  bool bytewise = ((reinterpret_cast<uintptr_t>(buf) | addr | len) & 1) != 0;
  copy_out(addr, out, len, bytewise);
  int result = 0;
  if ((flags & FDA_VERIFY) && !same_as_flash(addr, out, len)) {
    errno = EIO;
    result = -1;
  }
  // No program ran inside the suspension, so the resume can be written without polling first.
  if (r == 3) {
    hw::wr16(dev->id, kResume);
    d->op = 2;
  }
  return result;
}

int fda_29fxxx_write(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data,
                     uint32_t flags) {
  Fda29Device* d = amd(dev);
  int r = fda_29fxxx_get_op(dev, sector, flags);
  if (r == 0) {
    if (!(flags & FDA_NOWAIT)) return -1;
    errno = EBUSY;
    return -1;
  }
  uint32_t addr = dev->id + dev->sector_table[sector].offset + offset;
  const auto* p = static_cast<const uint8_t*>(data);
  // The whole range is checked before the first word is programmed, so a refused write leaves the
  // flash unchanged.
  if (flags & FDA_CHECKBITS) {
    bool words = ((addr | reinterpret_cast<uintptr_t>(data) | len) & 3) == 0;
    bool ok = true;
    if (words) {
      for (uint32_t i = 0; i < len && ok; i += 4) {
        uint32_t v = uint32_t(p[i]) | (uint32_t(p[i + 1]) << 8) | (uint32_t(p[i + 2]) << 16) |
                     (uint32_t(p[i + 3]) << 24);
        if (v & ~hw::rd32(addr + i)) ok = false;
      }
    } else {
      for (uint32_t i = 0; i < len && ok; ++i) {
        if (p[i] & ~hw::rd8(addr + i)) ok = false;
      }
    }
    if (!ok) {
      // Resumed before errno is set, because the poll inside resume can set errno too.
      if (r == 3) resume(d);
      errno = EINVAL;
      return -1;
    }
  }
  int rc = 0;
  uint32_t i = 0;
  if (len > 0 && (addr & 1)) {
    // The neighbouring byte is written back with its present value. Filling with 0xFF would make
    // program_word refuse the word wherever that byte has a 0 bit. The last odd byte is handled
    // alike.
    uint16_t v = uint16_t(hw::rd8(addr - 1) | (p[0] << 8));
    rc = program_word(d, addr - 1, v);
    i = 1;
  }
  while (rc == 0 && len - i >= 2) {
    // The previous word must end first: until then program_word would read toggling status instead
    // of the flash contents it compares.
    rc = poll(d, DQ6);
    if (rc != 0) break;
    uint16_t v = uint16_t(p[i] | (p[i + 1] << 8));
    rc = program_word(d, addr + i, v);
    i += 2;
  }
  if (rc == 0 && i < len) {
    rc = poll(d, DQ6);
    if (rc == 0) {
      uint16_t v = uint16_t(p[i] | (hw::rd8(addr + i + 1) << 8));
      rc = program_word(d, addr + i, v);
    }
  }
  if (rc == 0 && (flags & (FDA_SYNC | FDA_VERIFY))) {
    rc = poll(d, DQ6);
    // The program has ended, but an erase suspended for this write is still pending and stays
    // recorded.
    if (rc == 0) d->op = (r == 3) ? 2 : 0;
    if (rc == 0 && (flags & FDA_VERIFY) && !same_as_flash(addr, p, len)) {
      errno = EIO;
      rc = -1;
    }
  }
  if (r == 3) resume(d);
  return rc;
}

int fda_29fxxx_erase(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags) {
  Fda29Device* d = amd(dev);
  // With FDA_NOSUSPEND added the gate does not return 3, so an earlier operation has ended before
  // the new erase is set up.
  int r = fda_29fxxx_get_op(dev, 0, flags | FDA_NOSUSPEND);
  if (r == 0) {
    if (!(flags & FDA_NOWAIT)) return -1;
    errno = EBUSY;
    return -1;
  }
  uint32_t base = dev->id;
  // The chip accepts further sector addresses only for a short time after the last one. An
  // interrupt between these writes could let the erase start without the remaining sectors.
  rtems_interrupt_level level = rtems_interrupt_disable();
  unlock(base);
  hw::wr16(base + kCmd1, kEraseSetup);
  unlock(base);
  for (uint32_t i = 0; i < count; ++i) hw::wr16(base + dev->sector_table[sectors[i]].offset, kSectorErase);
  rtems_interrupt_enable(level);
  // Remembers the sectors so that later accesses to them wait while accesses elsewhere suspend the
  // erase. The bits are cleared once the chip is seen idle.
  for (uint32_t i = 0; i < count; ++i) {
    if (sectors[i] < 256) d->erase_bitmap[sectors[i] / 32] |= 1u << (sectors[i] % 32);
  }
  // Wait until the chip reports the erase started (DQ3); a chip that does
  // not toggle is not erasing (every sector protected), so stop there too.
  for (;;) {
    uint16_t a = hw::rd16(base);
    uint16_t b = hw::rd16(base);
    if ((b & DQ3) || ((a ^ b) & DQ6) == 0) break;
  }
  d->op = 2;
  if (flags & (FDA_SYNC | FDA_VERIFY)) {
    if (poll(d, DQ6 | DQ2) != 0) return -1;
    d->op = 0;
    std::memset(d->erase_bitmap, 0, sizeof(d->erase_bitmap));
    if ((flags & FDA_VERIFY) && fda_verify_erased(dev, sectors, count) != 0) return -1;
  }
  return 0;
}

// Waits for a running operation, then frees the record even if the wait failed; the device pointer
// is invalid after -1 as well.
int fda_29fxxx_close(FdaDevice* dev) {
  int result = poll(amd(dev), DQ6 | DQ2);
  std::free(dev->sector_table);
  std::free(amd(dev));
  return result;
}
