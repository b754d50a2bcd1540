#include "firmware/k852/kdisco_be.h"

#include "firmware/board/startup.h"

struct kdisco_bectx {
  kdisco_be_init_cfg start;
  kdisco_cfg ip;
};

namespace {

kdisco_bectx g_be;
bool g_running = false;

void reset_kdisco_be() { g_running = false; }

}  // namespace

int32_t kdisco_be_init(const kdisco_be_init_cfg* cfg, kdisco_bectx** out) {
  if (cfg == nullptr || out == nullptr || g_running) return -22;
  g_be = kdisco_bectx{*cfg, {}};
  g_running = true;
  *out = &g_be;
  return 0;
}

int32_t kdisco_be_config_set(kdisco_bectx* be, const kdisco_cfg* cfg) {
  if (be != &g_be || !g_running || cfg == nullptr || cfg->kind != KDISCO_KIND_IP) return -22;
  be->ip = *cfg;
  return 0;
}

BSP_STARTUP_ENTRY(kdisco_be, "kdisco_be", 62, nullptr, reset_kdisco_be);
