// The K852 extension of the configuration server.  Until it is built the
// registration succeeds and the server answers no extension request.
#pragma once

#include <cstdint>

struct cnip_cs_ctx;

// (server, device id) -> 0, negative on failure.
int32_t k852_cs_ext_register(cnip_cs_ctx* cs, uint16_t device_id);
