#include "firmware/kdi/kdi_rmtbe.h"

#include <atomic>
#include <cstring>
#include <new>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr.h"

KdiRmtBeEntry KdiRmtBeDev[KDI_DEVICE_COUNT];
k852_bectx* KdiRmtBeCtx = nullptr;

namespace {

const KdiRmtBeNic* g_nic = nullptr;
bool g_started = false;  // a KdiRmtBeInit succeeded

constexpr uint32_t kOwnRegisters = 0x80000000u;  // a sub-port's access goes to its parent's chip
constexpr uint32_t kOpenFilter = KDI_FILTER_TAKES_PART | KDI_FILTER_LONG_FRAMES | KDI_FILTER_SEE_ALL;  // every frame
constexpr uint32_t kMaxFamily = 32;
constexpr uint32_t kNoMemory = 3;

uint32_t bit(uint32_t x, unsigned n) { return (x >> n) & 1; }

// The exported flag is read without a lock by the mirrors: it is cleared
// before an entry changes and set after everything else is in place.
bool is_exported(const KdiRmtBeEntry& e) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(e.exported)).load(std::memory_order_acquire) != 0;
}
void set_exported(KdiRmtBeEntry& e, bool on) {
  std::atomic_ref<uint8_t>(e.exported).store(on ? 1 : 0, std::memory_order_release);
}

// The entry exported under the interface number for the context of the last
// KdiRmtBeInit, or none.
KdiRmtBeEntry* exported_entry(const k852_bectx* be, uint8_t iface) {
  if (!g_started || be == nullptr || be != KdiRmtBeCtx) return nullptr;
  for (KdiRmtBeEntry& e : KdiRmtBeDev) {
    if (is_exported(e) && e.iface == iface) return &e;
  }
  return nullptr;
}

// Walks the family of transceivers detected on the device: counts the ids
// and, with a list, records each with the transceiver ports it serves.
uint32_t walk_family(KdiHandle h, k852_nic_xcvr_item* list, uint32_t size, uint32_t* count) {
  *count = 0;
  uint32_t id = 0;
  for (;;) {
    KdiSelection sel{};
    sel.id[0] = id;
    KdiXcvrInfo info{};
    uint32_t r = KdiSelect(h, &sel, &info, nullptr, nullptr);
    if (r != KDI_OK) return r;
    if (id != 0) {
      if (list != nullptr && *count < size) {
        uint8_t ports = 0;
        for (uint32_t p = 0; p < 3; ++p) {
          if (info.ports[p]) ports = uint8_t(ports | 1u << p);
        }
        list[*count] = k852_nic_xcvr_item{id, ports};
      }
      ++*count;
    }
    id = info.next_id;
    if (id == 0 || *count >= kMaxFamily) return KDI_OK;
  }
}

void convert(const KdiRmtConfig& m, KdiConfig& c) {
  const uint32_t f = m.flags;
  auto R = [&](unsigned n) { return uint32_t(m.r[n - 4]); };
  c.b[0] = uint8_t((R(4) & 3) << 1 | (R(7) & 1) << 3 | (R(6) & 1) << 4 | (R(5) & 7) << 5);
  c.b[1] = uint8_t(bit(f, 13) | (R(8) & 0x3F) << 1 | bit(f, 12) << 7);
  c.b[2] = uint8_t((R(9) & 3) | (R(10) & 0xF) << 2 | bit(f, 11) << 6 | bit(f, 10) << 7);
  c.b[3] = uint8_t(bit(f, 9) | bit(f, 8) << 1 | bit(f, 7) << 2 | (R(11) & 7) << 3 | bit(f, 6) << 6 | bit(f, 5) << 7);
  c.b[4] = uint8_t(bit(f, 4) | bit(f, 3) << 1 | bit(f, 2) << 2 | bit(f, 1) << 3 | bit(f, 0) << 4 | (R(12) & 7) << 5);
  c.b[5] = uint8_t((R(13) & 0x1F) | (R(14) & 7) << 5);
  c.b[6] = uint8_t(R(15));
  for (unsigned n = 1; n <= 19; ++n) c.W(n) = m.w[n - 1];
  c.W(8) |= kOpenFilter;
  std::memcpy(c.enables, m.enables, sizeof c.enables);
  std::memcpy(c.p7, m.p7, sizeof c.p7);
  std::memcpy(c.e, m.e, sizeof c.e);
}

void reset_rmtbe() {
  std::memset(static_cast<void*>(KdiRmtBeDev), 0, sizeof KdiRmtBeDev);
  KdiRmtBeCtx = nullptr;
  g_nic = nullptr;
  g_started = false;
}

}  // namespace

void KdiRmtBeRegisterNic(const KdiRmtBeNic* nic) { g_nic = nic; }

