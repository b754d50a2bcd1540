#include "firmware/app/cnipstart.h"

#include "firmware/routing/ports.h"

// Stand-in until the IP start replaces it.
k852_bectx* cnipBeCtx = nullptr;

int EthPresent() { return PortGetClassPort(PORT_CLASS_IP, 0) >= 0 ? 1 : 0; }
int DhcpActive() { return 0; }
int CNIPStart(int) { return 0; }
void InitDoneNotificationIP() {}
void IpAutoDetection(uint32_t, const TavroQnInitParams*, const char*) {}
