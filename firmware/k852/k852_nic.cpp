/*
 * Translates the network interface protocol's records to and from packet bodies and builds
 * complete packets from them. Encoders and decoders return the number of bytes they wrote or read,
 * and 0 when they refuse the input. The allocators join a header encoder with a body encoder: a
 * size function predicts the length, the packet is allocated, and it is freed again if the body
 * does not come out at that length. A size function and its encoder must therefore be changed
 * together. No state is kept between calls; list storage belongs to the caller's record and is
 * reused from one decode to the next.
 */
#include "firmware/k852/k852_nic.h"

#include <cstdlib>
#include <cstring>

#include "firmware/k852/k852.h"

namespace {

constexpr const char* kSrc = "k852_nic.cpp";

// Offsets of the request header.
constexpr int kRqDatetime = 0;
constexpr int kRqFlags = 4;
constexpr int kRqReqId = 5;
constexpr int kRqSeg = 7;
// Byte 8, between the segment and the operation, belongs to no field and is sent as 0.
constexpr int kRqOp = 9;
constexpr int kRqTag = 10;
constexpr int kRqIndex = 11;
// Offsets of the response header.
constexpr int kRsReqId = 1;
// The id takes bytes 1 and 2 and the time bytes 4 to 7, so bytes 0, 3 and 8 belong to no field.
// Operation, tag and index sit at 9 to 11 as in the request.
constexpr int kRsDatetime = 4;
constexpr int kRsOp = 9;
constexpr int kRsTag = 10;
constexpr int kRsIndex = 11;
// The interface list: head and entries.
constexpr int kIlCount = 1;
constexpr int kIlTotal = 2;
constexpr int kIeNameLen = 1;
// Counted from the start of the name area behind the last entry, not from the start of the packet.
constexpr int kIeNameOfs = 2;
constexpr int kIeKind = 4;
constexpr int kIeIndex = 9;
// The fixed information.
constexpr int kFxNid = 0;
constexpr int kFxOption = 6;
constexpr int kFxIdent = 7;
constexpr int kFxIdentSize = 5;
// The transceiver list.
constexpr int kXcCount = 2;
constexpr int kXeId = 0;
// The id ends at byte 3; bytes 4 to 6 are sent as 0.
constexpr int kXeMask = 7;
// The configuration body.
constexpr int kCfFlags = 0;
constexpr int kCfBytes = 4;
constexpr int kCfWords = 16;
// The 19 words before it start at 16 and take 76 bytes, which ends them exactly here.
constexpr int kCfEnables = 92;
constexpr int kCfP7 = 96;
constexpr int kCfE = 104;
// The register access body.
constexpr int kRrAddress = 0;
constexpr int kRrLength = 2;

bool buffers_ok(const void* rec, const void* buf) {
  return CNIP_CHECK(kSrc, rec != nullptr) && CNIP_CHECK(kSrc, buf != nullptr);
}

// The bounded search keeps a name without a terminator from being read past its maximum; such a
// name counts as K852_NIC_NAME_MAX characters.
int name_len(const k852_nic_il_item& e) { return int(strnlen(e.name, K852_NIC_NAME_MAX)); }

// Bytes of data a register access carries: min(length, buffer size), none
// without a buffer.
uint32_t regram_data(const k852_nic_regram* rr) {
  if (rr->data == nullptr) return 0;
  return rr->length < rr->size ? rr->length : rr->size;
}

// A packet of the type whose payload starts with the request header.
cnip_msg* alloc_with_req(const k852_nic_req* req, int length) {
  if (!CNIP_CHECK(kSrc, req != nullptr) || !CNIP_CHECK(kSrc, length >= K852_NIC_REQ_SIZE)) return nullptr;
  cnip_msg* m = k852_alloc_msg(K852_PKT_NIC_REQ, length);
  if (m == nullptr) return nullptr;
  if (k852_nic_req_to_buffer(req, m->payload, length) != K852_NIC_REQ_SIZE) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

// The response counterpart of alloc_with_req. The length covers header and body, but only the
// header is written here; filling the rest is up to the caller.
cnip_msg* alloc_with_res(const k852_nic_res* res, int length) {
  if (!CNIP_CHECK(kSrc, res != nullptr) || !CNIP_CHECK(kSrc, length >= K852_NIC_RES_SIZE)) return nullptr;
  cnip_msg* m = k852_alloc_msg(K852_PKT_NIC_RES, length);
  if (m == nullptr) return nullptr;
  if (k852_nic_res_to_buffer(res, m->payload, length) != K852_NIC_RES_SIZE) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

// A request or response whose body the encoder writes after the header;
// null (the packet freed) when it does not fill the body.
template <typename Hdr, typename Rec>
cnip_msg* alloc_body(cnip_msg* (*head)(const Hdr*, int), int head_size, const Hdr* hdr, const Rec* rec, int body,
                     int (*enc)(const Rec*, uint8_t*, int)) {
  // Tested before the allocation, so a missing record leaves no packet to free.
  if (!CNIP_CHECK(kSrc, rec != nullptr)) return nullptr;
  cnip_msg* m = head(hdr, head_size + body);
  if (m == nullptr) return nullptr;
  // The encoder is told the exact room and must use all of it. A refusal returns 0 and a partial
  // body returns less; in both cases the packet would go out with bytes nobody wrote.
  if (enc(rec, m->payload + head_size, body) != body) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

}  // namespace

// Copies what the requester needs to match the answer to its question. The operation is carried
// over too, and the response allocators compare it with the body they build. A null request gives
// an all-zero header.
k852_nic_res k852_make_nic_res(const k852_nic_req* req) {
  if (!CNIP_CHECK(kSrc, req != nullptr)) return k852_nic_res{};
  return k852_nic_res{req->req_id, req->datetime, req->op, req->tag, req->index};
}

// ---------------------------------------------------------------- headers

int k852_nic_req_to_buffer(const k852_nic_req* req, uint8_t* buf, int len) {
  if (!buffers_ok(req, buf) || len < K852_NIC_REQ_SIZE) return 0;
  // Clears the bytes that no field covers, so old buffer contents do not reach the wire.
  std::memset(buf, 0, K852_NIC_REQ_SIZE);
  cnip_wr32(buf + kRqDatetime, req->datetime);
  buf[kRqFlags] = req->flags;
  cnip_wr16(buf + kRqReqId, req->req_id);
  buf[kRqSeg] = req->seg;
  buf[kRqOp] = req->op;
  buf[kRqTag] = req->tag;
  buf[kRqIndex] = req->index;
  return K852_NIC_REQ_SIZE;
}

int k852_buffer_to_nic_req(const uint8_t* buf, int len, k852_nic_req* req) {
  if (!buffers_ok(req, buf)) return 0;
  // The record is untouched when the buffer is too short, since this test comes before the first
  // assignment.
  if (!CNIP_CHECK(kSrc, len >= K852_NIC_REQ_SIZE)) return 0;
  req->datetime = cnip_rd32(buf + kRqDatetime);
  req->flags = buf[kRqFlags];
  req->req_id = cnip_rd16(buf + kRqReqId);
  req->seg = buf[kRqSeg];
  req->op = buf[kRqOp];
  req->tag = buf[kRqTag];
  req->index = buf[kRqIndex];
  return K852_NIC_REQ_SIZE;
}

int k852_nic_res_to_buffer(const k852_nic_res* res, uint8_t* buf, int len) {
  if (!buffers_ok(res, buf) || len < K852_NIC_RES_SIZE) return 0;
  std::memset(buf, 0, K852_NIC_RES_SIZE);
  cnip_wr16(buf + kRsReqId, res->req_id);
  cnip_wr32(buf + kRsDatetime, res->datetime);
  buf[kRsOp] = res->op;
  buf[kRsTag] = res->tag;
  buf[kRsIndex] = res->index;
  return K852_NIC_RES_SIZE;
}

int k852_buffer_to_nic_res(const uint8_t* buf, int len, k852_nic_res* res) {
  if (!buffers_ok(res, buf) || len < K852_NIC_RES_SIZE) return 0;
  res->req_id = cnip_rd16(buf + kRsReqId);
  res->datetime = cnip_rd32(buf + kRsDatetime);
  res->op = buf[kRsOp];
  res->tag = buf[kRsTag];
  res->index = buf[kRsIndex];
  return K852_NIC_RES_SIZE;
}

// ---------------------------------------------------------------- the interface list

int k852_calc_il_pkt_size(const k852_nic_il* il) {
  // The result includes the response header, which the encoder below does not count. Two
  // interfaces named "ab" and "xyz" need the two fixed heads, two entries and 5 name bytes.
  // Without an entry array the names count as nothing, and the encoder later refuses a list whose
  // count is not 0.
  if (!CNIP_CHECK(kSrc, il != nullptr)) return 0;
  uint16_t total = 0;
  for (uint32_t i = 0; i < il->count && il->entries != nullptr; ++i) total = uint16_t(total + name_len(il->entries[i]));
  return K852_NIC_RES_SIZE + K852_NIC_IL_HEAD + K852_NIC_IL_ENTRY * int(il->count) + total;
}

int k852_nic_il_to_buffer(const k852_nic_il* il, uint8_t* buf, int len) {
  if (!buffers_ok(il, buf) || len < 0) return 0;
  if (il->count != 0 && !CNIP_CHECK(kSrc, il->entries != nullptr)) return 0;
  // Clears the whole buffer offered, not just the part used, so any space behind the names is 0 as
  // well.
  std::memset(buf, 0, size_t(len));
  uint16_t total = 0;
  for (uint32_t i = 0; i < il->count; ++i) total = uint16_t(total + name_len(il->entries[i]));
  // Computed in 64 bits so that a huge count cannot wrap to a small size and pass the comparison
  // below. The count itself must fit its single byte on the wire.
  const int64_t need = K852_NIC_IL_HEAD + int64_t(K852_NIC_IL_ENTRY) * il->count + total;
  if (need > len || il->count > 255) return 0;
  buf[kIlCount] = uint8_t(il->count);
  cnip_wr16(buf + kIlTotal, total);
  uint8_t* names = buf + K852_NIC_IL_HEAD + K852_NIC_IL_ENTRY * int(il->count);
  uint16_t at = 0;
  // Names are packed without terminators and located by offset and length. With "ab" and "xyz" the
  // entries get offset 0, length 2 and offset 2, length 3, and the name area holds "abxyz".
  for (uint32_t i = 0; i < il->count; ++i) {
    const k852_nic_il_item& e = il->entries[i];
    uint8_t* p = buf + K852_NIC_IL_HEAD + K852_NIC_IL_ENTRY * int(i);
    const int n = name_len(e);
    p[kIeNameLen] = uint8_t(n);
    cnip_wr16(p + kIeNameOfs, at);
    cnip_wr32(p + kIeKind, e.kind);
    p[kIeIndex] = uint8_t(e.index);
    std::memcpy(names + at, e.name, size_t(n));
    at = uint16_t(at + n);
  }
  return int(need);
}

int k852_buffer_to_nic_il(const uint8_t* buf, int len, k852_nic_il* il) {
  if (!buffers_ok(il, buf) || len < K852_NIC_IL_HEAD) return 0;
  const uint32_t n = buf[kIlCount];
  const uint32_t total = cnip_rd16(buf + kIlTotal);
  // The record must come in with a null array or one that realloc accepts, and with its true
  // capacity. A null array is allocated even for an empty list. The 8 spare entries save later
  // calls from growing again: a first list of 3 gives room for 11.
  if (n > il->capacity || il->entries == nullptr) {
    auto* grown = static_cast<k852_nic_il_item*>(std::realloc(il->entries, (n + 8) * sizeof(k852_nic_il_item)));
    if (grown == nullptr) return 0;
    il->entries = grown;
    il->capacity = n + 8;
  }
  const int64_t need = K852_NIC_IL_HEAD + int64_t(K852_NIC_IL_ENTRY) * n + total;
  // The last way to fail, and no entry has been written yet. The previous list and its count are
  // still valid after a refusal, even if the array has just grown.
  if (len < need) return 0;
  const uint8_t* names = buf + K852_NIC_IL_HEAD + K852_NIC_IL_ENTRY * int(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = buf + K852_NIC_IL_HEAD + K852_NIC_IL_ENTRY * int(i);
    k852_nic_il_item& e = il->entries[i];
    // Reused storage may hold a longer name from an earlier list, so the entry is cleared first.
    e = k852_nic_il_item{};
    e.kind = cnip_rd32(p + kIeKind);
    e.index = p[kIeIndex];
    const uint32_t ofs = cnip_rd16(p + kIeNameOfs);
    uint32_t cut = p[kIeNameLen];
    // Offset and length come from the packet and are fitted to the name area. With a total of 12,
    // an offset of 10 and a length of 5, only 2 characters are left and copied. An offset at or
    // beyond the total gives an empty name.
    const uint32_t left = ofs < total ? total - ofs : 0;
    if (cut > left) cut = left;
    // Leaves room for the terminator, which is written at the index of the final length.
    if (cut > uint32_t(K852_NIC_NAME_MAX)) cut = K852_NIC_NAME_MAX;
    if (cut != 0) std::memcpy(e.name, names + ofs, cut);
    e.name[cut] = '\0';
  }
  il->count = n;
  return int(need);
}

// ---------------------------------------------------------------- fixed information, transceivers

int k852_nic_fixed_to_buffer(const k852_nic_fixed* fixed, uint8_t* buf, int len) {
  if (!buffers_ok(fixed, buf) || len < K852_NIC_FIXED_SIZE) return 0;
  std::memset(buf, 0, K852_NIC_FIXED_SIZE);
  std::memcpy(buf + kFxNid, fixed->nid, sizeof fixed->nid);
  buf[kFxOption] = fixed->user_byte;
  // The five single-byte values go out in this order at bytes 7 to 11. The decoder picks them up
  // one by one by the same positions, so a change of order has to be made in both.
  const uint8_t ident[kFxIdentSize] = {fixed->ident, fixed->id22, fixed->id23, fixed->id24, fixed->revision};
  std::memcpy(buf + kFxIdent, ident, sizeof ident);
  return K852_NIC_FIXED_SIZE;
}

int k852_buffer_to_nic_fixed(const uint8_t* buf, int len, k852_nic_fixed* fixed) {
  if (!buffers_ok(fixed, buf) || len < K852_NIC_FIXED_SIZE) return 0;
  std::memcpy(fixed->nid, buf + kFxNid, sizeof fixed->nid);
  fixed->user_byte = buf[kFxOption];
  fixed->ident = buf[kFxIdent];
  fixed->id22 = buf[kFxIdent + 1];
  fixed->id23 = buf[kFxIdent + 2];
  fixed->id24 = buf[kFxIdent + 3];
  fixed->revision = buf[kFxIdent + 4];
  return K852_NIC_FIXED_SIZE;
}

// Depends on the count alone; the entry array is not looked at here, and its absence is caught by
// the encoder.
int k852_calc_nic_xcvr_pkt_size(const k852_nic_xcvr* xcvr) {
  if (!CNIP_CHECK(kSrc, xcvr != nullptr)) return 0;
  return K852_NIC_RES_SIZE + K852_NIC_XCVR_HEAD + K852_NIC_XCVR_ENTRY * int(xcvr->count);
}

int k852_nic_xcvr_to_buffer(const k852_nic_xcvr* xcvr, uint8_t* buf, int len) {
  if (!buffers_ok(xcvr, buf)) return 0;
  if (xcvr->count != 0 && !CNIP_CHECK(kSrc, xcvr->entries != nullptr)) return 0;
  const int need = K852_NIC_XCVR_HEAD + K852_NIC_XCVR_ENTRY * int(xcvr->count);
  if (len < need) return 0;
  // Only the part in use is cleared here, unlike in the interface list. That covers the gap
  // between id and mask in the entries.
  std::memset(buf, 0, size_t(need));
  cnip_wr16(buf + kXcCount, xcvr->count);
  for (uint32_t i = 0; i < xcvr->count; ++i) {
    uint8_t* p = buf + K852_NIC_XCVR_HEAD + K852_NIC_XCVR_ENTRY * int(i);
    cnip_wr32(p + kXeId, xcvr->entries[i].id);
    p[kXeMask] = xcvr->entries[i].ports;
  }
  return need;
}

int k852_buffer_to_nic_xcvr(const uint8_t* buf, int len, k852_nic_xcvr* xcvr) {
  if (!buffers_ok(xcvr, buf) || len < K852_NIC_XCVR_HEAD) return 0;
  const uint32_t m = cnip_rd16(buf + kXcCount);
  const int need = K852_NIC_XCVR_HEAD + K852_NIC_XCVR_ENTRY * int(m);
  // Comes before the growth, so a count larger than the packet can hold costs no memory and leaves
  // the old list in place.
  if (len < need) return 0;
  // Works as for the interface list but with 4 spare entries: a first list of 3 gives a capacity
  // of 7. If realloc fails, the old array still belongs to the record and stays usable.
  if (m > xcvr->capacity || xcvr->entries == nullptr) {
    auto* grown = static_cast<k852_nic_xcvr_item*>(std::realloc(xcvr->entries, (m + 4) * sizeof(k852_nic_xcvr_item)));
    if (grown == nullptr) return 0;
    xcvr->entries = grown;
    xcvr->capacity = m + 4;
  }
  for (uint32_t i = 0; i < m; ++i) {
    const uint8_t* p = buf + K852_NIC_XCVR_HEAD + K852_NIC_XCVR_ENTRY * int(i);
    xcvr->entries[i] = k852_nic_xcvr_item{cnip_rd32(p + kXeId), p[kXeMask]};
  }
  xcvr->count = uint16_t(m);
  return need;
}

// ---------------------------------------------------------------- configuration, result, counters, LED

int k852_nic_config_to_buffer(const k852_nic_config* c, uint8_t* buf, int len) {
  if (!buffers_ok(c, buf) || len < K852_NIC_CONFIG_SIZE) return 0;
  std::memset(buf, 0, K852_NIC_CONFIG_SIZE);
  cnip_wr32(buf + kCfFlags, c->flags);
  std::memcpy(buf + kCfBytes, c->r, sizeof c->r);
  // The words are converted one at a time for the wire's byte order, while the byte arrays around
  // them are copied as they are. The decoder has to keep the same split.
  for (int i = 0; i < 19; ++i) cnip_wr32(buf + kCfWords + 4 * i, c->w[i]);
  std::memcpy(buf + kCfEnables, c->enables, sizeof c->enables);
  std::memcpy(buf + kCfP7, c->p7, sizeof c->p7);
  std::memcpy(buf + kCfE, c->e, sizeof c->e);
  return K852_NIC_CONFIG_SIZE;
}

int k852_buffer_to_nic_config(const uint8_t* buf, int len, k852_nic_config* c) {
  if (!buffers_ok(c, buf) || len < K852_NIC_CONFIG_SIZE) return 0;
  c->flags = cnip_rd32(buf + kCfFlags);
  std::memcpy(c->r, buf + kCfBytes, sizeof c->r);
  for (int i = 0; i < 19; ++i) c->w[i] = cnip_rd32(buf + kCfWords + 4 * i);
  std::memcpy(c->enables, buf + kCfEnables, sizeof c->enables);
  std::memcpy(c->p7, buf + kCfP7, sizeof c->p7);
  std::memcpy(c->e, buf + kCfE, sizeof c->e);
  return K852_NIC_CONFIG_SIZE;
}

int k852_nic_result_to_buffer(const k852_nic_result* r, uint8_t* buf, int len) {
  if (!buffers_ok(r, buf) || len < K852_NIC_RESULT_SIZE) return 0;
  std::memset(buf, 0, K852_NIC_RESULT_SIZE);
  // A negative result travels as its 32-bit pattern, so -1 is sent as 0xFFFFFFFF and the decoder's
  // cast turns it back into -1. The word after it is sent as 0.
  cnip_wr32(buf, uint32_t(r->result));
  return K852_NIC_RESULT_SIZE;
}

int k852_buffer_to_nic_result(const uint8_t* buf, int len, k852_nic_result* r) {
  if (!buffers_ok(r, buf) || len < K852_NIC_RESULT_SIZE) return 0;
  r->result = int32_t(cnip_rd32(buf));
  r->second = cnip_rd32(buf + 4);
  return K852_NIC_RESULT_SIZE;
}

// The array carries no length, so the caller must supply K852_NIC_COUNTERS words.
int k852_nic_counters_to_buffer(const uint32_t* counters, uint8_t* buf, int len) {
  if (!buffers_ok(counters, buf) || len < K852_NIC_COUNTERS_SIZE) return 0;
  for (uint32_t i = 0; i < K852_NIC_COUNTERS; ++i) cnip_wr32(buf + 4 * i, counters[i]);
  return K852_NIC_COUNTERS_SIZE;
}

int k852_buffer_to_nic_counters(const uint8_t* buf, int len, uint32_t* counters) {
  if (!buffers_ok(counters, buf)) return 0;
  // Cleared before the length test, unlike in the other decoders: a body that is too short leaves
  // zeros and not counters from an earlier call.
  std::memset(counters, 0, sizeof(uint32_t) * K852_NIC_COUNTERS);
  if (len < K852_NIC_COUNTERS_SIZE) return 0;
  for (uint32_t i = 0; i < K852_NIC_COUNTERS; ++i) counters[i] = cnip_rd32(buf + 4 * i);
  return K852_NIC_COUNTERS_SIZE;
}

int k852_nic_led_mode_to_buffer(const uint32_t* mode, uint8_t* buf, int len) {
  if (!buffers_ok(mode, buf) || len < K852_NIC_LED_SIZE) return 0;
  std::memset(buf, 0, K852_NIC_LED_SIZE);
  cnip_wr32(buf, *mode);
  return K852_NIC_LED_SIZE;
}

int k852_buffer_to_nic_led_mode(const uint8_t* buf, int len, uint32_t* mode) {
  // On a refusal the caller's mode keeps its value.
  if (!buffers_ok(mode, buf) || len < K852_NIC_LED_SIZE) return 0;
  *mode = cnip_rd32(buf);
  return K852_NIC_LED_SIZE;
}

// ---------------------------------------------------------------- register and memory access

int k852_nic_regram_to_buffer(const k852_nic_regram* rr, uint8_t* buf, int len) {
  if (!buffers_ok(rr, buf) || len < K852_NIC_REGRAM_HEAD) return 0;
  cnip_wr16(buf + kRrAddress, rr->address);
  // The length field states what was asked for, not what follows. With a length of 100 and a
  // 40-byte buffer the field says 100 and 40 bytes are copied.
  cnip_wr16(buf + kRrLength, rr->length);
  // A record without a buffer is encoded as address and length alone, the form for a read, where
  // the length tells how much is wanted.
  if (rr->data == nullptr) return K852_NIC_REGRAM_HEAD;
  uint32_t n = regram_data(rr);
  // Cuts the data to the room left. The allocators notice such a cut because the returned size
  // then falls short of the body they asked for.
  if (n > uint32_t(len - K852_NIC_REGRAM_HEAD)) n = uint32_t(len - K852_NIC_REGRAM_HEAD);
  std::memcpy(buf + K852_NIC_REGRAM_HEAD, rr->data, n);
  return K852_NIC_REGRAM_HEAD + int(n);
}

int k852_buffer_to_nic_regram(const uint8_t* buf, int len, k852_nic_regram* rr) {
  // Data and size are inputs here: the caller sets them to its own buffer before the call, and
  // only address and length are taken from the packet.
  if (!buffers_ok(rr, buf) || len < K852_NIC_REGRAM_HEAD) return 0;
  rr->address = cnip_rd16(buf + kRrAddress);
  rr->length = cnip_rd16(buf + kRrLength);
  // Data is taken only when all the announced bytes are present. A length of 8 with 5 bytes behind
  // the head copies nothing and returns the head size alone, but address and length are already
  // set by then.
  if (len - K852_NIC_REGRAM_HEAD < int(rr->length) || rr->length == 0 || rr->data == nullptr) {
    return K852_NIC_REGRAM_HEAD;
  }
  // The caller's buffer sets the second limit. A complete body of 8 bytes and a 4-byte buffer give
  // 4 bytes, and the return value counts just these.
  const uint32_t n = rr->length < rr->size ? rr->length : rr->size;
  std::memcpy(rr->data, buf + K852_NIC_REGRAM_HEAD, n);
  return K852_NIC_REGRAM_HEAD + int(n);
}

// Counts data by the same rule as the encoder, so the body size derived from it is the one the
// encoder returns.
int k852_calc_nic_regram_req_pkt_size(const k852_nic_regram* rr) {
  if (!CNIP_CHECK(kSrc, rr != nullptr)) return 0;
  return K852_NIC_REQ_SIZE + K852_NIC_REGRAM_HEAD + int(regram_data(rr));
}

int k852_calc_nic_regram_res_pkt_size(const k852_nic_regram* rr) {
  if (!CNIP_CHECK(kSrc, rr != nullptr)) return 0;
  return K852_NIC_RES_SIZE + K852_NIC_REGRAM_HEAD + int(regram_data(rr));
}

// ---------------------------------------------------------------- allocators

cnip_msg* k852_alloc_nic_request(const k852_nic_req* req, int length) { return alloc_with_req(req, length); }

// For callers that write the body themselves; the length includes the header.
cnip_msg* k852_alloc_nic_response(const k852_nic_res* res, int length) { return alloc_with_res(res, length); }

cnip_msg* k852_alloc_nic_log_request(const k852_nic_req* req, uint8_t action) {
  // The outcome of this comparison is not used: a request with another operation still gets its
  // packet. The null test only protects the comparison, as a null request is refused by the
  // allocator in the next step.
  if (req != nullptr) CNIP_CHECK(kSrc, req->op == K852_NIC_OP_LOG);
  cnip_msg* m = alloc_with_req(req, K852_NIC_REQ_SIZE + K852_NIC_ACTION_SIZE);
  if (m != nullptr) m->payload[K852_NIC_REQ_SIZE] = action;
  return m;
}

cnip_msg* k852_alloc_nic_setconfig_request(const k852_nic_req* req, const k852_nic_config* config) {
  if (req != nullptr) CNIP_CHECK(kSrc, req->op == K852_NIC_OP_CONFIG);
  return alloc_body(alloc_with_req, K852_NIC_REQ_SIZE, req, config, K852_NIC_CONFIG_SIZE, k852_nic_config_to_buffer);
}

cnip_msg* k852_alloc_nic_led_mode_request(const k852_nic_req* req, uint32_t mode) {
  if (req != nullptr) CNIP_CHECK(kSrc, req->op == K852_NIC_OP_LED);
  // The mode is a parameter, so its address is good only during this call; the encoder copies the
  // value into the packet before returning.
  return alloc_body(alloc_with_req, K852_NIC_REQ_SIZE, req, &mode, K852_NIC_LED_SIZE, k852_nic_led_mode_to_buffer);
}

cnip_msg* k852_alloc_nic_btnsubscr_request(const k852_nic_req* req, uint8_t subscribe) {
  if (req != nullptr) CNIP_CHECK(kSrc, req->op == K852_NIC_OP_BUTTON);
  cnip_msg* m = alloc_with_req(req, K852_NIC_REQ_SIZE + K852_NIC_ACTION_SIZE);
  if (m != nullptr) m->payload[K852_NIC_REQ_SIZE] = subscribe;
  return m;
}

cnip_msg* k852_alloc_nic_log_poll_request(uint8_t index) {
  // The server starts this request itself, so there is no earlier header to copy from. Everything
  // but the operation and the interface index is 0, the request id included.
  k852_nic_req req{};
  req.op = K852_NIC_OP_LOG_POLL;
  req.index = index;
  return alloc_with_req(&req, K852_NIC_REQ_SIZE);
}

cnip_msg* k852_alloc_nic_regram_request(const k852_nic_req* req, const k852_nic_regram* rr) {
  // Has to come before the size is computed. For a null record the size function returns 0, and
  // subtracting the header would make the body length negative.
  if (!CNIP_CHECK(kSrc, rr != nullptr)) return nullptr;
  if (req != nullptr) {
    CNIP_CHECK(kSrc,
               req->op == K852_NIC_OP_REG_READ || req->op == K852_NIC_OP_REG_WRITE || req->op == K852_NIC_OP_RAM_READ);
  }
  const int size = k852_calc_nic_regram_req_pkt_size(rr);
  // Serves reads and writes alike: without a data buffer the body is the head alone, with one it
  // also carries the bytes to write.
  return alloc_body(alloc_with_req, K852_NIC_REQ_SIZE, req, rr, size - K852_NIC_REQ_SIZE, k852_nic_regram_to_buffer);
}

cnip_msg* k852_alloc_nic_il_response(const k852_nic_res* res, const k852_nic_il* il) {
  if (!CNIP_CHECK(kSrc, il != nullptr)) return nullptr;
  if (res != nullptr) CNIP_CHECK(kSrc, res->op == K852_NIC_OP_IL);
  const int size = k852_calc_il_pkt_size(il);
  // The size function accepts any count, so a list of more than 255 interfaces is turned down only
  // by the encoder. The packet is freed then and the caller gets null.
  return alloc_body(alloc_with_res, K852_NIC_RES_SIZE, res, il, size - K852_NIC_RES_SIZE, k852_nic_il_to_buffer);
}

cnip_msg* k852_alloc_nic_fixed_response(const k852_nic_res* res, const k852_nic_fixed* fixed) {
  if (res != nullptr) CNIP_CHECK(kSrc, res->op == K852_NIC_OP_FIXED);
  return alloc_body(alloc_with_res, K852_NIC_RES_SIZE, res, fixed, K852_NIC_FIXED_SIZE, k852_nic_fixed_to_buffer);
}

cnip_msg* k852_alloc_nic_xcvr_response(const k852_nic_res* res, const k852_nic_xcvr* xcvr) {
  // Guards the subtraction below, since the size function gives 0 for a null record.
  if (!CNIP_CHECK(kSrc, xcvr != nullptr)) return nullptr;
  if (res != nullptr) CNIP_CHECK(kSrc, res->op == K852_NIC_OP_XCVR);
  const int size = k852_calc_nic_xcvr_pkt_size(xcvr);
  return alloc_body(alloc_with_res, K852_NIC_RES_SIZE, res, xcvr, size - K852_NIC_RES_SIZE, k852_nic_xcvr_to_buffer);
}

cnip_msg* k852_alloc_nic_counters_response(const k852_nic_res* res, const uint32_t* counters) {
  if (res != nullptr) CNIP_CHECK(kSrc, res->op == K852_NIC_OP_COUNTERS);
  return alloc_body(alloc_with_res, K852_NIC_RES_SIZE, res, counters, K852_NIC_COUNTERS_SIZE,
                    k852_nic_counters_to_buffer);
}

cnip_msg* k852_alloc_nic_config_response(const k852_nic_res* res, const k852_nic_result* result) {
  if (res != nullptr) CNIP_CHECK(kSrc, res->op == K852_NIC_OP_CONFIG);
  return alloc_body(alloc_with_res, K852_NIC_RES_SIZE, res, result, K852_NIC_RESULT_SIZE, k852_nic_result_to_buffer);
}

cnip_msg* k852_alloc_nic_regram_response(const k852_nic_res* res, const k852_nic_regram* rr) {
  if (!CNIP_CHECK(kSrc, rr != nullptr)) return nullptr;
  // The size follows the record's buffer: with one, the response returns the data read; without
  // one, it repeats address and length only. The operation is not compared here.
  const int size = k852_calc_nic_regram_res_pkt_size(rr);
  return alloc_body(alloc_with_res, K852_NIC_RES_SIZE, res, rr, size - K852_NIC_RES_SIZE, k852_nic_regram_to_buffer);
}

cnip_msg* k852_alloc_data_msg(const uint8_t* frame, uint32_t frame_len, const uint8_t* trailer, uint32_t trailer_len,
                              const uint8_t* extra, uint32_t extra_len, uint8_t index, uint32_t ntp_seconds,
                              uint32_t ntp_fraction) {
  // A null pointer is accepted for a part whose length is 0, so a frame without trailer or extra
  // bytes needs no dummy buffers.
  if ((frame_len != 0 && !CNIP_CHECK(kSrc, frame != nullptr)) ||
      (trailer_len != 0 && !CNIP_CHECK(kSrc, trailer != nullptr)) ||
      (extra_len != 0 && !CNIP_CHECK(kSrc, extra != nullptr))) {
    return nullptr;
  }
  // Added in 64 bits, because three 32-bit lengths could wrap and pass the limit below.
  const uint64_t size = uint64_t(frame_len) + trailer_len + extra_len + K852_NIC_DATA_TAIL;
  // Packet header and payload together must fit a 16-bit length.
  if (size > 0xFFFF - CNIP_HDR_SIZE) return nullptr;
  cnip_msg* m = k852_alloc_msg(K852_PKT_DATA, int(size));
  if (m == nullptr) return nullptr;
  uint8_t* p = m->payload;
  // The length test keeps a null pointer away from memcpy, which does not allow one even for 0
  // bytes.
  if (frame_len != 0) std::memcpy(p, frame, frame_len);
  p += frame_len;
  if (trailer_len != 0) std::memcpy(p, trailer, trailer_len);
  p += trailer_len;
  if (extra_len != 0) std::memcpy(p, extra, extra_len);
  p += extra_len;
  cnip_wr32(p, ntp_seconds);
  cnip_wr32(p + 4, ntp_fraction);
  p[8] = index;
  // Counts the bytes between the end of the frame and the index byte: trailer, extra and the
  // 8-byte time stamp. A 4-byte trailer with 2 extra bytes gives 14, which lets a receiver find
  // the frame's end by working backwards from the end of the payload.
  p[9] = uint8_t(trailer_len + extra_len + 8);
  return m;
}

cnip_msg* k852_alloc_button_msg(uint8_t index) {
  // This message has no request or response header; the interface index is the first payload byte.
  cnip_msg* m = k852_alloc_msg(K852_PKT_BUTTON, K852_NIC_BUTTON_SIZE);
  if (m != nullptr) m->payload[0] = index;
  return m;
}
