// The records of KDI, the chip device interface: result codes, handles and
// the fixed device table, the records of the calls, the device record with
// its register access, and the tables every part of the interface works on
// (see kdi.h for the interface itself).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/executive/executive.h"
#include "platform/hw/bus.h"

using KdiHandle = uint32_t;
// Callback user values are machine words so that they can carry a pointer.
using KdiUser = uintptr_t;
// Called after the device's critical section is released: in interrupt
// context for chip ports, in the producer's context for virtual devices.  It
// must only signal a thread and never block.
using KdiEventCallback = void (*)(KdiHandle handle, uint32_t events, KdiUser user);

// ---- result codes ------------------------------------------------------------
constexpr uint32_t KDI_OK = 0;
constexpr uint32_t KDI_ERROR_INVALID_HANDLE = 1;  // bad handle, not open, unknown name, absent port
constexpr uint32_t KDI_ERROR_BACKEND = 2;         // open: CN/IP port; close: old handler not restored
constexpr uint32_t KDI_ERROR_POINTER_NULL = 3;    // also: sub-port could not be opened
constexpr uint32_t KDI_ERROR_OUT_OF_RANGE = 4;    // also: device already open
constexpr uint32_t KDI_ERROR_NO_SLOT = 5;         // also: driver could not be opened
constexpr uint32_t KDI_ERROR_NO_CHIP = 6;         // vector not taken, controller does not answer
constexpr uint32_t KDI_ERROR_PAIR = 7;            // redundant pair could not be opened
constexpr uint32_t KDI_ERROR_CRITICAL_SECTION = 8;
constexpr uint32_t KDI_ERROR_NO_MEMORY = 10;
constexpr uint32_t KDI_ERROR_STI_ABORTED = 11;
constexpr uint32_t KDI_ERROR_ACK_EMPTY = 12;
constexpr uint32_t KDI_ERROR_BUFFER_SIZE = 13;
constexpr uint32_t KDI_ERROR_QUEUE_FULL = 14;
constexpr uint32_t KDI_ERROR_TIMEOUT = 15;
constexpr uint32_t KDI_ERROR_NOT_SUPPORTED = 16;
constexpr uint32_t KDI_ERROR_NO_NODE_ID = 19;
constexpr uint32_t KDI_ERROR_CRI = 20;              // CN/IP routing information not set
constexpr uint32_t KDI_ERROR_NO_XCVR_FOUND = 21;
constexpr uint32_t KDI_ERROR_CHANNEL_NO_XCVR = 22;
constexpr uint32_t KDI_ERROR_XCVR_NOT_DETECTED = 203;
constexpr uint32_t KDI_ERROR_RMT_RECORD_SIZE = 301;
constexpr uint32_t KDI_ERROR_RMT_NIC_INIT = 302;
constexpr uint32_t KDI_ERROR_RMT_NIC_IFACE = 303;
// Last-error values of a chip port.
constexpr uint32_t KDI_LAST_ERROR_XMT_BUFFER = 1003;
constexpr uint32_t KDI_LAST_ERROR_RCV_BUFFER = 1004;

// ---- handles and the device table ----------------------------------------------
constexpr KdiHandle KDI_HANDLE_BASE = 0x10000000;
constexpr uint32_t KDI_DEVICE_COUNT = 26;
constexpr uint32_t KDI_CHIP_PORTS = 5;
constexpr uint32_t KDI_INDEX_CNIP = 5;
constexpr uint32_t KDI_INDEX_NULL = 6;
constexpr uint32_t KDI_INDEX_SUB_CHIP = 7;   // 7 + 2 x port + sub-port
constexpr uint32_t KDI_INDEX_SUB_CNIP = 17;  // 17 + sub-port (0..2)
constexpr uint32_t KDI_INDEX_SUB_NULL = 20;  // 20 + sub-port (0..5)

// Event bits of KdiWaitForEvent and of the callbacks.
constexpr uint32_t KDI_EVENT_SERVICE_PIN = 0x2;
constexpr uint32_t KDI_EVENT_RECEIVE = 0x4;
constexpr uint32_t KDI_EVENT_STATUS0_BIT4 = 0x10;
constexpr uint32_t KDI_EVENT_STATUS0_BIT5 = 0x20;
constexpr uint32_t KDI_EVENT_NORMAL_FREE = 0x200;
constexpr uint32_t KDI_EVENT_PRIORITY_FREE = 0x400;
constexpr uint32_t KDI_EVENT_STI_BYTE = 0x1000;
constexpr uint32_t KDI_EVENT_STATUS1_BIT5 = 0x2000;
constexpr uint32_t KDI_EVENT_STI_FAILED = 0x4000;
constexpr uint32_t KDI_EVENT_CHANGED = 0x10000;
constexpr uint32_t KDI_EVENT_CHIP_ERROR = 0x1000000;
constexpr uint32_t KDI_EVENT_ACCEPTED = 0x01016636;

