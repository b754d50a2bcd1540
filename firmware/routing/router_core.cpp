/*
 * Turns instances, sides and devices into each other and reads the node data behind them; a bad
 * index or a missing context gives a neutral answer (0, -1, null or false) instead of an access
 * through rtrCtx.
 */
#include "firmware/routing/router_core.h"

#include <cstring>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_stack.h"

RtrContext* rtrCtx = nullptr;
RtrCnipOps rtrCnip{};

bool RtrInstanceOk(int32_t i) { return rtrCtx != nullptr && i >= 0 && i < rtrCtx->instance_count; }

KdiHandle Side2Qn(int32_t i, int32_t s) {
  return RtrInstanceOk(i) && s >= 0 && s < 2 ? rtrCtx->instances[i].side[s].handle : 0;
}
int32_t Side2Port(int32_t i, int32_t s) {
  return RtrInstanceOk(i) && s >= 0 && s < 2 ? rtrCtx->instances[i].side[s].port : -1;
}
TavroUnitCtx* Side2Ctx(int32_t i, int32_t s) {
  return RtrInstanceOk(i) && s >= 0 && s < 2 ? rtrCtx->instances[i].side[s].dev : nullptr;
}

int32_t Ctx2Side(int32_t i, const TavroUnitCtx* dev) {
  if (!RtrInstanceOk(i)) return -1;
  // A device on neither side also gives 1, so dev must already be known to belong to instance i,
  // as Ctx2Instance finds it.
  return rtrCtx->instances[i].side[0].dev == dev ? 0 : 1;
}

int32_t Ctx2Instance(const TavroUnitCtx* dev) {
  if (rtrCtx == nullptr || dev == nullptr) return -1;
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    const RtrInstance& in = rtrCtx->instances[i];
    if (in.side[0].dev == dev || in.side[1].dev == dev) return i;
  }
  return -1;
}

bool RtrOnline(int32_t i) {
  if (!RtrInstanceOk(i)) return false;
  for (const RtrSide& s : rtrCtx->instances[i].side) {
    if (s.dev == nullptr || TavroNodeState(s.dev) != TAVRO_NODE_CONFIGURED) return false;
  }
  return true;
}

void RouterGetDomain(const TavroUnitCtx* dev, int32_t index, uint8_t* out16) {
  std::memset(out16, 0, 16);
  // Length 255 marks an unused domain and is set before the checks, so a missing device or an
  // index past the domain count reads as unused.
  out16[8] = 255;
  if (dev == nullptr || dev->node.domains == nullptr || index < 0 || index >= dev->params.w[0]) return;
  const TavroDomainEntry& d = dev->node.domains[index];
  std::memcpy(out16, d.id, 6);
  out16[6] = d.subnet;
  out16[7] = d.node;
  out16[8] = d.length;
  std::memcpy(out16 + 9, d.key, 6);
  out16[15] = d.spare;
}
