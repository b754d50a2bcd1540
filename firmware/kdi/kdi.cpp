/*
 * Opens and closes the board's network ports by name and routes calls on an open handle to the
 * code that serves it. The first task to take the init lock creates it and fills the shared device
 * and interface tables; later opens and closes queue on the same lock. Opening turns a name into
 * an index in KdiDevices, starts the back-end and driver, and for a chip port hooks its interrupt
 * vector; the handle is that index plus a base. Each later call looks the device up from the
 * handle and goes to the driver, the redundant pair or the sub-port code. KdiIsr finds its device
 * through KdiIsrTable, which open and close keep in step with the vectors.
 */
#include "firmware/kdi/kdi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi_cfg.h"
#include "firmware/kdi/kdi_cnip.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_io.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_mni.h"
#include "firmware/kdi/kdi_rdnt.h"
#include "firmware/kdi/kdi_rmtbe_tap.h"
#include "firmware/kdi/kdi_stat.h"
#include "firmware/storage/systag.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr_detect.h"
#include "firmware/board/startup.h"

namespace {

// Longest name KdiOpenInt looks at; anything beyond it is cut off. "KdiPortR1R2-001" fills it
// exactly: 8 characters of prefix, 3 for the pair and 4 for the suffix.
constexpr uint32_t kNameMax = 15;
// The range includes both ends, so up to sixteen tags are read.
constexpr uint32_t kFirstPortTag = 32;
constexpr uint32_t kLastPortTag = 47;

// Builds the word byte by byte, so neither the alignment of p nor the byte order of the CPU
// matters: 78 56 34 12 gives 0x12345678. Each byte is widened before the shift, which keeps a top
// byte of 0x80 or more from overflowing a signed int.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The port controllers of the board: the two on-chip ones when the chip
// identification says so, then those the system tags describe.
void fill_interface() {
  // A slot left at zero has base 0, which KdiOpenInt takes as "no such port".
  std::memset(KdiInterface, 0, sizeof KdiInterface);
  uint32_t filled = 0;
  // Only bits 4 to 7 of the identification count: a low byte of 0x12 gives 1 and adds the two
  // on-chip ports, 0x22 gives 2 and does not.
  if (((hw::rd32(KDI_CHIPID_ADDR) >> 4) & 0x0F) == 1) {
    KdiInterface[0] = {KDI_ONCHIP_BASE, KDI_ONCHIP_VECTOR0};
    KdiInterface[1] = {KDI_ONCHIP_BASE + KDI_ONCHIP_STRIDE, KDI_ONCHIP_VECTOR1};
    filled = 2;
  }
  // Rejected tags leave no gap, so a port's number follows from the order of the accepted tags and
  // not from the tag number. With both on-chip ports present, tag 32 rejected and tag 33 accepted,
  // tag 33 becomes slot 2. The scan ends early once the table is full.
  for (uint32_t tag = kFirstPortTag; tag <= kLastPortTag && filled < KDI_CHIP_PORTS; ++tag) {
    uint8_t rec[32] = {};
    // The record is used only when the read returns 16. The base is the word at offset 0, the kind
    // at 8 and the vector at 12; the word at 4 is not looked at.
    if (_systag_read(tag, rec, sizeof rec) != 16) continue;
    uint32_t kind = le32(rec + 8);
    if (kind != 5 && kind != 6) continue;
    // The mask keeps a tag's vector within 0 to 31, so the shift 1u << v made for KdiInterruptMask
    // on open and close stays defined.
    KdiInterface[filled] = {le32(rec), le32(rec + 12) & 0x1F};
    ++filled;
  }
}

// The interface's calls for the parts that it stands on (kdi_dev.h).
void fill_calls() {
  // The whole table is assigned at once, so a call not named here becomes null. Filling it again
  // is harmless, as start-up, init_table and KdiResetState all do it.
  KdiCall = KdiCalls{
      .open = KdiOpen,
      .close = KdiClose,
      .open_int = KdiOpenInt,
      .close_int = KdiCloseInt,
      .set_config = KdiSetConfig,
      .wait_for_event = KdiWaitForEvent,
      .get_packet_length = KdiGetPacketLength,
      .read_packet = KdiReadPacket,
      .write_packet = KdiWritePacket,
      .get_counters = KdiGetCounters,
      .read_ram = KdiReadRam,
      .write_ram = KdiWriteRam,
      .read_register = KdiReadRegister,
      .write_register = KdiWriteRegister,
      .pair_interrupt = KdiRdntCallBackInterrupt,
      .pair_indices = KdiRdntGetIndices,
      .pair_first_index = KdiRdntFirstIndex,
      .mni_detect_xcvr = KdiMniDetectXcvr,
  };
}

// Runs once per initialization, in the task that has just created the init lock and still holds
// it. Nobody else may be using the devices, since every record is cleared.
void init_table() {
  fill_calls();
  for (uint32_t i = 0; i < KDI_DEVICE_COUNT; ++i) {
    std::memset(static_cast<void*>(&KdiDevices[i]), 0, sizeof(KdiDevice));
    KdiDevice& d = KdiDevices[i];
    // A chip port matches none of these branches and keeps the zeros: not virtual, no software
    // filter, no back-end. The null port is virtual but has no back-end either.
    if (i == KDI_INDEX_CNIP) {
      d.virt = 1;
      d.sw_filter = 1;
      d.backend = &KdiCnipDevice;
    } else if (i == KDI_INDEX_NULL) {
      d.virt = 1;
      d.sw_filter = 1;
    } else if (i >= KDI_INDEX_SUB_CHIP) {
      KdiMniInitDev(i);
      d.virt = 1;
      d.sw_filter = 1;
      d.backend = &KdiMniDevs[i - KDI_INDEX_SUB_CHIP];
    }
  }
  fill_interface();
  std::memset(KdiIsrTable, 0, sizeof KdiIsrTable);
  std::memset(KdiOldIsr, 0, sizeof KdiOldIsr);
  KdiIOReadNids();
  KdiIOReadQns();
}

// Stricter than strtoul, which would also accept leading blanks and a sign. An empty run is
// refused as well.
bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return n > 0;
}