uint32_t KdiRmtBeInit(k852_bectx* context, uint32_t count, const void* descriptions) {
  if (count == 0) return KDI_ERROR_OUT_OF_RANGE;
  if (g_nic == nullptr) return KDI_ERROR_RMT_NIC_INIT;
  k852_be_nic_ops ops{};
  ops.count = count;
  ops.capacity = count;
  ops.descriptions = static_cast<const k852_nic_il_item*>(descriptions);
  ops.user = 0;
  ops.query_counters = KdiRmtBeQueryCounters;
  ops.set_config = KdiRmtBeSetConfig;
  ops.set_led_mode = KdiRmtBeSetLedMode;
  ops.read_register = KdiRmtBeReadRegister;
  ops.write_register = KdiRmtBeWriteRegister;
  ops.read_ram = KdiRmtBeReadRam;
  if (g_nic->init(context, &ops) != 0) return KDI_ERROR_RMT_NIC_INIT;
  // Every earlier export ends here; the mirrors stop before the entries go.
  for (KdiRmtBeEntry& e : KdiRmtBeDev) set_exported(e, false);
  for (KdiRmtBeEntry& e : KdiRmtBeDev) {
    std::memset(static_cast<void*>(&e), 0, sizeof e);
  }
  KdiRmtBeCtx = context;
  g_started = true;
  return KDI_OK;
}

