/*
 * Lets several sub-port devices share one parent port by way of a channel record. A sub-port's
 * backend is its KdiMniDev, whose channel number picks the MniChannel entry with the parent
 * handle, receive buffer and owner. Received records go from KdiMniRcvCallback through
 * drain_parent and inject_all into KdiL2Receive; a sent frame goes to the parent and by inject_all
 * to the siblings. KdiMniInitDev and then KdiMniOpen have to run before the operations in
 * KdiPortOps. Those that call the parent or siblings enter with the sub-port's section held, give
 * it up for the call and take it again.
 */
#include "firmware/kdi/kdi_mni.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_cnip.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr_detect.h"

KdiMniDev KdiMniDevs[KDI_MNI_COUNT];
MniChannelRecord MniChannel[KDI_MNI_CHANNELS];

namespace {

// Cleared by reset_mni; the first open, detection or transceiver selection after that builds the
// channel table again.
bool g_channels_ready = false;

constexpr uint32_t kNullType = 9;            // the null channel's "transceiver": virtual backplane
constexpr uint32_t kMaxCnipSubport = 8;
// Counter words the sub-ports take over from the parent (the others are
// counted by each sub-port's own receive path).
constexpr uint32_t kParentWords[] = {2, 3, 4, 5, 7, 8, 9, 10};

// Lays out the device indexes by channel. Chip sub-ports start at device index 7, so chip port 3
// gets first = 7 + 2 * 3 = 13 and owns indexes 13 and 14. KdiMniInitDev does the inverse sum, and
// the two must agree.
void init_channels() {
  for (MniChannelRecord& c : MniChannel) {
    std::memset(static_cast<void*>(&c), 0, sizeof c);
    // Zero is a valid sub-port number, so the cleared record needs -1 to say that nobody owns the
    // channel.
    c.owner = -1;
  }
  for (uint32_t p = 0; p < KDI_CHIP_PORTS; ++p) {
    MniChannel[p].first = KDI_INDEX_SUB_CHIP + 2 * p;
    MniChannel[p].count = 2;
  }
  MniChannelRecord& cnip = MniChannel[KDI_INDEX_CNIP];
  cnip.first = KDI_INDEX_SUB_CNIP;
  cnip.count = 3;
  cnip.cnip = 1;
  cnip.cnip_instance = 0;
  MniChannelRecord& null = MniChannel[KDI_INDEX_NULL];
  null.first = KDI_INDEX_SUB_NULL;
  null.count = 6;
  g_channels_ready = true;
}

KdiMniDev& mni_of(KdiDevice* d) { return *static_cast<KdiMniDev*>(d->backend); }
MniChannelRecord& channel_of(KdiDevice* d) { return MniChannel[mni_of(d).channel]; }
KdiCnipDev* cnip_of(const MniChannelRecord& ch) {
  return static_cast<KdiCnipDev*>(KdiDevices[KDI_INDEX_CNIP + ch.cnip_instance].backend);
}

// The owner test and change, kept apart from other tasks doing the same.
struct NoDispatch {
  // Holds off other tasks but not interrupts, which is enough here because the receive callback
  // does not touch the owner.
  NoDispatch() { _Thread_Disable_dispatch(); }
  ~NoDispatch() { _Thread_Enable_dispatch(); }
  NoDispatch(const NoDispatch&) = delete;
  NoDispatch& operator=(const NoDispatch&) = delete;
};

// Hands a frame to every open sub-port of the channel that takes part in
// traffic, in sub-port order, but the sender.
void inject_all(const MniChannelRecord& ch, const KdiDevice* sender, const uint8_t* frame, const uint8_t* trailer,
                uint32_t length) {
  for (uint32_t i = 0; i < ch.count; ++i) {
    KdiDevice* s = &KdiDevices[ch.first + i];
    // The receive path passes a null sender, so no sub-port is left out there; on transmit the
    // sender must not hear its own frame.
    if (s == sender || s->open_count == 0 || (s->filter & KDI_FILTER_TAKES_PART) == 0) continue;
    KdiL2Receive(s, frame, trailer, length);
  }
}

// A record of the parent that does not fit the channel's buffer: each
// sub-port that would have heard it counts a frame too long.
void count_too_long(const MniChannelRecord& ch) {
  for (uint32_t i = 0; i < ch.count; ++i) {
    KdiDevice* s = &KdiDevices[ch.first + i];
    if (s->open_count == 0 || (s->filter & KDI_FILTER_TAKES_PART) == 0 || s->cs == nullptr) continue;
    if (!_KdiSysCSLock(s->cs)) continue;
    // Word 6 is missing from kParentWords, so KdiMniGetCounters does not add the parent's count on
    // top of this one.
    ++s->counters[6];
    _KdiSysCSUnlock(s->cs);
  }
}

// Moves the CN/IP port's routing-information slot to sub-port 0 and takes
// eight more; on a failure every slot is given back.
bool take_cri_slots(const MniChannelRecord& ch) {
  KdiCnipDev* c = cnip_of(ch);
  // Clears slot numbers left from an earlier open, so that the give-back loop below cannot release
  // one of those.
  for (int32_t& s : c->sub_slot) s = -1;
  c->sub_slot[0] = c->own_slot;
  // The slot is moved, not shared: with own_slot at -1 it has one holder, and KdiMniClose releases
  // it with the others.
  c->own_slot = -1;
  for (uint32_t i = 1; i < KDI_CNIP_SUB_SLOTS; ++i) {
    c->sub_slot[i] = KdiCnipRegisterSlot(c);
    if (c->sub_slot[i] >= 0) continue;
    for (int32_t& s : c->sub_slot) {
      KdiCnipReleaseSlot(c, s);
      s = -1;
    }
    return false;
  }
  return true;
}

void drain_parent(KdiHandle parent, MniChannelRecord& ch) {
  for (;;) {
    uint32_t len = 0;
    if (KdiCall.get_packet_length(parent, &len) != KDI_OK || len == 0) return;
    uint32_t n = 0;
    if (KdiCall.read_packet(parent, ch.rx, KDI_MNI_BUFFER, &n) != KDI_OK || n == 0) return;
    // len is the record as the parent announced it, n what was copied into the 260-byte buffer. A
    // 300-byte record is counted and dropped instead of being handed on cut short.
    if (len > KDI_MNI_BUFFER) {
      count_too_long(ch);
      continue;
    }
    if (n < KDI_TRAILER_SIZE) continue;  // no frame in it
    // The trailer is the tail of the record and the frame is what stands before it. The test above
    // keeps the unsigned subtraction from wrapping.
    inject_all(ch, nullptr, ch.rx, ch.rx + n - KDI_TRAILER_SIZE, n - KDI_TRAILER_SIZE);
  }
}

}  // namespace

