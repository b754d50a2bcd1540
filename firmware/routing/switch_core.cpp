// The switch object and the lookups, masks, status and table marks that its
// parts share.  Everything here runs on the stack task.
#include "firmware/routing/switch_core.h"

#include <cstdlib>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_stack.h"

// Starts as null. The device lookups and SwitchError accept that; the masks, table marks and
// ResetDomain need the object.
SwContext* sw = nullptr;

void sw_free_learned(SwContext* s, int32_t slot) {
  SwLearnedNode* n = s->learned[slot];
  while (n != nullptr) {
    // Read before the free, because n may not be touched afterwards.
    SwLearnedNode* next = n->next;
    std::free(n);
    n = next;
  }
  // Leaves an empty list, so freeing the same slot again does nothing.
  s->learned[slot] = nullptr;
}

// Looks at side 0 only. With ports 0 and 2 started the mask is 0x05.
uint8_t sw_started_ports() {
  uint8_t m = 0;
  for (int32_t k = 0; k < SW_PORTS; ++k) {
    if (sw->ports[0][k].handle != 0 && sw->ports[0][k].started) m |= uint8_t(1u << k);
  }
  return m;
}

// Gives the same index for a device on either side. The handle is tested as well, so a device
// pointer left in an unused record does not match.
int32_t SwCtx2Instance(const TavroUnitCtx* dev) {
  if (sw == nullptr || dev == nullptr) return -1;
  for (int32_t k = 0; k < SW_PORTS; ++k) {
    if ((sw->ports[0][k].handle != 0 && sw->ports[0][k].dev == dev) ||
        (sw->ports[1][k].handle != 0 && sw->ports[1][k].dev == dev)) {
      return k;
    }
  }
  return -1;
}

int32_t SwCtx2Side(int32_t slot, const TavroUnitCtx* dev) {
  if (sw == nullptr || slot < 0 || slot >= SW_PORTS || dev == nullptr) return -1;
  if (sw->ports[0][slot].handle != 0 && sw->ports[0][slot].dev == dev) return 0;
  if (sw->ports[1][slot].handle != 0 && sw->ports[1][slot].dev == dev) return 1;
  return -1;
}

TavroUnitCtx* SwSide2Ctx(int32_t slot, int32_t side) {
  if (sw == nullptr || slot < 0 || slot >= SW_PORTS || side < 0 || side > 1) return nullptr;
  return sw->ports[side][slot].handle != 0 ? sw->ports[side][slot].dev : nullptr;
}

namespace {
// With groups, the partner is the record at the same index on the other side. Without groups, it
// is the first other occupied port of side 0: with ports 0, 2 and 5 in use, slot 0 gets 2, and
// slots 2 and 5 both get 0. Whether the partner is started is left to the caller.
const SwPortRecord* far_record(int32_t slot, const TavroUnitCtx* dev) {
  if (sw == nullptr || slot < 0 || slot >= SW_PORTS) return nullptr;
  if (sw->group_count != 0) {
    const int32_t side = SwCtx2Side(slot, dev);
    const SwPortRecord& r = sw->ports[side == 0 ? 1 : 0][slot];
    return r.handle != 0 ? &r : nullptr;
  }
  for (int32_t k = 0; k < SW_PORTS; ++k) {
    if (k != slot && sw->ports[0][k].handle != 0) return &sw->ports[0][k];
  }
  return nullptr;
}
}  // namespace

TavroUnitCtx* SwFarCtx(int32_t slot, const TavroUnitCtx* dev) {
  const SwPortRecord* r = far_record(slot, dev);
  return r != nullptr ? r->dev : nullptr;
}

KdiHandle SwFarQn(int32_t slot, const TavroUnitCtx* dev) {
  const SwPortRecord* r = far_record(slot, dev);
  return r != nullptr ? r->handle : 0;
}

