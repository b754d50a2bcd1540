/*
 * Parses and checks KBF1 image headers, computes the image CRC and keeps a copy of the running
 * image's header. kbf1_read and kbf1_crc32 both call kbf_init, which builds the shared CRC table
 * on first use. The accessors go through my_header, which calls kbf_get_myhdr while kbf_img_no is
 * -1; that finds the image through the system tags, reads its header from the boot flash and
 * passes it to kbf1_read. The table and the kept header are globals without a lock here.
 */
#include "firmware/storage/kbf.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/systag.h"

uint32_t* kbf_crctab = nullptr;
int kbf_initialized = 0;
KbfHeader kbf_img_hdr{};
int kbf_img_no = -1;

// ------------------------------------------------------------------ CRC

uint32_t* kbf_crc32_alloc(uint32_t polynomial) {
  auto* t = static_cast<uint32_t*>(std::malloc(256 * sizeof(uint32_t)));
  if (t == nullptr) return nullptr;
  for (uint32_t v = 0; v < 256; ++v) {
    // The byte value starts in the top eight bits because kbf_crc32_calc takes its table index
    // from the top of the register.
    uint32_t r = v << 24;
    // Nine shift steps, not eight: the image format's CRC was defined
    // with this table, so images and build ids depend on it.
    for (int step = 0; step < 9; ++step) r = (r & 0x80000000u) ? (r << 1) ^ polynomial : r << 1;
    t[v] = r;
  }
  return t;
}

void kbf_crc32_free(uint32_t* table) { std::free(table); }

// Works from the top bit down: the register's upper byte, mixed with the data byte, picks the
// table entry. The register goes in and comes out uncomplemented, so a long block can be fed in
// pieces by passing each result to the next call.
uint32_t kbf_crc32_calc(uint32_t reg, const uint32_t* table, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) reg = table[(reg >> 24) ^ p[i]] ^ (reg << 8);
  return reg;
}

int kbf_init() {
  if (kbf_initialized) return 0;
  kbf_crctab = kbf_crc32_alloc(KBF_CRC_POLY);
  if (kbf_crctab == nullptr) return -1;
  kbf_initialized = 1;
  return 0;
}

// The CRC can still be used afterwards: with kbf_initialized cleared, the next kbf_init builds the
// table again.
int kbf_shutdown() {
  kbf_crc32_free(kbf_crctab);
  kbf_crctab = nullptr;
  kbf_initialized = 0;
  return 0;
}

uint32_t kbf1_crc32(uint32_t reg, const void* data, size_t length) {
  // If the table cannot be allocated, the register comes back unchanged and no error is reported.
  if (kbf_init() != 0) return reg;
  return kbf_crc32_calc(reg, kbf_crctab, data, length);
}
uint32_t kbf0_crc32(uint32_t reg, const void* data, size_t length) { return kbf1_crc32(reg, data, length); }

// ------------------------------------------------------------------ header

int kbf1_read(KbfHeader* hdr, const uint8_t* raw, uint32_t expected_total, int header_only) {
  if (hdr == nullptr || raw == nullptr) return KBF_EBADHDR;
  if (kbf_r32l(raw) != KBF_MAGIC || std::memcmp(raw + 4, "KBF1", 4) != 0) return KBF_EBADHDR;
  if (kbf_init() != 0) return KBF_EBADHDR;
  uint32_t h = kbf_r16l(raw + 10);
  // A header length that leaves no room for the fields, or that lies beyond
  // what is read of a header, is a damaged header: never read past it.
  if (h < KBF_MIN_HDR || h > KBF_HDR_READ) return KBF_EBADHDR;
  hdr->raw = raw;
  hdr->total_length = expected_total;
  hdr->format_byte = raw[8];
  hdr->header_length = uint16_t(h);
  hdr->header_crc = kbf_r32l(raw + h - 4);
  // The stored CRC fills the last four header bytes and is left out of its own calculation. Some
  // fields of hdr are set before this check, so after an error its contents must not be used.
  uint32_t reg = kbf_crc32_calc(KBF_CRC_INIT, kbf_crctab, raw, h - 4);
  if (hdr->header_crc != ~reg) return KBF_EBADCRC;
  uint32_t d = kbf_r32l(raw + 24);
  // Added in 64 bits because the 32-bit sum could wrap: h = 76 and d = 0xFFFFFFC0 would give 12
  // and pass for a tiny image.
  if (uint64_t(h) + d > 0xFFFFFFFFu) return KBF_EBADHDR;
  if (expected_total == 0) {
    hdr->total_length = h + d;
  } else if (h + d != expected_total) {
    return KBF_EBADHDR;
  }
  hdr->format = 1;
  hdr->data = raw + h;
  hdr->data_length = d;
  hdr->kept16 = uint16_t(kbf_r16l(raw + 12));
  hdr->priority = kbf_r32l(raw + 16);
  hdr->timestamp = kbf_r32l(raw + 20);
  hdr->data_crc = kbf_r32l(raw + 28);
  hdr->version = kbf_r32l(raw + 32);
  hdr->kept32 = kbf_r32l(raw + 36);
  std::memcpy(hdr->name, raw + 40, KBF_NAME_LEN);
  hdr->name[KBF_NAME_LEN] = '\0';
  // A header-only caller need not have read the data, so hdr->data may point past its buffer and
  // is not followed here.
  if (header_only) return 0;
  uint32_t dreg = kbf_crc32_calc(KBF_CRC_INIT, kbf_crctab, hdr->data, d);
  return hdr->data_crc == ~dreg ? 0 : KBF_EBADCRC;
}

