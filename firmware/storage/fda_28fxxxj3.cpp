/*
 * Drives NOR chips that take the Intel command set, from identification and the building of the
 * sector table to reads, buffered programs, block erases and the reset sequence. Reads and writes
 * first go through decide, which goes ahead, waits, or suspends a running erase; an access that
 * suspended something sends the resume itself before it returns. What the chip was last doing is
 * kept in the device record (state, erase_block, program_block) and refreshed by snapshot.
 * Commands change what the chip answers to a read, status or data, so read-array mode must be set
 * before data is fetched.
 */
#include "firmware/storage/fda_28fxxxj3.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "platform/hw/bus.h"

namespace {

constexpr uint32_t kBootBase = 0x04000000;
constexpr uint32_t kResetHookAddr = 0x04020000;  // the second block of the boot flash
constexpr uint32_t kBlock = 0x20000;
// Erase cycles per block. By the formula in fda.h, a group of one 128 KiB block with the 20-year
// lifetime gets 100000 x 131072 / 630720000, about 20.8 bytes per second.
constexpr uint32_t kEndurance = 100000;
constexpr uint32_t kResetPolls = 5000000;

constexpr uint16_t kReadArray = 0xFF;
constexpr uint16_t kReadStatus = 0x70;
constexpr uint16_t kClearStatus = 0x50;
constexpr uint16_t kReadId = 0x90;
constexpr uint16_t kWriteBuffer = 0xE8;
constexpr uint16_t kConfirm = 0xD0;  // also resume and unlock confirm
constexpr uint16_t kBlockErase = 0x20;
constexpr uint16_t kSuspend = 0xB0;
constexpr uint16_t kLockSetup = 0x60;

// Bits of the status register. The two error bits stay set until kClearStatus, so whoever clears
// them must have looked at them first.
constexpr uint16_t SR_READY = 0x80;
constexpr uint16_t SR_ERASE_SUSPENDED = 0x40;
constexpr uint16_t SR_ERASE_ERROR = 0x20;
constexpr uint16_t SR_PROGRAM_ERROR = 0x10;
constexpr uint16_t SR_PROGRAM_SUSPENDED = 0x04;

// The cast holds because dev is the first member of Fda28Device; it must stay first. The same
// pointer is what close frees.
Fda28Device* intel(FdaDevice* dev) { return reinterpret_cast<Fda28Device*>(dev); }

// 0x70, poll until ready, 0xFF; the last status read.
uint16_t wait_ready(uint32_t base) {
  hw::wr16(base, kReadStatus);
  uint16_t st;
  do {
    st = hw::rd16(base);
  } while (!(st & SR_READY));
  hw::wr16(base, kReadArray);
  return st;
}

// Reads the chip's status once, charges error bits to the recorded blocks and derives state from
// the rest. Example: status 0xA0 (ready, erase error) with erase_block 7 marks sector 7 as failed,
// then sets state 0 and both blocks to -1. The status is cleared here, so a caller that needs the
// error bits must read them before calling.
void snapshot(Fda28Device* d) {
  uint32_t base = d->dev.id;
  // Between 0x70 and 0xFF the chip returns status instead of its contents, so an interrupt handler
  // reading this flash in that gap would get wrong data.
  rtems_interrupt_level level = rtems_interrupt_disable();
  hw::wr16(base, kReadStatus);
  uint16_t st = hw::rd16(base) & ~1u;
  hw::wr16(base, kClearStatus);
  hw::wr16(base, kReadArray);
  rtems_interrupt_enable(level);
  if (st & SR_READY) {
    // The errors are recorded before the switch below, whose idle case forgets which blocks were
    // in work.
    if ((st & SR_ERASE_ERROR) && d->erase_block >= 0) {
      d->dev.sector_table[d->erase_block].flags |= FDA_SEC_ERASE_FAILED;
    }
    if ((st & SR_PROGRAM_ERROR) && d->program_block >= 0) {
      d->dev.sector_table[d->program_block].flags |= FDA_SEC_PROGRAM_FAILED;
    }
    switch (st & (SR_ERASE_SUSPENDED | SR_PROGRAM_SUSPENDED)) {
      case SR_PROGRAM_SUSPENDED:
        d->state = 2;
        break;
      case SR_ERASE_SUSPENDED:
        d->state = 4;
        break;
      case SR_ERASE_SUSPENDED | SR_PROGRAM_SUSPENDED:
        d->state = 6;
        break;
      default:
        d->state = 0;
        d->erase_block = -1;
        d->program_block = -1;
        break;
    }
  } else if (d->erase_block >= 0 && d->program_block >= 0) {
    d->state = 5;
  } else if (d->erase_block >= 0) {
    d->state = 3;
  } else if (d->program_block >= 0) {
    d->state = 1;
  }
}

// Suspends the running operation.  An operation that ends before the
// suspend takes effect leaves nothing suspended: false then, and nothing
// is to be resumed.
bool suspend(uint32_t base) {
  // The chip answers with status after this command and is left that way; the caller has to write
  // kReadArray before it reads data.
  hw::wr16(base, kSuspend);
  uint16_t st;
  do {
    st = hw::rd16(base);
  } while (!(st & SR_READY));
  return (st & (SR_ERASE_SUSPENDED | SR_PROGRAM_SUSPENDED)) != 0;
}

enum class Access { Fail, Go, Suspended };

// Settles how an access may proceed. Fail has set errno and touched nothing further; Go leaves
// nothing to resume; Suspended obliges the caller to write kConfirm on its way out, or the erase
// stays suspended.
Access decide(Fda28Device* d, uint32_t sector, uint32_t flags, bool is_write) {
  // An idle record with no block noted needs no status read. A block number still set forces one,
  // as the operation may have ended or failed since.
  if (d->state != 0 || d->erase_block >= 0 || d->program_block >= 0) snapshot(d);
  bool wait = false;
  bool susp = false;
  switch (d->state) {
    case 0:
      return Access::Go;
    case 1:
    case 5:
      if (is_write) {
        if (!(flags & FDA_NOSUSPEND)) {
          errno = EBUSY;
          return Access::Fail;
        }
        wait = true;
      } else if (flags & FDA_NOSUSPEND) {
        wait = true;
      } else {
        susp = true;
      }
      break;
    case 3:
      // A block under erase has no readable contents even while suspended, so an access to it
      // waits for the end; other blocks can be reached by suspending.
      if ((flags & FDA_NOSUSPEND) || int32_t(sector) == d->erase_block) {
        wait = true;
      } else {
        susp = true;
      }
      break;
    default:
      wait = true;
      break;
  }
  if (wait) {
    if (flags & FDA_NOWAIT) {
      errno = EBUSY;
      return Access::Fail;
    }
    // The recorded state and blocks are left as they were, so the next decide takes a fresh
    // snapshot.
    wait_ready(d->dev.id);
    return Access::Go;
  }
  return (susp && suspend(d->dev.id)) ? Access::Suspended : Access::Go;
}

void copy_out(uint32_t addr, uint8_t* buf, uint32_t len) {
  // One odd value among buffer, address and length sets bit 0 of the combined value and selects
  // the byte loop.
  if (((reinterpret_cast<uintptr_t>(buf) | addr | len) & 1) != 0) {
    for (uint32_t i = 0; i < len; ++i) buf[i] = hw::rd8(addr + i);
  } else {
    hw::rd_block(addr, buf, len);
  }
}

bool same_as_flash(uint32_t addr, const uint8_t* data, uint32_t len) {
  // A fixed buffer compares any length without an allocation: 600 bytes go as 256, 256 and 88.
  uint8_t chunk[256];
  for (uint32_t done = 0; done < len;) {
    uint32_t n = len - done < sizeof(chunk) ? len - done : uint32_t(sizeof(chunk));
    hw::rd_block(addr + done, chunk, n);
    if (std::memcmp(chunk, data + done, n) != 0) return false;
    done += n;
  }
  return true;
}

// Reads with bit 3 set in the bank's static configuration for the copy.
void banked_copy(Fda28Device* d, uint32_t addr, uint8_t* buf, uint32_t len) {
  // A negative result skips both the change and the restore, and the copy runs with the bank as it
  // stands.
  int32_t cfg = qn7k_smc_bank_getcfg(d->bank);
  if (cfg >= 0) qn7k_smc_bank_setcfg(d->bank, uint32_t(cfg) | 0x8);
  copy_out(addr, buf, len);
  if (cfg >= 0) qn7k_smc_bank_setcfg(d->bank, uint32_t(cfg));
}

void resume_erase(uint32_t base) {
  wait_ready(base);
  hw::wr16(base, kConfirm);
}

}  // namespace

