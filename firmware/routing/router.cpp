#include "firmware/routing/router.h"

// Stand-in until the routing subsystem replaces it: the least that lets the
// application start, with the arguments checked as the module checks them.
int TavroRtrInit(const TavroRtrInitParams* params) {
  if (params == nullptr || params->instances < 1 || params->groups < 0 || params->port_count < 1) return 3;
  return 0;
}

int TavroRtrAddPort(KdiHandle handle, int32_t instance, int32_t, int32_t type, int32_t type_arg) {
  if (handle == 0 || instance < 0 || type < 0 || type > 2) return 3;
  if (type != TAVRO_RTR_PORT_PLAIN && type_arg < 0) return 3;
  return 0;
}

KdiHandle TavroRtrGetFarSide(KdiHandle) { return 0; }

int TavroRtrDisableRtrAlgorithm(int32_t instance, uint32_t algorithm) {
  if (instance < 0 || algorithm == TAVRO_RTR_LEARNING || algorithm > TAVRO_RTR_REPEATER) return 3;
  return 0;
}
