// The NV memory block store over an OSSI NV area.
#include "firmware/cnip/cnip_nvmem.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip.h"
#include "firmware/ossi/ossi_nvmem.h"

namespace {

constexpr const char* kSrc = "cnip_nvmem";
// Create and map flags of the store's areas: data of another firmware
// build is kept.
constexpr uint32_t kAreaFlags = 2;

void report(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(const char* function, const char* format, ...) {
  FILE* f = cnip_dbg_stream != nullptr ? cnip_dbg_stream : stdout;
  std::fputs(function, f);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
}

bool has_area(const cnip_nvm* h) { return h->nvm_id != CNIP_NVM_RAM_ONLY; }

// The handle's block memory, or null after the consistency line (no
// handle, no image) or without one (damaged stored data, reported at open).
cnip_blm* blm_of(cnip_nvm* h, const char* function) {
  if (h == nullptr || h->image == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, function);
    return nullptr;
  }
  return h->blm;
}

void map_blm(cnip_nvm* h) {
  h->blm = cnip_blm_map(h->image, h->size, CNIP_NVM_BLOCK);
  cnip_blm_stat st{};
  if (h->blm != nullptr) cnip_blm_stats(h->blm, &st);
  h->blocks = st.count;
}

// Grows the image (and the area) so that `bytes` fit in free blocks: by
// as many steps of 16 blocks as the shortfall needs.  0, or -12 when
// nothing was grown.
int cnip_nvm_add_buffer(cnip_nvm* h, uint32_t bytes) {
  cnip_blm_stat st{};
  cnip_blm_stats(h->blm, &st);
  uint32_t needed = (bytes + CNIP_NVM_PAYLOAD - 1) / CNIP_NVM_PAYLOAD;
  uint32_t free_blocks = uint32_t(st.count) - st.used;
  if (needed <= free_blocks) return -12;
  uint32_t shortfall = needed - free_blocks;
  uint32_t add = (shortfall / CNIP_NVM_STEP + 1) * CNIP_NVM_STEP;
  if (uint32_t(st.count) + add > CNIP_BLM_COUNT_MAX) return -12;
  CNIP_DBG(CNIP_DBG_NVMEM, ": ID %d: increment by %d blocks.\n", int(h->nvm_id), int(add));
  uint32_t size = cnip_blm_calc_size(st.count + add, CNIP_NVM_BLOCK);
  // A new image: the old one stays valid (and bound to the area) until
  // the area has taken the new one.
  auto* image = static_cast<uint8_t*>(std::malloc(size));
  if (image == nullptr) return -12;
  std::memcpy(image, h->image, h->size);
  std::memset(image + h->size, 0, size - h->size);
  if (has_area(h) && OssiNvMemRemap(uint32_t(h->nvm_id), image, size) != OSSI_OK) {
    std::free(image);
    report("", "*** error resizing nvm buffer.\n");
    return -12;
  }
  std::free(h->image);
  h->image = image;
  h->size = size;
  map_blm(h);
  CNIP_DBG(CNIP_DBG_NVMEM, ": ID %d: extended NVM buffer to %d blocks.\n", int(h->nvm_id), int(h->blocks));
  return 0;
}

}  // namespace

cnip_nvm* cnip_nvm_open(int32_t nvm_id) {
  auto* h = static_cast<cnip_nvm*>(std::calloc(1, sizeof(cnip_nvm)));
  if (h == nullptr) return nullptr;
  h->nvm_id = nvm_id;
  uint32_t stored = 0;
  if (has_area(h) && OssiNvMemCreate(uint32_t(nvm_id), &stored, kAreaFlags) != OSSI_OK) {
    report(__func__, ": Cannot create NV mem w/ID %d.\n", int(nvm_id));
    std::free(h);
    return nullptr;
  }
  h->size = stored > CNIP_BLM_HDR_SIZE ? stored : CNIP_BLM_HDR_SIZE;
  h->image = static_cast<uint8_t*>(std::calloc(1, h->size));
  if (h->image == nullptr) {
    std::free(h);
    return nullptr;
  }
  if (has_area(h) &&
      OssiNvMemMap(uint32_t(nvm_id), h->image, h->size, OSSI_NVMEM_SHADOW, kAreaFlags) != OSSI_OK) {
    report(__func__, ": Cannot map NV mem w/ID %d.\n", int(nvm_id));
    std::free(h->image);
    std::free(h);
    return nullptr;
  }
  map_blm(h);
  // Stored data that is no block memory of ours stays as it is: the
  // handle's record operations refuse to work on it.
  CNIP_CHECK(kSrc, h->blm != nullptr);
  cnip_blm_stat st{};
  if (h->blm != nullptr) cnip_blm_stats(h->blm, &st);
  CNIP_DBG(CNIP_DBG_NVMEM, ": NVM opened for ID %d: %d of %d blocks used.\n", int(nvm_id), st.used, st.count);
  return h;
}

