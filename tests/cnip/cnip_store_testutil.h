// Helpers of the storage tests: a block memory area built block by block
// in an exact-size buffer (so that the sanitizer build catches any access
// past it), and its blocks read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_blockmem.h"
#include "tests/cnip/cnip_testutil.h"

namespace storetest {

using cniptest::Bytes;

struct Area {
  uint32_t bs;
  Bytes bytes;

  Area(uint16_t n, uint32_t blocksize) : bs(blocksize), bytes(cnip_blm_calc_size(n, blocksize), 0) {
    bytes.at(0) = uint8_t(n);
    bytes.at(1) = uint8_t(n >> 8);
    bytes.at(2) = uint8_t(blocksize / 4);
  }
  cnip_blm* blm() { return reinterpret_cast<cnip_blm*>(bytes.data()); }
  uint8_t* blk(uint16_t k) { return bytes.data() + 4 + (k - 1) * bs; }
  uint8_t ctl(uint16_t k) { return blk(k)[0]; }
  uint8_t used(uint16_t k) { return blk(k)[1]; }
  uint16_t next(uint16_t k) { return uint16_t(blk(k)[2] | blk(k)[3] << 8); }
  // A block's header as stored: control, used bytes, next number.
  void set(uint16_t k, uint8_t ctl, uint8_t used, uint16_t next) {
    blk(k)[0] = ctl;
    blk(k)[1] = used;
    blk(k)[2] = uint8_t(next);
    blk(k)[3] = uint8_t(next >> 8);
  }
  // The 4 header bytes of block k as hex.
  std::string head(uint16_t k) { return cniptest::to_hex(blk(k), 4); }
  Bytes block(uint16_t k) { return Bytes(blk(k), blk(k) + bs); }
  void clean_all() {
    for (uint16_t k = 1; k <= uint16_t(bytes[0] | bytes[1] << 8); ++k) blk(k)[0] &= uint8_t(~CNIP_BLM_DIRTY);
  }
  int dirty_count() {
    int d = 0;
    for (uint16_t k = 1; k <= uint16_t(bytes[0] | bytes[1] << 8); ++k) d += (blk(k)[0] & CNIP_BLM_DIRTY) != 0;
    return d;
  }
};

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Resizes and writes a record as the stores do; the record.
inline uint16_t put(cnip_blm* blm, uint16_t rec, const Bytes& data) {
  uint16_t r = cnip_blm_realloc(blm, rec, uint32_t(data.size()));
  if (r != 0) cnip_blm_write(blm, r, data.data(), uint32_t(data.size()));
  return r;
}

inline Bytes get(cnip_blm* blm, uint16_t rec) {
  int n = cnip_blm_sizeof(blm, rec);
  if (n < 0) return {};
  Bytes b(static_cast<size_t>(n));
  int got = cnip_blm_read(blm, rec, b.data(), uint32_t(b.size()));
  b.resize(got < 0 ? 0 : size_t(got));
  return b;
}

}  // namespace storetest
