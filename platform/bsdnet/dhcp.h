// The DHCP client as the image sees it: a chain of callbacks that the
// client task calls at every change of its lease state, and the size of
// the DHCP messages it sends.
//
// On the simulated board the client is a stand-in fed by a simulated lease
// (a setting of the board; none by default).  Without a lease it reports
// discovery (state 0) at start and again every 10 s.  With one it reports
// 0 discovery, 1 request, configures the interface with the lease's
// address and netmask (and the stack's default gateway and name servers
// with the lease's), reports 2 bound, and at half the lease time 3
// before renewal followed by 2 again (or 0 when the lease has gone); when
// the lease then offered has another address, 4 comes before it is taken.
#pragma once

#include <cstdint>

// The record handed to every callback.
struct rtems_bsdnet_dhcp_event {
  uint32_t state;       // 0 discover, 1 request, 2 bound, 3 before renewal,
                        // 4 the server assigned another address
  uintptr_t arg;        // the argument registered with the callback
  uint32_t lease[7];    // address, netmask, gateway (network order), lease
                        // seconds, two name servers, server address
};
using rtems_bsdnet_dhcpc_callback = void (*)(rtems_bsdnet_dhcp_event* event);

int rtems_bsdnet_dhcpc_register(rtems_bsdnet_dhcpc_callback callback, uintptr_t arg);
int rtems_bsdnet_dhcpc_unregister(rtems_bsdnet_dhcpc_callback callback, uintptr_t arg);
int rtems_bsdnet_dhcpc_get_cfg(uint32_t* size);
int rtems_bsdnet_dhcpc_set_cfg(const uint32_t* size);

// Size of the DHCP messages the client sends (548 by default).
extern uint32_t dhcp_cfg;

// Starts the client task on the first interface (the stack's start does
// this when the configuration asks for DHCP); 0 or -1.
int bsdnet_dhcp_start();
// Stops it (tests); it reports nothing more.
void bsdnet_dhcp_stop();
// The gateway of the lease in use (network order), 0 when none.
uint32_t bsdnet_dhcp_gateway();
