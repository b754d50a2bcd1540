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
#include "firmware/kdi/kdi.h"

using KdiRmtConfig = k852_nic_config;
constexpr uint32_t KDI_RMT_CONFIG_SIZE = sizeof(KdiRmtConfig);

// The NIC module's entry points, in its result convention (0, negative on
// failure).  set_iface, send_button_msg and shutdown wait for the
// back-end's thread; rcv only queues.
struct KdiRmtBeNic {
  int32_t (*init)(k852_bectx* be, const k852_be_nic_ops* ops);
  int32_t (*set_iface)(k852_bectx* be, uint8_t iface, const k852_nic_iface_rec* rec);
  int32_t (*rcv)(k852_bectx* be, uint8_t iface, const uint8_t* frame, uint32_t length, const uint8_t* trailer,
                 uint32_t trailer_length, const uint8_t* extra, uint32_t extra_length);
  int32_t (*send_button_msg)(k852_bectx* be, uint8_t iface);
  int32_t (*shutdown)(k852_bectx* be);
};
// Registers the NIC module (none: no module).  The table must stay.
void KdiRmtBeRegisterNic(const KdiRmtBeNic* nic);

// Called after each successful remote configuration with the record.
using KdiRmtBeConfigCb = uint32_t (*)(KdiHandle handle, const KdiRmtConfig* record, uint32_t size, KdiUser user);

struct KdiRmtBeEntry {
  uint8_t exported;  // set last when an export is complete
  uint8_t iface;
  KdiHandle handle;
  uint32_t remote[KDI_COUNTER_COUNT];   // everything counted while exported
  uint32_t pending[KDI_COUNTER_COUNT];  // drained by remote reads, not yet seen locally
  KdiConfig config;                     // as last converted from the remote form
  KdiRmtBeConfigCb callback;
  KdiUser user;
};
extern KdiRmtBeEntry KdiRmtBeDev[KDI_DEVICE_COUNT];
extern k852_bectx* KdiRmtBeCtx;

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

// Mirrors of the frame path (after a read that returned a record, after a
// successful write of a frame).
void KdiRmtBeRcv(uint32_t index, const uint8_t* record, uint32_t length);
void KdiRmtBeXmt(uint32_t index, const uint8_t* frame, uint32_t length);
// The counter read: local = 1 adds every count once into counters.
uint32_t KdiRmtBeGetCounters(uint32_t index, KdiDevice* dev, uint32_t* counters, uint8_t local);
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
