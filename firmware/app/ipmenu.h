// The console's IP configuration menu (main-menu key 5, boards with
// Ethernet): edits a working copy of the IP configuration, shows what the
// network stack runs with while an automatic address mode is on, and on
// "x" stores the copy: the link speed, the host name, the keep-alive ping
// and the automatic NAT discovery of the K852 back-end change at once,
// everything else with the next start.
#pragma once

void UiIPConfigMenu();
