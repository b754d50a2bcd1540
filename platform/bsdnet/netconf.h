// Between the parts of the board's network stack: the configuration the
// stack keeps (netconf.cpp) and the interface address the socket side maps
// (socket.cpp), told by the interface side (netif.cpp, dhcp.cpp).
#pragma once

#include "platform/bsdnet/netif.h"

// Host name, domain name, gateway and name servers of the configuration
// handed to rtems_bsdnet_initialize_network.
void bsdnet_conf_apply(const rtems_bsdnet_config* config);
// The interface's address has changed (stack's lock held): the socket side
// and the host name's entry follow it.
void bsdnet_note_address(ifnet* ifp);
void bsdnet_conf_address_changed();
// A DHCP lease was taken (network order; 0 = none): the default gateway
// and the name servers become the lease's.
void bsdnet_conf_lease(uint32_t gateway, const uint32_t* dns, int count);
// Forgets the kept configuration (tests, bsdnet_shutdown).
void bsdnet_conf_reset();
