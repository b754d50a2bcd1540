#include "firmware/routing/router_fwd.h"

#include <cstring>

#include "firmware/include/cea709_frame.h"
#include "firmware/routing/router_core.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"

const uint8_t pbyLongAddrLen[8] = {0, 0, 6, 0, 3, 3, 4, 9};
const uint8_t pbyAddrDomainLen[16] = {3, 4, 6, 9, 3, 4, 6, 9, 4, 5, 7, 10, 9, 10, 12, 15};

namespace {

constexpr uint32_t kWriteTimeout = 8;

// Bytes of the 16-byte domain record of RouterGetDomain.
constexpr uint32_t kDomSubnet = 6;
constexpr uint32_t kDomLength = 8;
constexpr uint8_t kDomUnused = 255;

// A service pin message: PDU format 3 (application), address format 0,
// message code 0x7F.
constexpr uint8_t kServicePinNpdu = 0x30;
constexpr uint8_t kServicePinNpduMask = CEA709_NPDU_PDU_FORMAT | CEA709_NPDU_ADDR_FORMAT;
constexpr uint8_t kServicePinCode = 0x7F;

// A service pin message rebuilt with a domain, and a forwarded copy whose
// source was changed; the stack's own packet stays as it came.
uint8_t pTempPDU[RTR_TEMP_PDU_SIZE];
uint8_t pFwdFrame[RTR_TEMP_PDU_SIZE];

struct Frame {
  const uint8_t* p;
  uint32_t length;
  uint32_t cls;     // address class
  uint32_t dom_at;  // offset of the domain id
  uint32_t dom_len;
};

// What the decision makes of a frame: whether it crosses to the far side,
// whether its source becomes the router's own, and the destination subnet
// or group that takes it over the shared internal channel (-1: none).
struct Decision {
  bool forward = false;
  bool rewrite_source = false;
  int32_t dst_subnet = -1;
  int32_t dst_group = -1;
};

bool domain_is(const Frame& f, const TavroUnitCtx* dev, int32_t index) {
  if (dev == nullptr || dev->node.domains == nullptr || index >= dev->params.w[0]) return false;
  const TavroDomainEntry& e = dev->node.domains[index];
  return e.length != kDomUnused && e.length == f.dom_len && std::memcmp(e.id, f.p + f.dom_at, f.dom_len) == 0;
}

bool group_member(const TavroUnitCtx* dev, int32_t domain, int32_t group) {
  if (dev == nullptr || dev->group_index == nullptr) return false;
  return dev->group_index[domain * 256 + group] != TAVRO_NONE16;
}

// Writes the frame to one side (counted; not written while the
// instance's forwarding is disabled).
void write_side(RtrInstance* in, int32_t s, const Frame& f) {
  RtrSide& side = in->side[s];
  ++side.forwarded;
  if (in->fwd_disabled || side.dev == nullptr) return;
  uint32_t written = 0;
  const uint32_t r = KdiWritePacket(side.handle, f.p, f.length, &written, side.dev->xmt_flags, kWriteTimeout);
  TavroExtFrame ev{side.dev->index, f.p, f.length, r};
  if (r == KDI_OK && written == f.length) {
    if (rtrCtx->activity_cb != nullptr) rtrCtx->activity_cb(side.port, 1, rtrCtx->user);
    ev.kdi_result = 0;
    TavroExtModulePostEventDevice(side.dev->index, TAVRO_EXT_FRAME_SENT, &ev, 1);
  } else {
    ++side.dev->svc.xmt_errors;
    TavroExtModulePostEventDevice(side.dev->index, TAVRO_EXT_XMIT_ERROR, &ev, 1);
  }
}

bool member_online(const RtrInstance* member) { return RtrOnline(int32_t(member - rtrCtx->instances)); }

// The frame on the shared internal channel of the far side: to the member
// instances whose tables want it, or on the channel itself.  A member's
// channel side is its internal side; the frame leaves on its other side.
void channel_forward(RtrInstance* in, int32_t far_side, const Frame& f, const Decision& to, int32_t domain) {
  const int32_t n = rtrCtx->instance_count;
  RtrChannelEntry* entries = rtrCtx->channels + in->side[far_side].group * n;
  auto members = [&](auto visit) {
    for (int32_t k = 0; k < n && entries[k].instance != nullptr; ++k) {
      RtrInstance* member = entries[k].instance;
      if (member == in || !member_online(member)) continue;
      if (visit(member, entries[k].side)) return;
    }
  };
  bool writing = false;
  bool on_channel = false;
  if (to.dst_group >= 0) {
    // A member node of the group on the channel takes it there.
    members([&](RtrInstance* member, int32_t channel_side) {
      const TavroUnitCtx* node = member->side[channel_side].dev;
      if ((domain_is(f, node, 0) && group_member(node, 0, to.dst_group)) ||
          (domain_is(f, node, 1) && group_member(node, 1, to.dst_group))) {
        on_channel = true;
        return true;
      }
      return false;
    });
    writing = true;
  } else {
    // The channel's own subnet.
    uint8_t dom[16];
    RouterGetDomain(in->side[far_side].dev, domain, dom);
    if (to.dst_subnet == dom[kDomSubnet]) on_channel = true;
  }
  if (on_channel) return write_side(in, far_side, f);
  uint8_t mark[32][2] = {};  // [member instance][side to write]
  const uint8_t src = f.p[CEA709_SRC_SUBNET];
  bool direct = false;
  members([&](RtrInstance* member, int32_t channel_side) {
    const TavroUnitCtx* node = member->side[channel_side].dev;
    if (f.cls == CEA709_CLASS_UNIQUE_ID && node != nullptr && std::memcmp(f.p + 5, node->node.mem.ro, 6) == 0) {
      direct = true;
      return true;
    }
    const bool in_domain0 = domain_is(f, node, 0), in_domain1 = domain_is(f, node, 1);
    const uint32_t member_domain = in_domain1 ? 1 : 0;
    const int32_t index = int32_t(member - rtrCtx->instances);
    const int32_t out_side = 1 - channel_side;
    auto mark_member = [&] {
      if (!member->disabled && index < 32) mark[index][out_side] = 1;
    };
    if (member->flood[channel_side] && index < 32) mark[index][out_side] = 1;
    switch (member->ram_alg) {
      case TAVRO_RTR_BRIDGE:
        if (in_domain0 || in_domain1) mark_member();
        break;
      case TAVRO_RTR_REPEATER:
        mark_member();
        break;
      case TAVRO_RTR_CONFIGURED: {
        if (!(in_domain0 || in_domain1)) break;
        const uint8_t* t = member->ram.t;
        if (to.dst_group < 0) {
          if (t[rtr_table(uint32_t(channel_side), 0, member_domain) + uint32_t(to.dst_subnet)]) {
            writing = true;
            mark_member();
          }
        } else if (t[rtr_table(uint32_t(channel_side), 1, member_domain) + uint32_t(to.dst_group)] &&
                   t[rtr_table(uint32_t(out_side), 0, member_domain) + src]) {
          mark_member();
        }
        break;
      }
      default:
        break;
    }
    return false;
  });
  if (direct || !writing) return write_side(in, far_side, f);
  for (int32_t s = 0; s < 2; ++s) {
    for (int32_t index = 0; index < n && index < 32; ++index) {
      if (mark[index][s]) write_side(&rtrCtx->instances[index], s, f);
    }
  }
}

enum class PinRebuild { kUnchanged, kRebuilt, kTooLong };

// A service pin message leaves in the first used domain of the receiving
// node: the frame is rebuilt in pTempPDU with that domain's id.  A domain
// of a length the frame cannot code leaves the frame as it is; either way
// the frame counts as matched in that domain.
PinRebuild service_pin_domain(const TavroMsgIn* r, Frame* f, bool* matched, int32_t* domain) {
  for (int32_t k = 0; k < 2; ++k) {
    uint8_t dom[16];
    RouterGetDomain(r->dev, k, dom);
    const uint8_t length = dom[kDomLength];
    if (length == kDomUnused) continue;
    *matched = true;
    *domain = k;
    const int code = cea709_domain_code_of(length);
    if (code < 0) return PinRebuild::kUnchanged;
    const uint32_t rest = f->length - f->dom_at - f->dom_len;
    const uint32_t new_length = f->dom_at + length + rest;
    // A frame that would not fit the buffer is not forwarded.
    if (new_length > RTR_TEMP_PDU_SIZE) return PinRebuild::kTooLong;
    std::memcpy(pTempPDU, f->p, f->dom_at);
    pTempPDU[1] = uint8_t((pTempPDU[1] & ~CEA709_NPDU_DOMAIN_CODE) | code);
    std::memcpy(pTempPDU + f->dom_at, dom, length);
    std::memcpy(pTempPDU + f->dom_at + length, f->p + f->dom_at + f->dom_len, rest);
    f->p = pTempPDU;
    f->length = new_length;
    f->dom_len = length;
    return PinRebuild::kRebuilt;
  }
  return PinRebuild::kUnchanged;
}

// The instance's algorithm decides on a frame received on one side of it
// in the given domain.
Decision decide(const RtrInstance* in, const Frame& f, int32_t rcv_side, int32_t domain, bool matched, bool for_me) {
  Decision to;
  const int32_t far_side = 1 - rcv_side;
  const uint8_t src = f.p[CEA709_SRC_SUBNET], dst = f.p[CEA709_DST];
  const uint8_t* rcv_subnets = in->ram.t + rtr_table(uint32_t(rcv_side), 0, uint32_t(domain));
  const uint8_t* rcv_groups = in->ram.t + rtr_table(uint32_t(rcv_side), 1, uint32_t(domain));
  const uint8_t* far_subnets = in->ram.t + rtr_table(uint32_t(far_side), 0, uint32_t(domain));
  // A source subnet the far side does not know must not reach it.
  const bool unknown_source = src != 0 && !far_subnets[src];
  switch (in->ram_alg) {
    case TAVRO_RTR_CONFIGURED:
      if (!matched) break;
      if (f.cls == CEA709_CLASS_GROUP) {
        to.forward = rcv_groups[dst] != 0 && !unknown_source;
        to.dst_group = dst;
      } else if (for_me && (f.cls == CEA709_CLASS_SUBNET_NODE || f.cls == CEA709_CLASS_UNIQUE_ID)) {
        to.forward = false;
      } else if (dst == 0) {
        // Domain-wide broadcast.
        to.forward = !unknown_source;
      } else {
        to.forward = rcv_subnets[dst] != 0;
        to.dst_subnet = dst;
      }
      // The far side answers a source it does not know (subnet 0 among
      // them) through the router's own address.
      if (to.forward && !far_subnets[src]) {
        to.rewrite_source = true;
        to.dst_subnet = to.dst_group = -1;
      }
      break;
    case TAVRO_RTR_BRIDGE:
      to.forward = matched;
      to.rewrite_source = matched && src == 0;
      break;
    case TAVRO_RTR_REPEATER:
      to.forward = true;
      break;
    default:  // LEARNING forwards nothing of its own
      break;
  }
  return to;
}

}  // namespace

