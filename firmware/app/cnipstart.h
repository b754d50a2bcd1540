// The CN/IP device's start and stop: the IP configuration, the platform's
// TCP/IP stack, the IP port of the port table and the CEA-852 device.
//
// Stand-in: the IP start comes with its own issue; until then no IP port
// is detected or started, so a platform with an IP port runs its chip
// ports only.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"
#include "firmware/tavro/tavro_stack.h"

// The K852 back-end the remote network interfaces are exported through.
extern k852_bectx* cnipBeCtx;

// 1 when the port table holds an IP port.
int EthPresent();
// 1 when the TCP/IP stack was configured for DHCP or BOOTP.
int DhcpActive();
int CNIPStart(int from_dhcp);
void InitDoneNotificationIP();
void IpAutoDetection(uint32_t port, const TavroQnInitParams* init, const char* sd);
