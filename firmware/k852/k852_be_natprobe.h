// The K852 back-end's NAT probe: a peer tells the router the address under
// which it saw it.  Until the back-end is built the plug-in registers and
// probes nothing.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"

// (back-end, 8-byte record) -> 0, negative on failure.
int32_t k852_be_probe_init(k852_bectx* be, const uint8_t record[8]);
