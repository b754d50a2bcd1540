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

// ---- batches ------------------------------------------------------------------------------
// A batch is a list of read requests (TAVRO_API_GET_NODE_ID,
// TAVRO_API_RETRIEVE_STATUS) that one hold of the API lock and one run of
// row 4 serve in order, each by its own back end, as if each had been made
// alone: a caller that needs the same answers of several devices pays for
// one request instead of one each.
constexpr uint32_t TAVRO_API_BATCH_MAX = 16;

struct TavroApiBatchItem {
  uint32_t code;     // the request
  KdiHandle handle;  // its device
  uint8_t* out;      // the first `size` bytes of its record, when it succeeds
  uint32_t size;     // at most the request's record (6 bytes, 132 bytes)
  uint8_t result;    // the request's result code
};

// 0 when the stack served the batch (each item then holds its result); 12
// for an empty or too long list, an item of another request, a missing
// record or more bytes than the block holds; 20 when the lock or the answer
// timed out, every item's result then 20 as well.
int TavroApiBatch(TavroApiBatchItem* items, uint32_t count);
