/*
 * Translates KDISCO payloads between wire bytes and records, and builds complete packets from
 * them. A payload is one fixed header with at most one item behind it, and the header's kind
 * selects the item codec on reading. The sending side measures an item first, allocates a packet
 * of exactly that size and then encodes, so the size functions and the encoders must agree to the
 * byte. The receiving side decodes the header, then the item, and a tool's list of answers is
 * built from that pair. The code keeps no state and takes no locks; a packet belongs to whoever
 * asked for it.
 */
#include "firmware/k852/kdisco.h"

#include <cstdlib>
#include <cstring>

#include "firmware/k852/k852.h"

namespace {

constexpr const char* kSrc = "kdisco.cpp";

// Offsets of the common header.
constexpr int kTagByte = 0;
constexpr int kTagWord = 1;
constexpr int kCode = 3;
constexpr int kKind = 5;
constexpr int kDevType = 8;
constexpr int kSerial = 11;
// The serial number fills bytes 11 to 19 and the version bytes 20 to 23, which ends the 24-byte
// header exactly.
constexpr int kFmw = 20;

// Offsets of the IP item.
constexpr int kIpFlags = 0;
constexpr int kIpAddr = 4;
constexpr int kIpMask = 8;
constexpr int kIpReserved = 12;
constexpr int kIpGateway = 16;
constexpr int kIpDns1 = 20;
constexpr int kIpDns2 = 24;
constexpr int kIpNat = 32;
constexpr int kIpPort = 36;
constexpr int kIpWebPort = 38;
constexpr int kIpMac = 40;
constexpr int kIpHostLen = 53;
// This is the last fixed byte (55): the host name starts at 56 and the domain name follows it
// directly, both without terminators, so these two lengths are the only way to find them.
constexpr int kIpDomainLen = 55;

// Offsets of the extended and Run-In Test items.
constexpr int kExtLen = 4;
constexpr int kRtFlags = 0;
constexpr int kRtTime = 4;
constexpr int kRtTemp = 8;
constexpr int kRtVolt = 10;
constexpr int kRtReserved = 12;

bool all_ones(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// A null pointer goes through CNIP_CHECK and makes the caller return its failure value before
// anything is read or written.
bool ok(const void* rec, const void* buf) {
  return CNIP_CHECK(kSrc, rec != nullptr) && CNIP_CHECK(kSrc, buf != nullptr);
}

// A name of at most `max` characters from the wire, terminated.
void take_name(char* out, int max, const uint8_t* from, int n) {
  // `out` needs max + 1 bytes: with max 40, a 50-character name copies 40 bytes and puts the
  // terminator at out[40]. A length of 0 gives an empty string.
  int k = n < max ? n : max;
  std::memcpy(out, from, size_t(k));
  out[k] = '\0';
}

// Common start of the packet builders: room for the header and `item` bytes, all cleared, with the
// vendor code and the encoded header in place. The item area stays zero for the caller to fill.
// The caller owns the packet; on null nothing is left allocated.
cnip_msg* alloc_kdisco(const kdisco_cmnhdr* hdr, int item) {
  cnip_msg* m = cnip_alloc_msg(KDISCO_PKT_TYPE, KDISCO_HDR_SIZE + item);
  if (m == nullptr) return nullptr;
  cnip_wr16(m->pkt + CNIP_HDR_VENDOR_OFS, k852_vendor_code);
  std::memset(m->payload, 0, size_t(KDISCO_HDR_SIZE + item));
  if (kdisco_cmnhdr_to_buffer(hdr, m->payload, KDISCO_HDR_SIZE) != KDISCO_HDR_SIZE) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

}  // namespace

// A null address counts as different, so a caller that acts on 0 does nothing for it.
int kdisco_cmp_addr(const kdisco_addr* a, const kdisco_addr* b) {
  if (!ok(a, b)) return 1;
  return a->device_type == b->device_type && std::memcmp(a->serial, b->serial, sizeof a->serial) == 0 &&
                 std::memcmp(a->fmw_version, b->fmw_version, sizeof a->fmw_version) == 0
             ? 0
             : 1;
}

// Each part is judged by itself, and a wildcard must fill its whole part: type 0xFFFF with an
// all-ones serial and version matches every address, while a serial of eight 0xFF bytes and one
// 0x01 is compared literally.
int kdisco_cmpwc_addr(const kdisco_addr* a, const kdisco_addr* b) {
  if (!ok(a, b)) return 1;
  const bool type = a->device_type == b->device_type || a->device_type == 0xFFFF || b->device_type == 0xFFFF;
  const bool serial = std::memcmp(a->serial, b->serial, sizeof a->serial) == 0 ||
                      all_ones(a->serial, sizeof a->serial) || all_ones(b->serial, sizeof b->serial);
  const bool fmw = std::memcmp(a->fmw_version, b->fmw_version, sizeof a->fmw_version) == 0 ||
                   all_ones(a->fmw_version, sizeof a->fmw_version) || all_ones(b->fmw_version, sizeof b->fmw_version);
  return type && serial && fmw ? 0 : 1;
}

int kdisco_cmnhdr_to_buffer(const kdisco_cmnhdr* hdr, uint8_t* buf, int len) {
  if (!ok(hdr, buf) || len < KDISCO_HDR_SIZE) return 0;
  // Clearing first gives the unnamed bytes 4, 6, 7 and 10 their zero.
  std::memset(buf, 0, KDISCO_HDR_SIZE);
  buf[kTagByte] = hdr->tag_byte;
  cnip_wr16(buf + kTagWord, hdr->tag_word);
  buf[kCode] = hdr->code;
  buf[kKind] = hdr->kind;
  cnip_wr16(buf + kDevType, hdr->addr.device_type);
  std::memcpy(buf + kSerial, hdr->addr.serial, sizeof hdr->addr.serial);
  std::memcpy(buf + kFmw, hdr->addr.fmw_version, sizeof hdr->addr.fmw_version);
  return KDISCO_HDR_SIZE;
}

int kdisco_buffer_to_cmnhdr(const uint8_t* buf, int len, kdisco_cmnhdr* hdr) {
  if (!ok(hdr, buf) || len < KDISCO_HDR_SIZE) return 0;
  hdr->tag_byte = buf[kTagByte];
  hdr->tag_word = cnip_rd16(buf + kTagWord);
  hdr->code = buf[kCode];
  hdr->kind = buf[kKind];
  hdr->addr.device_type = cnip_rd16(buf + kDevType);
  std::memcpy(hdr->addr.serial, buf + kSerial, sizeof hdr->addr.serial);
  std::memcpy(hdr->addr.fmw_version, buf + kFmw, sizeof hdr->addr.fmw_version);
  return KDISCO_HDR_SIZE;
}

// A host name of 4 characters and a domain name of 11 give 56 + 4 + 11 = 71 bytes. The scan stops
// at 40 and 60 characters, so an unterminated name cannot run past its array and the result is at
// most 156.
int kdisco_calc_cfg_ip_size(const kdisco_cfg_ip* ip) {
  if (!CNIP_CHECK(kSrc, ip != nullptr)) return 0;
  return KDISCO_IP_FIXED + int(strnlen(ip->host_name, KDISCO_HOST_NAME - 1)) +
         int(strnlen(ip->domain_name, KDISCO_DOMAIN_NAME - 1));
}

// Must measure the names exactly as kdisco_calc_cfg_ip_size does, because kdisco_alloc_cfg_ip
// drops the packet when the two sizes differ. The `reserved` word goes out as 0 whatever the
// record holds, and `mem_word` is not sent.
int kdisco_cfg_ip_to_buffer(const kdisco_cfg_ip* ip, uint8_t* buf, int len) {
  if (!ok(ip, buf)) return 0;
  const int h = int(strnlen(ip->host_name, KDISCO_HOST_NAME - 1));
  const int d = int(strnlen(ip->domain_name, KDISCO_DOMAIN_NAME - 1));
  const int n = KDISCO_IP_FIXED + h + d;
  if (len < n) return 0;
  std::memset(buf, 0, KDISCO_IP_FIXED);
  cnip_wr32(buf + kIpFlags, ip->flags);
  cnip_wr32(buf + kIpAddr, ip->ip);
  cnip_wr32(buf + kIpMask, ip->netmask);
  cnip_wr32(buf + kIpGateway, ip->gateway);
  cnip_wr32(buf + kIpDns1, ip->dns[0]);
  cnip_wr32(buf + kIpDns2, ip->dns[1]);
  cnip_wr32(buf + kIpNat, ip->nat_ip);
  cnip_wr16(buf + kIpPort, ip->port);
  cnip_wr16(buf + kIpWebPort, ip->web_port);
  std::memcpy(buf + kIpMac, ip->mac, sizeof ip->mac);
  buf[kIpHostLen] = uint8_t(h);
  buf[kIpDomainLen] = uint8_t(d);
  std::memcpy(buf + KDISCO_IP_FIXED, ip->host_name, size_t(h));
  std::memcpy(buf + KDISCO_IP_FIXED + h, ip->domain_name, size_t(d));
  return n;
}

// Nothing is stored until the fixed part and both names are known to lie within `len`. `mem_word`
// has no place on the wire and keeps its old value.
int kdisco_buffer_to_cfg_ip(const uint8_t* buf, int len, kdisco_cfg_ip* ip) {
  if (!ok(ip, buf) || len < KDISCO_IP_FIXED) return 0;
  const int h = buf[kIpHostLen];
  const int d = buf[kIpDomainLen];
  // The sum uses the lengths from the wire, not the cut ones. A host length of 50 keeps 40
  // characters, but the domain name is still read from 56 + 50 = 106 and the 50 bytes count as
  // consumed.
  const int n = KDISCO_IP_FIXED + h + d;
  if (len < n) return 0;
  ip->flags = cnip_rd32(buf + kIpFlags);
  ip->ip = cnip_rd32(buf + kIpAddr);
  ip->netmask = cnip_rd32(buf + kIpMask);
  ip->reserved = cnip_rd32(buf + kIpReserved);
  ip->gateway = cnip_rd32(buf + kIpGateway);
  ip->dns[0] = cnip_rd32(buf + kIpDns1);
  ip->dns[1] = cnip_rd32(buf + kIpDns2);
  ip->nat_ip = cnip_rd32(buf + kIpNat);
  ip->port = cnip_rd16(buf + kIpPort);
  ip->web_port = cnip_rd16(buf + kIpWebPort);
  std::memcpy(ip->mac, buf + kIpMac, sizeof ip->mac);
  take_name(ip->host_name, KDISCO_HOST_NAME - 1, buf + KDISCO_IP_FIXED, h);
  take_name(ip->domain_name, KDISCO_DOMAIN_NAME - 1, buf + KDISCO_IP_FIXED + h, d);
  return n;
}

int kdisco_calc_cfg_ext_size(const kdisco_cfg_ext* ext) {
  if (!CNIP_CHECK(kSrc, ext != nullptr)) return 0;
  return KDISCO_EXT_FIXED + int(strnlen(ext->product, KDISCO_PRODUCT - 1));
}

int kdisco_cfg_ext_to_buffer(const kdisco_cfg_ext* ext, uint8_t* buf, int len) {
  if (!ok(ext, buf)) return 0;
  // At most 20, so the length fits its byte and the item is never longer than 76 bytes.
  const int p = int(strnlen(ext->product, KDISCO_PRODUCT - 1));
  if (len < KDISCO_EXT_FIXED + p) return 0;
  std::memset(buf, 0, KDISCO_EXT_FIXED);
  cnip_wr32(buf, ext->flags);
  buf[kExtLen] = uint8_t(p);
  std::memcpy(buf + KDISCO_EXT_FIXED, ext->product, size_t(p));
  return KDISCO_EXT_FIXED + p;
}

int kdisco_buffer_to_cfg_ext(const uint8_t* buf, int len, kdisco_cfg_ext* ext) {
  if (!ok(ext, buf) || len < KDISCO_EXT_FIXED) return 0;
  // The length byte can say up to 255; the whole name must be present even though only 20
  // characters are kept.
  const int p = buf[kExtLen];
  if (len < KDISCO_EXT_FIXED + p) return 0;
  ext->flags = cnip_rd32(buf);
  take_name(ext->product, KDISCO_PRODUCT - 1, buf + KDISCO_EXT_FIXED, p);
  return KDISCO_EXT_FIXED + p;
}

int kdisco_cfg_rt_to_buffer(const kdisco_cfg_rt* rt, uint8_t* buf, int len) {
  if (!ok(rt, buf)) return 0;
  // The clearing is clamped to the buffer: `len` 10 clears 10 bytes and then returns 0, and a
  // negative `len` clears none instead of turning into a huge size_t.
  std::memset(buf, 0, size_t(len < KDISCO_RT_SIZE ? (len > 0 ? len : 0) : KDISCO_RT_SIZE));
  if (len < KDISCO_RT_SIZE) return 0;
  cnip_wr32(buf + kRtFlags, rt->flags);
  cnip_wr32(buf + kRtTime, rt->time);
  cnip_wr16(buf + kRtTemp, rt->temperature);
  cnip_wr16(buf + kRtVolt, rt->voltage);
  for (int i = 0; i < 3; ++i) cnip_wr32(buf + kRtReserved + 4 * i, rt->reserved[i]);
  return KDISCO_RT_SIZE;
}

int kdisco_buffer_to_cfg_rt(const uint8_t* buf, int len, kdisco_cfg_rt* rt) {
  if (!ok(rt, buf) || len < KDISCO_RT_SIZE) return 0;
  rt->flags = cnip_rd32(buf + kRtFlags);
  rt->time = cnip_rd32(buf + kRtTime);
  rt->temperature = cnip_rd16(buf + kRtTemp);
  rt->voltage = cnip_rd16(buf + kRtVolt);
  for (int i = 0; i < 3; ++i) rt->reserved[i] = cnip_rd32(buf + kRtReserved + 4 * i);
  return KDISCO_RT_SIZE;
}

// Decodes into a local record and copies it out only on success, so the caller's `cfg` is
// untouched when 0 is returned.
int kdisco_buffer_to_cfg(const uint8_t* buf, int len, uint8_t kind, kdisco_cfg* cfg) {
  if (!ok(cfg, buf)) return 0;
  kdisco_cfg c{};
  c.kind = kind;
  int n = 0;
  switch (kind) {
    case KDISCO_KIND_IP:
      n = kdisco_buffer_to_cfg_ip(buf, len, &c.ip);
      break;
    case KDISCO_KIND_EXT_INFO:
      n = kdisco_buffer_to_cfg_ext(buf, len, &c.ext);
      break;
    case KDISCO_KIND_RUN_IN:
      n = kdisco_buffer_to_cfg_rt(buf, len, &c.rt);
      break;
    default:
      return 0;
  }
  if (n > 0) *cfg = c;
  return n;
}

// The result leaves out the header: an 80-byte payload with an IP item and empty names gives 56. A
// payload of just the header fails, since the item decoder is then given 0 bytes. `item` is
// written only when both parts were read.
int kdisco_buffer_to_discover_item(const uint8_t* payload, int len, kdisco_discover_item* item) {
  if (!ok(item, payload)) return 0;
  kdisco_cmnhdr h{};
  if (kdisco_buffer_to_cmnhdr(payload, len, &h) == 0) return 0;
  kdisco_cfg c{};
  int n = kdisco_buffer_to_cfg(payload + KDISCO_HDR_SIZE, len - KDISCO_HDR_SIZE, h.kind, &c);
  if (n == 0) return 0;
  item->addr = h.addr;
  item->cfg = c;
  return n;
}

// The chain is only read and stays with its owner. A non-empty chain without a usable answer gives
// 0 together with an array, so the caller must free `*out` even then.
int kdisco_build_discover_list(const cnip_msg* first, kdisco_discover_item** out) {
  if (!CNIP_CHECK(kSrc, out != nullptr)) return -1;
  *out = nullptr;
  if (first == nullptr) return 0;
  int room = 0;
  // Sized for the whole chain, since the number of answers is known only after decoding; entries
  // past the returned count are unused.
  for (const cnip_msg* m = first; m != nullptr; m = m->next) ++room;
  auto* list = static_cast<kdisco_discover_item*>(std::calloc(size_t(room), sizeof(kdisco_discover_item)));
  if (list == nullptr) return -1;
  int n = 0;
  for (const cnip_msg* m = first; m != nullptr; m = m->next) {
    // The length test has to come before the code byte is read, as a shorter payload does not hold
    // byte 3.
    if (m->pkt[CNIP_HDR_TYPE_OFS] != KDISCO_PKT_TYPE || m->payload_len <= kCode ||
        m->payload[kCode] != KDISCO_ANSWER) {
      continue;
    }
    // `n` moves on only after a successful decode, so the answers stay packed without gaps.
    if (kdisco_buffer_to_discover_item(m->payload, m->payload_len, &list[n]) > 0) ++n;
  }
  *out = list;
  return n;
}

cnip_msg* kdisco_alloc_query(const kdisco_cmnhdr* hdr) {
  if (!CNIP_CHECK(kSrc, hdr != nullptr)) return nullptr;
  // The result is not used: another code goes through the check, but the packet is built with it
  // all the same. The other builders treat the code in the same way.
  CNIP_CHECK(kSrc, hdr->code == KDISCO_QUERY);
  return alloc_kdisco(hdr, 0);
}

cnip_msg* kdisco_alloc_ack_cfg(const kdisco_cmnhdr* hdr) {
  if (!CNIP_CHECK(kSrc, hdr != nullptr)) return nullptr;
  CNIP_CHECK(kSrc, hdr->code == KDISCO_ACK);
  return alloc_kdisco(hdr, 0);
}

// Announcements are built here directly; kdisco_alloc_cfg_msg does not list that code among the
// ones it expects.
cnip_msg* kdisco_alloc_cfg_ip(const kdisco_cmnhdr* hdr, const kdisco_cfg_ip* ip) {
  if (!CNIP_CHECK(kSrc, hdr != nullptr && ip != nullptr)) return nullptr;
  CNIP_CHECK(kSrc, hdr->code == KDISCO_ANSWER || hdr->code == KDISCO_SET || hdr->code == KDISCO_ANNOUNCE);
  const int n = kdisco_calc_cfg_ip_size(ip);
  cnip_msg* m = alloc_kdisco(hdr, n);
  if (m == nullptr) return nullptr;
  if (kdisco_cfg_ip_to_buffer(ip, m->payload + KDISCO_HDR_SIZE, n) != n) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}

// The body follows `cfg->kind` while the header carries `hdr->kind`. The caller must keep them
// equal, because the receiver chooses its decoder by the header.
cnip_msg* kdisco_alloc_cfg_msg(const kdisco_cmnhdr* hdr, const kdisco_cfg* cfg) {
  if (!CNIP_CHECK(kSrc, hdr != nullptr && cfg != nullptr)) return nullptr;
  CNIP_CHECK(kSrc, hdr->code == KDISCO_ANSWER || hdr->code == KDISCO_SET);
  int n = 0;
  switch (cfg->kind) {
    case KDISCO_KIND_IP:
      return kdisco_alloc_cfg_ip(hdr, &cfg->ip);
    case KDISCO_KIND_EXT_INFO:
      n = kdisco_calc_cfg_ext_size(&cfg->ext);
      break;
    case KDISCO_KIND_RUN_IN:
      n = KDISCO_RT_SIZE;
      break;
    default:
      return nullptr;
  }
  cnip_msg* m = alloc_kdisco(hdr, n);
  if (m == nullptr) return nullptr;
  uint8_t* item = m->payload + KDISCO_HDR_SIZE;
  // Only the two remaining kinds get this far: IP has returned and unknown kinds were refused
  // above.
  const int w = cfg->kind == KDISCO_KIND_EXT_INFO ? kdisco_cfg_ext_to_buffer(&cfg->ext, item, n)
                                                  : kdisco_cfg_rt_to_buffer(&cfg->rt, item, n);
  if (w != n) {
    cnip_free_msg(m);
    return nullptr;
  }
  return m;
}