int SwRtrActive(int32_t slot) {
  if (sw == nullptr || slot < 0 || slot >= SW_PORTS) return 0;
  const SwPortRecord& r = sw->ports[0][slot];
  if (r.handle == 0 || !r.started) return 0;
  const SwPortRecord* f = far_record(slot, r.dev);
  return f != nullptr && f->started ? 1 : 0;
}

int SwRtrOnline(int32_t slot) {
  if (!SwRtrActive(slot)) return 0;
  const SwPortRecord& r = sw->ports[0][slot];
  // Cannot be null here, since SwRtrActive has just found the same record.
  const SwPortRecord* f = far_record(slot, r.dev);
  return TavroNodeState(r.dev) == TAVRO_NODE_CONFIGURED && TavroNodeState(f->dev) == TAVRO_NODE_CONFIGURED ? 1 : 0;
}

// Writes nothing itself; it marks the subnet and sets force for the slot. Only the low eight bits
// select the mark, so subnet 0x105 marks entry 5.
void WriteSwitchSnTable(int32_t slot, uint32_t subnet) {
  sw->wr[slot].sn_dirty[subnet & 0xFF] = 1;
  sw->wr[slot].force = 1;
}

void WriteSwitchGpTable(int32_t slot) {
  sw->wr[slot].grp_dirty = 1;
  sw->wr[slot].force = 1;
}

void WriteSwitchDomTable(int32_t slot) {
  sw->wr[slot].dom_dirty = 1;
  sw->wr[slot].force = 1;
}

// Drops the slot's learned nodes and group candidates and restarts its age. The group and node
// tables and the write marks stay as they are.
void ResetDomain(int32_t slot) {
  sw_free_learned(sw, slot);
  sw->wr[slot].age = 0;
  for (uint32_t g = 0; g < SW_GROUPS; ++g) {
    sw->cand[g][slot].ports = 0;
    sw->cand[g][slot].retries = 0;
  }
}

void SwitchRecalcFwMask() {
  const uint8_t on = sw_started_ports();
  // A port is never its own target: for port 1 with forward 0xFF and ports 0 to 2 started, 0xFF &
  // 0x07 & ~0x02 gives 0x05.
  for (int32_t j = 0; j < SW_PORTS; ++j) sw->fw_mask[j] = uint8_t(sw->cfg.forward[j] & on & ~(1u << j));
  SwitchRecalcStatus();
}

void SwitchRecalcFlMask() {
  const uint8_t on = sw_started_ports();
  for (int32_t j = 0; j < SW_PORTS; ++j) sw->fl_mask[j] = uint8_t(sw->cfg.flood[j] & on & ~(1u << j));
  SwitchRecalcStatus();
}

// Works from the masks, so they must be current. A started port is isolated when no forward mask
// contains it, and flooded when at least one flood mask does.
void SwitchRecalcStatus() {
  for (int32_t u = 0; u < SW_PORTS; ++u) {
    const SwPortRecord& r = sw->ports[0][u];
    uint32_t iso = 0, fl = 0;
    if (r.handle != 0 && r.started) {
      iso = 1;
      for (int32_t j = 0; j < SW_PORTS; ++j) {
        if (sw->fw_mask[j] & (1u << u)) iso = 0;
        if (sw->fl_mask[j] & (1u << u)) fl = 1;
      }
    }
    if (iso != sw->isolated[u] || fl != sw->flooded[u]) {
      // Stored before the callback, so a recalculation from inside it would not report the same
      // change again.
      sw->isolated[u] = iso;
      sw->flooded[u] = fl;
      // Bit 0 is flooded and bit 1 isolated, so a port that is both reports 3, and a stopped one
      // 0.
      if (sw->status_cb != nullptr) sw->status_cb(r.port, fl | iso << 1, sw->user);
    }
  }
}

void SwitchError(int32_t slot, uint32_t code) {
  if (sw != nullptr && sw->error_cb != nullptr) sw->error_cb(slot, code, sw->user);
}