int kbf_read(KbfHeader* hdr, const uint8_t* raw, uint32_t expected_total, int header_only) {
  return kbf1_read(hdr, raw, expected_total, header_only);
}

// ------------------------------------------------------------------ running image

int kbf_get_myhdr() {
  int result = -1;
  if (kbf_init() != 0) {
    kbf_img_no = -1;
    return -1;
  }
  uint8_t flags[4] = {};
  if (_systag_read(SYSTAG_BOOTLDR_FLAGS, flags, 4) != 4) {
    kbf_img_no = -1;
    return -1;
  }
  // The -2 is a settled answer: my_header looks again only on -1, so the accessors keep returning
  // zeros from the cleared header.
  if (kbf_r32l(flags) & 1) {
    kbf_img_hdr = KbfHeader{};
    kbf_img_no = -2;
    return -2;
  }
  FdaDevice* dev = fda_open(KBF_BOOT_FLASH);
  if (dev == nullptr) {
    kbf_img_no = -1;
    return -1;
  }
  uint8_t running[8] = {};
  uint8_t* buf = nullptr;
  if (_systag_read(SYSTAG_RUNNING_IMAGE, running, 8) == 8) {
    buf = static_cast<uint8_t*>(std::malloc(KBF_HDR_READ));
    if (buf != nullptr && fda_read(dev, 0, kbf_r32l(running + 4), KBF_HDR_READ, buf, FDA_NOSUSPEND | 0x20) == 0) {
      KbfHeader h{};
      if (kbf1_read(&h, buf, 0, 1) == 0) {
        // The raw and data pointers would point into the freed buffer.
        h.raw = nullptr;
        h.data = nullptr;
        kbf_img_hdr = h;
        // Reached only when the tag, the flash read and the parse have all succeeded; otherwise
        // result stays -1 and the next accessor tries again.
        result = running[1];
      }
    }
  }
  std::free(buf);
  fda_close(dev);
  if (result < 0) kbf_img_hdr = KbfHeader{};
  kbf_img_no = result;
  return result;
}

void kbf_forget_myhdr() {
  kbf_img_hdr = KbfHeader{};
  kbf_img_no = -1;
}

// The running image's header is read again after a new power-on.
BSP_STARTUP_ENTRY(kbf, "kbf", 10, nullptr, kbf_forget_myhdr);

namespace {
const KbfHeader& my_header() {
  if (kbf_img_no == -1) kbf_get_myhdr();
  return kbf_img_hdr;
}
}  // namespace

uint32_t kbf_my_chksum() { return my_header().data_crc; }
uint32_t kbf_my_version() { return my_header().version; }
uint32_t kbf_my_timestamp() { return my_header().timestamp; }
uint32_t kbf_my_priority() { return my_header().priority; }
// Points into kbf_img_hdr, so the text changes when the header is forgotten or read again. After a
// failed lookup it is the empty string.
const char* kbf_my_name() { return my_header().name; }
uint32_t kbf_my_length() { return my_header().total_length; }
uint32_t kbf_my_vma() { return my_header().vma; }

// ------------------------------------------------------------------ flash data

int _kbf_flashdata_read(void* destination, const void* source, uint32_t length) {
  if (length != 0) std::memcpy(destination, source, length);
  return 0;
}

void* _kbf_flashdata_load(const void* source, uint32_t size) {
  if (source == nullptr) return nullptr;
  // A size of 0 still allocates one byte, so an empty source is not mistaken for a failed
  // allocation.
  void* copy = std::malloc(size != 0 ? size : 1);
  if (copy == nullptr) return nullptr;
  _kbf_flashdata_read(copy, source, size);
  return copy;
}

void _kbf_flashdata_unload(void* copy) { std::free(copy); }