void RouterRcvHandler(TavroMsgIn* r) {
  if (rtrCtx == nullptr || r == nullptr || r->frame == nullptr) return;
  const uint32_t cls = cea709_st_class(r->status);
  const bool for_me = cea709_st_addressed(r->status);
  // Frames for the router node itself stay, unless broadcast or to a group.
  if (for_me && cls != CEA709_CLASS_BROADCAST && cls != CEA709_CLASS_GROUP) return;
  // The instance of the receiving device: active, online and enabled.
  const int32_t i = Ctx2Instance(r->dev);
  if (i < 0) return;
  RtrInstance* in = &rtrCtx->instances[i];
  if (!in->active || !RtrOnline(i) || in->disabled) return;
  Frame f{r->frame, r->frame_length, cls, 0, 0};
  // Nothing past the frame's end is read: header, address and domain must
  // be there.
  if (f.length < 5) return;
  f.dom_len = cea709_domain_length(f.p);
  f.dom_at = 2u + pbyLongAddrLen[cls];
  if (f.length < f.dom_at + f.dom_len) return;
  const int32_t rcv_side = in->side[0].dev == r->dev ? 0 : 1, far_side = 1 - rcv_side;
  int32_t domain = cea709_st_domain_index(r->status);
  bool matched = cea709_st_domain_matched(r->status);
  if (rtrCtx->activity_cb != nullptr) rtrCtx->activity_cb(in->side[rcv_side].port, 0, rtrCtx->user);

  bool rebuilt = false;
  const uint32_t pdu_at = cea709_st_pdu_offset(r->status);
  if (in->ram_alg != TAVRO_RTR_REPEATER && (f.p[1] & kServicePinNpduMask) == kServicePinNpdu && pdu_at < f.length &&
      f.p[pdu_at] == kServicePinCode) {
    const PinRebuild pin = service_pin_domain(r, &f, &matched, &domain);
    if (pin == PinRebuild::kTooLong) return;
    rebuilt = pin == PinRebuild::kRebuilt;
  }

  Decision to = decide(in, f, rcv_side, domain, matched, for_me);
  // A rebuilt service pin message does not go over the internal channel.
  if (rebuilt) to.dst_subnet = to.dst_group = -1;
  if (in->flood[rcv_side]) to.forward = true;
  if (!to.forward) return;
  if (to.rewrite_source) {
    uint8_t dom[16];
    RouterGetDomain(r->dev, domain, dom);
    if (f.p != pTempPDU) {
      if (f.length > sizeof pFwdFrame) return;
      std::memcpy(pFwdFrame, f.p, f.length);
      f.p = pFwdFrame;
    }
    uint8_t* w = const_cast<uint8_t*>(f.p);
    w[CEA709_SRC_SUBNET] = dom[kDomSubnet];
    w[CEA709_SRC_NODE] = uint8_t(w[CEA709_SRC_NODE] & CEA709_SRC_SELECTOR);
  }
  if ((to.dst_subnet > 0 || to.dst_group >= 0) && rtrCtx->group_count != 0 && rtrCtx->channels != nullptr &&
      in->side[far_side].group >= 0) {
    return channel_forward(in, far_side, f, to, domain);
  }
  write_side(in, far_side, f);
}
