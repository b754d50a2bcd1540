/*
 * Converts status words, sector headers, node headers and node data between their stored form and
 * host-order values. The functions work on caller buffers and touch neither flash nor shared
 * state, so the caller supplies the sector's polarity and the CRC table. The status word tells
 * where nodes begin, a header's flags tell its length, and the encoding selects how its data is
 * decoded.
 */
#include "firmware/storage/ffs_format.h"

#include <cstring>

#include "firmware/storage/aari.h"

uint16_t ffs_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t ffs_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void ffs_put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void ffs_put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Forms other than the 28-byte one, invalid ones included, count as 24 bytes here;
// ffs_buffer_to_node_hdr is what rejects them.
uint32_t ffs_node_hdrlen(uint16_t flags) {
  return (flags & FFS_HDR_FORM) == FFS_HDR_FORM_28 ? FFS_HDR_LEN : FFS_HDR_LEN_OLD;
}

// Bits 0-6 are not compared: status 0x8003 is believed with complement 0x7FFC, and with 0x7FFF as
// well.
bool ffs_status_believed(uint16_t status, uint16_t complement) {
  return ((complement ^ uint16_t(~status)) & 0xFF80) == 0;
}

// Status 0x9003 beside complement 0x7FFC differs from a true pair by 0x1000. ffs_status_valid
// refuses this pair, so a caller that wants its nodes has to ask here too.
bool ffs_status_error_marked(uint16_t status, uint16_t complement) {
  return ((complement ^ uint16_t(~status)) & 0xFF80) == FFS_SS_ERRORS && (status & FFS_SS_ERRORS) &&
         (status & FFS_SS_FORMATTED) && !(status & FFS_SS_ERASING);
}

bool ffs_status_valid(uint16_t status, uint16_t complement) {
  return ffs_status_believed(status, complement) && (status & FFS_SS_FORMATTED) && !(status & FFS_SS_ERASING);
}

uint32_t ffs_data_start(uint16_t status) {
  switch (status & FFS_SS_FORM) {
    case 1:
      return 4;
    case 2:
      return 12;
    case 3:
      return 20;
    default:
      // Other forms state the header length in words: a length field of 3 gives 4 + 4 * 3 = 16.
      return 4 + 4 * ((status & FFS_SS_HDRWORDS) >> 4);
  }
}

// The conversion is its own inverse, so it also turns stored words back into logical ones.
uint16_t ffs_word_to_stored(uint16_t logical, bool invert) { return invert ? uint16_t(~logical) : logical; }

void ffs_status_to_buffer(uint16_t status, uint16_t complement, bool invert, uint8_t out[4]) {
  ffs_put16(out, ffs_word_to_stored(status, invert));
  ffs_put16(out + 2, ffs_word_to_stored(complement, invert));
}

void ffs_buffer_to_status(const uint8_t in[4], bool invert, uint16_t* status, uint16_t* complement) {
  *status = ffs_word_to_stored(ffs_be16(in), invert);
  *complement = ffs_word_to_stored(ffs_be16(in + 2), invert);
}

void ffs_sector_hdr3_to_buffer(const FfsSectorStats& st, const CrcTable* crc16, uint8_t out[16]) {
  ffs_put32(out, st.erase_count);
  ffs_put16(out + 4, st.last_ms);
  ffs_put16(out + 6, st.longest_ms);
  ffs_put16(out + 8, st.avg_ms);
  ffs_put16(out + 10, st.zero_fills);
  ffs_put16(out + 12, st.errors);
  // The CRC covers the 14 bytes before it, so it is computed once they are in place.
  ffs_put16(out + 14, uint16_t(crc_generate(crc16, out, 14)));
}

bool ffs_buffer_to_sector_hdr3(const uint8_t in[16], const CrcTable* crc16, FfsSectorStats* st) {
  *st = FfsSectorStats{};
  if (uint16_t(crc_generate(crc16, in, 14)) != ffs_be16(in + 14)) return false;
  st->erase_count = ffs_be32(in);
  st->last_ms = ffs_be16(in + 4);
  st->longest_ms = ffs_be16(in + 6);
  st->avg_ms = ffs_be16(in + 8);
  st->zero_fills = ffs_be16(in + 10);
  st->errors = ffs_be16(in + 12);
  return true;
}

void ffs_buffer_to_sector_hdr2(const uint8_t in[8], FfsSectorStats* st) {
  *st = FfsSectorStats{};
  st->erase_count = ffs_be32(in);
  st->last_ms = ffs_be16(in + 4);
  // This form keeps two times in single bytes, in units of 100 ms: 12 reads as 1200, and the
  // largest, 25500, still fits 16 bits. There is no CRC to check.
  st->longest_ms = uint16_t(in[6] * 100);
  st->avg_ms = uint16_t(in[7] * 100);
}

