/*
 * Converts the node's read-only and configuration bytes between their held layout and network
 * order, and reads or sets the node state. The two configuration switches are inverses over the
 * same byte numbers, so a change to one case needs the matching change in the other. The state
 * lives in the upper nibble of held read-only byte 21.
 */
#include "firmware/tavro/nodeform.h"

uint8_t MapFixedStructInternalToNet(const TavroUnitCtx* dev, uint32_t k) {
  if (k >= TAVRO_RO_SIZE) return 0;
  uint8_t h = dev->node.mem.ro[k];
  switch (k) {
    case 10:
      return uint8_t((h & 1) << 7 | (h >> 2));
    case 21:
      // The low four bits are mirrored into the top and the state nibble moves down: held 0x23
      // becomes 0xC2.
      return uint8_t((h & 1) << 7 | (h & 2) << 5 | (h & 4) << 3 | (h & 8) << 1 | h >> 4);
    case 22:
      return uint8_t((h & 0x0F) << 4);
    case 23:
      return uint8_t(h >> 4);
    case 24: case 25: case 26: case 27: case 28:
      return TavroSwapNibbles(h);
    case 35:
      return uint8_t(h >> 6);
    case 36:
      return uint8_t(h >> 2);
    case 37:
      return uint8_t((h & 0x0F) << 4 | ((h >> 4) & 1) << 3);
    default:
      return h;
  }
}

uint8_t& TavroCfgByte(TavroUnitCtx* dev, uint32_t k) { return dev->node.mem.cfg[tavro_cfg_held_index(k)]; }

uint8_t MapConfigStructInternalToNet(const TavroUnitCtx* dev, uint32_t k) {
  if (k >= TAVRO_CFG_SIZE) return 0;
  uint8_t h = dev->node.mem.cfg[tavro_cfg_held_index(k)];
  switch (k) {
    case 8:
      // A rotation by three, not a mirror: held 0x05 goes out as 0x28.
      return uint8_t(h << 3 | h >> 5);
    case 9:
      return uint8_t(h << 5 | h >> 3);
    case 17:
      return uint8_t((h & 1) << 7 | ((h >> 1) & 3) << 5 | (h & 0x18) | ((h >> 5) & 7));
    case 18:
      return uint8_t((h & 0x3F) << 2 | ((h >> 6) & 1) << 1 | ((h >> 7) & 1));
    case 24:
      return uint8_t((h & 0x0F) << 4 | ((h >> 4) & 1) << 3 | ((h >> 5) & 7));
    default:
      return h;
  }
}

int MapConfigStructNetToInternal(TavroUnitCtx* dev, uint32_t k, uint8_t n) {
  if (k >= TAVRO_CFG_SIZE) return 0;
  uint8_t h = n;
  switch (k) {
    case 8:
      h = uint8_t(n >> 3 | n << 5);
      break;
    case 9:
      h = uint8_t(n >> 5 | n << 3);
      break;
    case 17:
      h = uint8_t(((n >> 7) & 1) | ((n >> 5) & 3) << 1 | (n & 0x18) | (n & 7) << 5);
      break;
    case 18:
      h = uint8_t(((n >> 2) & 0x3F) | ((n >> 1) & 1) << 6 | (n & 1) << 7);
      break;
    case 24:
      h = uint8_t(((n >> 4) & 0x0F) | ((n >> 3) & 1) << 4 | (n & 7) << 5);
      break;
    default:
      break;
  }
  uint8_t& b = dev->node.mem.cfg[tavro_cfg_held_index(k)];
  bool changed = b != h;
  b = h;
  // A change to bytes 0 to 7 is stored too, but is not reported.
  return changed && k >= 8 ? 1 : 0;
}

// ---- node state --------------------------------------------------------------------------

uint8_t TavroNodeState(const TavroUnitCtx* dev) { return uint8_t(dev->node.mem.ro[21] >> 4); }

void TavroSetNodeState(TavroUnitCtx* dev, uint8_t state) {
  uint8_t& b = dev->node.mem.ro[21];
  // The low nibble holds other fields and must survive; a state above 15 loses its upper bits.
  b = uint8_t((b & 0x0F) | (state & 0x0F) << 4);
}

// State 6 (binary 110) reads as configured and offline, with the lowest bit clear.
int NodeConfigured(const TavroUnitCtx* dev) { return (TavroNodeState(dev) >> 2) & 1; }
int NodeOffline(const TavroUnitCtx* dev) { return (TavroNodeState(dev) >> 1) & 1; }
int NodeApplLess(const TavroUnitCtx* dev) { return TavroNodeState(dev) & 1; }
