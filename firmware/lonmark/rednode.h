// The diagnostic node of the Brisa Duo: the redundant port pair, the node
// with its functional blocks and their owner thread.
//
// Stand-in: the diagnostic node comes with the LonMark objects; until then
// the ports stay two plain ports, no node runs and service-button events
// are accepted and dropped.
#pragma once

#include <cstdint>

// 0 (the pair would be joined here).
int RedNodeEnableIf();
// The owner thread's body: ends at once.
void RedNodeThread(uintptr_t arg1, uintptr_t arg2);
// 0.
int RedNodeServbtnDeliver(int32_t port);

extern "C" void lonmark_rednode_register();