// ---- the sub-port's operations -------------------------------------------------------

uint32_t KdiMniSetConfig(KdiDevice* dev, const KdiConfig* cfg) {
  KdiMniDev& m = mni_of(dev);
  MniChannelRecord& ch = channel_of(dev);
  // Registering the callback below may deliver waiting records in this very thread, into this
  // sub-port too, so its section is not held across the parent calls.
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  const int32_t me = int32_t(m.subport);
  bool owner = false;
  {
    NoDispatch guard;
    // The first sub-port to get here claims the channel. The others leave the parent alone and
    // still return KDI_OK.
    if (ch.owner < 0) ch.owner = me;
    owner = ch.owner == me;
  }
  uint32_t r = KDI_OK;
  if (owner && m.has_parent) {
    // The parent takes every frame; each sub-port's own filter decides.
    KdiConfig c = *cfg;
    // The filter is replaced in a copy, so the caller's configuration keeps the sub-port's own
    // filter.
    c.W(8) = KDI_MNI_PARENT_FILTER;
    r = KdiCall.set_config(ch.parent, &c, nullptr);
    if (r == KDI_OK) {
      r = KdiCall.wait_for_event(ch.parent, KDI_EVENT_RECEIVE, nullptr, KdiMniRcvCallback,
                                 reinterpret_cast<KdiUser>(&ch), 0xFFFFFFFFu);
    }
  }
  if (owner) {
    if (r == KDI_OK) {
      const uint8_t* e = cfg->e;
      // The id is stored most significant byte first: bytes 0, 0, 1, 2 give 258. An id of 0 means
      // none was given, and the choice stored by KdiMniSelectXcvr is taken.
      uint32_t id = uint32_t(e[12]) << 24 | uint32_t(e[13]) << 16 | uint32_t(e[14]) << 8 | e[15];
      uint32_t port = e[1] & 3u;
      if (id == 0) {
        id = m.xcvr_id;
        port = m.xcvr_port;
      }
      ch.xcvr_id = id;
      ch.xcvr_port = port;
    } else {
      // The parent is not set up as this sub-port asked: the next sub-port
      // configured takes the channel over.
      NoDispatch guard;
      // Tested again because this sub-port may have been closed, and the channel claimed by
      // another, while the parent calls ran.
      if (ch.owner == me) ch.owner = -1;
    }
  }
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  return r;
}

