// The remote back-end's taps on every KDI device: the mirrors of the frame
// path to the NIC module, and the one counter read of every device, which a
// local and a remote reader share (the chip's counters clear when read, so
// each reader sees every count once).  The interface calls these on every
// read, write and counter read; the exports themselves are kdi_rmtbe.
#pragma once

#include <atomic>
#include <cstdint>

#include "firmware/include/k852_records.h"
#include "firmware/kdi/kdi_dev.h"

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

// The registered NIC module, or none.
extern const KdiRmtBeNic* KdiRmtBeNicModule;

// The exported flag is read without a lock by the mirrors: it is cleared
// before an entry changes and set after everything else is in place.
inline bool KdiRmtBeIsExported(const KdiRmtBeEntry& e) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(e.exported)).load(std::memory_order_acquire) != 0;
}
inline void KdiRmtBeSetExported(KdiRmtBeEntry& e, bool on) {
  std::atomic_ref<uint8_t>(e.exported).store(on ? 1 : 0, std::memory_order_release);
}

// Mirrors of the frame path (after a read that returned a record, after a
// successful write of a frame).
void KdiRmtBeRcv(uint32_t index, const uint8_t* record, uint32_t length);
void KdiRmtBeXmt(uint32_t index, const uint8_t* frame, uint32_t length);
// The counter read: local = 1 adds every count once into counters.
uint32_t KdiRmtBeGetCounters(uint32_t index, KdiDevice* dev, uint32_t* counters, uint8_t local);