uint32_t KdiRmtBeSetIfc(uint8_t iface, KdiHandle handle, uint32_t xcvr_id, uint8_t xcvr_port, uint8_t user_byte,
                        KdiRmtBeConfigCb callback, KdiUser user, const KdiRmtConfig* record, uint32_t size) {
  if (handle < KDI_HANDLE_BASE || handle - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return KDI_ERROR_OUT_OF_RANGE;
  if (record != nullptr && xcvr_id == 0 && size != KDI_RMT_CONFIG_SIZE) return KDI_ERROR_RMT_RECORD_SIZE;
  if (!g_started || g_nic == nullptr) return KDI_ERROR_RMT_NIC_INIT;
  if (xcvr_id != 0 && xcvr_port > 2) return KDI_ERROR_OUT_OF_RANGE;
  const uint32_t index = handle - KDI_HANDLE_BASE;
  // One interface number names one device.
  for (uint32_t j = 0; j < KDI_DEVICE_COUNT; ++j) {
    if (j != index && is_exported(KdiRmtBeDev[j]) && KdiRmtBeDev[j].iface == iface) return KDI_ERROR_OUT_OF_RANGE;
  }
  KdiRmtBeEntry& e = KdiRmtBeDev[index];

  KdiStatus st{};
  st.type = KDI_STATUS_IDENT;
  uint32_t r = KdiGetStatus(handle, &st);
  if (r != KDI_OK) return r;
  k852_nic_iface_rec rec{};
  std::memcpy(rec.fixed.nid, st.data, sizeof rec.fixed.nid);
  rec.fixed.id22 = st.data[6];
  rec.fixed.id23 = st.data[7];
  rec.fixed.id24 = st.data[8];
  rec.fixed.ident = st.data[9];
  rec.fixed.revision = st.data[10];
  rec.fixed.user_byte = user_byte;

  k852_nic_xcvr_item one{};
  k852_nic_xcvr_item* list = nullptr;
  uint32_t n = 0;
  if (xcvr_id != 0) {
    // Nothing is configured: the client takes the port as it is.
    one = k852_nic_xcvr_item{xcvr_id, uint8_t(1u << xcvr_port)};
    list = &one;
    n = 1;
  } else {
    r = walk_family(handle, nullptr, 0, &n);
    if (r != KDI_OK) return r;
    if (n == 0) return KDI_ERROR_NO_XCVR_FOUND;
    list = new (std::nothrow) k852_nic_xcvr_item[n];
    if (list == nullptr) return kNoMemory;
    uint32_t again = 0;
    r = walk_family(handle, list, n, &again);
    if (r == KDI_OK && again != n) r = KDI_ERROR_NO_XCVR_FOUND;
    if (r == KDI_OK && record != nullptr) {
      r = KdiRmtBeConvSetConfig(handle, record, &e.config);
      if (r == KDI_OK && callback != nullptr) callback(handle, record, KDI_RMT_CONFIG_SIZE, user);
    }
    if (r != KDI_OK) {
      delete[] list;
      return r;
    }
  }
  rec.xcvr_count = uint16_t(n);
  rec.xcvr_capacity = n;
  rec.xcvrs = list;
  const int32_t s = g_nic->set_iface(KdiRmtBeCtx, iface, &rec);
  if (list != &one) delete[] list;
  if (s != 0) return KDI_ERROR_RMT_NIC_IFACE;
  // Published last: a mirror sees the old export or the new one, never a mix.
  set_exported(e, false);
  e.iface = iface;
  e.handle = handle;
  e.callback = callback;
  e.user = user;
  set_exported(e, true);
  return KDI_OK;
}

int32_t KdiRmtBeShutdown() { return g_nic != nullptr ? g_nic->shutdown(KdiRmtBeCtx) : 0; }

void KdiRmtBeNodeButton(k852_bectx* context, KdiHandle handle) {
  if (!g_started || g_nic == nullptr || context == nullptr || context != KdiRmtBeCtx) return;
  if (handle < KDI_HANDLE_BASE || handle - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return;
  const KdiRmtBeEntry& e = KdiRmtBeDev[handle - KDI_HANDLE_BASE];
  if (is_exported(e) && e.handle == handle) g_nic->send_button_msg(context, e.iface);
}

void KdiRmtBeRcv(uint32_t index, const uint8_t* record, uint32_t length) {
  if (index >= KDI_DEVICE_COUNT || g_nic == nullptr || record == nullptr || length < 8) return;
  const KdiRmtBeEntry& e = KdiRmtBeDev[index];
  if (!is_exported(e)) return;
  g_nic->rcv(KdiRmtBeCtx, e.iface, record, length - KDI_TRAILER_SIZE, record + length - KDI_TRAILER_SIZE,
             KDI_TRAILER_SIZE, nullptr, 0);
}

void KdiRmtBeXmt(uint32_t index, const uint8_t* frame, uint32_t length) {
  if (index >= KDI_DEVICE_COUNT || g_nic == nullptr || frame == nullptr || length < 2) return;
  const KdiRmtBeEntry& e = KdiRmtBeDev[index];
  if (!is_exported(e)) return;
  // As the chip would have sent it: its CRC, and produced here.
  const uint16_t crc = L2CRC(frame, length);
  const uint8_t trailer[KDI_TRAILER_SIZE] = {uint8_t(crc >> 8), uint8_t(crc), 0, 1, 0, 0};
  g_nic->rcv(KdiRmtBeCtx, e.iface, frame, length, trailer, KDI_TRAILER_SIZE, nullptr, 0);
}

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
  for (uint32_t& c : dev->counters) c = 0;
  KdiRmtBeEntry& e = KdiRmtBeDev[index];
  if (is_exported(e)) {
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

uint32_t KdiRmtBeConvSetConfig(KdiHandle handle, const KdiRmtConfig* remote, KdiConfig* config) {
  if (remote == nullptr || config == nullptr) return KDI_ERROR_POINTER_NULL;
  convert(*remote, *config);
  uint32_t r = KdiSetConfig(handle, config, nullptr);
  if (r != KDI_OK) return r;
  uint8_t r100 = 0;
  r = KdiReadRegister(handle, 100, &r100, 1);
  if (r != KDI_OK) return r;
  const uint8_t open[5] = {0xFF, 0xFF, 0x0F, 0x03, uint8_t(r100 | 0x30)};
  return KdiWriteRegister(handle, 96, open, sizeof open);
}

// ---- the port operations of the NIC module ---------------------------------------------

int32_t KdiRmtBeQueryCounters(k852_bectx* be, uint8_t iface, uint32_t* counters, uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return int32_t(KDI_ERROR_NO_XCVR_FOUND);
  KdiDevice* dev = KdiDeviceOf(e->handle);
  if (dev == nullptr) return int32_t(KDI_ERROR_INVALID_HANDLE);
  const uint32_t index = e->handle - KDI_HANDLE_BASE;
  uint32_t r = KdiRmtBeGetCounters(index, dev, nullptr, 0);
  if (r == KDI_OK && counters != nullptr && _KdiSysCSLock(dev->cs)) {
    std::memcpy(counters, e->remote, sizeof e->remote);
    _KdiSysCSUnlock(dev->cs);
  }
  return int32_t(r);
}

int32_t KdiRmtBeSetConfig(k852_bectx* be, uint8_t iface, const KdiRmtConfig* config, uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return int32_t(KDI_ERROR_NO_XCVR_FOUND);
  uint32_t r = KdiRmtBeConvSetConfig(e->handle, config, &e->config);
  if (r == KDI_OK && e->callback != nullptr) e->callback(e->handle, config, KDI_RMT_CONFIG_SIZE, e->user);
  return int32_t(r);
}

int32_t KdiRmtBeSetLedMode(k852_bectx* be, uint8_t iface, const uint32_t* mode, uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return int32_t(KDI_ERROR_NO_XCVR_FOUND);
  if (mode == nullptr) return int32_t(KDI_ERROR_POINTER_NULL);
  return int32_t(KdiSetNodeLed(e->handle, *mode));
}

int32_t KdiRmtBeReadRegister(k852_bectx* be, uint8_t iface, uint32_t first, uint8_t* data, uint32_t count,
                             uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return -1;
  return KdiReadRegister(e->handle, first | kOwnRegisters, data, count) == KDI_OK ? int32_t(count) : -1;
}

int32_t KdiRmtBeWriteRegister(k852_bectx* be, uint8_t iface, uint32_t first, const uint8_t* data, uint32_t count,
                              uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return -1;
  return KdiWriteRegister(e->handle, first | kOwnRegisters, data, count) == KDI_OK ? int32_t(count) : -1;
}

int32_t KdiRmtBeReadRam(k852_bectx* be, uint8_t iface, uint32_t address, uint8_t* data, uint32_t count,
                        uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return -1;
  uint32_t done = 0;
  if (KdiReadRam(e->handle, data, address | kOwnRegisters, count, &done) != KDI_OK) return -1;
  return int32_t(done);
}

BSP_STARTUP_ENTRY(kdi_rmtbe, "kdi_rmtbe", 31, nullptr, reset_rmtbe);
