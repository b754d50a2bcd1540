// Remote network interface back-end: lets a client on the IP side use a
// local port as its own network interface.  The application exports chosen
// devices under interface numbers through the K852 back-end's NIC module;
// every frame read from or written to an exported device is then mirrored
// to the module, and the module's client may configure the port, set its
// service LED, read and write its registers, read its frame memory and read
// its counters.
//
// This module also holds the one counter read of every KDI device: the
// chip's counters clear when read, so a local and a remote reader share
// them here, each seeing every count once.
//
// The NIC module sits above KDI: it registers its entry points with
// KdiRmtBeRegisterNic when it starts.  Without them no port can be exported
// (KdiRmtBeInit gives 302).  Who may act on an exported port is the NIC
// module's to check; this module acts only for the back-end context of the
// last successful KdiRmtBeInit and only on exported interfaces.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"
#include "firmware/kdi/kdi_dev.h"
#include "firmware/kdi/kdi_rmtbe_tap.h"

// 0; 4 for a count of 0; 302 when the NIC module does not start.  Forgets
// every earlier export.
uint32_t KdiRmtBeInit(k852_bectx* context, uint32_t count, const void* descriptions);
// Exports the device of handle under the interface number: with a
// transceiver id the interface offers that one on xcvr_port; with id 0 the
// device's detected family, and a record (136 bytes) configures the port
// first.  0, 4 (no device handle, transceiver port above 2, or the number
// is exported for another device), 301 (record size), 21 (no transceiver),
// 3 (no memory), 302 (no KdiRmtBeInit), 303 (the NIC module refused), or the
// result of the identification status, the selection or the configuration.
uint32_t KdiRmtBeSetIfc(uint8_t iface, KdiHandle handle, uint32_t xcvr_id, uint8_t xcvr_port, uint8_t user_byte,
                        KdiRmtBeConfigCb callback, KdiUser user, const KdiRmtConfig* record, uint32_t size);
int32_t KdiRmtBeShutdown();
void KdiRmtBeNodeButton(k852_bectx* context, KdiHandle handle);

// Applies a configuration in the remote form and opens the chip's address
// filter completely.
uint32_t KdiRmtBeConvSetConfig(KdiHandle handle, const KdiRmtConfig* remote, KdiConfig* config);

// The port operations the NIC module calls in the back-end's thread.
int32_t KdiRmtBeQueryCounters(k852_bectx* be, uint8_t iface, uint32_t* counters, uint32_t user);
int32_t KdiRmtBeSetConfig(k852_bectx* be, uint8_t iface, const KdiRmtConfig* config, uint32_t user);
int32_t KdiRmtBeSetLedMode(k852_bectx* be, uint8_t iface, const uint32_t* mode, uint32_t user);
int32_t KdiRmtBeReadRegister(k852_bectx* be, uint8_t iface, uint32_t first, uint8_t* data, uint32_t count,
                             uint32_t user);
int32_t KdiRmtBeWriteRegister(k852_bectx* be, uint8_t iface, uint32_t first, const uint8_t* data, uint32_t count,
                              uint32_t user);
int32_t KdiRmtBeReadRam(k852_bectx* be, uint8_t iface, uint32_t address, uint8_t* data, uint32_t count,
                        uint32_t user);