uint32_t KdiMniSetFilter(KdiDevice* dev) {
  MniChannelRecord& ch = channel_of(dev);
  if (!ch.cnip) return KDI_OK;
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  // Each sub-port is announced on the IP channel as a node of its own.
  const KdiCnipDev* c = cnip_of(ch);
  uint32_t r = KdiCnipSetCri(c->instance, c->sub_slot[mni_of(dev).subport], dev->filter, dev->table);
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  return r;
}

uint32_t KdiMniGetCounters(KdiDevice* dev) {
  KdiMniDev& m = mni_of(dev);
  MniChannelRecord& ch = channel_of(dev);
  if (!m.has_parent) return KDI_OK;
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t r = KdiCall.get_counters(ch.parent, ch.parent_counters);
  uint32_t now[KDI_COUNTER_COUNT];
  std::memcpy(now, ch.parent_counters, sizeof now);
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (r != KDI_OK) return r;
  // The parent's words are running totals: what is new since this sub-port
  // last looked is counted here once.
  for (uint32_t w : kParentWords) dev->counters[w] += now[w] - m.baseline[w];
  std::memcpy(m.baseline, now, sizeof now);
  return KDI_OK;
}

uint32_t KdiMniTransmit(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t, uint32_t) {
  KdiMniDev& m = mni_of(dev);
  MniChannelRecord& ch = channel_of(dev);
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t r = KDI_OK;
  if (frame != nullptr && length != 0) {
    const uint16_t crc = L2CRC(frame, length);
    // No chip supplies a trailer for frames passed between siblings, so one is made here: the CRC,
    // high byte first, and zero status bytes.
    const uint8_t trailer[KDI_TRAILER_SIZE] = {uint8_t(crc >> 8), uint8_t(crc), 0, 0, 0, 0};
    // What the parent refuses did not go on the wire, and the sender hears
    // so; the siblings hear the frame all the same.
    if (m.has_parent) {
      uint32_t written = 0;
      r = KdiCall.write_packet(ch.parent, frame, length, &written, 0, 0);
    }
    inject_all(ch, dev, frame, trailer, length);
  }
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  return r;
}

uint32_t KdiMniClose(KdiDevice* dev) {
  KdiMniDev& m = mni_of(dev);
  MniChannelRecord& ch = channel_of(dev);
  {
    NoDispatch guard;
    // Ownership is given up even while siblings stay open, so the next one configured can drive
    // the parent.
    if (ch.owner == int32_t(m.subport)) ch.owner = -1;
  }
  for (uint32_t i = 0; i < ch.count; ++i) {
    const KdiDevice* s = &KdiDevices[ch.first + i];
    // The closing device is left out of the test, since its own open count may not be zero yet.
    if (s != dev && s->open_count != 0) return KDI_OK;
  }
  if (ch.parent == 0) return KDI_OK;  // the null channel stays open
  ch.open = 0;
  ch.owner = -1;
  if (ch.cnip) {
    KdiCnipDev* c = cnip_of(ch);
    for (int32_t& s : c->sub_slot) {
      KdiCnipReleaseSlot(c, s);
      s = -1;
    }
  }
  const KdiHandle parent = ch.parent;
  KdiCall.close(parent);
  ch.parent = 0;
  return KDI_OK;
}