// "KdiPortR" a "R" b, numbers in decimal; false when the name is not one.
bool parse_pair(const char* s, uint32_t* a, uint32_t* b) {
  // "KdiPortR1R2" gives 1 and 2. "KdiPortR12" has no second R, so it is not a pair and the caller
  // goes on to treat it as a plain name. The outputs are written only on success.
  const char* p = "KdiPortR";
  size_t n = std::strlen(p);
  if (std::strncmp(s, p, n) != 0) return false;
  s += n;
  const char* r = std::strchr(s, 'R');
  if (r == nullptr || !all_digits(s, size_t(r - s)) || !all_digits(r + 1, std::strlen(r + 1))) return false;
  // At most three digits a number, so the conversion cannot overflow; whether the ports exist is
  // for the caller to check.
  if (r - s > 3 || std::strlen(r + 1) > 3) return false;
  *a = uint32_t(std::strtoul(s, nullptr, 10));
  *b = uint32_t(std::strtoul(r + 1, nullptr, 10));
  return true;
}

}  // namespace

// ---- names and the init lock --------------------------------------------------------

int KdiCreateEnterInitLock() {
  // Returns 1 with the lock held, 0 without it. KdiInitialized is 0 before creation, 1 while one
  // task creates the semaphore and 2 once it exists. It is tested and changed with dispatching
  // disabled, so two tasks cannot both find 0 and create it twice; every path enables dispatching
  // again before it blocks or returns.
  _Thread_Disable_dispatch();
  for (;;) {
    switch (KdiInitialized) {
      case 0: {
        if (KdiInitSem != KDI_SYS_NO_SEM) {
          _Thread_Enable_dispatch();
          return 0;
        }
        // Claims the creation before other tasks can run again; from here on they wait in case 1.
        KdiInitialized = 1;
        _Thread_Enable_dispatch();
        // Created taken: the creating task holds it.
        rtems_id id = 0;
        rtems_status_code sc = rtems_semaphore_create(rtems_build_name('K', 'D', 'I', '\x01'), 0,
                                                      RTEMS_FIFO | RTEMS_BINARY_SEMAPHORE, 0, &id);
        if (sc != RTEMS_SUCCESSFUL) {
          // Back to state 0, so that a task polling in case 1, or a later call, can try the
          // creation again.
          KdiInitSem = KDI_SYS_NO_SEM;
          KdiInitialized = 0;
          return 0;
        }
        KdiInitSem = id;
        // State 2 is set before the tables are filled. That is sound because the semaphore was
        // created taken: tasks arriving now block on it until this caller leaves the lock, by
        // which time init_table has finished.
        KdiInitialized = 2;
        init_table();
        return 1;
      }
      case 1:
        _Thread_Enable_dispatch();
        // Sleeps a tick with dispatching enabled, so that the creating task can get on, then looks
        // at the state afresh.
        rtems_task_wake_after(1);
        _Thread_Disable_dispatch();
        continue;
      case 2:
        _Thread_Enable_dispatch();
        return rtems_semaphore_obtain(KdiInitSem, RTEMS_WAIT, RTEMS_NO_TIMEOUT) == RTEMS_SUCCESSFUL ? 1 : 0;
      default:
        _Thread_Enable_dispatch();
        return 0;
    }
  }
}