// Transmit flags of KdiWritePacket.
constexpr uint32_t KDI_XMT_PRIORITY = 0x01;
constexpr uint32_t KDI_XMT_IGNORE_PRIORITY_BIT = 0x02;
constexpr uint32_t KDI_XMT_SELFTEST = 0x20;
constexpr uint32_t KDI_XMT_WAIT_SENT = 0x40;
constexpr uint32_t KDI_XMT_NO_START = 0x80;

// ---- records ---------------------------------------------------------------------

// A device's chip configuration: seven bit-field bytes B0-B6, a spare byte,
// the words W1-W19, the interrupt-enable block, the seven special-purpose
// transceiver parameters P7 and the bytes E0-E15.
struct KdiConfig {
  uint8_t b[7];
  uint8_t spare;
  uint32_t w[19];
  uint8_t enables[4];
  uint8_t p7[7];
  uint8_t e[16];

  uint32_t& W(unsigned n) { return w[n - 1]; }
  uint32_t W(unsigned n) const { return w[n - 1]; }
};

constexpr uint32_t KDI_TABLE_SIZE = 92;  // the address table
constexpr uint32_t KDI_RING_SIZE = 2048;
constexpr uint32_t KDI_TRAILER_SIZE = 6;
constexpr uint32_t KDI_COUNTER_COUNT = 11;

// Status record of KdiGetStatus: the type, then its data (data[i] is byte
// 4 + i of the record).
struct KdiStatus {
  uint32_t type;
  uint8_t data[16];
};
constexpr uint32_t KDI_STATUS_IDENT = 0;
constexpr uint32_t KDI_STATUS_LINE = 1;
constexpr uint32_t KDI_STATUS_LAST_RCV = 2;
constexpr uint32_t KDI_STATUS_POINTERS = 3;
constexpr uint32_t KDI_STATUS_XCVR_READBACK = 4;

struct KdiRamInfo {
  uint32_t size;       // in/out: frame memory size, 0 asks for detection
  uint32_t page_size;  // size used for the page register
  uint32_t passed;     // 1 when the march test passed
  uint32_t fail_addr;  // first failing address
};

// Selection record of KdiSelect: the transceiver id wanted on transceiver
// ports 0, 1 and 2, and the port in use.
struct KdiSelection {
  uint32_t reserved[2];
  uint32_t id[3];
  uint32_t port;
};

constexpr size_t KDI_TEXT = 65;
struct KdiXcvrInfo {
  char chip_text[KDI_TEXT];
  char chip_model[KDI_TEXT];
  uint8_t zero0;
  uint8_t one;
  uint32_t clock_hz;
  uint32_t clock_hz2;
  uint8_t ff[2];
  char short_name[KDI_TEXT];
  char description[KDI_TEXT];
  uint8_t ports[3];     // 1 when usable on transceiver port 0, 1, 2
  uint8_t rate_search;  // 1 for the RS-485 family
  uint8_t zero1;
  uint32_t mem_size;
  uint32_t mem_size2;
  uint32_t bit_rate;
  uint32_t second_rate;
  uint32_t figure1;
  uint32_t next_id;
  uint32_t usable_rate;
  uint32_t type;
  uint32_t figure2;
};

struct KdiDeviceInfo {
  uint8_t free;  // 0 when the device is in use
  char iface[KDI_TEXT];
  char chip[KDI_TEXT];
  char medium[KDI_TEXT];
  uint32_t subports;
  char first_sub[KDI_TEXT];
  uint32_t kind;  // 1 chip, 2 CN/IP, 3 null
  uint32_t reserved;
};

// ---- the device record -------------------------------------------------------------

struct KdiDevice;
struct KdiSysCS;
struct KdiXmtBuf;

// The five operations of a virtual device (slots 1-4 are called with the
// device's critical section held and return with it held).
struct KdiPortOps {
  uint32_t (*port_set_config)(KdiDevice* dev, const KdiConfig* cfg);
  uint32_t (*port_set_filter)(KdiDevice* dev);
  uint32_t (*port_get_counters)(KdiDevice* dev);
  uint32_t (*port_transmit)(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t flags,
                            uint32_t timeout);
  uint32_t (*port_close)(KdiDevice* dev);
};

