/*
 * Keeps the shared pointers and flags of the running CN/IP device and answers queries from their
 * current values, remembering only the port-table lookup until the startup entry's reset clears
 * everything.
 */
#include "firmware/app/cnipstate.h"

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_call.h"
#include "firmware/routing/ports.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

cnip_ccrtr_inst* pCnipCtx = nullptr;
k852_bectx* cnipBeCtx = nullptr;
int bDHCP = 0;
int bDhcpSuccess = 0;

namespace {

// EthPresent's answer once asked, -1 before.
int present = -1;

void reset_cnipstate() {
  pCnipCtx = nullptr;
  cnipBeCtx = nullptr;
  bDHCP = bDhcpSuccess = 0;
  present = -1;
}

}  // namespace

uint32_t CnipEth0Address() {
  uint32_t a = 0;
  if (rtems_bsdnet_ifconfig("eth0", BSD_SIOCGIFADDR, &a) != 0) return 0;
  return bsd_ntohl(a);
}

int EthPresent() {
  // A negative port number means none, and that 0 is remembered as well, so the table is searched
  // once per startup.
  if (present < 0) present = PortGetClassPort(PORT_CLASS_IP, 0) >= 0 ? 1 : 0;
  return present;
}

int DhcpActive() { return EthPresent() && bDHCP ? 1 : 0; }

int DhcpLeased() { return bDhcpSuccess ? 1 : 0; }

int CNIPSntpActive() {
  if (pCnipCtx == nullptr) return 0;
  cnip_dc dc{};
  if (cnip_ccrtr_config_get(pCnipCtx, &dc) != 0) return 0;
  return dc.ts_ip[0] != 0 || dc.ts_ip[1] != 0 ? 1 : 0;
}

BSP_STARTUP_ENTRY(app_cnipstate, "cnipstate", 90, nullptr, reset_cnipstate);