void ffs_node_hdr_to_buffer(FfsNodeHeader* hdr, bool invert, const CrcTable* crc16, uint8_t out[28]) {
  ffs_put32(out, FFS_MAGIC);
  ffs_put16(out + 4, ffs_word_to_stored(hdr->flags, invert));
  ffs_put16(out + 6, hdr->version);
  ffs_put32(out + 8, hdr->seq);
  ffs_put32(out + 12, hdr->file);
  ffs_put16(out + 16, hdr->kind.a);
  ffs_put16(out + 18, hdr->kind.b);
  ffs_put32(out + 20, hdr->kind.c);
  ffs_put16(out + 24, hdr->dlen);
  // Magic and flags stay outside the CRC, so flag bits can be set later without invalidating it.
  hdr->crc = uint16_t(crc_generate(crc16, out + 6, 20));
  ffs_put16(out + 26, hdr->crc);
}

int ffs_buffer_to_node_hdr(const uint8_t in[28], bool invert, const CrcTable* crc16, FfsNodeHeader* hdr) {
  uint32_t magic = ffs_be32(in);
  uint16_t flags = ffs_word_to_stored(ffs_be16(in + 4), invert);
  bool crc_ok = false;
  *hdr = FfsNodeHeader{};
  hdr->magic = magic;
  hdr->flags = flags;
  switch ((flags & FFS_HDR_FORM) >> 5) {
    case 1:
      hdr->version = ffs_be16(in + 6);
      hdr->seq = ffs_be32(in + 8);
      hdr->file = ffs_be32(in + 12);
      hdr->kind = FfsKind{ffs_be16(in + 16), ffs_be16(in + 18), ffs_be32(in + 20)};
      hdr->dlen = ffs_be16(in + 24);
      hdr->crc = ffs_be16(in + 26);
      crc_ok = uint16_t(crc_generate(crc16, in + 6, 20)) == hdr->crc;
      break;
    // Erased flash gives logical flags of 0 on either polarity, so an empty position comes through
    // this case and is recognised by its magic below.
    case 0:
      hdr->version = ffs_be16(in + 6);
      hdr->seq = 0;
      hdr->file = ffs_be32(in + 8);
      hdr->kind = FfsKind{ffs_be16(in + 12), ffs_be16(in + 14), ffs_be32(in + 16)};
      hdr->dlen = ffs_be16(in + 20);
      hdr->crc = ffs_be16(in + 22);
      crc_ok = uint16_t(crc_generate(crc16, in + 6, 16)) == hdr->crc;
      break;
    default:
      return FFS_HDR_BADFORM;
  }
  // A bit that should be programmed in the magic but is not means the
  // magic is still being written (or erased); a bit that should not be
  // programmed but is means garbage.
  if (invert ? (~magic & FFS_MAGIC) != 0 : (magic & ~FFS_MAGIC) != 0) return FFS_HDR_GARBAGE;
  if (magic != FFS_MAGIC) return FFS_HDR_END;
  // Tested before the CRC, so an unfinished header is reported as such and not as a CRC error.
  if (!(flags & FFS_NF_HDR_DONE)) return FFS_HDR_INCOMPLETE;
  if (!crc_ok) return FFS_HDR_BADCRC;
  return FFS_HDR_OK;
}

int32_t ffs_decode_data(uint16_t encoding, const uint8_t* stored, uint32_t stored_len, uint32_t decoded,
                        uint8_t* out, uint32_t offset, uint32_t length) {
  if (offset >= decoded) return 0;
  uint32_t n = decoded - offset < length ? decoded - offset : length;
  switch (encoding) {
    case FFS_ENC_RAW:
      if (uint64_t(offset) + n > stored_len) return -1;
      std::memcpy(out, stored + offset, n);
      return int32_t(n);
    case FFS_ENC_PATTERN:
      if (stored_len == 0) return -1;
      // The pattern's phase counts from the start of the node: offset 5 in a 3-byte pattern begins
      // at stored[2].
      for (uint32_t i = 0; i < n; ++i) out[i] = stored[(offset + i) % stored_len];
      return int32_t(n);
    case FFS_ENC_RLE: {
      // Pairs (count, byte), each count + 1 copies of the byte.
      uint32_t pos = 0;
      uint32_t done = 0;
      for (uint32_t p = 0; p + 1 < stored_len && done < n; p += 2) {
        // Runs that end before the wanted offset are skipped. With pairs (3, A) and (1, B), offset
        // 2 and length 3 take two A from the first run and one B from the second.
        uint32_t end = pos + uint32_t(stored[p]) + 1;
        uint32_t from = offset + done;
        if (end > from) {
          uint32_t take = end - from < n - done ? end - from : n - done;
          std::memset(out + done, stored[p + 1], take);
          done += take;
        }
        pos = end;
      }
      return done == n ? int32_t(n) : -1;
    }
    case FFS_ENC_AARI:
      return aari_decode(out, stored, stored_len, offset, n) == n ? int32_t(n) : -1;
    default:
      return -1;
  }
}
