// The escape-module registry: management modules registered under a
// module id receive the network-management messages with code 0x7D.
#pragma once

// The registry's start and end on the stack task.
void ESCInitModuleList();
void ESCCleanupModuleList();
