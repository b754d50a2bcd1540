/*
 * Provides the device sections and fits timing values to the system clock. A section is created
 * from a key, then locked and unlocked in pairs; it works through a semaphore, through masked
 * vectors with task dispatching off, or through dispatching alone. The clock functions all build
 * on KdiSysGetClk, which picks the divisor the configuration and the reported rates depend on.
 */
#include "firmware/kdi/kdi_sys.h"

#include <cstdio>
#include <new>

#include "firmware/board/qn7k_hw.h"

namespace {

constexpr uint32_t kNominalClock = 60000000;
constexpr uint8_t kEnable = QN7K_INTC_ENABLE;

bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The chip port (0..4) whose register block is at base, or -1.
int port_of_base(uint32_t base) {
  for (uint32_t i = 0; i < KDI_CHIP_PORTS; ++i) {
    if (KdiInterface[i].base != 0 && KdiInterface[i].base == base) return int(i);
  }
  return -1;
}

// The vectors a chip port's section masks: both ports' of a redundant pair
// that uses both, else its own.
void mask_vectors_of_port(KdiSysCS* cs, uint32_t port) {
  KdiDevice* d = &KdiDevices[port];
  uint32_t a = 0;
  uint32_t b = 0;
  // Before the table is filled no pair exists.
  const bool pair = KdiCall.pair_indices != nullptr && KdiCall.pair_indices(d, &a, &b) != 0;
  // With both ports of the pair on the chip, locking either one holds off the interrupts of both.
  if (pair && a < KDI_CHIP_PORTS && b < KDI_CHIP_PORTS) {
    cs->nvec = 2;
    cs->vec[0] = KdiInterface[a].vector;
    cs->vec[1] = KdiInterface[b].vector;
  } else {
    cs->nvec = 1;
    cs->vec[0] = KdiInterface[port].vector;
  }
}

}  // namespace

// Device indices and register bases share the key: values below KDI_DEVICE_COUNT are indices, the
// rest are looked up as bases. A chip port's own index is refused.
KdiSysCS* _KdiSysCSCreate(uint32_t key) {
  auto* cs = new (std::nothrow) KdiSysCS{KDI_SYS_NO_SEM, 0, {0, 0}};
  if (cs == nullptr) return nullptr;
  if (key == KDI_INDEX_CNIP || key == KDI_INDEX_NULL || (key >= KDI_INDEX_SUB_CNIP && key < KDI_INDEX_SUB_NULL)) {
    // A simple binary semaphore: it does not nest, waiters in priority
    // order, with priority inheritance, initially free.
    rtems_id id = 0;
    rtems_status_code sc = rtems_semaphore_create(
        rtems_build_name('K', 'D', 'I', '\0'), 1,
        RTEMS_SIMPLE_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 0, &id);
    if (sc != RTEMS_SUCCESSFUL) {
      delete cs;
      return nullptr;
    }
    cs->sem = id;
    return cs;
  }
  if (key >= KDI_INDEX_SUB_CHIP && key < KDI_INDEX_SUB_CNIP) {
    // Two consecutive keys share a chip port: offsets 0 and 1 give port 0, offset 3 gives port 1.
    uint32_t port = (key - KDI_INDEX_SUB_CHIP) / 2;
    if (KdiInterface[port].base == 0) {
      delete cs;
      return nullptr;
    }
    mask_vectors_of_port(cs, port);
    return cs;
  }
  if (key >= KDI_INDEX_SUB_NULL && key < KDI_DEVICE_COUNT) return cs;  // dispatch only
  if (key < KDI_DEVICE_COUNT) {  // chip ports are keyed by their base address
    delete cs;
    return nullptr;
  }
  int port = port_of_base(key);
  if (port < 0) {
    delete cs;
    return nullptr;
  }
  mask_vectors_of_port(cs, uint32_t(port));
  return cs;
}

// A null section gives 0. No task may still hold the section, since its memory is freed in any
// case.
int _KdiSysCSClose(KdiSysCS* cs) {
  if (cs == nullptr) return 0;
  int ok = 1;
  if (cs->sem != KDI_SYS_NO_SEM && rtems_semaphore_delete(cs->sem) != RTEMS_SUCCESSFUL) ok = 0;
  delete cs;
  return ok;
}