// Must follow each return of 1 from KdiCreateEnterInitLock, and each direct obtain of KdiInitSem,
// as in KdiClose.
bool KdiLeaveInitLock() { return rtems_semaphore_release(KdiInitSem) == RTEMS_SUCCESSFUL; }

// ---- open and close ---------------------------------------------------------------------

uint32_t KdiOpenInt(const char* name, KdiHandle* out, uint32_t mode) {
  *out = 0;
  // Mode 0 is the full open: back-end, driver and interrupt. Any other mode opens only the
  // driver's side of a single port. The handle stays 0 on every error. The init lock is not taken
  // here; KdiOpen holds it around the call.
  if (name == nullptr) return KDI_ERROR_INVALID_HANDLE;
  char n[kNameMax + 1];
  std::strncpy(n, name, kNameMax);
  // strncpy writes no terminator when the name has 15 characters or more.
  n[kNameMax] = '\0';
  int sub = -1;
  if (char* dash = std::strrchr(n, '-'); dash != nullptr) {
    // The text after the last dash must be exactly three digits, so "-001" selects sub-port 1
    // while "-1" is refused. Without a dash, sub stays -1 and the port itself is meant.
    if (std::strlen(dash + 1) != 3 || !all_digits(dash + 1, 3)) return KDI_ERROR_INVALID_HANDLE;
    sub = int(std::strtoul(dash + 1, nullptr, 10));
    *dash = '\0';
  }
  int index = -1;
  bool pair_sub = false;
  uint32_t a = 0;
  uint32_t b = 0;
  if (parse_pair(n, &a, &b)) {
    // Two different chip ports, checked before any record is touched.
    if (a < 1 || a > KDI_CHIP_PORTS || b < 1 || b > KDI_CHIP_PORTS || a == b) return KDI_ERROR_INVALID_HANDLE;
    // A pair name without a suffix opens both ports as one redundant pair. Names count ports from
    // 1 and the tables from 0, hence the a - 1 and b - 1. The handle comes from KdiRdntOpen, and
    // mode plays no part on this path.
    if (sub < 0) {
      char na[16];
      char nb[16];
      KdiBaseName(a - 1, na, sizeof na);
      KdiBaseName(b - 1, nb, sizeof nb);
      KdiHandle h = KdiRdntOpen(na, nb, a - 1, b - 1, &KdiDevices[a - 1], &KdiDevices[b - 1]);
      *out = h;
      return h != 0 ? KDI_OK : KDI_ERROR_PAIR;
    }
    // With a suffix the name means a sub-port of the pair's first port; the second number has only
    // been checked.
    index = int(a - 1);
    pair_sub = true;
  } else {
    index = KdiBaseNameIndex(n);
    if (index < 0) return KDI_ERROR_INVALID_HANDLE;
  }
  const uint32_t parent = uint32_t(index);
  if (sub >= 0) {
    // A chip port has two sub-ports, the CNIP port three and the null port six. "KdiPortR2R3-001"
    // has parent 1 and sub 1, so it lands on KDI_INDEX_SUB_CHIP + 2 * 1 + 1, the fourth entry of
    // that block.
    if (parent < KDI_CHIP_PORTS && sub <= 1) {
      index = int(KDI_INDEX_SUB_CHIP + 2 * parent + uint32_t(sub));
    } else if (parent == KDI_INDEX_CNIP && sub <= 2) {
      index = int(KDI_INDEX_SUB_CNIP + uint32_t(sub));
    } else if (parent == KDI_INDEX_NULL && sub <= 5) {
      index = int(KDI_INDEX_SUB_NULL + uint32_t(sub));
    } else {
      return KDI_ERROR_INVALID_HANDLE;
    }
  }
  KdiDevice* d = &KdiDevices[index];
  // A device has one opener at a time; a second open fails until the first is closed.
  if (d->open_count != 0) return KDI_ERROR_OUT_OF_RANGE;
  const uint32_t i = uint32_t(index);
  if (i < KDI_CHIP_PORTS) {
    if (KdiInterface[i].base == 0) return KDI_ERROR_INVALID_HANDLE;
    // For a chip port this is the controller's base address; for all others it is just the device
    // index.
    d->chip = KdiInterface[i].base;
  } else {
    d->chip = i;
    // Back-ends are opened before the driver, and the branch after KdiDrvOpen relies on this order
    // when it closes them again.
    if (i == KDI_INDEX_CNIP && mode == 0 && KdiCnipOpen(d, 0) != 0) return KDI_ERROR_BACKEND;
    if (i >= KDI_INDEX_SUB_CHIP) {
      // The suffix has been cut from n by now, so the back-end receives the parent's name.
      if (mode == 0 && KdiMniOpen(d, n) != 0) return KDI_ERROR_POINTER_NULL;
      d->pair_sub = pair_sub ? 1 : 0;
    }
  }
  if (KdiDrvOpen(d) != KDI_OK) {
    // Nothing of the back-end stays open behind a failed open.
    if (mode == 0 && d->virt && d->ops.port_close != nullptr) d->ops.port_close(d);
    return KDI_ERROR_NO_SLOT;
  }
  if (i < KDI_CHIP_PORTS && mode == 0) {
    const uint32_t v = KdiInterface[i].vector;
    // Two ports cannot share a vector, as KdiIsrTable holds one device for each. On a clash the
    // driver, already open, is closed again.
    if (v >= RTEMS_VECTOR_COUNT || KdiIsrTable[v] != nullptr) {
      KdiDrvClose(d);
      return KDI_ERROR_NO_CHIP;
    }
    _KdiSysCSLock(d->cs);
    uint8_t cfg = QN7K_INTC_LEVEL;
    if (v != KDI_ONCHIP_VECTOR0 && v != KDI_ONCHIP_VECTOR1) {
      // An off-chip controller: its interrupt line is a GPIO pin.
      int pin = qn7k_gpio_vec2pin(v);
      if (pin >= 0) qn7k_gpio_cfg(unsigned(pin), QN7K_GPIO_F_INPUT);
      cfg = QN7K_INTC_LEVEL | 0x08;
    }
    // The device is entered before the handler is installed, so that KdiIsr finds it on the very
    // first interrupt. The interrupt controller is configured last, when both are in place; a
    // failed catch takes the entry out again.
    KdiIsrTable[v] = d;
    if (rtems_interrupt_catch(KdiIsr, v, &KdiOldIsr[v]) != RTEMS_SUCCESSFUL) {
      KdiIsrTable[v] = nullptr;
      _KdiSysCSUnlock(d->cs);
      KdiDrvClose(d);
      return KDI_ERROR_NO_CHIP;
    }
    qn7k_intc_cfg(v, 0xFF, cfg);
    KdiInterruptMask |= 1u << v;
    _KdiSysCSUnlock(d->cs);
  }
  *out = KDI_HANDLE_BASE + i;
  return KDI_OK;
}