namespace {

void reset_mni() {
  std::memset(static_cast<void*>(KdiMniDevs), 0, sizeof KdiMniDevs);
  std::memset(static_cast<void*>(MniChannel), 0, sizeof MniChannel);
  g_channels_ready = false;
}

}  // namespace

void KdiMniInitDev(uint32_t index) {
  KdiMniDev& m = KdiMniDevs[index - KDI_INDEX_SUB_CHIP];
  m = KdiMniDev{};
  if (index < KDI_INDEX_SUB_CNIP) {
    // Index 10 gives (10 - 7) / 2 = channel 1 and (10 - 7) % 2 = sub-port 1.
    m.channel = (index - KDI_INDEX_SUB_CHIP) / 2;
    m.subport = (index - KDI_INDEX_SUB_CHIP) % 2;
    m.has_parent = 1;
  } else if (index < KDI_INDEX_SUB_NULL) {
    m.channel = KDI_INDEX_CNIP;
    m.subport = index - KDI_INDEX_SUB_CNIP;
    m.has_parent = 1;
  } else {
    m.channel = KDI_INDEX_NULL;
    m.subport = index - KDI_INDEX_SUB_NULL;
    m.has_parent = 0;
  }
}

uint32_t KdiMniOpen(KdiDevice* dev, const char* parent_name) {
  if (!g_channels_ready) init_channels();
  if (dev->backend == nullptr) return 1;
  KdiMniDev& m = mni_of(dev);
  MniChannelRecord& ch = MniChannel[m.channel];
  if (m.subport >= ch.count || (ch.cnip && m.subport > kMaxCnipSubport)) return 1;
  if (!ch.open) {
    // KdiMniClose clears open first and parent last, so a parent without open means a close is
    // still under way.
    if (ch.parent != 0) return 1;
    if (m.has_parent) {
      const KdiHandle parent = KdiCall.open(parent_name);
      if (parent == 0) return 1;
      uint32_t type = 0;
      uint32_t value = 0;
      // The result is kept for KdiMniDetectXcvr; a failed detection does not stop the open.
      ch.detect_result = int32_t(DetectXcvr(parent - KDI_HANDLE_BASE, &type, &value));
      ch.detect_type = type;
      ch.detect_value = value;
      ch.parent = parent;
      if (ch.cnip && !take_cri_slots(ch)) {
        KdiCall.close(parent);
        // Back to the state before the attempt, so that a later open can try the parent again.
        ch.parent = 0;
        return 1;
      }
    } else {
      ch.detect_result = 0;
      ch.detect_type = kNullType;
      ch.detect_value = 0;
    }
    ch.owner = -1;
    ch.xcvr_id = 0;
    ch.xcvr_port = 0;
    ch.open = 1;
  }
  dev->ops = KdiPortOps{
      .port_set_config = KdiMniSetConfig,
      .port_set_filter = KdiMniSetFilter,
      .port_get_counters = KdiMniGetCounters,
      .port_transmit = KdiMniTransmit,
      .port_close = KdiMniClose,
  };
  // Starting from the totals last fetched for the channel keeps older parent events out of this
  // sub-port's counters.
  std::memcpy(m.baseline, ch.parent_counters, sizeof m.baseline);
  m.xcvr_id = 0;
  m.xcvr_port = 0;
  return 0;
}

uint32_t KdiMniDetectXcvr(KdiDevice* dev, uint32_t* type, uint32_t* value) {
  if (!g_channels_ready) init_channels();
  const MniChannelRecord& ch = channel_of(dev);
  if (type != nullptr) *type = ch.detect_type;
  if (value != nullptr) *value = ch.detect_value;
  return uint32_t(ch.detect_result);
}

