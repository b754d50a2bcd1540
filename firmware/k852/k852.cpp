/*
 * Turns in-memory records into the big-endian bodies of K852 packets and back, and builds whole
 * outgoing packets from such records. A codec checks its pointers and length first; a writer then
 * zeroes the fixed body, so reserved bytes go out as 0. The allocators obtain a packet stamped
 * with the vendor code, let a codec fill its payload and return it unsent, or free it when that
 * step fails. They share k852_vendor_code, which is also what incoming packets are compared with,
 * so k852_vendor_code_load has to run before traffic starts for the board's setting to take
 * effect.
 */
#include "firmware/k852/k852.h"

#include <cstdlib>
#include <cstring>

#include "firmware/storage/systag.h"
#include "platform/libc/libc.h"

// Until k852_vendor_code_load runs, packets are stamped and recognised with the default code.
uint16_t k852_vendor_code = K852_VENDOR_CODE_DEFAULT;

namespace {

constexpr const char* kSrc = "k852.cpp";

// Offsets of the K852 DC.
constexpr int kDcReqId = 1;
constexpr int kDcFlags = 3;
constexpr int kDcStored = 4;
constexpr int kDcDeviceId = 8;
constexpr int kDcFmw = 10;
constexpr int kDcPlatform = 14;
constexpr int kDcIp = 16;
constexpr int kDcPort = 20;
constexpr int kDcAto = 22;
constexpr int kDcEto = 23;
constexpr int kDcFeature1 = 30;
constexpr int kDcFeature2 = 31;
constexpr int kDcDevFlags = 34;
constexpr int kDcCfgByte = 35;
constexpr int kDcVendorId = 36;
constexpr int kDcSerial = 39;
constexpr int kDcLocLen = 49;

// Offsets of the NAT probe response.
constexpr int kNpReqId = 1;
constexpr int kNpDatetime = 4;
constexpr int kNpPort = 10;
constexpr int kNpIp = 12;
constexpr int kNpNat = 16;

// Offsets of the firmware push request and response.
constexpr int kFpDownloadId = 0;
constexpr int kFpReqReqId = 5;
constexpr int kFpEcho = 8;
constexpr int kFpControl = 9;
constexpr int kFpType = 10;
constexpr int kFpLength = 12;  // u32 whose top byte is reserved (0)
constexpr int kFpPosition = 16;
constexpr int kFrReqId = 1;
constexpr int kFrStatus = 3;
constexpr int kFrDownloadId = 4;
// Type and window share offset 8: the type is the most significant byte of the big-endian window
// word. The order of writes in k852_fmw_push_res_to_buffer depends on this.
constexpr int kFrType = 8;
constexpr int kFrWindow = 8;  // u32 whose top byte is the type
// Serves both as the mask that strips the top byte of a 32-bit field and as the largest push
// length, 16777215 bytes.
constexpr uint32_t kU24 = 0x00FFFFFF;

// Offsets of the device signal, the diagnostics head and bodies.
constexpr int kDsMode = 0;
constexpr int kDsReqId = 5;
constexpr int kDhSub = 0;
constexpr int kDhReqId = 1;
constexpr int kAuFlags = 1;
constexpr int kAuDigestLen = 3;
constexpr int kAuDeviceId = 4;
constexpr int kDnTicks = 0;
constexpr int kDnIp1 = 4;
constexpr int kDnPort1 = 8;
constexpr int kDnPort2 = 10;
constexpr int kDnIp2 = 12;

// The && stops at the first null pointer, so a call with two null pointers reports the record
// alone.
bool buffers_ok(const void* rec, const void* buf) {
  return CNIP_CHECK(kSrc, rec != nullptr) && CNIP_CHECK(kSrc, buf != nullptr);
}

// The bound keeps the result at 255 or less even when location has no terminator, so it fits the
// single length byte of the body.
int location_len(const k852_dc* dc) { return int(strnlen(dc->location, K852_LOCATION_MAX)); }

void set_vendor(cnip_msg* m) { cnip_wr16(m->pkt + CNIP_HDR_VENDOR_OFS, k852_vendor_code); }

// Encodes into a new packet; null (the packet freed) when the encoder
// refuses.
template <typename Rec>
cnip_msg* alloc_encoded(uint8_t type, int size, const Rec* rec, int (*enc)(const Rec*, uint8_t*, int)) {
  cnip_msg* m = k852_alloc_msg(type, size);
  if (m == nullptr) return nullptr;
  // The encoder must fill exactly the size allocated. A smaller result counts as a refusal too,
  // since the packet's length would no longer match its body.
  if (enc(rec, m->payload, size) != size) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

// The two addresses are not laid out alike: the first is ip then port (bytes 4-7 and 8-9), the
// second is port then ip (bytes 10-11 and 12-15). Bytes 16-23 stay 0.
int diag_nat_to_buffer(const k852_diag_nat* nat, uint8_t* buf, int len) {
  if (!buffers_ok(nat, buf) || len < K852_DIAG_NAT_SIZE) return 0;
  std::memset(buf, 0, K852_DIAG_NAT_SIZE);
  cnip_wr32(buf + kDnTicks, nat->ticks);
  cnip_wr32(buf + kDnIp1, nat->first.ip);
  cnip_wr16(buf + kDnPort1, nat->first.port);
  cnip_wr16(buf + kDnPort2, nat->second.port);
  cnip_wr32(buf + kDnIp2, nat->second.ip);
  return K852_DIAG_NAT_SIZE;
}

int buffer_to_diag_nat(const uint8_t* buf, int len, k852_diag_nat* nat) {
  if (!buffers_ok(nat, buf) || len < K852_DIAG_NAT_SIZE) return 0;
  nat->ticks = cnip_rd32(buf + kDnTicks);
  nat->first = k852_diag_addr{cnip_rd32(buf + kDnIp1), cnip_rd16(buf + kDnPort1)};
  nat->second = k852_diag_addr{cnip_rd32(buf + kDnIp2), cnip_rd16(buf + kDnPort2)};
  return K852_DIAG_NAT_SIZE;
}

// Builds a 32-byte payload: the 8-byte head, then the 24-byte body at offset 8. Request and
// response differ in the sub-code alone.
cnip_msg* alloc_diag_nat(uint8_t sub, const k852_diag_nat* nat, uint16_t req_id) {
  if (!CNIP_CHECK(kSrc, nat != nullptr)) return nullptr;
  k852_nonauth_diag head{sub, req_id};
  cnip_msg* m = k852_alloc_nonauth_diag(&head, K852_DIAG_NAT_SIZE);
  if (m == nullptr) return nullptr;
  if (diag_nat_to_buffer(nat, m->payload + K852_DIAG_HEAD_SIZE, K852_DIAG_NAT_SIZE) != K852_DIAG_NAT_SIZE) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

}  // namespace

uint16_t k852_vendor_code_of(uint32_t setting) {
  // A setting above 0xFFFF selects the default and is not truncated: 0x11234 does not become
  // 0x1234.
  return setting > 1 && setting <= 0xFFFF ? uint16_t(setting) : K852_VENDOR_CODE_DEFAULT;
}

void k852_vendor_code_load() {
  uint8_t b[4] = {};
  const int n = _systag_read(SYSTAG_K852_VENDOR, b, sizeof b);
  // The tag is little-endian, unlike the packet bodies: bytes 52 08 (hex) give 0x0852. The array
  // starts as zeros, so a two-byte tag has a zero upper half. A failed read or a single byte gives
  // 0, which k852_vendor_code_of turns into the default.
  const uint32_t v = n >= 2 ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0;
  k852_vendor_code = k852_vendor_code_of(v);
}

// A null message is simply not a vendor message here, while k852_msg_type reads the header
// directly and needs a non-null one.
bool k852_is_vendor_msg(const cnip_msg* msg) {
  return msg != nullptr && cnip_rd16(msg->pkt + CNIP_HDR_VENDOR_OFS) == k852_vendor_code;
}

uint8_t k852_msg_type(const cnip_msg* msg) { return msg->pkt[CNIP_HDR_TYPE_OFS]; }

// ---------------------------------------------------------------- the K852 DC

int k852_calc_dc_pkt_size(const k852_dc* dc) {
  if (!CNIP_CHECK(kSrc, dc != nullptr)) return 0;
  // Uses the same location length as k852_dc_to_buffer, so the packet size and the encoder's
  // result agree. A five-character location gives 55 bytes, the longest gives 305.
  return K852_DC_FIXED + location_len(dc);
}

int k852_dc_to_buffer(const k852_dc* dc, uint8_t* buf, int len) {
  if (!buffers_ok(dc, buf) || len < K852_DC_FIXED) return 0;
  int n = location_len(dc);
  // A short buffer cuts the location instead of refusing the record. With len 60 and 20
  // characters, 10 are written, the length byte says 10 and the result is 60.
  if (n > len - K852_DC_FIXED) n = len - K852_DC_FIXED;
  // Bytes 0, 24-29, 32-33, 38 and 48 have no field below and keep this zero.
  std::memset(buf, 0, K852_DC_FIXED);
  cnip_wr16(buf + kDcReqId, dc->req_id);
  buf[kDcFlags] = dc->dc_flags;
  cnip_wr32(buf + kDcStored, dc->stored_word);
  cnip_wr16(buf + kDcDeviceId, dc->device_id);
  std::memcpy(buf + kDcFmw, dc->fmw_version, sizeof dc->fmw_version);
  cnip_wr16(buf + kDcPlatform, dc->platform_id);
  cnip_wr32(buf + kDcIp, dc->ip);
  cnip_wr16(buf + kDcPort, dc->port);
  buf[kDcAto] = dc->ato;
  buf[kDcEto] = dc->eto;
  buf[kDcFeature1] = dc->feature_flags1;
  buf[kDcFeature2] = dc->feature_flags2;
  buf[kDcDevFlags] = dc->dev_flags;
  buf[kDcCfgByte] = dc->cfg_byte;
  cnip_wr16(buf + kDcVendorId, dc->vendor_id);
  std::memcpy(buf + kDcSerial, dc->serial, sizeof dc->serial);
  buf[kDcLocLen] = uint8_t(n);
  std::memcpy(buf + K852_DC_FIXED, dc->location, size_t(n));
  return K852_DC_FIXED + n;
}

int k852_buffer_to_dc(const uint8_t* buf, int len, k852_dc* dc) {
  if (!buffers_ok(dc, buf) || len < K852_DC_FIXED) return 0;
  int n = buf[kDcLocLen];
  // Checked before the first store, so a body whose location runs past the buffer leaves the
  // record unchanged.
  if (len < K852_DC_FIXED + n) return 0;
  dc->req_id = cnip_rd16(buf + kDcReqId);
  dc->dc_flags = buf[kDcFlags];
  dc->stored_word = cnip_rd32(buf + kDcStored);
  dc->device_id = cnip_rd16(buf + kDcDeviceId);
  std::memcpy(dc->fmw_version, buf + kDcFmw, sizeof dc->fmw_version);
  dc->platform_id = cnip_rd16(buf + kDcPlatform);
  dc->ip = cnip_rd32(buf + kDcIp);
  dc->port = cnip_rd16(buf + kDcPort);
  dc->ato = buf[kDcAto];
  dc->eto = buf[kDcEto];
  dc->feature_flags1 = buf[kDcFeature1];
  dc->feature_flags2 = buf[kDcFeature2];
  dc->dev_flags = buf[kDcDevFlags];
  dc->cfg_byte = buf[kDcCfgByte];
  dc->vendor_id = cnip_rd16(buf + kDcVendorId);
  std::memcpy(dc->serial, buf + kDcSerial, sizeof dc->serial);
  std::memcpy(dc->location, buf + K852_DC_FIXED, size_t(n));
  // The length byte is at most 255, so the terminator lands at index 255 at the latest, the last
  // element of location.
  dc->location[n] = '\0';
  return K852_DC_FIXED + n;
}

// ---------------------------------------------------------------- the NAT probe response

int k852_nat_probe_res_to_buffer(const k852_nat_probe_res* res, uint8_t* buf, int len) {
  if (!buffers_ok(res, buf) || len < K852_NATPROBE_RES_SIZE) return 0;
  std::memset(buf, 0, K852_NATPROBE_RES_SIZE);
  cnip_wr16(buf + kNpReqId, res->req_id);
  cnip_wr32(buf + kNpDatetime, res->datetime);
  // The complement is computed as an int, so the cast brings it back to 16 bits: port 0x065C
  // travels as 0xF9A3.
  cnip_wr16(buf + kNpPort, uint16_t(~res->src_port));
  cnip_wr32(buf + kNpIp, ~res->src_ip);
  // With no public address, nat_ip 0 goes out as 0xFFFFFFFF; the reader's inversion turns it back
  // into 0.
  cnip_wr32(buf + kNpNat, ~res->nat_ip);
  return K852_NATPROBE_RES_SIZE;
}

int k852_buffer_to_nat_probe_res(const uint8_t* buf, int len, k852_nat_probe_res* res) {
  if (!buffers_ok(res, buf) || len < K852_NATPROBE_RES_MIN) return 0;
  res->req_id = cnip_rd16(buf + kNpReqId);
  res->datetime = cnip_rd32(buf + kNpDatetime);
  res->src_port = uint16_t(~cnip_rd16(buf + kNpPort));
  res->src_ip = ~cnip_rd32(buf + kNpIp);
  // A shorter body, from 16 up to 23 bytes, is accepted without the public address. Even a 20-byte
  // body takes this path: nat_ip becomes 0 and 16 bytes count as read.
  if (len < K852_NATPROBE_RES_SIZE) {
    res->nat_ip = 0;
    return K852_NATPROBE_RES_MIN;
  }
  res->nat_ip = ~cnip_rd32(buf + kNpNat);
  return K852_NATPROBE_RES_SIZE;
}

// ---------------------------------------------------------------- the firmware push

int k852_fmw_push_req_to_buffer(const k852_fmw_push* push, uint8_t* buf, int len) {
  if (!buffers_ok(push, buf)) return 0;
  // A longer length would spill into the reserved top byte of the length field, and the reader
  // would mask it to a different value.
  if (push->length > kU24 || (push->length != 0 && push->data == nullptr)) return 0;
  // The sum is taken in 64 bits so that it cannot wrap, and so that a negative len compares as
  // negative and is refused.
  if (int64_t(len) < int64_t(K852_FMW_PUSH_REQ_FIXED) + push->length) return 0;
  std::memset(buf, 0, K852_FMW_PUSH_REQ_FIXED);
  cnip_wr32(buf + kFpDownloadId, push->download_id);
  cnip_wr16(buf + kFpReqReqId, push->request_id);
  buf[kFpEcho] = push->echo;
  buf[kFpControl] = push->control;
  buf[kFpType] = push->type;
  cnip_wr32(buf + kFpLength, push->length);
  cnip_wr32(buf + kFpPosition, push->position);
  if (push->length != 0) std::memcpy(buf + K852_FMW_PUSH_REQ_FIXED, push->data, push->length);
  return K852_FMW_PUSH_REQ_FIXED + int(push->length);
}

// The session id is in the packet header, not in this body, so push->session_id is left for the
// caller to fill. The data pointer is overwritten, so the record passed in should not own a
// buffer.
int k852_buffer_to_fmw_push_req(const uint8_t* buf, int len, k852_fmw_push* push) {
  if (!buffers_ok(push, buf) || len < K852_FMW_PUSH_REQ_FIXED) return 0;
  // The reserved top byte is ignored: a field of 0x01000400 means 1024 data bytes, and the body
  // must then hold at least 1048.
  uint32_t n = cnip_rd32(buf + kFpLength) & kU24;
  if (int64_t(len) < int64_t(K852_FMW_PUSH_REQ_FIXED) + n) return 0;
  uint8_t* data = nullptr;
  if (n != 0) {
    data = static_cast<uint8_t*>(std::malloc(n));
    // Allocation comes before the first store into push, so running out of memory leaves the
    // record as it was.
    if (data == nullptr) return 0;
    std::memcpy(data, buf + K852_FMW_PUSH_REQ_FIXED, n);
  }
  push->download_id = cnip_rd32(buf + kFpDownloadId);
  push->request_id = cnip_rd16(buf + kFpReqReqId);
  push->echo = buf[kFpEcho];
  push->control = buf[kFpControl];
  push->type = buf[kFpType];
  push->length = n;
  push->position = cnip_rd32(buf + kFpPosition);
  push->data = data;
  return K852_FMW_PUSH_REQ_FIXED + int(n);
}

int k852_fmw_push_res_to_buffer(const k852_fmw_push* push, uint8_t* buf, int len) {
  if (!buffers_ok(push, buf) || len < K852_FMW_PUSH_RES_SIZE) return 0;
  std::memset(buf, 0, K852_FMW_PUSH_RES_SIZE);
  buf[0] = push->echo;
  cnip_wr16(buf + kFrReqId, push->request_id);
  buf[kFrStatus] = push->control;
  cnip_wr32(buf + kFrDownloadId, push->download_id);
  // The window must be written before the type, because this four-byte write also clears byte 8.
  // Window 0x012000 with type 5 ends up as bytes 05 01 20 00; in the other order the type would be
  // lost.
  cnip_wr32(buf + kFrWindow, push->position & kU24);
  buf[kFrType] = push->type;
  return K852_FMW_PUSH_RES_SIZE;
}

int k852_buffer_to_fmw_push_res(const uint8_t* buf, int len, k852_fmw_push* push) {
  if (!buffers_ok(push, buf) || len < K852_FMW_PUSH_RES_SIZE) return 0;
  push->echo = buf[0];
  push->request_id = cnip_rd16(buf + kFrReqId);
  push->control = buf[kFrStatus];
  push->download_id = cnip_rd32(buf + kFrDownloadId);
  push->type = buf[kFrType];
  push->position = cnip_rd32(buf + kFrWindow) & kU24;
  // A response carries no data; clearing both fields lets a caller treat the record like a decoded
  // request and free data without harm.
  push->length = 0;
  push->data = nullptr;
  return K852_FMW_PUSH_RES_SIZE;
}

// ---------------------------------------------------------------- device signal and diagnostics

int k852_devsignal_to_buffer(const k852_devsignal* sig, uint8_t* buf, int len) {
  if (!buffers_ok(sig, buf) || len < K852_DEVSIGNAL_SIZE) return 0;
  std::memset(buf, 0, K852_DEVSIGNAL_SIZE);
  buf[kDsMode] = sig->mode;
  cnip_wr16(buf + kDsReqId, sig->req_id);
  return K852_DEVSIGNAL_SIZE;
}

int k852_buffer_to_devsignal(const uint8_t* buf, int len, k852_devsignal* sig) {
  if (!buffers_ok(sig, buf) || len < K852_DEVSIGNAL_SIZE) return 0;
  sig->mode = buf[kDsMode];
  sig->req_id = cnip_rd16(buf + kDsReqId);
  return K852_DEVSIGNAL_SIZE;
}

int k852_nonauth_diag_to_buffer(const k852_nonauth_diag* head, uint8_t* buf, int len) {
  if (!buffers_ok(head, buf) || len < K852_DIAG_HEAD_SIZE) return 0;
  std::memset(buf, 0, K852_DIAG_HEAD_SIZE);
  buf[kDhSub] = head->sub;
  cnip_wr16(buf + kDhReqId, head->req_id);
  return K852_DIAG_HEAD_SIZE;
}

int k852_buffer_to_nonauth_diag(const uint8_t* buf, int len, k852_nonauth_diag* head) {
  if (!buffers_ok(head, buf) || len < K852_DIAG_HEAD_SIZE) return 0;
  head->sub = buf[kDhSub];
  head->req_id = cnip_rd16(buf + kDhReqId);
  return K852_DIAG_HEAD_SIZE;
}

int k852_diag_auth_res_to_buffer(const k852_diag_auth_res* res, uint8_t* buf, int len) {
  if (!buffers_ok(res, buf) || len < K852_DIAG_AUTH_SIZE) return 0;
  std::memset(buf, 0, K852_DIAG_AUTH_SIZE);
  buf[kAuFlags] = res->flags;
  // Announces a digest that is neither written nor counted in the result. The caller has to append
  // it behind these 8 bytes, as k852_alloc_diag_auth_response does.
  buf[kAuDigestLen] = (res->flags & K852_AUTHF_ON) != 0 ? uint8_t(CNIP_DIGEST_SIZE) : uint8_t(0);
  cnip_wr16(buf + kAuDeviceId, res->device_id);
  return K852_DIAG_AUTH_SIZE;
}

int k852_buffer_to_diag_auth_res(const uint8_t* buf, int len, k852_diag_auth_res* res) {
  if (!buffers_ok(res, buf) || len < K852_DIAG_AUTH_SIZE) return 0;
  int d = buf[kAuDigestLen];
  // Bounds the copy to the size of the digest array and to the bytes received. With a digest
  // length of 16 the body must have 24 bytes, and 24 is returned; a shorter digest is padded with
  // zeros.
  if (d > CNIP_DIGEST_SIZE || len < K852_DIAG_AUTH_SIZE + d) return 0;
  res->flags = buf[kAuFlags];
  res->device_id = cnip_rd16(buf + kAuDeviceId);
  std::memset(res->digest, 0, sizeof res->digest);
  std::memcpy(res->digest, buf + K852_DIAG_AUTH_SIZE, size_t(d));
  return K852_DIAG_AUTH_SIZE + d;
}

// NAT requests and responses share one layout, so the four functions below forward to the same
// pair of helpers. What the two addresses mean depends on the sub-code in the head.
int k852_diag_nat_req_to_buffer(const k852_diag_nat* nat, uint8_t* buf, int len) {
  return diag_nat_to_buffer(nat, buf, len);
}
int k852_buffer_to_diag_nat_req(const uint8_t* buf, int len, k852_diag_nat* nat) {
  return buffer_to_diag_nat(buf, len, nat);
}
int k852_diag_nat_res_to_buffer(const k852_diag_nat* nat, uint8_t* buf, int len) {
  return diag_nat_to_buffer(nat, buf, len);
}
int k852_buffer_to_diag_nat_res(const uint8_t* buf, int len, k852_diag_nat* nat) {
  return buffer_to_diag_nat(buf, len, nat);
}

// ---------------------------------------------------------------- allocators

cnip_msg* k852_alloc_msg(uint8_t type, int payload_len) {
  cnip_msg* m = cnip_alloc_msg(type, payload_len);
  if (m == nullptr) return nullptr;
  set_vendor(m);
  // Callers rely on the zeros where they write nothing, for instance k852_alloc_request without a
  // request. payload_len must not be negative, since it is converted to size_t.
  std::memset(m->payload, 0, size_t(payload_len));
  return m;
}

cnip_msg* k852_alloc_request(const cnip_req* req, uint8_t type) {
  cnip_msg* m = k852_alloc_msg(type, K852_REQ_SIZE);
  if (m == nullptr) return nullptr;
  // A null request is allowed and gives a body of 16 zero bytes.
  if (req != nullptr && cnip_req_to_buffer(req, m->payload, K852_REQ_SIZE) != K852_REQ_SIZE) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

cnip_msg* k852_alloc_acknowledge(const cnip_ack* ack) {
  if (!CNIP_CHECK(kSrc, ack != nullptr)) return nullptr;
  cnip_msg* m = cnip_alloc_acknowledge(ack);
  if (m == nullptr) return nullptr;
  // The body is that of an ordinary CEA-852 acknowledge; the type and vendor code are replaced
  // afterwards, which is what makes it a K852 packet.
  m->pkt[CNIP_HDR_TYPE_OFS] = K852_PKT_ACK;
  set_vendor(m);
  return m;
}

cnip_msg* k852_alloc_dc_response(const k852_dc* dc) {
  if (!CNIP_CHECK(kSrc, dc != nullptr)) return nullptr;
  return alloc_encoded(K852_PKT_DC, k852_calc_dc_pkt_size(dc), dc, k852_dc_to_buffer);
}

cnip_msg* k852_alloc_nat_probe_response(const cnip_addr* src, uint32_t nat_ip, const cnip_req* req) {
  if (!CNIP_CHECK(kSrc, src != nullptr && req != nullptr)) return nullptr;
  // The request's id and datetime are echoed in the answer. The initialisers follow the member
  // order of k852_nat_probe_res.
  k852_nat_probe_res r{req->req_id, req->datetime, src->ip, src->port, nat_ip};
  return alloc_encoded(K852_PKT_NATPROBE_RES, K852_NATPROBE_RES_SIZE, &r, k852_nat_probe_res_to_buffer);
}

cnip_msg* k852_alloc_fmw_push_request(const k852_fmw_push* push) {
  // The length is limited before it is cast to int and added to the fixed size. A length of
  // 0xFFFFFFFF would otherwise become -1 and ask for a 23-byte payload.
  if (!CNIP_CHECK(kSrc, push != nullptr) || push->length > kU24) return nullptr;
  cnip_msg* m = alloc_encoded(K852_PKT_FMW_PUSH, K852_FMW_PUSH_REQ_FIXED + int(push->length), push,
                              k852_fmw_push_req_to_buffer);
  // The encoder sees just the payload, so the session id is put into the header here, once the
  // packet exists.
  if (m != nullptr) cnip_wr32(m->pkt + CNIP_HDR_SESSION_OFS, push->session_id);
  return m;
}

cnip_msg* k852_alloc_fmw_push_response(const k852_fmw_push* push) {
  if (!CNIP_CHECK(kSrc, push != nullptr)) return nullptr;
  cnip_msg* m = alloc_encoded(K852_PKT_FMW_PUSH_RES, K852_FMW_PUSH_RES_SIZE, push, k852_fmw_push_res_to_buffer);
  if (m != nullptr) cnip_wr32(m->pkt + CNIP_HDR_SESSION_OFS, push->session_id);
  return m;
}

cnip_msg* k852_alloc_devsignal(const k852_devsignal* sig) {
  if (!CNIP_CHECK(kSrc, sig != nullptr)) return nullptr;
  return alloc_encoded(K852_PKT_DEVSIGNAL, K852_DEVSIGNAL_SIZE, sig, k852_devsignal_to_buffer);
}

cnip_msg* k852_alloc_nonauth_diag(const k852_nonauth_diag* head, int extra) {
  if (!CNIP_CHECK(kSrc, head != nullptr && extra >= 0)) return nullptr;
  cnip_msg* m = k852_alloc_msg(K852_PKT_NONAUTH_DIAG, K852_DIAG_HEAD_SIZE + extra);
  if (m == nullptr) return nullptr;
  // The result needs no test: head was checked above and the payload has at least the 8 bytes
  // required. The extra bytes stay zero until the caller writes the sub-code body behind the head.
  k852_nonauth_diag_to_buffer(head, m->payload, K852_DIAG_HEAD_SIZE);
  return m;
}

cnip_msg* k852_alloc_diag_auth_request(uint16_t req_id) {
  k852_nonauth_diag head{K852_DIAG_AUTH_REQ, req_id};
  return k852_alloc_nonauth_diag(&head, 0);
}

cnip_msg* k852_alloc_diag_auth_response(const k852_diag_auth_res* res, uint16_t req_id, const uint8_t* secret) {
  if (!CNIP_CHECK(kSrc, res != nullptr)) return nullptr;
  const bool on = (res->flags & K852_AUTHF_ON) != 0;
  // The secret is needed only when the digest is on; with the flag clear it may be null and the
  // packet leaves with an 8-byte body behind the head.
  if (on && !CNIP_CHECK(kSrc, secret != nullptr)) return nullptr;
  k852_nonauth_diag head{K852_DIAG_AUTH_RES, req_id};
  cnip_msg* m = k852_alloc_nonauth_diag(&head, K852_DIAG_AUTH_SIZE);
  if (m == nullptr) return nullptr;
  k852_diag_auth_res_to_buffer(res, m->payload + K852_DIAG_HEAD_SIZE, K852_DIAG_AUTH_SIZE);
  if (!on) return m;
  // The digest travels as part of the body: computed over the packet as
  // it stands, then counted into its length.
  if (cnip_md5_calc(m, secret) != 0) {
    cnip_free_msg(m);
    return nullptr;
  }
  // The payload length and the header's size field must grow by the same 16 bytes, or the digest
  // would be missing from one of them. Doing this before the calculation would change the length
  // the digest is computed over.
  m->payload_len = uint16_t(m->payload_len + CNIP_DIGEST_SIZE);
  cnip_wr16(m->pkt + CNIP_HDR_SIZE_OFS, uint16_t(cnip_rd16(m->pkt + CNIP_HDR_SIZE_OFS) + CNIP_DIGEST_SIZE));
  return m;
}

cnip_msg* k852_alloc_diag_nat_request(const k852_diag_nat* nat, uint16_t req_id) {
  return alloc_diag_nat(K852_DIAG_NAT_REQ, nat, req_id);
}

cnip_msg* k852_alloc_diag_nat_response(const k852_diag_nat* nat, uint16_t req_id) {
  return alloc_diag_nat(K852_DIAG_NAT_RES, nat, req_id);
}

bool k852_random_iv(uint32_t iv[2]) {
  if (!CNIP_CHECK(kSrc, iv != nullptr)) return false;
  // The size is spelled out because iv is a pointer here, so sizeof iv would give the pointer's
  // size, not the 8 bytes of the two words. After a false result the words must not be used.
  if (!libc_random_bytes(iv, 2 * sizeof(uint32_t))) return false;
  CNIP_DBG(CNIP_DBG_K852, ": FE: random IV: 0x%08x, 0x%08x\n", unsigned(iv[0]), unsigned(iv[1]));
  return true;
}
