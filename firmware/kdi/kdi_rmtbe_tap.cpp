/*
 * Copies the frames of exported devices to the NIC module and reads the device counters on behalf
 * of a local and a remote reader. The frame taps take no section and rely on the exported flag of
 * the entry, while the counter read holds the device's section from the first register to the last
 * sum. The startup entry clears the exports and the module pointer, so registration and export
 * have to come after it.
 */
#include "firmware/kdi/kdi_rmtbe_tap.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"

KdiRmtBeEntry KdiRmtBeDev[KDI_DEVICE_COUNT];
k852_bectx* KdiRmtBeCtx = nullptr;
const KdiRmtBeNic* KdiRmtBeNicModule = nullptr;

namespace {

void reset_taps() {
  std::memset(static_cast<void*>(KdiRmtBeDev), 0, sizeof KdiRmtBeDev);
  KdiRmtBeCtx = nullptr;
  KdiRmtBeNicModule = nullptr;
}

}  // namespace

void KdiRmtBeRegisterNic(const KdiRmtBeNic* nic) { KdiRmtBeNicModule = nic; }

// Splits the record in place: the last KDI_TRAILER_SIZE bytes go over as the trailer, the rest as
// the frame. A record below 8 bytes is dropped silently.
void KdiRmtBeRcv(uint32_t index, const uint8_t* record, uint32_t length) {
  if (index >= KDI_DEVICE_COUNT || KdiRmtBeNicModule == nullptr || record == nullptr || length < 8) return;
  const KdiRmtBeEntry& e = KdiRmtBeDev[index];
  if (!KdiRmtBeIsExported(e)) return;
  KdiRmtBeNicModule->rcv(KdiRmtBeCtx, e.iface, record, length - KDI_TRAILER_SIZE, record + length - KDI_TRAILER_SIZE,
             KDI_TRAILER_SIZE, nullptr, 0);
}

void KdiRmtBeXmt(uint32_t index, const uint8_t* frame, uint32_t length) {
  if (index >= KDI_DEVICE_COUNT || KdiRmtBeNicModule == nullptr || frame == nullptr || length < 2) return;
  const KdiRmtBeEntry& e = KdiRmtBeDev[index];
  if (!KdiRmtBeIsExported(e)) return;
  // As the chip would have sent it: its CRC, and produced here.
  const uint16_t crc = L2CRC(frame, length);
  // The CRC goes high byte first: 0x1234 becomes 0x12, 0x34.
  const uint8_t trailer[KDI_TRAILER_SIZE] = {uint8_t(crc >> 8), uint8_t(crc), 0, 1, 0, 0};
  KdiRmtBeNicModule->rcv(KdiRmtBeCtx, e.iface, frame, length, trailer, KDI_TRAILER_SIZE, nullptr, 0);
}

// With local = 0 counters may be null, as the counts then go only into the entry's sums. Example:
// a remote read drains 5, so remote and pending are 5; the chip counts 2 more and a local read
// returns 7, leaving remote at 7 and pending at 0.
uint32_t KdiRmtBeGetCounters(uint32_t index, KdiDevice* dev, uint32_t* counters, uint8_t local) {
  if (local != 0 && counters == nullptr) return KDI_ERROR_POINTER_NULL;
  if (index >= KDI_DEVICE_COUNT || dev == nullptr || dev->cs == nullptr) return KDI_ERROR_CRITICAL_SECTION;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t s[KDI_COUNTER_COUNT] = {};
  s[0] = dev->counters[0];
  s[1] = dev->counters[1];
  if (dev->virt) {
    if (dev->ops.port_get_counters != nullptr) dev->ops.port_get_counters(dev);
    for (unsigned i = 2; i < KDI_COUNTER_COUNT; ++i) s[i] = dev->counters[i];
  } else {
    // The chip clears its counters when they are read; the order matters.
    if (KdiRd(dev, 28) & 0x20) s[0] += KdiRd16(dev, 32);
    s[2] = dev->counters[2] + KdiRd(dev, 48);
    KdiRd(dev, 42);
    s[3] = dev->counters[3] + KdiRd(dev, 49);
    s[4] = dev->counters[4] + KdiRd(dev, 50);
    s[5] = dev->counters[5] + KdiRd(dev, 51);
    s[6] = dev->counters[6] + KdiRd(dev, 52);
    s[9] = dev->counters[9] + KdiRd(dev, 55);
    s[8] = dev->counters[8] + KdiRd(dev, 54);
    s[7] = dev->counters[7] + KdiRd(dev, 53);
    s[10] = dev->counters[10] + KdiRd(dev, 56);
    dev->sticky[0] &= uint8_t(~0x04);
    dev->sticky[1] &= uint8_t(~0x01);
    dev->sticky[2] = 0;
  }
  // The software counts are already in s; left standing, the next read would add them again.
  for (uint32_t& c : dev->counters) c = 0;
  KdiRmtBeEntry& e = KdiRmtBeDev[index];
  if (KdiRmtBeIsExported(e)) {
    // This must precede the merge of pending into s, because pending counts entered remote when
    // they were drained.
    for (unsigned i = 0; i < KDI_COUNTER_COUNT; ++i) e.remote[i] += s[i];
    for (unsigned i = 0; i < KDI_COUNTER_COUNT; ++i) {
      if (local != 0) {
        s[i] += e.pending[i];
        e.pending[i] = 0;
      } else {
        e.pending[i] += s[i];
      }
    }
  }
  if (local != 0) {
    for (unsigned i = 0; i < KDI_COUNTER_COUNT; ++i) counters[i] += s[i];
  }
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  return KDI_OK;
}

BSP_STARTUP_ENTRY(kdi_rmtbe_tap, "kdi_rmtbe_tap", 31, nullptr, reset_taps);
