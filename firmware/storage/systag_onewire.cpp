/*
 * Keeps one image of the EEPROM in a static cache, which init fills and the operations share, so
 * there is one such store and the ctx argument goes unused. Read walks the records in the cache;
 * write changes the cache first and then the same bytes of the EEPROM, and rereads them when that
 * fails. Clear zeroes both and checks the EEPROM by reading it back.
 */
#include "firmware/storage/systag_onewire.h"

#include <cstring>

#include "firmware/drivers/ds2431.h"
#include "firmware/drivers/onewire.h"

const SystagStoreOps _systag_onewire_ops = {
    .read = _systag_onewire_read,
    .write = _systag_onewire_write,
    .del = nullptr,
    .stat = nullptr,
    .scan = nullptr,
    .free = nullptr,
    .clear = _systag_onewire_clear,
};
uint8_t _systag_onewire_cache[SYSTAG_ONEWIRE_SIZE];
static DowDevice _systag_onewire_dev;

namespace {

constexpr uint8_t kFamilyDs2431 = 0x2D;
constexpr uint32_t kMaxDevices = 8;
constexpr uint32_t kLastByte = SYSTAG_ONEWIRE_SIZE - 1;  // no record ends beyond byte 126

uint32_t rec_id(uint32_t off) { return uint32_t(_systag_onewire_cache[off]) << 8 | _systag_onewire_cache[off + 1]; }
uint32_t rec_len(uint32_t off) { return _systag_onewire_cache[off + 2]; }

// Brings bytes of the cache back to what the EEPROM holds.
void reread(uint32_t off, uint32_t n) {
  dow_read_eeprom(&_systag_onewire_dev, _systag_onewire_cache + off, off, n);
}

}  // namespace

int _systag_onewire_init(SystagStore* record) {
  if (record == nullptr) return 0;
  *record = SystagStore{};
  DowDevice devs[kMaxDevices];
  std::memset(devs, 0, sizeof devs);
  int n = dow_init(devs, kMaxDevices);
  for (int i = 0; i < n; ++i) {
    if (devs[i].rom[0] != kFamilyDs2431) continue;
    // Each try overwrites the cache, so the search stops at the first device that reads
    // completely.
    if (dow_read_eeprom(&devs[i], _systag_onewire_cache, 0, SYSTAG_ONEWIRE_SIZE) != int(SYSTAG_ONEWIRE_SIZE))
      continue;
    // devs lives on the stack, while ctx and later transfers need the device after init returns.
    _systag_onewire_dev = devs[i];
    record->ops = _systag_onewire_ops;
    record->ctx = &_systag_onewire_dev;
    break;
  }
  return 0;
}

int _systag_onewire_read(void*, uint32_t id, void* buffer, uint32_t length, uint32_t) {
  uint32_t off = 0;
  // Records lie back to back: one with 6 data bytes at offset 0 takes 9 bytes and the next starts
  // at 9.
  while (off + 3 <= SYSTAG_ONEWIRE_SIZE) {
    uint32_t rid = rec_id(off), len = rec_len(off);
    if (rid == 0 && len == 0) break;
    if (off + 3 + len > SYSTAG_ONEWIRE_SIZE) break;  // a damaged record: nothing after it counts
    if (rid == id) {
      uint32_t n = length < len ? length : len;
      if (n != 0) {
        if (buffer == nullptr) return SYSTAG_EGENERIC;
        std::memcpy(buffer, _systag_onewire_cache + off + 3, n);
      }
      return int(n);
    }
    off += 3 + len;
  }
  return SYSTAG_ENOENT;
}

int _systag_onewire_write(void*, uint32_t id, const void* data, uint32_t length, uint32_t) {
  if (length != 0 && data == nullptr) return SYSTAG_EGENERIC;
  uint32_t off = 0;
  while (off <= kLastByte) {
    // Header bytes past the end count as 0. At offset 127 the place looks free and the space test
    // below refuses it.
    uint32_t rid = off + 1 < SYSTAG_ONEWIRE_SIZE ? rec_id(off) : 0;
    uint32_t len = off + 2 < SYSTAG_ONEWIRE_SIZE ? rec_len(off) : 0;
    if (rid == 0 && len == 0) {
      // Byte 127 stays unused: at offset 0 the longest data is 124 bytes, as 0 + 3 + 124 is 127.
      if (off + 3 + length > kLastByte) return SYSTAG_ENOSPC;
      _systag_onewire_cache[off] = uint8_t(id >> 8);
      _systag_onewire_cache[off + 1] = uint8_t(id);
      _systag_onewire_cache[off + 2] = uint8_t(length);
      if (length != 0) std::memcpy(_systag_onewire_cache + off + 3, data, length);
      int w = dow_write_eeprom(&_systag_onewire_dev, _systag_onewire_cache + off, off, length + 3);
      if (w != int(length + 3)) {
        reread(off, length + 3);
        return SYSTAG_EIO;
      }
      return int(length);
    }
    if (rid == (id & 0xFFFF)) {
      // A record keeps its length, since another one would shift the records packed behind it.
      if (len != length) return SYSTAG_EINVAL;
      if (off + 3 + len > SYSTAG_ONEWIRE_SIZE) return SYSTAG_EIO;
      if (length != 0) std::memcpy(_systag_onewire_cache + off + 3, data, length);
      int w = dow_write_eeprom(&_systag_onewire_dev, _systag_onewire_cache + off + 3, off + 3, length);
      if (w != int(length)) {
        reread(off + 3, length);
        return SYSTAG_EGENERIC;
      }
      return int(length);
    }
    off += 3 + len;
  }
  return SYSTAG_EIO;
}

int _systag_onewire_clear(void*) {
  std::memset(_systag_onewire_cache, 0, sizeof _systag_onewire_cache);
  // The write result is not needed: the read back decides.
  dow_write_eeprom(&_systag_onewire_dev, _systag_onewire_cache, 0, SYSTAG_ONEWIRE_SIZE);
  uint8_t back[SYSTAG_ONEWIRE_SIZE];
  // Filled with ones so that bytes the read did not deliver cannot pass as cleared.
  std::memset(back, 0xFF, sizeof back);
  if (dow_read_eeprom(&_systag_onewire_dev, back, 0, SYSTAG_ONEWIRE_SIZE) != int(SYSTAG_ONEWIRE_SIZE)) return SYSTAG_EIO;
  for (uint8_t b : back) {
    if (b != 0) return SYSTAG_EIO;
  }
  return int(SYSTAG_ONEWIRE_SIZE);
}

// Reports no space figures, just zeros; either pointer may be null.
int _systag_onewire_stat(void*, uint32_t* total, uint32_t* free_bytes) {
  if (total != nullptr) *total = 0;
  if (free_bytes != nullptr) *free_bytes = 0;
  return 0;
}
