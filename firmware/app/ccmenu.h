// The console's EIA-852 device menu (main-menu key 6, boards with
// Ethernet): the running configuration of the router's CEA-852 device (its
// configuration server, name, escrow and aggregation, MD5 authentication),
// the location string the K852 back-end keeps, and the device's own port
// stored in the IP configuration for the next start.  "x" hands the device
// and the back-end what was changed at once.
#pragma once

void UiCCConfigMenu();