uint32_t KdiCloseInt(KdiHandle h, uint32_t mode) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for a
  // smaller handle.
  if (h < KDI_HANDLE_BASE || h - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return KDI_ERROR_INVALID_HANDLE;
  const uint32_t i = h - KDI_HANDLE_BASE;
  KdiDevice* d = &KdiDevices[i];
  if (d->open_count == 0) return KDI_ERROR_INVALID_HANDLE;
  if (i < KDI_CHIP_PORTS && mode == 0) {
    const uint32_t v = KdiInterface[i].vector;
    // The vector must still belong to this device, or closing would take away another port's
    // handler.
    if (v >= RTEMS_VECTOR_COUNT || KdiIsrTable[v] != d) return KDI_ERROR_INVALID_HANDLE;
    _KdiSysCSLock(d->cs);
    qn7k_intc_cfg(v, 0xFF, 0);
    // Open's steps in reverse: the line is switched off, the entry removed and the former handler
    // put back. If that last step fails, the entry is restored and the port stays open.
    KdiIsrTable[v] = nullptr;
    // Receives the handler being replaced, which the call hands back; it is not used further.
    rtems_isr_entry mine = nullptr;
    if (rtems_interrupt_catch(KdiOldIsr[v], v, &mine) != RTEMS_SUCCESSFUL) {
      KdiIsrTable[v] = d;
      _KdiSysCSUnlock(d->cs);
      return KDI_ERROR_BACKEND;
    }
    KdiOldIsr[v] = nullptr;
    KdiInterruptMask &= ~(1u << v);
    _KdiSysCSUnlock(d->cs);
    // Leaving the section enabled the vector again.
    qn7k_intc_cfg(v, 0xFF, 0);
  }
  // The driver goes first, then the back-end beneath it. If the driver refuses to close, the
  // back-end is left open, so the close can be tried again.
  uint32_t r = KdiDrvClose(d);
  if (r != KDI_OK) return r;
  if (mode == 0 && d->virt && d->ops.port_close != nullptr) return d->ops.port_close(d);
  return KDI_OK;
}