bool fda_28fxxxj3_is_boot = false;

// Columns follow Fda28Desc, and a block count of 0 ends the search. The 67-block parts hold 63
// blocks of 128 KiB and 4 of 32 KiB, 8 MiB together.
const Fda28Desc fda_28fxxxj3_desc[] = {
    {0x89, 0x0016, 32, 0, 1, 1},  {0x89, 0x0017, 64, 0, 1, 1},  {0x89, 0x0018, 128, 0, 1, 1},
    {0x89, 0x001D, 256, 0, 1, 1}, {0x89, 0x881D, 67, 1, 1, 4},  {0x89, 0x881E, 131, 1, 1, 4},
    {0x89, 0x891F, 259, 1, 1, 4}, {0x89, 0x8820, 67, 1, 4, 1},  {0x89, 0x8821, 131, 1, 4, 1},
    {0x89, 0x8922, 259, 1, 4, 1}, {0, 0, 0, 0, 0, 0},
};

const FdaDevOps fda_28fxxxj3_devops = {
    .open = fda_28fxxxj3_open,
    .close = fda_28fxxxj3_close,
    .read = fda_28fxxxj3_read,
    .write = fda_28fxxxj3_write,
    .erase = fda_28fxxxj3_erase,
};

// Identifies the chip by its manufacturer and device codes, then builds the record and sector
// table, which belong to the device until close. Interrupts are off while the chip shows its codes
// in place of its contents.
FdaDevice* fda_28fxxxj3_open(uint32_t base, void*) {
  rtems_interrupt_level level = rtems_interrupt_disable();
  hw::wr16(base, kReadId);
  uint16_t mfr = hw::rd16(base);
  uint16_t devcode = hw::rd16(base + 2);
  hw::wr16(base, kReadArray);
  rtems_interrupt_enable(level);

  const Fda28Desc* row = fda_28fxxxj3_desc;
  while (row->blocks != 0 && !(row->manufacturer == mfr && row->device == devcode)) ++row;
  if (row->blocks == 0) {
    errno = ENODEV;
    return nullptr;
  }
  auto* d = static_cast<Fda28Device*>(std::calloc(1, sizeof(Fda28Device)));
  auto* secs = static_cast<FdaSecInfo*>(std::calloc(row->blocks, sizeof(FdaSecInfo)));
  // Both allocations are tested together; free accepts the null one.
  if (d == nullptr || secs == nullptr) {
    std::free(d);
    std::free(secs);
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t off = 0;
  // Lays the blocks end to end. With 67 blocks, bottom 1 and top 4, blocks 0 to 62 are 0x20000
  // long and blocks 63 to 66 are 0x8000, starting at 0x7E0000 and ending at 0x800000.
  for (uint32_t i = 0; i < row->blocks; ++i) {
    uint32_t size = kBlock;
    if (i < row->bottom) {
      size = kBlock / row->bottom;
    } else if (i >= row->blocks - row->top) {
      size = kBlock / row->top;
    }
    secs[i].offset = off;
    secs[i].size = size;
    off += size;
    if (row->flags & FDA28_P33) {
      hw::wr16(base + secs[i].offset, kLockSetup);
      hw::wr16(base + secs[i].offset, kConfirm);
      wait_ready(base);
    }
  }
  d->dev.ops = fda_28fxxxj3_devops;
  d->dev.id = base;
  d->dev.manufacturer = mfr;
  d->dev.device = devcode;
  d->dev.sectors = row->blocks;
  d->dev.size = off;
  d->dev.max_sector = kBlock;
  d->dev.endurance = kEndurance;
  d->dev.sector_table = secs;
  d->state = 0;
  d->erase_block = -1;
  d->program_block = -1;
  d->flags = row->flags;
  d->bottom = row->bottom;
  d->top = row->top;
  d->buffer_bytes = (row->flags & FDA28_P33) ? 64 : 32;
  // The boot flash is read through bank 1 whenever it is opened; its reset
  // hook is registered once.
  d->bank = (base == kBootBase) ? 1 : 0;
  if (base == kBootBase && !fda_28fxxxj3_is_boot) {
    if (qn7k_atreset(fda_28fxxxj3_reset_fn) != 0) {
      std::free(secs);
      std::free(d);
      errno = ENODEV;
      return nullptr;
    }
    fda_28fxxxj3_is_boot = true;
  }
  return &d->dev;
}

int fda_28fxxxj3_read(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf,
                      uint32_t flags) {
  Fda28Device* d = intel(dev);
  Access a = decide(d, sector, flags, false);
  if (a == Access::Fail) return -1;
  uint32_t addr = dev->id + dev->sector_table[sector].offset + offset;
  // Needed after a suspend, which leaves the chip answering with status. The address is made even
  // because commands are 16-bit writes.
  hw::wr16(addr & ~1u, kReadArray);
  auto* out = static_cast<uint8_t*>(buf);
  banked_copy(d, addr, out, len);
  int result = 0;
  if ((flags & FDA_VERIFY) && !same_as_flash(addr, out, len)) {
    errno = EIO;
    result = -1;
  }
  // Resumed after the verify, which also reads the array. erase_block is still set, so the next
  // access looks at the chip again.
  if (a == Access::Suspended) hw::wr16(dev->id, kConfirm);
  return result;
}

int fda_28fxxxj3_write(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data,
                       uint32_t flags) {
  Fda28Device* d = intel(dev);
  Access a = decide(d, sector, flags, true);
  if (a == Access::Fail) return -1;
  uint32_t base = dev->id;
  uint32_t start = dev->sector_table[sector].offset + offset;  // from the device base
  const auto* p = static_cast<const uint8_t*>(data);
  // Programming can turn a 1 into a 0 but not back. Data 0x0F over flash 0xF0 leaves 0x0F in this
  // test and is refused with 22 before anything is programmed.
  if (flags & FDA_CHECKBITS) {
    hw::wr16((base + start) & ~1u, kReadArray);
    for (uint32_t i = 0; i < len; ++i) {
      if (p[i] & ~hw::rd8(base + start + i)) {
        if (a == Access::Suspended) resume_erase(base);
        errno = EINVAL;
        return -1;
      }
    }
  }
  // Noted before the first command so that a later snapshot can charge a program error to this
  // sector.
  d->program_block = int32_t(sector);
  hw::wr16(base, kClearStatus);
  hw::wr16((base + start) & ~1u, kReadArray);
  bool program_error = false;
  uint32_t cur = start;
  uint32_t left = len;
  while (left > 0) {
    // A chunk must not cross a write-buffer boundary. With a 32-byte buffer, 40 bytes from 0x1D go
    // as 3 bytes up to 0x20 (2 words), 32 bytes (16 words) and 5 bytes (3 words).
    uint32_t window_end = (cur / d->buffer_bytes + 1) * d->buffer_bytes;
    uint32_t chunk = left < window_end - cur ? left : window_end - cur;
    uint32_t words = chunk / 2 + (((cur & 1) || (chunk & 1)) ? 1 : 0);
    if (words > d->buffer_bytes / 2) words = d->buffer_bytes / 2;
    wait_ready(base);
    uint32_t waddr = base + (cur & ~1u);
    uint16_t st;
    do {
      hw::wr16(waddr, kWriteBuffer);
      // The chip takes the count less one: 16 words are announced as 15.
      hw::wr16(waddr, uint16_t(words - 1));
      st = hw::rd16(waddr);
    } while (!(st & SR_READY));
    uint32_t a16 = waddr;
    uint32_t i = 0;
    if (cur & 1) {
      // The byte below an odd start is sent as 0xFF, which programs no bits and so leaves the
      // neighbour as it is. The upper half of an odd last word is filled the same way.
      hw::wr16(a16, uint16_t(0x00FF | (p[0] << 8)));
      a16 += 2;
      i = 1;
    }
    while (chunk - i >= 2) {
      hw::wr16(a16, uint16_t(p[i] | (p[i + 1] << 8)));
      a16 += 2;
      i += 2;
    }
    if (i < chunk) hw::wr16(a16, uint16_t(p[i] | 0xFF00));
    hw::wr16(base + cur, kConfirm);
    // An error does not end the loop; the remaining chunks are still sent and the failure is
    // reported afterwards.
    if (wait_ready(base) & SR_PROGRAM_ERROR) program_error = true;
    cur += chunk;
    p += chunk;
    left -= chunk;
  }
  int result = 0;
  if (program_error) {
    // The chip reported that a word did not program: recorded for
    // fda_secinfo and reported to the caller.
    dev->sector_table[sector].flags |= FDA_SEC_PROGRAM_FAILED;
    hw::wr16(base, kClearStatus);
    hw::wr16(base, kReadArray);
    errno = EIO;
    result = -1;
  }
  if (flags & (FDA_SYNC | FDA_VERIFY)) {
    wait_ready(base);
    hw::wr16(base, kReadArray);
    d->program_block = -1;
    if (result == 0 && (flags & FDA_VERIFY) &&
        !same_as_flash(base + start, static_cast<const uint8_t*>(data), len)) {
      errno = EIO;
      result = -1;
    }
  }
  if (a == Access::Suspended) {
    wait_ready(base);
    hw::wr16(base, kReadArray);
    hw::wr16(base, kConfirm);
  }
  return result;
}

int fda_28fxxxj3_erase(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags) {
  Fda28Device* d = intel(dev);
  uint32_t base = dev->id;
  snapshot(d);
  if (d->state != 0) {
    if (flags & FDA_NOWAIT) {
      errno = EBUSY;
      return -1;
    }
    wait_ready(base);
    hw::wr16(base, kReadArray);
    // Charges an error of the earlier operation to its own block before the loop overwrites
    // erase_block.
    snapshot(d);
  }
  bool erase_error = false;
  for (uint32_t i = 0; i < count; ++i) {
    // The blocks are erased one after the other.
    if (wait_ready(base) & SR_ERASE_ERROR) erase_error = true;
    hw::wr16(base, kReadArray);
    // Holds the newest block, the one decide compares with. For three blocks the first two have
    // ended when the loop is left, and the third may still be running.
    d->erase_block = int32_t(sectors[i]);
    uint32_t addr = base + dev->sector_table[sectors[i]].offset;
    hw::wr16(addr, kBlockErase);
    hw::wr16(addr, kConfirm);
  }
  snapshot(d);
  if (flags & (FDA_SYNC | FDA_VERIFY)) {
    if (wait_ready(base) & SR_ERASE_ERROR) erase_error = true;
    // Record the error against the block before it is forgotten.
    snapshot(d);
    d->erase_block = -1;
    hw::wr16(base, kReadArray);
    snapshot(d);
    if (erase_error) {
      errno = EIO;
      return -1;
    }
    if ((flags & FDA_VERIFY) && fda_verify_erased(dev, sectors, count) != 0) return -1;
  }
  return 0;
}

// Waits for the chip before freeing, since a background erase needs the record that tracks it. The
// device pointer is invalid afterwards.
int fda_28fxxxj3_close(FdaDevice* dev) {
  uint32_t base = dev->id;
  uint16_t st;
  do {
    hw::wr16(base, kReadStatus);
    st = hw::rd16(base);
  } while (!(st & SR_READY));
  hw::wr16(base, kReadArray);
  std::free(dev->sector_table);
  std::free(intel(dev));
  return 0;
}

void fda_28fxxxj3_swreset(uint32_t address) {
  hw::wr16(address, kReadArray);
  hw::wr16(address, kReadStatus);
  uint16_t st = 0;
  // The polls are bounded so that a reset goes on even if the chip does not become ready.
  for (uint32_t n = 0; n < kResetPolls; ++n) {
    hw::wr16(QN7K_WDT_BASE, 0);
    st = hw::rd16(address);
    if (st & SR_READY) break;
  }
  // Two rounds, because a program and an erase can both be suspended (status 0xC4) and each resume
  // restarts one of them.
  for (int k = 0; k < 2; ++k) {
    if ((st & SR_READY) && (st & (SR_ERASE_SUSPENDED | SR_PROGRAM_SUSPENDED))) {
      hw::wr16(address, kConfirm);
      // Waits for ready to drop first; otherwise the ready bit left from the suspended state would
      // pass for the end of the resumed operation.
      for (uint32_t n = 0; n < kResetPolls; ++n) {
        st = hw::rd16(address);
        if (!(st & SR_READY)) break;
      }
      for (uint32_t n = 0; n < kResetPolls; ++n) {
        st = hw::rd16(address);
        if (st & SR_READY) break;
      }
    }
  }
  hw::wr16(address, kClearStatus);
  hw::wr16(address, kReadArray);
}

void fda_28fxxxj3_reset_fn() {
  // Uses no device record, so the hook does not depend on the boot flash still being open.
  if (!fda_28fxxxj3_is_boot) return;
  fda_28fxxxj3_swreset(kResetHookAddr);
}
