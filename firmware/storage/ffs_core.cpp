/*
 * Holds the state shared by the mounted partitions and the helpers over it: activity LED,
 * checksum, lookups, teardown and the blank test. Records live inside lists, so a pointer to one
 * can go stale when its list changes, and the files' links to their partition are set again for
 * that reason. The functions here do not take the core mutex; their callers hold it.
 */
#include "firmware/storage/ffs_core.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/led.h"
#include "platform/hw/bus.h"

FfsCore ffsc;
rtems_id ffs_core_mutex = 0;

namespace {

constexpr uint32_t kLedPin = 63;  // LED 7, the flash activity LED

}  // namespace

void ffs_led(bool on) {
  // GPIO bank 3 bit 15: LED 7's pin, high for on.
  uint32_t bank = qn7k_gpio_bank_base(kLedPin);
  hw::wr32(bank + (on ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << (kLedPin & 15));
}

void ffs_led_entry(bool on) {
  const HwLed& led = hw_leds[LED_FLASH_ACTIVITY];
  // A nonzero result means the LED's driver has done the job; otherwise the pins are set directly.
  if (led.driver != nullptr && led.driver(LED_FLASH_ACTIVITY, on ? 1 : 0) != 0) return;
  // An active-low LED is lit by a low pin, so on and active_high 0 give low.
  bool high = (led.active_high != 0) == on;
  for (int32_t pin : {led.pin1, led.pin2}) {
    // A negative number marks a pin not in use.
    if (pin < 0) continue;
    uint32_t bank = qn7k_gpio_bank_base(uint32_t(pin));
    hw::wr32(bank + (high ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << (uint32_t(pin) & 15));
  }
}

uint32_t ffs_crc32(const uint8_t* data, uint32_t len) { return crc_generate(ffsc.crc32, data, len); }

FfsPartition* ffs_partition(uint32_t id) {
  if (ffsc.partitions == nullptr) return nullptr;
  for (uint32_t i = 0; i < ffsc.partitions->count; ++i) {
    FfsPartition* p = obuf_at<FfsPartition>(ffsc.partitions, int32_t(i));
    if (p->id == id) return p;
  }
  return nullptr;
}

void ffs_fix_partition_links() {
  if (ffsc.partitions == nullptr) return;
  for (uint32_t i = 0; i < ffsc.partitions->count; ++i) {
    FfsPartition* p = obuf_at<FfsPartition>(ffsc.partitions, int32_t(i));
    if (p->files == nullptr) continue;
    for (uint32_t f = 0; f < p->files->count; ++f) obuf_at<FfsFile>(p->files, int32_t(f))->part = p;
  }
}

void ffs_close_sectors(Obuf* sectors) {
  if (sectors == nullptr) return;
  for (uint32_t i = 0; i < sectors->count; ++i) fda_close(obuf_at<FfsSector>(sectors, int32_t(i))->dev);
  // With the count at zero, a second call closes nothing twice.
  sectors->count = 0;
}

void ffs_free_files(FfsPartition* part) {
  if (part->files == nullptr) return;
  for (uint32_t i = 0; i < part->files->count; ++i) {
    FfsFile* f = obuf_at<FfsFile>(part->files, int32_t(i));
    obuf_free(f->nodes);
    // A buffer supplied by the caller of ffs_mmap is not ours to free.
    if (f->flags & FFS_FF_MAPBUF) std::free(f->map_buf);
  }
  part->files->count = 0;
}

// Tests from start to the sector's end and overwrites the shared work buffer. A start at or past
// the end counts as blank, a failed read as not blank.
bool ffs_blank_check(FfsSector* s, uint32_t start) {
  if (start >= s->size) return true;
  uint32_t erased = ffs_erased_word(s);
  bool blank = true;
  ffs_led(true);
  for (uint32_t off = start; off < s->size && blank;) {
    uint32_t n = s->size - off < FFS_NODE_DATA_MAX ? s->size - off : FFS_NODE_DATA_MAX;
    if (fda_read(s->dev, s->index, off, n, ffsc.work, FDA_SYNC | FDA_NOSUSPEND) != 0) {
      blank = false;
      break;
    }
    for (uint32_t i = 0; i + 4 <= n; i += 4) {
      uint32_t w;
      std::memcpy(&w, ffsc.work + i, 4);
      if (w != erased) {
        blank = false;
        break;
      }
    }
    off += n;
  }
  ffs_led(false);
  return blank;
}

int cmp_file(const void* key, const void* obj) {
  uint32_t a = static_cast<const FfsFile*>(key)->id;
  uint32_t b = static_cast<const FfsFile*>(obj)->id;
  // Compared, not subtracted: a difference of 32-bit ids would not fit the sign of an int.
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Only the key's id matters to cmp_file. The search relies on the list being kept in id order.
FfsFile* ffs_find_file(FfsPartition* part, uint32_t id) {
  FfsFile key{};
  key.id = id;
  return static_cast<FfsFile*>(obuf_locate_obj_sorted(part->files, &key, cmp_file));
}
