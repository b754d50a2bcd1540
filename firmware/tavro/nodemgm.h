// Network management of the nodes: the service pin message (row 9 + 2i),
// and the network-management and diagnostic requests.
#pragma once

#include <cstdint>

// Row 9 + 2i: sends device i's service pin message.
int32_t NmServicePinMessage(uint32_t device);
