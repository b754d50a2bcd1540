// The stack's API requests: the row that serves the API mailbox's requests
// on the stack task (the mailbox itself is tavro_mbox, the front ends of
// the table requests nvapi and the table operations that network
// management shares nvtables, which this header brings in).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/nvapi.h"
#include "firmware/tavro/nvtables.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_mbox.h"

// Row 4: serves the request in the block.
int32_t TavroApiCallBe(uint32_t);
