/*
 * Reads a boot-sector image, exposes its tags for editing and programs the result into sector 0. A
 * context is opened first, then filled from memory or flash, which checks the trailer and imports
 * the tags into the edit buffer. Commit copies the edited tags into the image in RAM, and only the
 * write touches the flash, so a commit must come before it for edits to count. Close releases the
 * context, together with the image if it was read from flash.
 */
#include "firmware/storage/bootsect.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "firmware/storage/fda.h"
#include "firmware/storage/kbf_bytes.h"

namespace {

constexpr uint32_t kBootFlash = 0x04000000;
constexpr uint32_t kReadFlags = FDA_NOSUSPEND | 0x20;  // 0x21
constexpr uint32_t kEraseFlags = FDA_NOSUSPEND | FDA_SYNC;
constexpr uint32_t kProgramFlags = FDA_NOSUSPEND | FDA_VERIFY | FDA_SYNC;

uint32_t xor_words(const uint8_t* p, uint32_t end) {
  uint32_t x = 0;
  // Whole words only; up to three bytes left before end are ignored.
  for (uint32_t o = 0; o + 4 <= end; o += 4) x ^= kbf_r32b(p + o);
  return x;
}

}  // namespace

uint32_t _kbf_boot_tag_offset(const uint8_t* image, uint32_t size) {
  // size serves as the "not found" result here and at the end.
  if (image == nullptr || size < 16) return size;
  uint32_t t = size;
  if (image[size - 8] == 2) {
    t = kbf_r32b(image + size - 12);
  } else if (kbf_r32b(image + size - 8) == 0) {
    // The stored word 0x04001000 gives offset 0x1000.
    t = kbf_r32l(image + size - 12) - kBootFlash;  // an address below the device wraps high
  }
  return t < size ? t : size;
}

BootSectorImage* _kbf_boot_open(uint32_t edit_slots) {
  auto* c = new (std::nothrow) BootSectorImage{};
  if (c == nullptr) return nullptr;
  c->edit = _systag_edit_alloc(edit_slots);
  if (c->edit == nullptr) {
    delete c;
    return nullptr;
  }
  return c;
}

// Keeps the pointer, not a copy, so the caller's buffer must outlive its use through the context.
// Fields are filled before the checks, so after an error the context can hold values that failed
// them.
int _kbf_boot_read_memory(BootSectorImage* c, uint8_t* image, uint32_t size) {
  if (c == nullptr || image == nullptr || size < 4) return KBF_BOOT_ESIZE;
  bool arm = (image[0] >> 4) == 0xE;
  if (size >= 8 && kbf_r32b(image + size - 8) == 0 && arm) {
    c->version = 0;
    c->image = image;
    c->size = size;
    c->checksum = kbf_r32b(image + size - 4);
    // The checksum word takes part in the sum, hence the comparison with 0.
    if (xor_words(image, size) != 0) return KBF_BOOT_ECHECKSUM;
    SystagList l;
    int r = _systag_scan(&l, image, size);
    // A list that the scan repaired is accepted. Without a usable one the tag area is empty and
    // _kbf_boot_commit refuses to write to it.
    if (r == 0 || r == SYSTAG_EREPAIRED) {
      c->tag_offset = l.offset;
      c->tag_end = l.offset + l.capacity;
    } else {
      c->tag_offset = c->tag_end = 0;
    }
  } else {
    if (size < 16) return KBF_BOOT_ESIZE;
    if (image[size - 8] != 2 || !arm) return KBF_BOOT_ETRAILER;
    c->version = 2;
    c->image = image;
    c->size = size;
    c->checksum = kbf_r32b(image + size - 4);
    c->tag_offset = kbf_r32b(image + size - 12);
    c->tag_end = size - 16;
    if (kbf_r32b(image + size - 16) == 0xFFFFFFFF) return KBF_BOOT_ECHECKSUM;
    // size is at least 16 here, so size - 16 cannot wrap, and tag_end - tag_offset below cannot be
    // negative.
    if (c->tag_offset >= size || c->tag_offset > size - 16) return KBF_BOOT_ETRAILER;
    // The sum stops where the tag area begins, so edited tags leave this checksum valid.
    if (xor_words(image, c->tag_offset) != c->checksum) return KBF_BOOT_ECHECKSUM;
  }
  int n = _systag_edit_import(c->edit, image + c->tag_offset, int32_t(c->tag_end - c->tag_offset));
  return n < 0 ? KBF_BOOT_ETAGS : KBF_BOOT_OK;
}

