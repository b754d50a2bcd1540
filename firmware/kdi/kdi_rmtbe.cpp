/*
 * Exports the node's KDI ports as numbered interfaces of a NIC module and carries out the module's
 * requests on them. KdiRmtBeInit has to succeed first: it hands the module the table of port
 * operations and empties the export table. KdiRmtBeSetIfc then describes one device to the module
 * and fills that device's entry. Later requests arrive with a context and an interface number,
 * which exported_entry turns back into the entry whose handle goes to the ordinary KDI calls.
 */
#include "firmware/kdi/kdi_rmtbe.h"

#include <atomic>
#include <cstring>
#include <new>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr.h"

namespace {

bool g_started = false;  // a KdiRmtBeInit succeeded

constexpr uint32_t kOwnRegisters = 0x80000000u;  // a sub-port's access goes to its parent's chip
constexpr uint32_t kOpenFilter = KDI_FILTER_TAKES_PART | KDI_FILTER_LONG_FRAMES | KDI_FILTER_SEE_ALL;  // every frame
// Bounds the walk, so a chain of next ids that runs in a circle still ends.
constexpr uint32_t kMaxFamily = 32;
constexpr uint32_t kNoMemory = 3;

uint32_t bit(uint32_t x, unsigned n) { return (x >> n) & 1; }

// The entry exported under the interface number for the context of the last
// KdiRmtBeInit, or none.
KdiRmtBeEntry* exported_entry(const k852_bectx* be, uint8_t iface) {
  if (!g_started || be == nullptr || be != KdiRmtBeCtx) return nullptr;
  for (KdiRmtBeEntry& e : KdiRmtBeDev) {
    // The export test matters for interface 0, because a cleared entry also holds iface 0 and
    // would match.
    if (KdiRmtBeIsExported(e) && e.iface == iface) return &e;
  }
  return nullptr;
}

// Walks the family of transceivers detected on the device: counts the ids
// and, with a list, records each with the transceiver ports it serves.
uint32_t walk_family(KdiHandle h, k852_nic_xcvr_item* list, uint32_t size, uint32_t* count) {
  *count = 0;
  // Id 0 is only the way in: the first pass counts nothing and just fetches the first real id from
  // next_id.
  uint32_t id = 0;
  for (;;) {
    KdiSelection sel{};
    sel.id[0] = id;
    KdiXcvrInfo info{};
    uint32_t r = KdiSelect(h, &sel, &info, nullptr, nullptr);
    if (r != KDI_OK) return r;
    if (id != 0) {
      // Ids beyond size are still counted but not stored, so the caller can tell that the list was
      // too short.
      if (list != nullptr && *count < size) {
        uint8_t ports = 0;
        for (uint32_t p = 0; p < 3; ++p) {
          // One bit for each port served: ports 0 and 2 give 1 | 4 = 5.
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

// Repacks the remote record into the bit layout of KdiConfig. It assigns into c without clearing
// it first.
void convert(const KdiRmtConfig& m, KdiConfig& c) {
  const uint32_t f = m.flags;
  // Fields are numbered from 4, so R(4) is m.r[0] and R(15) is m.r[11].
  auto R = [&](unsigned n) { return uint32_t(m.r[n - 4]); };
  // Field 7 sits below field 6 here, and bit 0 stays clear. With R(4)=2, R(7)=1, R(6)=0 and R(5)=5
  // the byte is 0x04 | 0x08 | 0xA0 = 0xAC.
  c.b[0] = uint8_t((R(4) & 3) << 1 | (R(7) & 1) << 3 | (R(6) & 1) << 4 | (R(5) & 7) << 5);
  c.b[1] = uint8_t(bit(f, 13) | (R(8) & 0x3F) << 1 | bit(f, 12) << 7);
  c.b[2] = uint8_t((R(9) & 3) | (R(10) & 0xF) << 2 | bit(f, 11) << 6 | bit(f, 10) << 7);
  // The flags run backwards against the target bits: flag 9 lands in bit 0, flag 8 in bit 1.
  c.b[3] = uint8_t(bit(f, 9) | bit(f, 8) << 1 | bit(f, 7) << 2 | (R(11) & 7) << 3 | bit(f, 6) << 6 | bit(f, 5) << 7);
  c.b[4] = uint8_t(bit(f, 4) | bit(f, 3) << 1 | bit(f, 2) << 2 | bit(f, 1) << 3 | bit(f, 0) << 4 | (R(12) & 7) << 5);
  c.b[5] = uint8_t((R(13) & 0x1F) | (R(14) & 7) << 5);
  c.b[6] = uint8_t(R(15));
  for (unsigned n = 1; n <= 19; ++n) c.W(n) = m.w[n - 1];
  // Must follow the copy loop, which would overwrite it. The bits are added to whatever filter the
  // record asks for.
  c.W(8) |= kOpenFilter;
  std::memcpy(c.enables, m.enables, sizeof c.enables);
  std::memcpy(c.p7, m.p7, sizeof c.p7);
  std::memcpy(c.e, m.e, sizeof c.e);
}

// With the flag down, exported_entry finds nothing and KdiRmtBeSetIfc refuses, whatever the table
// still holds, until KdiRmtBeInit succeeds again.
void reset_rmtbe() { g_started = false; }

}  // namespace

// When the module refuses, the function returns before it touches the table, so earlier exports
// and their context stay in force.
uint32_t KdiRmtBeInit(k852_bectx* context, uint32_t count, const void* descriptions) {
  if (count == 0) return KDI_ERROR_OUT_OF_RANGE;
  if (KdiRmtBeNicModule == nullptr) return KDI_ERROR_RMT_NIC_INIT;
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
  if (KdiRmtBeNicModule->init(context, &ops) != 0) return KDI_ERROR_RMT_NIC_INIT;
  // Every earlier export ends here; the mirrors stop before the entries go.
  for (KdiRmtBeEntry& e : KdiRmtBeDev) KdiRmtBeSetExported(e, false);
  for (KdiRmtBeEntry& e : KdiRmtBeDev) {
    std::memset(static_cast<void*>(&e), 0, sizeof e);
  }
  // Stored after the table is emptied, so the new context is not paired with an export made under
  // the earlier one.
  KdiRmtBeCtx = context;
  g_started = true;
  return KDI_OK;
}

// A nonzero xcvr_id exports that single transceiver port and ignores the record. With 0 the whole
// detected family is exported, and a record, if given, is applied to the device first. The entry's
// interface and handle change only after the module has accepted the description.
uint32_t KdiRmtBeSetIfc(uint8_t iface, KdiHandle handle, uint32_t xcvr_id, uint8_t xcvr_port, uint8_t user_byte,
                        KdiRmtBeConfigCb callback, KdiUser user, const KdiRmtConfig* record, uint32_t size) {
  if (handle < KDI_HANDLE_BASE || handle - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return KDI_ERROR_OUT_OF_RANGE;
  if (record != nullptr && xcvr_id == 0 && size != KDI_RMT_CONFIG_SIZE) return KDI_ERROR_RMT_RECORD_SIZE;
  if (!g_started || KdiRmtBeNicModule == nullptr) return KDI_ERROR_RMT_NIC_INIT;
  if (xcvr_id != 0 && xcvr_port > 2) return KDI_ERROR_OUT_OF_RANGE;
  const uint32_t index = handle - KDI_HANDLE_BASE;
  // One interface number names one device.
  for (uint32_t j = 0; j < KDI_DEVICE_COUNT; ++j) {
    // The device's own entry is skipped, so it can be exported again under the number it already
    // has.
    if (j != index && KdiRmtBeIsExported(KdiRmtBeDev[j]) && KdiRmtBeDev[j].iface == iface) {
      return KDI_ERROR_OUT_OF_RANGE;
    }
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
    // The first walk only counts, to size the list that the second one fills.
    r = walk_family(handle, nullptr, 0, &n);
    if (r != KDI_OK) return r;
    if (n == 0) return KDI_ERROR_NO_XCVR_FOUND;
    list = new (std::nothrow) k852_nic_xcvr_item[n];
    if (list == nullptr) return kNoMemory;
    uint32_t again = 0;
    r = walk_family(handle, list, n, &again);
    // A family that changed between the walks would leave items unfilled or dropped, for example 2
    // counted and then 3 found, so it is refused.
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
  const int32_t s = KdiRmtBeNicModule->set_iface(KdiRmtBeCtx, iface, &rec);
  // The list comes from new[] only after a walk; otherwise it points at the local item. Either way
  // rec.xcvrs is valid only during set_iface.
  if (list != &one) delete[] list;
  if (s != 0) return KDI_ERROR_RMT_NIC_IFACE;
  // Published last: a mirror sees the old export or the new one, never a mix.
  KdiRmtBeSetExported(e, false);
  e.iface = iface;
  e.handle = handle;
  e.callback = callback;
  e.user = user;
  KdiRmtBeSetExported(e, true);
  return KDI_OK;
}

int32_t KdiRmtBeShutdown() { return KdiRmtBeNicModule != nullptr ? KdiRmtBeNicModule->shutdown(KdiRmtBeCtx) : 0; }

// Works in the opposite direction to the port operations, from a handle to the interface number. A
// press on a port that is not exported is dropped silently.
void KdiRmtBeNodeButton(k852_bectx* context, KdiHandle handle) {
  if (!g_started || KdiRmtBeNicModule == nullptr || context == nullptr || context != KdiRmtBeCtx) return;
  if (handle < KDI_HANDLE_BASE || handle - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return;
  const KdiRmtBeEntry& e = KdiRmtBeDev[handle - KDI_HANDLE_BASE];
  if (KdiRmtBeIsExported(e) && e.handle == handle) KdiRmtBeNicModule->send_button_msg(context, e.iface);
}

// The register writes come after KdiSetConfig so that their values stand over what the
// configuration put there. On a later failure config already holds the converted record.
uint32_t KdiRmtBeConvSetConfig(KdiHandle handle, const KdiRmtConfig* remote, KdiConfig* config) {
  if (remote == nullptr || config == nullptr) return KDI_ERROR_POINTER_NULL;
  convert(*remote, *config);
  uint32_t r = KdiSetConfig(handle, config, nullptr);
  if (r != KDI_OK) return r;
  uint8_t r100 = 0;
  // Register 100 is read first because only its bits 4 and 5 are to be forced on: 0x41 becomes
  // 0x71. The five bytes written from 96 end on it.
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
  // counters may be null; otherwise it needs room for the entry's whole remote set, which is
  // copied under the device's critical section.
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
  // Runs only once the device has taken the configuration, and passes on the client's record, not
  // the converted one.
  if (r == KDI_OK && e->callback != nullptr) e->callback(e->handle, config, KDI_RMT_CONFIG_SIZE, e->user);
  return int32_t(r);
}

int32_t KdiRmtBeSetLedMode(k852_bectx* be, uint8_t iface, const uint32_t* mode, uint32_t) {
  KdiRmtBeEntry* e = exported_entry(be, iface);
  if (e == nullptr) return int32_t(KDI_ERROR_NO_XCVR_FOUND);
  if (mode == nullptr) return int32_t(KDI_ERROR_POINTER_NULL);
  return int32_t(KdiSetNodeLed(e->handle, *mode));
}

// The register and RAM operations return a byte count, so every KDI error becomes -1 instead of
// its own code.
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
  // Returns the length KdiReadRam reported, not the length asked for.
  return int32_t(done);
}

BSP_STARTUP_ENTRY(kdi_rmtbe, "kdi_rmtbe", 31, nullptr, reset_rmtbe);
