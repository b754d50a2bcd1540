#include "firmware/routing/stat.h"

// Stand-in until the routing subsystem replaces it: the least that lets the
// application start, with the arguments checked as the module checks them.
int TavroStatInit(const TavroStatInitParams* params) {
  if (params == nullptr || params->port_count <= 0) return 1;
  return 0;
}

int TavroStatAddPort(KdiHandle handle, int32_t port, uint32_t xcvr_type) {
  if (handle == 0 || port < 0 || xcvr_type == 0) return 1;
  return 0;
}
