#include "firmware/routing/router_fwd.h"

#include <cstring>

#include "firmware/routing/router.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/tcs.h"

const uint8_t pbyLongAddrLen[8] = {0, 0, 6, 0, 3, 3, 4, 9};
const uint8_t pbyAddrDomainLen[16] = {3, 4, 6, 9, 3, 4, 6, 9, 4, 5, 7, 10, 9, 10, 12, 15};

namespace {

constexpr uint32_t kWriteTimeout = 8;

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

bool domain_is(const Frame& f, const TavroUnitCtx* dev, int32_t index) {
  if (dev == nullptr || dev->node.domains == nullptr || index >= dev->params.w[0]) return false;
  const TavroDomainEntry& e = dev->node.domains[index];
  return e.length != 255 && e.length == f.dom_len && std::memcmp(e.id, f.p + f.dom_at, f.dom_len) == 0;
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

bool member_online(const RtrInstance* u) { return RtrOnline(int32_t(u - rtrCtx->instances)); }

// The frame on the shared internal channel: to the members that want it,
// or on the channel itself.
void channel_forward(RtrInstance* in, int32_t f_side, const Frame& f, int32_t S, int32_t G, int32_t d) {
  const int32_t n = rtrCtx->instance_count;
  RtrChannelEntry* e = rtrCtx->channels + in->side[f_side].group * n;
  auto members = [&](auto fn) {
    for (int32_t k = 0; k < n && e[k].instance != nullptr; ++k) {
      RtrInstance* u = e[k].instance;
      if (u == in || !member_online(u)) continue;
      if (fn(u, e[k].side)) return;
    }
  };
  bool writing = false;
  bool on_channel = false;
  if (G >= 0) {
    members([&](RtrInstance* u, int32_t t) {
      const TavroUnitCtx* D = u->side[t].dev;
      if ((domain_is(f, D, 0) && group_member(D, 0, G)) || (domain_is(f, D, 1) && group_member(D, 1, G))) {
        on_channel = true;
        return true;
      }
      return false;
    });
    writing = true;
  } else {
    uint8_t dom[16];
    RouterGetDomain(in->side[f_side].dev, d, dom);
    if (S == dom[6]) on_channel = true;
  }
  if (on_channel) return write_side(in, f_side, f);
  uint8_t mark[32][2] = {};
  const uint8_t src = f.p[2];
  bool direct = false;
  members([&](RtrInstance* u, int32_t t) {
    const TavroUnitCtx* D = u->side[t].dev;
    if (f.cls == 7 && D != nullptr && std::memcmp(f.p + 5, D->node.mem.ro, 6) == 0) {
      direct = true;
      return true;
    }
    const bool m0 = domain_is(f, D, 0), m1 = domain_is(f, D, 1);
    const uint32_t dm = m1 ? 1 : 0;
    const int32_t ui = int32_t(u - rtrCtx->instances);
    auto set = [&] {
      if (!u->disabled && ui < 32) mark[ui][1 - t] = 1;
    };
    if (u->flood[t] && ui < 32) mark[ui][1 - t] = 1;
    switch (u->ram_alg) {
      case TAVRO_RTR_BRIDGE:
        if (m0 || m1) set();
        break;
      case TAVRO_RTR_REPEATER:
        set();
        break;
      case TAVRO_RTR_CONFIGURED:
        if (!(m0 || m1)) break;
        if (G < 0) {
          if (u->ram.t[rtr_table(uint32_t(t), 0, dm) + uint32_t(S)]) {
            writing = true;
            set();
          }
        } else if (u->ram.t[rtr_table(uint32_t(t), 1, dm) + uint32_t(G)] &&
                   u->ram.t[rtr_table(uint32_t(1 - t), 0, dm) + src]) {
          set();
        }
        break;
      default:
        break;
    }
    return false;
  });
  if (direct || !writing) return write_side(in, f_side, f);
  for (int32_t s = 0; s < 2; ++s) {
    for (int32_t ui = 0; ui < n && ui < 32; ++ui) {
      if (mark[ui][s]) write_side(&rtrCtx->instances[ui], s, f);
    }
  }
}

}  // namespace

void RouterRcvHandler(TavroMsgIn* r) {
  if (rtrCtx == nullptr || r == nullptr || r->frame == nullptr) return;
  const uint32_t cls = r->status[0] >> 5;
  const bool for_me = (r->status[0] & 0x02) != 0;
  // 1. Frames for the router node itself stay.
  if (for_me && cls != 4 && cls != 5) return;
  // 2. The instance, active, online and enabled.
  const int32_t i = Ctx2Instance(r->dev);
  if (i < 0) return;
  RtrInstance* in = &rtrCtx->instances[i];
  if (!in->active || !RtrOnline(i) || in->disabled) return;
  Frame f{r->frame, r->frame_length, cls, 0, 0};
  // Nothing past the frame's end is read: header, address and domain must
  // be there.
  if (f.length < 5) return;
  f.dom_len = pbyDomainLen[f.p[1] & 3];
  f.dom_at = 2u + pbyLongAddrLen[cls];
  if (f.length < f.dom_at + f.dom_len) return;
  // 3.
  const int32_t rs = in->side[0].dev == r->dev ? 0 : 1, fs = 1 - rs;
  int32_t d = (r->status[2] & 0x20) && !(r->status[2] & 0x40) ? 1 : 0;
  bool matched = (r->status[2] & 0x60) != 0;
  int32_t S = -1, G = -1;
  // 4.
  if (rtrCtx->activity_cb != nullptr) rtrCtx->activity_cb(in->side[rs].port, 0, rtrCtx->user);
  // 5. A service pin message leaves in the first used domain.
  bool rebuilt = false;
  const uint32_t off = r->status[1] >> 3;
  if (in->ram_alg != TAVRO_RTR_REPEATER && (f.p[1] & 0x3C) == 0x30 && off < f.length && f.p[off] == 0x7F) {
    for (int32_t k = 0; k < 2; ++k) {
      uint8_t dom[16];
      RouterGetDomain(r->dev, k, dom);
      if (dom[8] == 255) continue;
      int code = -1;
      switch (dom[8]) {
        case 0: code = 0; break;
        case 1: code = 1; break;
        case 3: code = 2; break;
        case 6: code = 3; break;
        default: break;
      }
      if (code >= 0) {
        const uint32_t rest = f.length - f.dom_at - f.dom_len;
        const uint32_t length = f.dom_at + dom[8] + rest;
        // A frame that would not fit the buffer is not forwarded.
        if (length > RTR_TEMP_PDU_SIZE) return;
        std::memcpy(pTempPDU, f.p, f.dom_at);
        pTempPDU[1] = uint8_t((pTempPDU[1] & 0xFC) | code);
        std::memcpy(pTempPDU + f.dom_at, dom, dom[8]);
        std::memcpy(pTempPDU + f.dom_at + dom[8], f.p + f.dom_at + f.dom_len, rest);
        f.p = pTempPDU;
        f.length = length;
        f.dom_len = dom[8];
        rebuilt = true;
      }
      matched = true;
      d = k;
      break;
    }
  }
  // 6.
  bool F = false;
  bool rewrite = false;
  const uint8_t src = f.p[2], dst = f.p[4];
  const uint8_t* far_subnets = in->ram.t + rtr_table(uint32_t(fs), 0, uint32_t(d));
  switch (in->ram_alg) {
    case TAVRO_RTR_CONFIGURED:
      if (!matched) break;
      if (cls == 5) {
        F = in->ram.t[rtr_table(uint32_t(rs), 1, uint32_t(d)) + dst] != 0;
        G = dst;
        if (src != 0 && !far_subnets[src]) F = false;
      } else if (for_me && (cls == 6 || cls == 7)) {
        F = false;
      } else if (dst == 0) {
        F = true;
        if (src != 0 && !far_subnets[src]) F = false;
      } else {
        F = in->ram.t[rtr_table(uint32_t(rs), 0, uint32_t(d)) + dst] != 0;
        S = dst;
      }
      if (F && !far_subnets[src]) {
        rewrite = true;
        S = G = -1;
      }
      if (rebuilt) S = G = -1;
      break;
    case TAVRO_RTR_BRIDGE:
      F = matched;
      if (matched && src == 0) rewrite = true;
      break;
    case TAVRO_RTR_REPEATER:
      F = true;
      break;
    default:
      break;
  }
  // 7.
  if (in->flood[rs]) F = true;
  if (!F) return;
  if (rewrite) {
    uint8_t dom[16];
    RouterGetDomain(r->dev, d, dom);
    if (f.p != pTempPDU) {
      if (f.length > sizeof pFwdFrame) return;
      std::memcpy(pFwdFrame, f.p, f.length);
      f.p = pFwdFrame;
    }
    uint8_t* w = const_cast<uint8_t*>(f.p);
    w[2] = dom[6];
    w[3] = uint8_t(w[3] & 0x80);
  }
  // 8.
  if ((S > 0 || G >= 0) && rtrCtx->group_count != 0 && rtrCtx->channels != nullptr && in->side[fs].group >= 0) {
    return channel_forward(in, fs, f, S, G, d);
  }
  // 9.
  write_side(in, fs, f);
}