KdiHandle KdiOpen(const char* name) {
  if (!KdiCreateEnterInitLock()) return 0;
  KdiHandle h = 0;
  // The error code is dropped: callers of KdiOpen see only a handle of 0. Code that needs the
  // reason has to use KdiOpenInt under the init lock.
  KdiOpenInt(name, &h, 0);
  if (!KdiLeaveInitLock()) return 0;
  return h;
}

uint32_t KdiClose(KdiHandle h) {
  if (h < KDI_HANDLE_BASE || h - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return KDI_ERROR_INVALID_HANDLE;
  KdiDevice* d = &KdiDevices[h - KDI_HANDLE_BASE];
  // A member of a pair is closed through the pair, before this function takes the init lock.
  if (d->pair_role != 0) return KdiRdntClose(d);
  // Unlike open, closing never creates the lock: before initialization there is nothing to close.
  if (KdiInitialized != 2) return KDI_ERROR_INVALID_HANDLE;
  if (rtems_semaphore_obtain(KdiInitSem, RTEMS_WAIT, RTEMS_NO_TIMEOUT) != RTEMS_SUCCESSFUL) {
    return KDI_ERROR_CRITICAL_SECTION;
  }
  uint32_t r = KdiCloseInt(h, 0);
  if (!KdiLeaveInitLock()) return KDI_ERROR_CRITICAL_SECTION;
  return r;
}

void KdiIsr(rtems_vector_number vector) {
  if (vector >= RTEMS_VECTOR_COUNT) return;
  KdiDevice* d = KdiIsrTable[vector];
  // Covers an interrupt on a vector that has no device, or whose device is not open; it is
  // ignored.
  if (d == nullptr || d->open_count == 0) return;
  // Register 0 is read only for devices with a real chip. Bit 0x02 is written back on its own, so
  // the other bits are not acknowledged here.
  if (KdiHasChip(d) && (KdiRd(d, 0) & 0x02)) {
    KdiWr(d, 0, 0x02);
    // Remembered for the routine, which reads the status after this.
    d->service_pin = 1;
  }
  KdiDrvCallBackInterrupt(d);
}

// ---- the API ---------------------------------------------------------------------------------

namespace {

// The calls whose work depends on the device's part in a redundant pair:
// a member of a pair goes to the pair, every other device to its driver.
struct KdiRoleOps {
  // The signatures follow the driver's functions. Where the pair's take fewer arguments, a lambda
  // without captures adapts them and drops the surplus.
  uint32_t (*set_config)(KdiDevice* dev, const KdiConfig* cfg, const uint8_t* table);
  uint32_t (*clear_ref_data)(KdiDevice* dev);
  uint32_t (*set_node_id)(KdiDevice* dev, const uint8_t* id);
  uint32_t (*set_domain_te)(KdiDevice* dev, uint32_t index, const uint8_t* entry);
  uint32_t (*set_group)(KdiDevice* dev, uint32_t domain, uint32_t group, uint32_t member);
  uint32_t (*set_filter)(KdiDevice* dev, uint32_t filter);
  uint32_t (*get_filter)(KdiDevice* dev, uint32_t* filter);
  uint32_t (*write_packet)(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written, uint32_t flags,
                           uint32_t timeout);
};

constexpr KdiRoleOps kDriverOps{
    .set_config = KdiDrvSetConfig,
    .clear_ref_data = KdiDrvClearRefData,
    .set_node_id = KdiDrvSetNodeId,
    .set_domain_te = KdiDrvSetDomainTE,
    .set_group = KdiDrvSetGroup,
    .set_filter = KdiDrvSetFilter,
    .get_filter = KdiDrvGetFilter,
    .write_packet = KdiDrvWritePacket,
};

// The pair keeps its own address table and writes without a timeout.
constexpr KdiRoleOps kPairOps{
    .set_config = [](KdiDevice* dev, const KdiConfig* cfg, const uint8_t*) { return KdiRdntSetConfig(dev, cfg); },
    .clear_ref_data = KdiRdntClearRefData,
    .set_node_id = KdiRdntSetNodeId,
    .set_domain_te = KdiRdntSetDomainTE,
    .set_group = KdiRdntSetGroup,
    .set_filter = KdiRdntSetFilter,
    .get_filter = KdiRdntGetFilter,
    .write_packet = [](KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written, uint32_t flags,
                       uint32_t) { return KdiRdntWritePacket(dev, frame, length, written, flags); },
};

// Looked up on every call, so a device is routed by its role at that moment, even if it joined or
// left a pair after it was opened.
const KdiRoleOps& role_ops(const KdiDevice* dev) { return dev->pair_role != 0 ? kPairOps : kDriverOps; }

}  // namespace

// Refused for every handle, valid or not.
uint32_t KdiDownload(KdiHandle, const void*, uint32_t) { return KDI_ERROR_NOT_SUPPORTED; }

// The pattern of the calls that follow: the handle is resolved first and an unknown one refused,
// then the device is passed on. For a member of a pair, the table argument is ignored.
uint32_t KdiSetConfig(KdiHandle h, const KdiConfig* cfg, const uint8_t* table) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).set_config(d, cfg, table);
}

