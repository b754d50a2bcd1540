// The CEA-709 stack's records and its stack-wide state: the init record,
// the per-device open record, the device record of each stack device and
// what the stack task and its layers share across devices.  One task owns
// all of it (see tavro_stack.h).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/noderec.h"
#include "firmware/tavro/pktrec.h"

// The stack-wide init record: 17 words (see TavroInitStackInitStruct).
struct TavroInitParams {
  int32_t w[17];
};
constexpr int32_t TAVRO_INIT_MARKER = 0xCAFE;

// Words of TavroInitParams.
constexpr int TAVRO_IP_MSG_BUFFERS = 0;
constexpr int TAVRO_IP_MSG_DATA = 1;
constexpr int TAVRO_IP_RESP_BUFFERS = 2;
constexpr int TAVRO_IP_RESP_DATA = 3;
constexpr int TAVRO_IP_RCV_BUFFERS = 4;
constexpr int TAVRO_IP_RCV_DATA = 5;
constexpr int TAVRO_IP_TRANSACTIONS = 6;
constexpr int TAVRO_IP_CONFIRM_BATCH = 7;
constexpr int TAVRO_IP_MARKER = 8;
constexpr int TAVRO_IP_SLOT_POLICY = 10;
constexpr int TAVRO_IP_START_WAIT = 11;
constexpr int TAVRO_IP_STORAGE = 12;
constexpr int TAVRO_IP_API_TIMEOUT = 13;
constexpr int TAVRO_IP_FILE_VERSION = 14;
constexpr int TAVRO_IP_APP_NV_NM = 16;

// The per-device open record: 20 words.
struct TavroQnInitParams {
  int32_t w[20];
};
// Words of TavroQnInitParams.
constexpr int TAVRO_QN_DOMAINS = 0;
constexpr int TAVRO_QN_ADDRESSES = 1;
constexpr int TAVRO_QN_NVS = 2;
constexpr int TAVRO_QN_ALIASES = 3;
constexpr int TAVRO_QN_TAGS = 4;
constexpr int TAVRO_QN_PROGRAM_ID = 5;  // 8 bytes in words 5 and 6
constexpr int TAVRO_QN_NO_SELFDOC = 9;
constexpr int TAVRO_QN_NV_HOST = 10;
constexpr int TAVRO_QN_CLOCK_HZ = 12;
constexpr int TAVRO_QN_CLOCK_CODE = 13;
constexpr int TAVRO_QN_MARKER = 14;
constexpr int TAVRO_QN_SEND_UNCONFIGURED = 15;
constexpr int TAVRO_QN_CAPABILITY = 16;
constexpr int TAVRO_QN_FILE_VERSION = 17;
constexpr int TAVRO_QN_CLASSIC = 18;
constexpr int TAVRO_QN_SP_FILTER = 19;

// A device's packet-in callback, with its user value.
using TavroPacketCallback = void (*)(KdiHandle handle, uintptr_t user);
// The global packet-in signal function, called with the device record or
// null.
using TavroSignalFunc = void (*)(TavroUnitCtx* dev);

// Statistics of a device: the twelve node counters, the lock byte, the
// two packet counters and 24 further words (the chip's counters first).
struct TavroNodeStats {
  uint16_t counters[12];
  uint8_t lock;
  uint8_t spare;
  uint32_t held_out;  // outgoing packets held by the stack
  uint32_t held_in;   // received packets handed to the application, not yet taken
  uint32_t words[24];
};

// The service layer's counters of a device (module 0x80 reports them).
struct TavroSvcCounters {
  uint32_t trans_hwm;       // transactions in progress: high-water mark
  uint32_t trans;           // transactions in progress
  uint32_t recs_taken;      // transaction records taken from the pool
  uint32_t recs_recycled;   // records recycled from this device
  uint32_t no_record;       // transactions refused for want of a record
  uint32_t rcv_errors;      // frames that could not be read or were malformed
  uint32_t xmt_errors;      // frames the chip did not take
  uint32_t slow_made;       // slow-list entries ever made
  uint32_t active, active_hwm, waiting, waiting_hwm, pending, pending_hwm, slow, slow_hwm;
  uint32_t auth_failures;   // replies that failed the check
  uint32_t challenges;      // challenges sent
};