uint32_t KdiMniSelectXcvr(KdiDevice* dev, uint32_t* id, uint32_t* port) {
  if (KdiIndexOf(dev) < KDI_INDEX_SUB_CHIP || id == nullptr || port == nullptr) return KDI_ERROR_CHANNEL_NO_XCVR;
  if (!g_channels_ready) init_channels();
  KdiMniDev& m = mni_of(dev);
  if (*id != KDI_XCVR_CHANNEL) {
    // Only stored here: it takes effect when this sub-port configures the channel as its owner
    // with an id of 0 in the configuration.
    m.xcvr_id = *id;
    m.xcvr_port = *port;
    return KDI_OK;
  }
  const MniChannelRecord& ch = channel_of(dev);
  if (ch.xcvr_id == 0) return KDI_ERROR_CHANNEL_NO_XCVR;
  *id = ch.xcvr_id;
  *port = ch.xcvr_port;
  return KDI_OK;
}

uint32_t KdiMniReadRam(KdiDevice* dev, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done) {
  const MniChannelRecord& ch = channel_of(dev);
  if (ch.parent == 0) {
    // The count is set even on refusal, so the caller does not go by an old value.
    if (done != nullptr) *done = 0;
    return KDI_ERROR_NOT_SUPPORTED;
  }
  return KdiCall.read_ram(ch.parent, buffer, address, length, done);
}

uint32_t KdiMniWriteRam(KdiDevice* dev, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done) {
  const MniChannelRecord& ch = channel_of(dev);
  if (ch.parent == 0) {
    if (done != nullptr) *done = 0;
    return KDI_ERROR_NOT_SUPPORTED;
  }
  return KdiCall.write_ram(ch.parent, buffer, address, length, done);
}

uint32_t KdiMniReadRegister(KdiDevice* dev, uint32_t first, uint8_t* buffer, uint32_t count) {
  const MniChannelRecord& ch = channel_of(dev);
  if (ch.parent == 0) return KDI_ERROR_NOT_SUPPORTED;
  return KdiCall.read_register(ch.parent, first, buffer, count);
}

// The registers belong to the shared parent, so a write through one sub-port acts on its siblings
// as well.
uint32_t KdiMniWriteRegister(KdiDevice* dev, uint32_t first, const uint8_t* buffer, uint32_t count) {
  const MniChannelRecord& ch = channel_of(dev);
  if (ch.parent == 0) return KDI_ERROR_NOT_SUPPORTED;
  return KdiCall.write_register(ch.parent, first, buffer, count);
}

void KdiMniRcvCallback(KdiHandle parent, uint32_t, KdiUser user) {
  auto* ch = reinterpret_cast<MniChannelRecord*>(user);
  if (ch == nullptr) return;
  // Runs in the interrupt for a chip parent, but also in the thread that
  // registered it when records were waiting: the interrupt then only asks
  // the running drain to look again.
  rtems_interrupt_level level = rtems_interrupt_disable();
  if (ch->rx_busy) {
    ch->rx_again = 1;
    rtems_interrupt_enable(level);
    return;
  }
  ch->rx_busy = 1;
  rtems_interrupt_enable(level);
  for (;;) {
    drain_parent(parent, *ch);
    level = rtems_interrupt_disable();
    // The test and the clearing of rx_busy share one interrupt-off stretch. An interrupt between
    // them would set rx_again and leave, and its records would wait with nobody draining.
    if (ch->rx_again == 0) {
      ch->rx_busy = 0;
      rtems_interrupt_enable(level);
      return;
    }
    // Cleared before the next drain, so a request that arrives during that drain is kept.
    ch->rx_again = 0;
    rtems_interrupt_enable(level);
  }
}

BSP_STARTUP_ENTRY(kdi_mni, "kdi_mni", 31, nullptr, reset_mni);
