// What FFS stores on flash, and how a reader judges it.
//
// Every sector of a partition starts with a status word and its complement
// (offsets 0 and 2), an optional sector header with wear statistics, and
// then nodes back to back, each on a multiple of 4.  A node is a header,
// possibly followed by a data area.  All fields are big-endian; the status
// word, its complement and a node's flags word are stored inverted (a
// logical 0 is the erased state) on every sector whose FdaSecInfo lacks
// FDA_SEC_UNINVERTED, so that setting a logical bit only clears flash bits.
//
// Node header, 28-byte form (the one written):
//   0 "FFS0" (never inverted), 4 flags, 6 version, 8 sequence number,
//   12 file id, 16..23 kind-specific fields, 24 data area length,
//   26 CRC-16 of bytes 6..25.
// The older 24-byte form has no sequence number and its CRC over 6..21.
// A data area is the stored bytes, padding to 4, and the CRC-32 of the
// stored bytes.
#pragma once

#include <cstdint>

#include "firmware/util/crc.h"

constexpr uint32_t FFS_MAGIC = 0x46465330;  // "FFS0"

// Node flags (logical).
constexpr uint16_t FFS_NODE_DATA = 0x01;
constexpr uint16_t FFS_NODE_STATE = 0x02;
constexpr uint16_t FFS_NODE_TRUNC = 0x04;
constexpr uint16_t FFS_NODE_REMOVE = 0x08;
constexpr uint16_t FFS_NODE_KIND = 0x1F;
constexpr uint16_t FFS_HDR_FORM = 0xE0;      // bits 5-7: 1 the 28-byte form, 0 the 24-byte form
constexpr uint16_t FFS_HDR_FORM_28 = 0x20;
constexpr uint16_t FFS_ENC = 0x0F00;         // bits 8-11: encoding of a data node
constexpr uint16_t FFS_ENC_RAW = 0;
constexpr uint16_t FFS_ENC_AARI = 2;
constexpr uint16_t FFS_ENC_RLE = 4;
constexpr uint16_t FFS_ENC_PATTERN = 8;
constexpr uint16_t FFS_NF_OBSOLETE = 0x2000;
constexpr uint16_t FFS_NF_DATA_DONE = 0x4000;
constexpr uint16_t FFS_NF_HDR_DONE = 0x8000;

constexpr uint32_t FFS_HDR_LEN = 28;
constexpr uint32_t FFS_HDR_LEN_OLD = 24;

// Results of reading a node header.
enum : int {
  FFS_HDR_OK = 0,
  FFS_HDR_GARBAGE = 1,     // the magic has a programming error
  FFS_HDR_END = 2,         // not yet written (erased or partly written magic), or no room
  FFS_HDR_INCOMPLETE = 3,  // the header was not finished (bit 15 clear)
  FFS_HDR_BADCRC = 4,
  FFS_HDR_READFAIL = 5,
  FFS_HDR_BADFORM = 6,
};

// Status word (logical).
constexpr uint16_t FFS_SS_FORM = 0x000F;      // 1 no header, 2 8-byte, 3 16-byte
constexpr uint16_t FFS_SS_HDRWORDS = 0x00F0;  // header length in 32-bit words
constexpr uint16_t FFS_SS_ERRORS = 0x1000;    // errors seen: to be emptied and erased
constexpr uint16_t FFS_SS_ERASING = 0x2000;   // an erase has started: contents invalid
constexpr uint16_t FFS_SS_FORMATTED = 0x8000;

// The eight kind-specific bytes, host order.  Data: a decoded length, b
// stored length, c file offset.  File state: a lowest valid version, b
// current version, c data-node count.  Truncation: a:b the new size, c
// unused.  Removal: none.
struct FfsKind {
  uint16_t a;
  uint16_t b;
  uint32_t c;
};

inline uint32_t ffs_trunc_size(const FfsKind& k) { return (uint32_t(k.a) << 16) | k.b; }
inline void ffs_set_trunc_size(FfsKind* k, uint32_t size) {
  k->a = uint16_t(size >> 16);
  k->b = uint16_t(size);
  k->c = 0;
}

// A node header in host order with logical flags, always in the layout of
// the 28-byte form.
struct FfsNodeHeader {
  uint32_t magic;
  uint16_t flags;
  uint16_t version;
  uint32_t seq;
  uint32_t file;
  FfsKind kind;
  uint16_t dlen;   // data area length (0 when none)
  uint16_t crc;
};

// Wear statistics of a sector header.
struct FfsSectorStats {
  uint32_t erase_count;
  uint16_t last_ms;
  uint16_t longest_ms;
  uint16_t avg_ms;
  uint16_t zero_fills;
  uint16_t errors;
};

uint32_t ffs_node_hdrlen(uint16_t flags);
inline uint32_t ffs_pad4(uint32_t n) { return (n + 3) & ~3u; }
// Data area of a node with n stored bytes: the bytes, padding, the CRC-32.
inline uint32_t ffs_data_area_len(uint32_t stored) { return ffs_pad4(stored) + 4; }

// The status pair is believed when bits 7-15 of the complement are the
// complement of bits 7-15 of the status.
bool ffs_status_believed(uint16_t status, uint16_t complement);
// A formatted sector whose status got the error mark (bit 12) after its
// complement was written: the pair differs in bit 12 alone.  Its nodes are
// still good; it is to be emptied and erased.
bool ffs_status_error_marked(uint16_t status, uint16_t complement);
bool ffs_status_valid(uint16_t status, uint16_t complement);
// Start of the data area for a status word.
uint32_t ffs_data_start(uint16_t status);

// Stored (big-endian, inverted when asked) forms of the status pair.
void ffs_status_to_buffer(uint16_t status, uint16_t complement, bool invert, uint8_t out[4]);
void ffs_buffer_to_status(const uint8_t in[4], bool invert, uint16_t* status, uint16_t* complement);
uint16_t ffs_word_to_stored(uint16_t logical, bool invert);

void ffs_sector_hdr3_to_buffer(const FfsSectorStats& st, const CrcTable* crc16, uint8_t out[16]);
// False (statistics zeroed) when the CRC does not match.
bool ffs_buffer_to_sector_hdr3(const uint8_t in[16], const CrcTable* crc16, FfsSectorStats* st);
void ffs_buffer_to_sector_hdr2(const uint8_t in[8], FfsSectorStats* st);

// The 28-byte image of a header (form bits already set), with its CRC-16.
void ffs_node_hdr_to_buffer(FfsNodeHeader* hdr, bool invert, const CrcTable* crc16, uint8_t out[28]);
// Judges 28 bytes read at a node position: FFS_HDR_OK, _GARBAGE, _END,
// _INCOMPLETE, _BADCRC or _BADFORM; fills hdr in every case but the last.
int ffs_buffer_to_node_hdr(const uint8_t in[28], bool invert, const CrcTable* crc16, FfsNodeHeader* hdr);

// Decodes `length` bytes from `offset` of a data node's content (`decoded`
// bytes long).  The count decoded (0 at or past the end), -1 when the
// stored bytes are not a valid coding.
int32_t ffs_decode_data(uint16_t encoding, const uint8_t* stored, uint32_t stored_len, uint32_t decoded,
                        uint8_t* out, uint32_t offset, uint32_t length);

uint16_t ffs_be16(const uint8_t* p);
uint32_t ffs_be32(const uint8_t* p);
void ffs_put16(uint8_t* p, uint16_t v);
void ffs_put32(uint8_t* p, uint32_t v);
