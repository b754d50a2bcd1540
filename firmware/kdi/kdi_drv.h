// The chip driver's frame path, under every KDI device: the receive ring that
// the interrupt routine fills and the stack empties (records of a u16
// big-endian length, the frame and its 6-byte trailer), the transmit path
// into the chip's priority and normal buffers with software overflow queues,
// and the two event registrations with their callbacks.
//
// The driver operations take the device record; the API of kdi.h checks the
// handle and forwards here.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

// ---- transmit queue sets ----------------------------------------------------------
constexpr uint32_t KDI_XMT_QUEUE_SIZE = 512;
constexpr uint32_t KDI_XMT_SETS = 5;
constexpr uint32_t KDI_QUEUE_NORMAL = 0;
constexpr uint32_t KDI_QUEUE_PRIORITY = 1;
constexpr uint32_t KDI_QUEUE_PAIR = 2;  // records with one extra leading byte

struct KdiXmtQueue {
  uint8_t buf[KDI_XMT_QUEUE_SIZE];
  uint32_t size;
  uint32_t wr;
  uint32_t free;
};
struct KdiXmtBuf {
  uint8_t in_use;
  KdiXmtQueue q[3];
};
extern KdiXmtBuf KdiXmtBufs[KDI_XMT_SETS];

uint32_t KdiXmtBufOpen(KdiXmtBuf** out);
void KdiXmtBufClose(KdiXmtBuf* set);
void KdiXmtBufInit(KdiXmtBuf* set);
int KdiXmtBufEmpty(const KdiXmtBuf* set, uint32_t queue);
uint32_t KdiXmtBufWrite(KdiXmtBuf* set, uint32_t queue, uint8_t extra, const uint8_t* frame, uint32_t length);
// Moves whole queued records that fit into room to the chip's data register.
void KdiXmtBufXfer(KdiXmtBuf* set, uint32_t queue, uint32_t room, const KdiDevice* chip, uint32_t data_reg,
                   uint8_t ctrl);

// ---- events ---------------------------------------------------------------------------
// A callback remembered by the notification step, called after unlocking.
struct KdiPendingCallback {
  KdiEventCallback callback;
  KdiHandle handle;
  uint32_t events;
  KdiUser user;
};
// The notification step: fills up to two pending callbacks, returns how many.
uint32_t ProcessEventNotes(KdiEventReg* regs, uint32_t events, KdiPendingCallback* out);
void RunCallbacks(const KdiPendingCallback* cbs, uint32_t n);
void GetInterruptMask(const KdiDevice* dev, uint8_t* out);
void SetInterruptMaskReg(const KdiDevice* dev);

// Waits, with the device's section held on entry and on return, for chip
// status bits through a free registration (mask in event bits).  0, 5 no free
// registration, 8, 15 timeout.  The events seen are in *events.
uint32_t KdiDrvWaitStatus(KdiDevice* dev, uint32_t mask, uint32_t timeout_ms, uint32_t* events);
// Polls a notify cell once per tick for at most timeout_ms; true when set.
bool KdiDrvPollCell(volatile uint32_t* cell, uint32_t timeout_ms);

// ---- the frame path ---------------------------------------------------------------------
// From the port (read the ring) and to the port (write the chip or queue).
uint32_t KdiDrvGetPacketLength(KdiDevice* dev, uint32_t* length);
uint32_t KdiDrvReadPacket(KdiDevice* dev, uint8_t* buffer, uint32_t size, uint32_t* length);
uint32_t KdiDrvWritePacket(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written,
                           uint32_t flags, uint32_t timeout);
uint32_t KdiDrvWaitForEvent(KdiDevice* dev, KdiHandle handle, uint32_t mask, uint32_t* events,
                            KdiEventCallback callback, KdiUser user, uint32_t timeout_ms);
// The interrupt routine: from the chip interrupt for chip ports, from the
// producer for virtual devices.  0, 8, or 1003 / 1004 when a chip error was
// raised.
uint32_t KdiDrvCallBackInterrupt(KdiDevice* dev);
// The interrupt routine of a virtual device, entered with the device's
// section held by the producer that handed over its event; releases it.
uint32_t KdiDrvVirtualInterrupt(KdiDevice* dev);
// Raises a chip error from outside the interrupt; a second error before the
// first is read is ignored.
uint32_t KdiDrvCallBackError(KdiDevice* dev, uint32_t code);

// Wakes every blocking waiter of the device (event word 0) and clears both
// registrations.  Section held.
void KdiDrvResetRegistrations(KdiDevice* dev);
// The receive loop of a chip port: moves records from the chip's FIFO into
// the ring while they fit.  Section held.  0, or 1004 for a record longer
// than the ring; *kept counts the records kept.
uint32_t KdiDrvReceiveLoop(KdiDevice* dev, uint32_t* kept);

// Adds the chip's counter registers that status 1 bit 0 and the status 2
// bits name to the device's counter words; true when any was.
bool KdiDrvAddChipCounters(KdiDevice* dev, uint8_t status1, uint8_t status2);

// Ring helpers.
inline uint32_t KdiRingRead(const KdiDevice* d) { return (d->ring_wr + d->ring_free) % KDI_RING_SIZE; }
inline uint8_t KdiRingAt(const KdiDevice* d, uint32_t pos) { return d->ring[pos % KDI_RING_SIZE]; }
