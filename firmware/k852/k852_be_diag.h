// The K852 back-end's diagnostics.  Until the back-end is built the plug-in
// registers and answers nothing.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"

int32_t k852_be_diag_init(k852_bectx* be);
