/*
 * Reads and builds frame heads around byte 1, which packs PDU format, address format and domain
 * code into two bits each.
 */
#include "tests/support/frame_parts.h"

namespace frames {
namespace {

// Address bytes counted from byte 2, source included, indexed by address format.
constexpr size_t kAddrLen[4] = {3, 3, 4, 9};
constexpr size_t kDomainLen[4] = {0, 1, 3, 6};

}  // namespace

bool parse(const Bytes& f, Parts* p) {
  if (f.size() < 4) return false;
  p->pdu_format = (f[1] >> 4) & 3;
  p->addr_format = (f[1] >> 2) & 3;
  p->domain_code = f[1] & 3;
  size_t off = 2 + kAddrLen[p->addr_format];
  if (p->addr_format == 2 && f.size() > 5 && (f[5] & 0x80) == 0) off += 2;  // a group response
  const size_t dl = kDomainLen[p->domain_code];
  // At least one PDU byte must follow the domain.
  if (f.size() <= off + dl) return false;
  p->src_subnet = f[2];
  p->src_node = f[3] & 0x7F;
  p->dst_subnet = f[4];
  p->dst_node = p->addr_format == 2 && (f[5] & 0x80) != 0 ? f[5] & 0x7F : 0;
  // Points into f, so the frame must outlive the Parts and stay unmodified.
  p->nid = p->addr_format == 3 ? &f[5] : nullptr;
  p->domain.assign(f.begin() + long(off), f.begin() + long(off + dl));
  p->pdu = off + dl;
  return true;
}

Bytes head(uint8_t pdu_format, uint8_t src_subnet, uint8_t src_node, uint8_t dst_subnet, uint8_t dst_node,
           const Bytes& domain, uint8_t domain_code) {
  // An SPDU with domain code 1 gives 0x10 | 0x08 | 0x01 = 0x19.
  Bytes h = {0x01, uint8_t(pdu_format << 4 | 2 << 2 | domain_code), src_subnet, uint8_t(0x80 | src_node), dst_subnet,
             uint8_t(0x80 | dst_node)};
  h.insert(h.end(), domain.begin(), domain.end());
  return h;
}

}  // namespace frames