// Reads the driver's configuration of this one device even when it belongs to a pair; of the
// read-back calls, only KdiGetFilter goes by role.
uint32_t KdiGetConfig(KdiHandle h, KdiConfig* cfg, uint8_t* table) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetConfig(d, cfg, table);
}

uint32_t KdiSetSTIConfig(KdiHandle h, const uint8_t* p7) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvSetSTIConfig(d, p7);
}

uint32_t KdiClearRefData(KdiHandle h) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).clear_ref_data(d);
}

uint32_t KdiSetNodeId(KdiHandle h, const uint8_t* id) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).set_node_id(d, id);
}

uint32_t KdiGetNodeId(KdiHandle h, uint8_t* id) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetNodeId(d, id);
}

uint32_t KdiSetDomainTE(KdiHandle h, uint32_t index, const uint8_t* entry) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).set_domain_te(d, index, entry);
}

uint32_t KdiGetDomainTE(KdiHandle h, uint32_t index, uint8_t* entry) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetDomainTE(d, index, entry);
}

uint32_t KdiSetGroup(KdiHandle h, uint32_t domain, uint32_t group, uint32_t member) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).set_group(d, domain, group, member);
}

uint32_t KdiGetGroup(KdiHandle h, uint32_t domain, uint32_t group, uint8_t* member) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetGroup(d, domain, group, member);
}

