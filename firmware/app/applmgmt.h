// Escape module 0x82, version 4: the application firmware download.  A
// network management tool announces an image's size; a thread of the
// module prepares a firmware update (the update service chooses the
// image's place and makes room for it); the tool then writes the image
// window by window (a window is the part of the image that fills one
// flash sector) and asks for a commit after each, which a second thread
// carries out while the tool polls.  The module also answers the running
// firmware's identity and three identity values of the system tags.
//
// Commands 1 to 4 are refused while the device is locked by its
// configuration password.  The images carry no signature: the update
// service checks an image's header against the announced size before it
// moves anything and its data CRC after the last sector, and the boot
// loader starts only images whose checks pass.  Who may load an image is
// decided by the lock and the nodes' network-management authentication.
#pragma once

#include <atomic>
#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroMsgIn;
struct FmwUpdateCtx;

// Download states.
constexpr uint32_t APPL_DL_IDLE = 0;
constexpr uint32_t APPL_DL_READY = 1;       // a window may be written
constexpr uint32_t APPL_DL_WRITING = 2;     // data of the current window received
constexpr uint32_t APPL_DL_COMMITTING = 3;  // the commit thread runs
constexpr uint32_t APPL_DL_COMMITTED = 4;   // the next window is known
constexpr uint32_t APPL_DL_COMMIT_FAILED = 5;
constexpr uint32_t APPL_DL_PREPARING = 6;   // the prepare thread runs
constexpr uint32_t APPL_DL_PREPARED = 7;
constexpr uint32_t APPL_DL_PREPARE_FAILED = 8;

// Statuses of the answers.
constexpr uint8_t APPL_ST_DONE = 0;
constexpr uint8_t APPL_ST_BUSY = 1;
constexpr uint8_t APPL_ST_COMMIT_FAILED = 3;
constexpr uint8_t APPL_ST_FAILED = 4;
constexpr uint8_t APPL_ST_PREPARING = 5;

// A download that has seen no request for this long (states 1-5) is
// replaced by the next start, unless a commit runs.
constexpr uint32_t APPL_DL_STALE_S = 60;

// The download.  The two threads publish their results by storing the
// state last, after the window, the window offset and the context.
struct ApplDlCtrl {
  std::atomic<uint32_t> state;
  uint32_t window;         // image bytes of the current window (its sector's length)
  uint32_t size;           // announced by the start that began the download
  uint32_t last_activity;  // ticks since boot
  uint32_t window_offset;  // image offset of the current window
};
extern ApplDlCtrl applDlCtrl;
extern FmwUpdateCtx* applFmwUpd;

// Registers the module for all devices (for one device): the registry's
// result, non-zero on success.
int RegisterApplMgmtModule();
int RegisterApplMgmtModuleEx(KdiHandle device);
// 1: unacknowledged escape messages are not the module's.
int ProcessApplMgmtMessage(TavroMsgIn* message);
// 0 when the request was answered, 1 when it is not the module's.
int ProcessApplMgmtRequest(TavroMsgIn* request);
// The two thread bodies.
void ApplFlashPrepareThread(uintptr_t size, uintptr_t unused);
void ApplFlashThread(uintptr_t unused1, uintptr_t unused2);
