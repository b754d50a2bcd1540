#include "firmware/kdi/kdi_cnip.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/include/cea709_frame.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_virt.h"
#include "firmware/kdi/kdi_sys.h"

KdiCnipDev KdiCnipDevice = {nullptr, -1, {-1, -1, -1, -1, -1, -1, -1, -1, -1}};

namespace {

const KdiCnipServices* g_cnip = nullptr;

// Address table offsets.
constexpr uint32_t kSubnets = 0;
constexpr uint32_t kNodes = 4;
constexpr uint32_t kNodeId = 8;
constexpr uint32_t kDomain0 = 14;  // length byte, then 6 id bytes; domain 1 at 21
constexpr uint32_t kForwarding = 28;

KdiCnipDev* cnip_of(KdiDevice* dev) { return static_cast<KdiCnipDev*>(dev->backend); }

bool all_bytes(const uint8_t* p, uint8_t v) {
  for (int i = 0; i < 6; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}

int32_t cri_set(cnip_ccrtr_inst* inst, int32_t slot, const cnip_cri& cri) {
  if (g_cnip == nullptr) return -1;
  return g_cnip->cri_set(inst, slot, &cri);
}

uint32_t register_callback(KdiDevice* dev, bool on) {
  KdiCnipDev* c = cnip_of(dev);
  if (g_cnip == nullptr) return KDI_ERROR_CRI;
  int32_t r = on ? g_cnip->register_from_channel(c->instance, KdiCnipCallback, dev)
                 : g_cnip->register_from_channel(c->instance, nullptr, nullptr);
  return r < 0 ? KDI_ERROR_CRI : KDI_OK;
}

// Makes option 0x02 (automatic routing information) of the device equal to
// wanted.
uint32_t set_auto_cri(cnip_ccrtr_inst* inst, uint32_t wanted) {
  if (g_cnip == nullptr) return KDI_ERROR_CRI;
  cnip_ccrtr_options o{};
  if (g_cnip->options_get(inst, &o) < 0) return KDI_ERROR_CRI;
  if ((o.flags & CNIP_OPT_AUTO_CRI) == wanted) return KDI_OK;
  o.flags = (o.flags & ~CNIP_OPT_AUTO_CRI) | wanted;
  return g_cnip->options_set(inst, &o) < 0 ? KDI_ERROR_CRI : KDI_OK;
}

}  // namespace

// ---- the port's operations ---------------------------------------------------------

uint32_t KdiCnipSetConfig(KdiDevice*, const KdiConfig*) {
  // The CEA-852 side has no bit rate and no transceiver.
  return KDI_OK;
}

uint32_t KdiCnipSetFilter(KdiDevice* dev) {
  const uint32_t filter = dev->filter;
  if (filter & KDI_FILTER_KEEP_CNIP_SIDE) return KDI_OK;
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  KdiCnipDev* c = cnip_of(dev);
  // Without bit 29 the port receives nothing.
  uint32_t r = register_callback(dev, (filter & KDI_FILTER_TAKES_PART) != 0);
  if (r == KDI_OK && c->own_slot >= 0) {
    // An unconfigured port in switch mode lets the device learn the
    // routing information of the others.
    const bool wanted =
        (filter & KDI_FILTER_SEE_ALL) && (filter & KDI_FILTER_LEARNING) && (filter & KDI_FILTER_UNCONFIGURED);
    r = set_auto_cri(c->instance, wanted ? CNIP_OPT_AUTO_CRI : 0);
    if (r == KDI_OK) r = KdiCnipSetCri(c->instance, c->own_slot, filter, dev->table);
  }
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  return r;
}

uint32_t KdiCnipGetCounters(KdiDevice* dev) {
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t words[2] = {0, 0};
  if (g_cnip != nullptr) g_cnip->get_stat(cnip_of(dev)->instance, words);
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  dev->counters[8] += words[1];
  dev->counters[9] += words[1];
  return KDI_OK;
}

// With the section held: the device only queues the frame.
uint32_t KdiCnipTransmit(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t, uint32_t) {
  if (frame == nullptr || length == 0) return KDI_OK;
  if (g_cnip == nullptr) return KDI_ERROR_QUEUE_FULL;
  const uint16_t crc = L2CRC(frame, length);
  return g_cnip->send_to_channel(cnip_of(dev)->instance, frame, length, &crc) != 0 ? KDI_ERROR_QUEUE_FULL : KDI_OK;
}

uint32_t KdiCnipClose(KdiDevice* dev) {
  KdiCnipDev* c = cnip_of(dev);
  register_callback(dev, false);
  if (c->own_slot >= 0) KdiCnipReleaseSlot(c, c->own_slot);
  c->own_slot = -1;
  return KDI_OK;
}

namespace {

void reset_cnip() {
  g_cnip = nullptr;
  KdiCnipDevice.instance = nullptr;
  KdiCnipDevice.own_slot = -1;
  for (int32_t& s : KdiCnipDevice.sub_slot) s = -1;
}

}  // namespace

void KdiCnipRegister(const KdiCnipServices* services) { g_cnip = services; }

int32_t KdiCnipRegisterSlot(const KdiCnipDev* cnip) {
  if (g_cnip == nullptr) return -1;
  int32_t slot = g_cnip->cri_register(cnip->instance);
  return slot < 0 ? -1 : slot;
}

void KdiCnipReleaseSlot(const KdiCnipDev* cnip, int32_t slot) {
  if (g_cnip != nullptr && slot >= 0) g_cnip->cri_release(cnip->instance, slot);
}

uint32_t KdiCnipOpen(KdiDevice* dev, uint32_t instance) {
  KdiCnipDev* c = cnip_of(dev);
  if (c == nullptr || g_cnip == nullptr) return 1;
  // The CEA-852 device must run before the port is opened.
  cnip_ccrtr_inst* inst = nullptr;
  if (g_cnip->ccrtr_open(int32_t(instance), &inst) != 0 || inst == nullptr) return 1;
  c->instance = inst;
  c->own_slot = KdiCnipRegisterSlot(c);
  if (c->own_slot < 0) return 1;
  dev->ops = KdiPortOps{
      .port_set_config = KdiCnipSetConfig,
      .port_set_filter = KdiCnipSetFilter,
      .port_get_counters = KdiCnipGetCounters,
      .port_transmit = KdiCnipTransmit,
      .port_close = KdiCnipClose,
  };
  return 0;
}

uint32_t KdiCnipSetCri(cnip_ccrtr_inst* instance, int32_t slot, uint32_t filter, const uint8_t* table) {
  cnip_nid nid;
  std::memcpy(nid.id, table + kNodeId, sizeof nid.id);
  cnip_cri cri{};
  cri.nids = &nid;
  if ((filter & KDI_FILTER_TAKES_PART) == 0) return cri_set(instance, slot, cri) < 0 ? KDI_ERROR_CRI : KDI_OK;
  if (filter & KDI_FILTER_UNCONFIGURED) cri.flags |= CNIP_CRI_ALL_BROADCASTS;
  if (filter & KDI_FILTER_SEE_ALL) {
    if (filter & KDI_FILTER_LEARNING) {
      cri.router_type = CNIP_ROUTER_REPEATER;
      cri.flags |= CNIP_CRI_ALL_PACKETS;
    }
    if (filter & KDI_FILTER_CRI_FLAG) cri.flags |= 0x40;
  }
  if (all_bytes(nid.id, 0x00)) {
    // No node id yet: only a port that sees all traffic says so; otherwise
    // what was announced stays.
    if ((filter & KDI_FILTER_SEE_ALL) == 0) return KDI_OK;
    return cri_set(instance, slot, cri) < 0 ? KDI_ERROR_CRI : KDI_OK;
  }
  if (all_bytes(nid.id, 0xFF)) return KDI_ERROR_CRI;
  cri.nid_cnt = 1;
  cnip_dom dom[2] = {};
  cnip_sn sn[4] = {};
  for (uint32_t d = 0; d < 2; ++d) {
    const uint8_t* length = table + kDomain0 + 7 * d;
    if ((length[0] & 0x80) == 0) continue;
    cnip_dom& e = dom[cri.dom_cnt];
    e.len = pbyDomainLen[length[0] & 3];
    std::memcpy(e.id, length + 1, sizeof e.id);
    // The first mask stays zero; the second carries this domain's bits of
    // the table's forwarding map (two bits per entry, domain 0 first).
    for (uint32_t s = 0; s < 256; ++s) {
      if ((table[kForwarding + s / 4] >> (2 * (s % 4) + d)) & 1) e.group_mask[s / 8] |= uint8_t(1u << (s % 8));
    }
    for (uint32_t pair = 2 * d; pair < 2 * d + 2; ++pair) {
      cnip_sn& item = sn[cri.sn_cnt++];
      item.subnet = table[kSubnets + pair];
      item.node = uint8_t(table[kNodes + pair] & 0x7F);
      item.dom_idx = cri.dom_cnt;
      item.nid_idx = 0;
    }
    ++cri.dom_cnt;
  }
  cri.sns = cri.sn_cnt != 0 ? sn : nullptr;
  cri.doms = cri.dom_cnt != 0 ? dom : nullptr;
  return cri_set(instance, slot, cri) < 0 ? KDI_ERROR_CRI : KDI_OK;
}

uint32_t KdiCnipSetDevFlags(cnip_ccrtr_inst* instance, uint32_t flags) {
  return set_auto_cri(instance, flags & CNIP_OPT_AUTO_CRI);
}

int32_t KdiCnipCallback(const uint8_t* payload, uint32_t length, void* user) {
  auto* dev = static_cast<KdiDevice*>(user);
  if (dev == nullptr) return 0;
  // The payload comes from the IP side: its last two bytes are the CRC, and
  // one shorter than that is a frame too short, counted and dropped.
  uint8_t trailer[KDI_TRAILER_SIZE] = {};
  if (payload == nullptr || length < 2) {
    KdiL2Receive(dev, payload, trailer, 0);
    return 0;
  }
  trailer[0] = payload[length - 2];
  trailer[1] = payload[length - 1];
  KdiL2Receive(dev, payload, trailer, length - 2);
  return 0;
}

BSP_STARTUP_ENTRY(kdi_cnip, "kdi_cnip", 31, nullptr, reset_cnip);
