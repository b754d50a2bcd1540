// The CN/IP device's running state that the menus, pages, configuration
// modules and the server's start read: the device and its K852 back-end
// as started, whether DHCP or BOOTP runs and has its lease, the address of
// eth0, and whether the board has an IP port at all.
#pragma once

#include <cstdint>

struct cnip_ccrtr_inst;
struct k852_bectx;

extern cnip_ccrtr_inst* pCnipCtx;  // the running CN/IP device, null when none
// The K852 back-end the remote network interfaces are exported through.
extern k852_bectx* cnipBeCtx;
// DHCP or BOOTP was started at boot; a lease was obtained.
extern int bDHCP;
extern int bDhcpSuccess;

// The address of eth0 (host order), 0 when it has none.
uint32_t CnipEth0Address();

// 1 when the port table holds an IP port (asked once).
int EthPresent();
// 1 when there is an IP port and the stack was configured for DHCP/BOOTP.
int DhcpActive();
// 1 once the DHCP/BOOTP client has obtained its first lease.
int DhcpLeased();
// 1 when the device runs and its configuration names a time server.
int CNIPSntpActive();