int _kbf_boot_read_flash(BootSectorImage* c) {
  if (c == nullptr) return KBF_BOOT_ESIZE;
  FdaDevice* dev = fda_open(kBootFlash);
  if (dev == nullptr) return -1;
  FdaSecInfo si{};
  uint8_t* buf = nullptr;
  bool ok = fda_secinfo(dev, 0, &si) == 0 && si.size != 0;
  if (ok) {
    buf = static_cast<uint8_t*>(std::malloc(si.size));
    ok = buf != nullptr && fda_read(dev, 0, 0, si.size, buf, kReadFlags) == 0;
  }
  // The new buffer is adopted only after the read and the close both succeeded; before that the
  // context keeps its old image.
  if (fda_close(dev) != 0) ok = false;
  if (!ok) {
    std::free(buf);
    return -1;
  }
  if (c->flags & KBF_BOOT_OWNED) std::free(c->image);
  c->image = buf;
  // Marked as owned before parsing, so _kbf_boot_close frees the buffer even if the image turns
  // out to be invalid.
  c->flags |= KBF_BOOT_OWNED;
  return _kbf_boot_read_memory(c, buf, si.size);
}

// Works on the RAM image alone, and the export is limited to the size of the tag area.
int _kbf_boot_commit(BootSectorImage* c) {
  if (c == nullptr || c->image == nullptr || c->tag_end <= c->tag_offset) return KBF_BOOT_ETAGS;
  return _systag_edit_export(c->edit, c->image + c->tag_offset, c->tag_end - c->tag_offset) == 0 ? KBF_BOOT_OK
                                                                                                  : KBF_BOOT_ETAGS;
}

int _kbf_boot_write(BootSectorImage* c, uint32_t guard) {
  if (guard != KBF_BOOT_WRITE_GUARD || c == nullptr || c->image == nullptr) return -1;
  FdaDevice* dev = fda_open(kBootFlash);
  if (dev == nullptr) return -1;
  int result = -1;
  FdaSecInfo si{};
  // An image larger than sector 0 would be programmed over the firmware
  // behind it without an erase.
  if (fda_secinfo(dev, 0, &si) == 0 && c->size <= si.size && fda_lock(dev, 0) == 0) {
    uint32_t sector = 0;
    // The lock spans both steps, so no other task uses the device between erase and programming.
    // Once the erase has begun, a failure leaves the sector without a complete image and gives -1.
    if (fda_erase(dev, &sector, 1, kEraseFlags) == 0 &&
        fda_write(dev, 0, 0, c->size, c->image, kProgramFlags) == 0)
      result = 0;
    if (fda_unlock(dev) != 0) result = -1;
  }
  fda_close(dev);
  return result;
}

int _kbf_boot_close(BootSectorImage* c) {
  if (c == nullptr) return 1;
  // An image passed in from memory stays with its caller.
  if (c->flags & KBF_BOOT_OWNED) std::free(c->image);
  _systag_edit_free(c->edit);
  *c = BootSectorImage{};
  delete c;
  return 0;
}

// Reads just the byte at S-8, giving 0..255, so -1 can only mean a failure.
int _kbf_boot_version() {
  FdaDevice* dev = fda_open(kBootFlash);
  if (dev == nullptr) return -1;
  FdaSecInfo si{};
  uint8_t b = 0;
  int result = -1;
  if (fda_secinfo(dev, 0, &si) == 0 && si.size >= 8 && fda_read(dev, 0, si.size - 8, 1, &b, kReadFlags) == 0)
    result = b;
  if (fda_close(dev) != 0) result = -1;
  return result;
}
