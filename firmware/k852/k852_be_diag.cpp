#include "firmware/k852/k852_be_diag.h"

int32_t k852_be_diag_init(k852_bectx* be) { return be != nullptr ? 0 : -22; }