uint32_t KdiSetFilter(KdiHandle h, uint32_t filter) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).set_filter(d, filter);
}

uint32_t KdiGetFilter(KdiHandle h, uint32_t* filter) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  return role_ops(d).get_filter(d, filter);
}

uint32_t KdiWaitForEvent(KdiHandle h, uint32_t mask, uint32_t* events, KdiEventCallback callback, KdiUser user,
                         uint32_t timeout_ms) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE
                      : KdiDrvWaitForEvent(d, h, mask, events, callback, user, timeout_ms);
}

uint32_t KdiGetPacketLength(KdiHandle h, uint32_t* length) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetPacketLength(d, length);
}

uint32_t KdiReadPacket(KdiHandle h, uint8_t* buffer, uint32_t size, uint32_t* length) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  uint32_t r = KdiDrvReadPacket(d, buffer, size, length);
  // The tap sees a packet only after a successful read that returned data. length is dereferenced
  // here, so a caller must pass a real pointer.
  if (r == KDI_OK && *length != 0) KdiRmtBeRcv(KdiIndexOf(d), buffer, *length);
  return r;
}

uint32_t KdiWritePacket(KdiHandle h, const uint8_t* frame, uint32_t length, uint32_t* written, uint32_t flags,
                        uint32_t timeout) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  uint32_t r = role_ops(d).write_packet(d, frame, length, written, flags, timeout);
  // The tap is given the length the caller asked to send, not the count in written. Calls without
  // a frame or with length 0 are not reported to it.
  if (r == KDI_OK && frame != nullptr && length != 0) KdiRmtBeXmt(KdiIndexOf(d), frame, length);
  return r;
}

uint32_t KdiGetCounters(KdiHandle h, uint32_t* counters) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  // Goes through the tap's layer instead of straight to the driver; the device is passed along
  // with its index.
  return KdiRmtBeGetCounters(KdiIndexOf(d), d, counters, 1);
}

// From here to KdiGetRamInfo, all calls go straight to the driver of the one device, whether or
// not it is part of a pair.
uint32_t KdiGetStatus(KdiHandle h, KdiStatus* status) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetStatus(d, status);
}

uint32_t KdiGetLastError(KdiHandle h, uint32_t* error) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetLastError(d, error);
}

uint32_t KdiSetNodeLed(KdiHandle h, uint32_t value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvSetNodeLed(d, value);
}

uint32_t KdiGetNodeLed(KdiHandle h, uint32_t* value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetNodeLed(d, value);
}

uint32_t KdiSetCommPortDir(KdiHandle h, uint32_t value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvSetCommPortDir(d, value);
}

uint32_t KdiGetCommPortDir(KdiHandle h, uint32_t* value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetCommPortDir(d, value);
}

uint32_t KdiSetCommPortOut(KdiHandle h, uint32_t value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvSetCommPortOut(d, value);
}

