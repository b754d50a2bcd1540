#include "firmware/routing/switch.h"

#include <cstring>

#include "firmware/board/startup.h"

// Stand-in until the routing subsystem replaces it: the least that lets the
// application start, with the arguments checked as the module checks them
// and the configuration kept in memory.
namespace {

TavroSwConfig defaults() {
  TavroSwConfig c{};
  c.flags = TAVRO_SW_SN_LEARNING | TAVRO_SW_GP_LEARNING | TAVRO_SW_SB_FLOODING;
  std::memset(c.forward, 0xFF, sizeof c.forward);
  std::memset(c.learning, 1, sizeof c.learning);
  return c;
}

TavroSwConfig g_config = defaults();

void reset_switch() { g_config = defaults(); }

}  // namespace

int TavroSwInit(const TavroSwInitParams* params) {
  if (params == nullptr || params->port_count < 1 || params->groups < 0) return 1;
  return 0;
}

int TavroSwAddPort(KdiHandle handle, int32_t slot, const TavroSwPortParams* params) {
  if (handle == 0 || slot < 0 || slot > 7 || params == nullptr || params->port < 0) return 1;
  if (params->type == TAVRO_SW_SIDE1 && params->side_arg < 0) return 1;
  return 0;
}

KdiHandle TavroSwGetFarSide(KdiHandle) { return 0; }

int TavroSwGetConfig(TavroSwConfig* out) {
  if (out == nullptr) return 1;
  *out = g_config;
  return 0;
}

int TavroSwSetConfig(const TavroSwConfig* config) {
  if (config == nullptr) return 1;
  g_config = *config;
  return 0;
}

int TavroSwResetConfig() {
  g_config = defaults();
  return 0;
}

BSP_STARTUP_ENTRY(routing_switch, "switch", 70, nullptr, reset_switch);