struct KdiEventReg {
  rtems_id task;
  KdiHandle handle;
  uint32_t mask;
  uint32_t* events;
  volatile uint32_t* notify;
  KdiEventCallback callback;
  KdiUser user;
  uint32_t timeout;
  uint8_t waiting;
};

// What the configuration leaves in the device for the driver.
struct KdiCfgShadow {
  uint8_t r96, r97, r98, r99, r100;  // filter images C0, C1, C2, register 99, C4
  uint16_t rx_start, prio_start, norm_start, end;
  uint32_t timing[2];
  uint8_t keep_mode;
  uint8_t switch_flag;
};

struct KdiDevice {
  uint32_t open_count;
  uint32_t chip;  // register base of a chip port; else the device's own index
  uint8_t revision;
  uint32_t last_error;
  KdiEventReg reg[2];
  uint8_t ien[3];     // the device's own interrupt enables
  uint8_t sticky[3];  // status bits seen since the counters were last read
  uint32_t led;
  uint8_t ctrl;  // persistent bits of control register 101
  uint32_t w18, w19;
  uint32_t counters[KDI_COUNTER_COUNT];
  uint8_t ring[KDI_RING_SIZE];
  uint32_t ring_wr;
  uint32_t ring_free;
  uint32_t pending_len;  // length of a chip frame that did not fit the ring
  KdiXmtBuf* xmt;
  uint8_t tx_ien;  // bit 1 normal buffer, bit 2 priority buffer
  KdiSysCS* cs;
  KdiConfig config;
  KdiCfgShadow shadow;
  // The cell of a configuration settling wait while one runs (a close sets
  // it early).  Blocking waiters poll cells of their own, which the
  // registrations point to while they wait, so nothing polls freed memory.
  volatile uint32_t* sti_notify;
  uint8_t virt;
  // Hand-over from a virtual device's producer to the interrupt path.
  uint32_t posted;
  uint32_t inj_len;
  const uint8_t* inj_frame;
  const uint8_t* inj_trailer;
  uint32_t filter;  // last receive filter word of a virtual device
  void* backend;
  KdiPortOps ops;
  uint8_t sw_filter;
  uint8_t table[KDI_TABLE_SIZE];
  uint8_t rx_status[5];  // images of registers 36-40
  uint32_t ipg_excess;
  uint32_t pair_role;
  void* pair;
  uint32_t pair_idx[2];
  uint8_t pair_sub;
  // A service-pin request that the interrupt entry acknowledged.
  uint8_t service_pin;
};

// ---- the tables of the interface --------------------------------------------------------

struct KdiInterfaceEntry {
  uint32_t base;    // register block of the port controller, 0 = absent
  uint32_t vector;  // its interrupt vector
};

extern KdiDevice KdiDevices[KDI_DEVICE_COUNT];
extern KdiInterfaceEntry KdiInterface[KDI_DEVICE_COUNT];
extern KdiDevice* KdiIsrTable[RTEMS_VECTOR_COUNT];
extern rtems_isr_entry KdiOldIsr[RTEMS_VECTOR_COUNT];
extern uint32_t KdiInterruptMask;
extern rtems_id KdiInitSem;
extern volatile uint32_t KdiInitialized;
// The init lock when there is none (also a section without semaphore).
constexpr rtems_id KDI_SYS_NO_SEM = 4;

constexpr uint32_t KDI_CHIPID_ADDR = 0x60000000;
constexpr uint32_t KDI_ONCHIP_BASE = 0x80000000;
constexpr uint32_t KDI_ONCHIP_STRIDE = 0x1000;
constexpr uint32_t KDI_ONCHIP_VECTOR0 = 22;
constexpr uint32_t KDI_ONCHIP_VECTOR1 = 23;

// ---- register access of a device (skipped without a chip) ----------------------------
inline bool KdiHasChip(const KdiDevice* d) { return d->chip >= KDI_DEVICE_COUNT; }
inline uint8_t KdiRd(const KdiDevice* d, uint32_t r) { return KdiHasChip(d) ? hw::rd8(d->chip + r) : 0; }
inline void KdiWr(const KdiDevice* d, uint32_t r, uint8_t v) {
  if (KdiHasChip(d)) hw::wr8(d->chip + r, v);
}
// A run of accesses to one register (the FIFOs): the same cycles as n of
// KdiRd or KdiWr.
inline void KdiRdRep(const KdiDevice* d, uint32_t r, uint8_t* dst, uint32_t n) {
  if (KdiHasChip(d)) {
    hw::rd8_rep(d->chip + r, dst, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) dst[i] = 0;
  }
}
inline void KdiWrRep(const KdiDevice* d, uint32_t r, const uint8_t* src, uint32_t n) {
  if (KdiHasChip(d)) hw::wr8_rep(d->chip + r, src, n);
}
inline uint16_t KdiRd16(const KdiDevice* d, uint32_t r) {
  uint16_t hi = KdiRd(d, r);
  return uint16_t(hi << 8 | KdiRd(d, r + 1));
}
inline void KdiWr16(const KdiDevice* d, uint32_t r, uint16_t v) {
  KdiWr(d, r, uint8_t(v >> 8));
  KdiWr(d, r + 1, uint8_t(v));
}
inline uint32_t KdiIndexOf(const KdiDevice* d) { return uint32_t(d - KdiDevices); }

