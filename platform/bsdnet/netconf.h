// Between the parts of the board's network stack: the configuration the
// stack keeps (host name, domain name, gateway, name servers), set by the
// stack's start (netif.cpp) and the DHCP client (dhcp.cpp).
#pragma once

#include "platform/bsdnet/ifnet.h"

// Host name, domain name, gateway and name servers of the configuration
// handed to rtems_bsdnet_initialize_network.
void bsdnet_conf_apply(const rtems_bsdnet_config* config);
// The interface's address has changed (stack's lock held): the host name's
// entry follows it.
void bsdnet_conf_address_changed();
// A DHCP lease was taken (network order; 0 = none): the default gateway
// and the name servers become the lease's.
void bsdnet_conf_lease(uint32_t gateway, const uint32_t* dns, int count);
// Forgets the kept configuration (tests, bsdnet_shutdown).
void bsdnet_conf_reset();