// The device states.
constexpr int32_t TAVRO_DEV_CLOSED = 0;
constexpr int32_t TAVRO_DEV_OPENED = 1;
constexpr int32_t TAVRO_DEV_RUNNING = 2;

// One stack device: one opened KDI device and one CEA-709 node.
struct TavroUnitCtx {
  KdiHandle handle;  // 0 while closed; also the stack's device handle
  int32_t index;
  int32_t state;
  uint32_t stored;   // the last download found stored node data
  uint8_t* nv_bytes;  // per NV: claimed since the download (static NVs)
  TavroNodeStats stats;
  uint32_t xmt_flags;  // handed to the chip with every frame
  // Index tables, rebuilt from the tables.
  uint32_t* sel_index;  // selector index items
  uint32_t sel_count;
  TavroMsgOut** nv_pending;     // per NV: its update not yet sent
  TavroMsgOut** alias_pending;  // per alias
  uint16_t* group_index;  // per domain 256 entries: address index, 0xFFFF none
  // Transport, session and receive state of the layers above.
  void* xmt;
  void* rcv;
  void* tcs;
  TavroSvcCounters svc;
  TavroQnInitParams params;  // the accepted open parameters
  TavroNode node;
  TavroPacketCallback callback;
  uintptr_t callback_user;
  PacketQueue rcv_queue;
};

// The sizes of a device's tables as it was opened with them (never below 0).
inline int32_t TavroTableSize(const TavroUnitCtx* dev, int word) {
  const int32_t n = dev->params.w[word];
  return n > 0 ? n : 0;
}
inline int32_t TavroDomainCount(const TavroUnitCtx* dev) { return TavroTableSize(dev, TAVRO_QN_DOMAINS); }
inline int32_t TavroAddressCount(const TavroUnitCtx* dev) { return TavroTableSize(dev, TAVRO_QN_ADDRESSES); }
inline int32_t TavroNvCount(const TavroUnitCtx* dev) { return TavroTableSize(dev, TAVRO_QN_NVS); }
inline int32_t TavroAliasCount(const TavroUnitCtx* dev) { return TavroTableSize(dev, TAVRO_QN_ALIASES); }
// Whether index names an entry of the device's domain table.
inline bool TavroDomainIndexOk(const TavroUnitCtx* dev, int32_t index) {
  return index >= 0 && index < TavroDomainCount(dev) && dev->node.domains != nullptr;
}
// Whether the device is open and running.
inline bool TavroDevRunning(const TavroUnitCtx* dev) { return dev != nullptr && dev->state == TAVRO_DEV_RUNNING; }

// ---- stack-wide state ----------------------------------------------------------
extern TavroInitParams stackInitGlobals;
extern volatile uint32_t stackRunning;
extern int32_t iNumQnRequested;
extern int32_t iNumQnPresent;
extern TavroUnitCtx* unitCtx;
extern OssiSemId feSemId;
extern OssiSemId beSemId;
extern OssiThreadId ossiStackTid;
// The API call's timeout (word 13 of the init record, else this default).
constexpr uint32_t TAVRO_API_DEFAULT_TIMEOUT_MS = 60000;
extern uint32_t apiCallTimeout;
extern TavroSignalFunc globSignalFunc;
extern TavroGlbMem GlbMem;
extern int32_t qnDevNamesLoaded;
extern uint32_t ulRcvTimerTableValues[16];
extern uint32_t ulRcvTimerTableTicks[16];
extern char cApplDisplayName[16];
extern uint32_t uiApplTypeCode;

// The default packet-in signal function: nothing.
void TavroSignalPacketInDefault(TavroUnitCtx* dev);

// ---- lookups over the device records -----------------------------------------
// The device record of a handle, or null.
TavroUnitCtx* GetQnCtxFromHandle(KdiHandle h);
// The index of an opened device, -1 when unknown.
int32_t GetQnIndexFromHandler(KdiHandle h);
// The handle of device index i, 0 when i is not below the device count.
KdiHandle GetHandlerFromQnIndex(int32_t i);