uint32_t KdiGetCommPortOut(KdiHandle h, uint32_t* value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetCommPortOut(d, value);
}

uint32_t KdiGetCommPortIn(KdiHandle h, uint32_t* value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetCommPortIn(d, value);
}

uint32_t KdiSetSprom(KdiHandle h, uint32_t value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvSetSprom(d, value);
}

uint32_t KdiGetSprom(KdiHandle h, uint32_t* value) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetSprom(d, value);
}

uint32_t KdiGetRamInfo(KdiHandle h, KdiRamInfo* info) {
  KdiDevice* d = KdiDeviceOf(h);
  return d == nullptr ? KDI_ERROR_INVALID_HANDLE : KdiDrvGetRamInfo(d, info);
}

namespace {
// Relies on the index order: everything from KDI_INDEX_SUB_CHIP upwards is a sub-port.
bool is_subport(const KdiDevice* d) { return KdiIndexOf(d) >= KDI_INDEX_SUB_CHIP; }
}  // namespace

uint32_t KdiReadRam(KdiHandle h, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  // On a sub-port, bit 31 of the address selects the sub-port code: 0x80000010 goes to
  // KdiMniReadRam, 0x10 to the driver. On any other port both go to the driver. The address is
  // passed on with the bit still set.
  if (is_subport(d) && (address & 0x80000000u)) return KdiMniReadRam(d, buffer, address, length, done);
  return KdiDrvReadRam(d, buffer, address, length, done);
}

uint32_t KdiWriteRam(KdiHandle h, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  if (is_subport(d) && (address & 0x80000000u)) return KdiMniWriteRam(d, buffer, address, length, done);
  return KdiDrvWriteRam(d, buffer, address, length, done);
}

uint32_t KdiReadRegister(KdiHandle h, uint32_t first, uint8_t* buffer, uint32_t count) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  // The same rule for registers, with bit 31 of the first register number as the switch.
  if (is_subport(d) && (first & 0x80000000u)) return KdiMniReadRegister(d, first, buffer, count);
  return KdiDrvReadRegister(d, first, buffer, count);
}

uint32_t KdiWriteRegister(KdiHandle h, uint32_t first, const uint8_t* buffer, uint32_t count) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  if (is_subport(d) && (first & 0x80000000u)) return KdiMniWriteRegister(d, first, buffer, count);
  return KdiDrvWriteRegister(d, first, buffer, count);
}

// Puts every table of the interface back as at power-on (a new power-on
// inside one process, as the tests make).
void KdiResetState() {
  // The critical sections are heap objects owned by the records, so they are deleted before the
  // memset wipes the pointers. No lock is taken: no task or interrupt may be using the ports
  // meanwhile.
  for (KdiDevice& d : KdiDevices) delete d.cs;
  std::memset(static_cast<void*>(KdiDevices), 0, sizeof KdiDevices);
  std::memset(KdiInterface, 0, sizeof KdiInterface);
  std::memset(KdiIsrTable, 0, sizeof KdiIsrTable);
  std::memset(KdiOldIsr, 0, sizeof KdiOldIsr);
  KdiInterruptMask = 0;
  KdiInitSem = KDI_SYS_NO_SEM;
  // Makes the next KdiCreateEnterInitLock create the semaphore and run init_table again.
  KdiInitialized = 0;
  std::memset(static_cast<void*>(KdiXmtBufs), 0, sizeof KdiXmtBufs);
  std::memset(XcvrType, 0, sizeof XcvrType);
  std::memset(XcvrPort, 0, sizeof XcvrPort);
  std::memset(KdiNids, 0xFF, sizeof KdiNids);
  std::memset(static_cast<void*>(KdiQns), 0, sizeof KdiQns);
  // Keeps KdiCall usable before the next open, which is when init_table would fill it.
  fill_calls();
}

// Start-up fills only the call table. The device tables wait for the first open, because
// init_table needs the init lock.
BSP_STARTUP_ENTRY(kdi, "kdi", 30, fill_calls, KdiResetState);