// Returns 1 on every path. Sections do not nest: an inner unlock would enable the vectors while
// the outer holder still works. The holder of a section without a semaphore must not block, as
// dispatching is off.
int _KdiSysCSLock(KdiSysCS* cs) {
  if (rtems_interrupt_is_in_progress()) return 1;
  if (cs->sem != KDI_SYS_NO_SEM) {
    rtems_semaphore_obtain(cs->sem, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
    return 1;
  }
  // With interrupts off, neither a handler nor a task switch can come between stopping dispatching
  // and masking the vectors.
  rtems_interrupt_level level = rtems_interrupt_disable();
  _Thread_Disable_dispatch();
  for (uint32_t i = 0; i < cs->nvec; ++i) qn7k_intc_cfg(cs->vec[i], kEnable, 0);
  rtems_interrupt_enable(level);
  return 1;
}

int _KdiSysCSUnlock(KdiSysCS* cs) {
  if (rtems_interrupt_is_in_progress()) return 1;
  if (cs->sem != KDI_SYS_NO_SEM) {
    rtems_semaphore_release(cs->sem);
    return 1;
  }
  // The vectors are enabled before dispatching, otherwise a switch to another task could leave
  // them masked.
  for (uint32_t i = 0; i < cs->nvec; ++i) qn7k_intc_cfg(cs->vec[i], kEnable, kEnable);
  _Thread_Enable_dispatch();
  return 1;
}

int KdiSysGetClk(uint32_t* clock_hz, uint32_t* divisor, uint32_t* shift) {
  uint32_t f = qn7k_clk_get(QN7K_CLK_SYS);
  uint32_t d = 3;
  uint32_t s = 1;
  int adapt = 0;
  if (f != kNominalClock) {
    uint32_t n = f / 625000;
    struct Try {
      uint32_t div, shift, multiple;
    };
    constexpr Try kTries[] = {{1, 0, 625000}, {3, 1, 1875000}, {5, 2, 3125000}, {7, 3, 4375000}};
    for (const Try& t : kTries) {
      // The clock must be a multiple of divisor * 625 kHz with a power of two as the quotient. 40
      // MHz gives 64 and takes divisor 1; 50 MHz gives 80, fails for 1 and 3, and takes 5 with
      // quotient 16. 48 MHz fits none and keeps 3 and 1.
      if (n / t.div != 0 && f % t.multiple == 0 && power_of_two(n / t.div)) {
        d = t.div;
        s = t.shift;
        adapt = 1;
        break;
      }
    }
  }
  if (clock_hz != nullptr) *clock_hz = f;
  if (divisor != nullptr) *divisor = d;
  if (shift != nullptr) *shift = s;
  return adapt;
}

// Changes the record in place, so a second call would scale it again. It stays untouched when
// KdiSysGetClk finds nothing to adapt.
void KdiSysAdaptConfig(KdiConfig* cfg) {
  uint32_t f = 0;
  uint32_t d = 3;
  uint32_t s = 1;
  if (KdiSysGetClk(&f, &d, &s) == 0) return;
  uint32_t n = f / 625000;
  cfg->e[11] = uint8_t(s * 16 + 1);
  // 96 is the 60 MHz clock in units of 625 kHz; at 30 MHz n is 48 and the value is halved.
  cfg->e[10] = uint8_t(uint32_t(cfg->e[10]) * n / 96);
  cfg->W(3) = uint32_t(uint64_t(cfg->W(3)) * n / 96);
  uint32_t r = n / d;
  uint32_t c = (cfg->b[2] >> 2) & 0x0F;
  uint32_t k = cfg->b[2] & 0x03;
  // Moves the two fields of b[2] by steps chosen from the quotient, clamped to 0-15 and 0-3. At 30
  // MHz r is 16 and s is 1, so both drop by one; at 40 MHz r is 64, so c rises by one and k by
  // two.
  switch (r) {
    case 1:
      c = c > 4 ? c - 5 : 0;
      k = 0;
      break;
    case 2:
      c = c > 3 ? c - 4 : 0;
      k = 0;
      break;
    case 4:
      c = c > 2 ? c - 3 : 0;
      k = s == 0 ? (k > 1 ? k - 2 : 0) : 0;
      break;
    case 8:
      c = c > 1 ? c - 2 : 0;
      k = s == 0 ? (k > 0 ? k - 1 : 0) : (k > 1 ? k - 2 : 0);
      break;
    case 16:
      c = c > 0 ? c - 1 : 0;
      if (s != 0) k = k > 0 ? k - 1 : 0;
      break;
    case 64:
      c = c < 15 ? c + 1 : 15;
      k = k < 2 ? k + 2 : 3;
      break;
    default:
      if (s == 0) k = k < 3 ? k + 1 : 3;
      break;
  }
  cfg->b[2] = uint8_t((cfg->b[2] & 0xC0) | (c << 2) | k);
}

// Any output may be null; text needs room for KDI_TEXT bytes. At 60 MHz max_rate is 60000000 / 3 /
// 8 = 2500000.
void KdiSysGetSetupInfo(char* text, uint32_t* clock_hz, uint32_t* max_rate) {
  uint32_t f = 0;
  uint32_t d = 3;
  KdiSysGetClk(&f, &d, nullptr);
  if (text != nullptr) {
    if (f < 10000000) {
      std::snprintf(text, KDI_TEXT, "QN7K @ %dHz", int(f));
    } else {
      std::snprintf(text, KDI_TEXT, "QN7K @ %dMHz", int(f / 1000000));
    }
  }
  if (clock_hz != nullptr) *clock_hz = f;
  if (max_rate != nullptr) *max_rate = f / d / 8;
}

uint32_t KdiSysUsableRate() {
  uint32_t f = 0;
  uint32_t d = 3;
  KdiSysGetClk(&f, &d, nullptr);
  // For example 48000020 Hz / 3 is 16000006, which becomes 16000000.
  return (f / d) & ~7u;
}