// Bits of the receive filter word that mean more than a filter register
// (the registers' bits are kdi_l3's): the virtual devices, the routing
// modules and the CN/IP port read them.
constexpr uint32_t KDI_FILTER_UNCONFIGURED = 0x3;       // bits 0-1: the node is unconfigured
constexpr uint32_t KDI_FILTER_SEE_ALL = 0x1000;         // bit 12: the port must see all traffic
constexpr uint32_t KDI_FILTER_LONG_FRAMES = 0x10000;    // bit 16: injected frames up to 8189 bytes
constexpr uint32_t KDI_FILTER_KEEP_CNIP_SIDE = 0x20000; // bit 17: the CEA-852 side stays as it is
constexpr uint32_t KDI_FILTER_TAKES_PART = 0x20000000;  // bit 29: the device takes part in traffic
constexpr uint32_t KDI_FILTER_LEARNING = 0x40000000;    // bit 30, with bit 12: the learning switch
constexpr uint32_t KDI_FILTER_CRI_FLAG = 0x80000000;    // bit 31: into the CN/IP routing information

// ---- names and handles ------------------------------------------------------------------
// The device of an open handle, or none.
KdiDevice* KdiDeviceOf(KdiHandle h);
// The index of a device base name ("KdiPort1" .. "KdiNull1"), -1 for none.
int KdiBaseNameIndex(const char* name);
// Formats the base name of device index 0..6.
void KdiBaseName(uint32_t index, char* out, size_t size);

// ---- the interface's calls for the parts under it ------------------------------------------
// Two back-ends build devices on other devices through the interface's
// calls (an MNI sub-port on its channel's parent, the redundant pair on its
// two chip ports), and the driver, the critical sections, the port tags and
// the transceiver detection ask the pair or a sub-port's channel about a
// device.  The interface stands on all of them: it fills this table at
// start, at a reset and when it makes its device table, before any device
// is opened.
struct KdiCalls {
  // The interface (kdi.h).
  KdiHandle (*open)(const char* name);
  uint32_t (*close)(KdiHandle h);
  uint32_t (*open_int)(const char* name, KdiHandle* out, uint32_t mode);
  uint32_t (*close_int)(KdiHandle h, uint32_t mode);
  uint32_t (*set_config)(KdiHandle h, const KdiConfig* cfg, const uint8_t* table);
  uint32_t (*wait_for_event)(KdiHandle h, uint32_t mask, uint32_t* events, KdiEventCallback callback, KdiUser user,
                             uint32_t timeout_ms);
  uint32_t (*get_packet_length)(KdiHandle h, uint32_t* length);
  uint32_t (*read_packet)(KdiHandle h, uint8_t* buffer, uint32_t size, uint32_t* length);
  uint32_t (*write_packet)(KdiHandle h, const uint8_t* frame, uint32_t length, uint32_t* written, uint32_t flags,
                           uint32_t timeout);
  uint32_t (*get_counters)(KdiHandle h, uint32_t* counters);
  uint32_t (*read_ram)(KdiHandle h, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
  uint32_t (*write_ram)(KdiHandle h, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
  uint32_t (*read_register)(KdiHandle h, uint32_t first, uint8_t* buffer, uint32_t count);
  uint32_t (*write_register)(KdiHandle h, uint32_t first, const uint8_t* buffer, uint32_t count);
  // The redundant pair (kdi_rdnt.h): its interrupt routine, run for a
  // device of pair role 3, and its ports.
  uint32_t (*pair_interrupt)(KdiDevice* dev);
  uint32_t (*pair_indices)(const KdiDevice* dev, uint32_t* index_a, uint32_t* index_b);
  uint32_t (*pair_first_index)(uint32_t index);
  // The transceiver of a sub-port's channel (kdi_mni.h).
  uint32_t (*mni_detect_xcvr)(KdiDevice* dev, uint32_t* type, uint32_t* value);
};
extern KdiCalls KdiCall;

