#include "firmware/k852/k852_be.h"

#include "firmware/board/startup.h"

struct k852_bectx {
  cnip_ccrtr_inst* cnip;
  k852_be_init_cfg cfg;
  k852_be_devsignal_cb devsignal;
  void* devsignal_user;
  k852_dc dc;
  k852_be_options options;
};

namespace {

// One back-end runs beside the one CN/IP device.
k852_bectx g_be;
bool g_running = false;

void reset_k852_be() { g_running = false; }

bool running(const k852_bectx* be) { return be == &g_be && g_running; }

}  // namespace

int32_t k852_be_init(cnip_ccrtr_inst* cnip, const k852_be_init_cfg* cfg, k852_bectx** out) {
  if (cnip == nullptr || cfg == nullptr || out == nullptr || g_running) return -22;
  g_be = k852_bectx{cnip, *cfg, nullptr, nullptr, {}, k852_be_options{cfg->flags, {0, 0}}};
  g_running = true;
  *out = &g_be;
  return 0;
}

int32_t k852_be_shutdown(k852_bectx* be) {
  if (be != &g_be || !g_running) return -22;
  g_running = false;
  return 0;
}

int32_t k852_be_register_devsignal_cb(k852_bectx* be, k852_be_devsignal_cb cb, void* user) {
  if (be != &g_be || !g_running) return -22;
  be->devsignal = cb;
  be->devsignal_user = user;
  return 0;
}

int32_t k852_be_config_get(k852_bectx* be, k852_dc* dc) {
  if (!running(be) || dc == nullptr) return -1;
  *dc = be->dc;
  return 0;
}

int32_t k852_be_config_set(k852_bectx* be, const k852_dc* dc) {
  if (!running(be) || dc == nullptr) return -1;
  be->dc = *dc;
  be->dc.location[sizeof be->dc.location - 1] = '\0';
  return 0;
}

int32_t k852_be_options_get(k852_bectx* be, k852_be_options* options) {
  if (!running(be) || options == nullptr) return -1;
  *options = be->options;
  return 0;
}

int32_t k852_be_options_set(k852_bectx* be, const k852_be_options* options) {
  if (!running(be) || options == nullptr) return -1;
  be->options = *options;
  return 0;
}

BSP_STARTUP_ENTRY(k852_be, "k852_be", 60, nullptr, reset_k852_be);
