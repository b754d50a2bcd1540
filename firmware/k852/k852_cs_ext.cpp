#include "firmware/k852/k852_cs_ext.h"

int32_t k852_cs_ext_register(cnip_cs_ctx* cs, uint16_t) { return cs != nullptr ? 0 : -22; }