int cnip_nvm_sizeof(cnip_nvm* h, uint16_t rec) {
  cnip_blm* blm = blm_of(h, __func__);
  if (blm == nullptr) return -1;
  return cnip_blm_sizeof(blm, rec);
}

int cnip_nvm_read(cnip_nvm* h, uint16_t rec, void* buffer, uint32_t size) {
  cnip_blm* blm = blm_of(h, __func__);
  if (blm == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_NVMEM, ": ID %d: read starting at block %d, max %d bytes\n", int(h->nvm_id), rec, int(size));
  return cnip_blm_read(blm, rec, buffer, size);
}

int cnip_nvm_write(cnip_nvm* h, uint16_t* rec, const void* data, uint32_t bytes) {
  cnip_blm* blm = blm_of(h, __func__);
  if (blm == nullptr) return -12;
  if (rec == nullptr || (data == nullptr && bytes != 0)) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -12;
  }
  CNIP_DBG(CNIP_DBG_NVMEM, ": ID %d: write %d bytes starting at block %d.\n", int(h->nvm_id), int(bytes), *rec);
  uint16_t r = cnip_blm_realloc(blm, *rec, bytes);
  if (r == 0) {
    // More blocks cannot help a record number that names no record.
    if (*rec != 0 && cnip_blm_read(blm, *rec, nullptr, 0) < 0) return -12;
    if (cnip_nvm_add_buffer(h, bytes) != 0) return -12;
    r = cnip_blm_realloc(h->blm, *rec, bytes);
    if (r == 0) return -12;
  }
  *rec = r;
  return cnip_blm_write(h->blm, r, data, bytes);
}

uint16_t cnip_nvm_purge(cnip_nvm* h, uint16_t rec) {
  cnip_blm* blm = blm_of(h, __func__);
  if (blm == nullptr) return rec;
  CNIP_DBG(CNIP_DBG_NVMEM, ": ID %d: purge starting at block %d.\n", int(h->nvm_id), rec);
  cnip_blm_free(blm, rec);
  return rec;
}

int cnip_nvm_sync(cnip_nvm* h, bool remap) {
  if (h == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -1;
  }
  if (!has_area(h)) return 0;
  auto id = uint32_t(h->nvm_id);
  int r = OssiNvMemSync(id);
  if (r != OSSI_OK) {
    report(__func__, ": OssiNvMemSync for ID %d error: %d.\n", int(h->nvm_id), r);
    return -1;
  }
  if (!remap) return 0;
  OssiNvMemRelease(id);
  if (OssiNvMemMap(id, h->image, h->size, OSSI_NVMEM_SHADOW, kAreaFlags) != OSSI_OK) {
    report(__func__, ": Cannot map NV mem w/ID %d again.\n", int(h->nvm_id));
    return -1;
  }
  map_blm(h);
  return 0;
}

int cnip_nvm_close(cnip_nvm* h) {
  if (h == nullptr) return 0;
  int result = 0;
  if (has_area(h)) {
    if (OssiNvMemRelease(uint32_t(h->nvm_id)) != OSSI_OK) {
      report(__func__, ": Error closing NVM ID %d.\n", int(h->nvm_id));
      result = -1;
    } else {
      // A close that worked is routine (every stop of a store): debug only.
      CNIP_DBG(CNIP_DBG_NVMEM, ": NVM ID %d is closed.\n", int(h->nvm_id));
    }
  }
  std::free(h->image);
  std::free(h);
  return result;
}
