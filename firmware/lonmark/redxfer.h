// Transfers to the twin: the twin router block copies, on request of the
// redundancy web pages, the device-monitor list ("Node Mon Cfg", by
// LonMark file transfer from this node to the twin's, while the twin's
// device monitor is held disabled) and parameter sets (the enabled state
// of a list of blocks and the values of a list of NVs, read here and
// written to the twin by network management and NV updates).  Both are
// step machines in the diagnostic node's thread, under the twin router's
// lock; one transfer of either kind runs at a time.  The twin runs the
// same firmware: its global NVs 0-3 are nviRequest, nvoStatus, nviFileReq
// and nvoFileStat.  A transfer always ends: a step that cannot be sent
// ends it with its failure, and a held-disabled device monitor that cannot
// be enabled again ends it with 1.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"

struct RedTwinXferStatus {
  uint32_t running;
  uint32_t result;  // 0 done; 1 a file step failed; 13 a parameter step failed;
                    // 10000 not run yet; any other: the file transfer's end code
};

constexpr uint32_t RED_XFER_MAX_BLOCKS = 15;
constexpr uint32_t RED_XFER_MAX_NVS = 31;

// 50 words.
struct RedTwinParamSet {
  uint32_t block_count;
  uint32_t blocks[RED_XFER_MAX_BLOCKS];
  uint32_t unused;
  uint32_t nv_count;
  uint32_t nvs[RED_XFER_MAX_NVS];
  uint32_t unused2;
};
static_assert(sizeof(RedTwinParamSet) == 200);

// 0 started; 22 a bad address (not subnet/node, node or subnet 0) or the
// block not started; 16 a transfer runs; 10000.
int RedTwinObjXferFileToTwin(const uint8_t* twin_address8, int16_t file_index, int16_t twin_object_index);
int RedTwinObjGetXferFileStatus(RedTwinXferStatus* status);
// The set is copied at the call; 22 also for more than 15 blocks or 31 NVs.
int RedTwinObjXferParamsToTwin(const uint8_t* twin_address8, const RedTwinParamSet* set);
int RedTwinObjGetXferParamsStatus(RedTwinXferStatus* status);

// ---- between the twin router and its transfers ----------------------------------------
// The twin router's side, for the transfers, handed over from above when
// the block is made: its recursive lock (0, or 10000), the diagnostic
// node, its state, the owner thread and the two event bits.  Until then
// the transfers see no block (the lock fails, not started, node 0).
struct RedXferTwinOps {
  int (*lock)();
  void (*unlock)();
  KdiHandle (*node)();
  bool (*started)();
  bool (*configured)();
  OssiThreadId (*thread)();
  uint32_t (*file_event)();
  uint32_t (*param_event)();
};
// The transfers' side, for the twin router: made with the block (0, or
// 12; the twin router's side is kept from then on), ended with it; a
// packet of the node that is a transfer's (1: consumed and released;
// called with the lock held); the event bits.
int RedXferInit(const RedXferTwinOps* twin);
void RedXferShutdown();
int RedXferPacketIn(void* packet);
int RedXferHandleEvent(uint32_t bits);
