// KDI, the chip device interface: every place where CEA-709 frames are sent
// and received (the Quenel chip ports, the virtual CN/IP port, the null port
// and the MNI sub-ports) is a device of one fixed 26-entry table, opened by
// name and addressed by a handle afterwards.
//
// This module owns opening and closing under the global init lock, the
// making of the device table, the chip interrupt entry and the routing of
// every API call to the chip driver, the virtual back-ends, the
// redundant-pair driver or the remote back-end's taps.  The records, the
// device table and the names are kdi_dev, which this header brings in.
// KDI has no thread: it runs in the caller's thread and, for chip ports, in
// the chip interrupt.
//
// Every call returns one of the KDI_* result codes below (0 = success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

// ---- the API ------------------------------------------------------------------------------
KdiHandle KdiOpen(const char* name);
uint32_t KdiClose(KdiHandle h);
uint32_t KdiDownload(KdiHandle h, const void* data, uint32_t length);
uint32_t KdiSetConfig(KdiHandle h, const KdiConfig* cfg, const uint8_t* table);
uint32_t KdiGetConfig(KdiHandle h, KdiConfig* cfg, uint8_t* table);
uint32_t KdiSetSTIConfig(KdiHandle h, const uint8_t* p7);
uint32_t KdiClearRefData(KdiHandle h);
uint32_t KdiSetNodeId(KdiHandle h, const uint8_t* id);
uint32_t KdiGetNodeId(KdiHandle h, uint8_t* id);
uint32_t KdiSetDomainTE(KdiHandle h, uint32_t index, const uint8_t* entry);
uint32_t KdiGetDomainTE(KdiHandle h, uint32_t index, uint8_t* entry);
uint32_t KdiSetGroup(KdiHandle h, uint32_t domain, uint32_t group, uint32_t member);
uint32_t KdiGetGroup(KdiHandle h, uint32_t domain, uint32_t group, uint8_t* member);
uint32_t KdiSetFilter(KdiHandle h, uint32_t filter);
uint32_t KdiGetFilter(KdiHandle h, uint32_t* filter);
uint32_t KdiWaitForEvent(KdiHandle h, uint32_t mask, uint32_t* events, KdiEventCallback callback, KdiUser user,
                         uint32_t timeout_ms);
// The frame path.  From the port: the length of the next received record
// and the record itself (the frame and its 6-byte trailer), taken out of
// the port's receive ring.  To the port: one frame into the chip's
// transmit buffer (or its queue), or to a virtual port's producer.
uint32_t KdiGetPacketLength(KdiHandle h, uint32_t* length);
uint32_t KdiReadPacket(KdiHandle h, uint8_t* buffer, uint32_t size, uint32_t* length);
uint32_t KdiWritePacket(KdiHandle h, const uint8_t* frame, uint32_t length, uint32_t* written, uint32_t flags,
                        uint32_t timeout);
uint32_t KdiGetCounters(KdiHandle h, uint32_t* counters);
uint32_t KdiGetStatus(KdiHandle h, KdiStatus* status);
uint32_t KdiGetLastError(KdiHandle h, uint32_t* error);
uint32_t KdiSetNodeLed(KdiHandle h, uint32_t value);
uint32_t KdiGetNodeLed(KdiHandle h, uint32_t* value);
uint32_t KdiSetCommPortDir(KdiHandle h, uint32_t value);
uint32_t KdiGetCommPortDir(KdiHandle h, uint32_t* value);
uint32_t KdiSetCommPortOut(KdiHandle h, uint32_t value);
uint32_t KdiGetCommPortOut(KdiHandle h, uint32_t* value);
uint32_t KdiGetCommPortIn(KdiHandle h, uint32_t* value);
uint32_t KdiSetSprom(KdiHandle h, uint32_t value);
uint32_t KdiGetSprom(KdiHandle h, uint32_t* value);
uint32_t KdiGetRamInfo(KdiHandle h, KdiRamInfo* info);
uint32_t KdiReadRam(KdiHandle h, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiWriteRam(KdiHandle h, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiReadRegister(KdiHandle h, uint32_t first, uint8_t* buffer, uint32_t count);
uint32_t KdiWriteRegister(KdiHandle h, uint32_t first, const uint8_t* buffer, uint32_t count);
// KdiSelect, KdiGetDeviceInfo and KdiSelectSetupInfo: kdi_xcvr.h.

// ---- inside KDI ------------------------------------------------------------------------------
// 1 with the init lock held, 0 when it cannot be had.
int KdiCreateEnterInitLock();
// Releases the init lock; false when that fails.
bool KdiLeaveInitLock();
// mode 0 normal; mode 1 probing (no back-end, no interrupt vector).
uint32_t KdiOpenInt(const char* name, KdiHandle* out, uint32_t mode);
uint32_t KdiCloseInt(KdiHandle h, uint32_t mode);
// Every table back as at power-on (registered as the module's reset).
void KdiResetState();
// From the chip: the interrupt entry of the chip ports, which runs the
// interrupt routine that fills the receive ring.
void KdiIsr(rtems_vector_number vector);
