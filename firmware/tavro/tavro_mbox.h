// The API mailbox: threads other than the stack task read and change stack
// state only by writing one request into the single mailbox block,
// signalling scheduler row 4 and waiting until the stack task has served
// it.  One lock (feSemId) admits one caller at a time; a caller that waits
// longer than the API timeout gives up with 20.  A request given up before
// the stack task took it is dropped; one the stack task is serving is
// waited for, so that no answer ever reaches a caller that left.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"
#include "firmware/ossi/ossi.h"

// Request codes.
constexpr uint32_t TAVRO_API_OPEN_QN = 1;
constexpr uint32_t TAVRO_API_CLOSE_QN = 2;
constexpr uint32_t TAVRO_API_ACCESS_NV = 3;
constexpr uint32_t TAVRO_API_ACCESS_ADDRESS = 4;
constexpr uint32_t TAVRO_API_UPDATE_ADDRESS = 5;
constexpr uint32_t TAVRO_API_ACCESS_DOMAIN = 6;
constexpr uint32_t TAVRO_API_UPDATE_DOMAIN = 7;
constexpr uint32_t TAVRO_API_CREATE_NV = 8;
constexpr uint32_t TAVRO_API_UPDATE_NV = 9;
constexpr uint32_t TAVRO_API_UPDATE_CLONE_DOMAIN = 10;
constexpr uint32_t TAVRO_API_ACCESS_ALIAS = 11;
constexpr uint32_t TAVRO_API_UPDATE_ALIAS = 12;
constexpr uint32_t TAVRO_API_GO_CONFIGURED = 13;
constexpr uint32_t TAVRO_API_GO_UNCONFIGURED = 14;
constexpr uint32_t TAVRO_API_RETRIEVE_STATUS = 15;
constexpr uint32_t TAVRO_API_SET_CHANNEL_ID = 16;
constexpr uint32_t TAVRO_API_SET_LOCATION = 17;
constexpr uint32_t TAVRO_API_SET_NON_GROUP_TIMER = 18;
constexpr uint32_t TAVRO_API_NM_AUTH = 19;
constexpr uint32_t TAVRO_API_SET_SD_STRING = 20;
constexpr uint32_t TAVRO_API_SET_PROG_ID = 21;
constexpr uint32_t TAVRO_API_GET_NODE_ID = 22;
constexpr uint32_t TAVRO_API_CREATE_DYNAMIC_NV = 23;
constexpr uint32_t TAVRO_API_DELETE_DYNAMIC_NV = 24;
constexpr uint32_t TAVRO_API_GET_NV_INFO = 25;
constexpr uint32_t TAVRO_API_MAKE_NV_STATIC = 26;
constexpr uint32_t TAVRO_API_MAKE_NV_DYNAMIC = 27;
constexpr uint32_t TAVRO_API_GET_NV_SIZE = 28;
constexpr uint32_t TAVRO_API_DOWNLOAD_CONFIG = 29;
constexpr uint32_t TAVRO_API_START = 30;
constexpr uint32_t TAVRO_API_STOP = 31;
constexpr uint32_t TAVRO_API_GET_LOCATION = 32;
constexpr uint32_t TAVRO_API_RESET = 33;
constexpr uint32_t TAVRO_API_RESET_EX = 34;
constexpr uint32_t TAVRO_API_GET_CURRENT_XCVR = 35;
constexpr uint32_t TAVRO_API_GET_NV_RESOURCE_INFO = 36;
constexpr uint32_t TAVRO_API_EXT_REGISTER = 37;
constexpr uint32_t TAVRO_API_EXT_CALL = 38;
constexpr uint32_t TAVRO_API_CODES = 38;
// Several of the read requests above served back to back (tavro_api.h).
constexpr uint32_t TAVRO_API_BATCH = 39;

constexpr uint8_t TAVRO_API_TIMEOUT = 20;

// Block states.
constexpr uint32_t TAVRO_API_IDLE = 0;
constexpr uint32_t TAVRO_API_POSTED = 1;
constexpr uint32_t TAVRO_API_SERVING = 2;
constexpr uint32_t TAVRO_API_DONE = 3;

constexpr uint32_t TAVRO_API_REC = 1100;
constexpr uint32_t TAVRO_API_REC2 = 128;

// TavroApiBlock: the request code, the semaphore posted when it is served,
// the arguments (records copied in by value) and the results.
struct TavroApiBlock {
  uint32_t code;
  OssiSemId done_sem;
  volatile uint32_t state;
  KdiHandle handle;
  int32_t a[4];       // integer arguments and results
  void* p[3];         // pointers handed through (requests 37 and 38)
  uint8_t given[4];   // which records were given
  uint8_t rec[TAVRO_API_REC];
  uint8_t rec2[TAVRO_API_REC2];
  uint8_t result;
  uint8_t start_result;  // the stack task's start result
};

extern TavroApiBlock tavroApiData;

// A request's back end on the stack task; it sets block->result.
using TavroApiHandler = void (*)(TavroApiBlock* block);

// ---- the front-end pattern (for the request calls) ----------------------------
// Takes the API lock and starts a request: 0, or 20 (lock timeout or no
// stack).  The caller then fills the block.
int TavroApiBegin(uint32_t code);
// Signals row 4 and waits for the answer: 0 when served, 20 when not.
int TavroApiWait();
// Releases the API lock.
void TavroApiEnd();
