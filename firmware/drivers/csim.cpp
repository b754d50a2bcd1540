/*
 * Exchanges words over one serial interface that several handles share. A handle carries its own
 * chip-select pin and flags; each transfer takes the bus lock, loads the handle's settings into
 * the shared registers and then sends and receives word by word. A transfer drives the chip select
 * itself unless csim_select already holds it, so several transfers can run under one selection.
 */
#include "firmware/drivers/csim.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "platform/hw/bus.h"

const uint32_t qn7k_csi_mode[4] = {0x08, 0x00, 0x10, 0x18};
uint32_t csi_interface_initialized = 0;
rtems_id csi_sem = 0;

namespace {

constexpr unsigned kPinClock = 16, kPinOut = 17, kPinIn = 18;

bool has_cs(const CsimHandle* h) { return h->bank <= 4; }
uint32_t cs_bank(const CsimHandle* h) { return QN7K_GPIO_BASE + QN7K_GPIO_BANK_STRIDE * h->bank; }

void cs_drive(const CsimHandle* h, bool active) {
  if (!has_cs(h)) return;
  // The pin goes high when the wanted state and the polarity agree. For an active-low device,
  // selecting gives true == false, so the clear register is written.
  bool high = active == ((h->flags & CSIM_F_CS_HIGH) != 0);
  hw::wr32(cs_bank(h) + (high ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << h->bit);
}

// The bus lock; interrupt handlers go without it.
class BusLock {
 public:
  // The decision is kept in taken_ so that the destructor releases only what was obtained. Without
  // a semaphore the transfer runs unlocked.
  BusLock() : taken_(csi_sem != 0 && !rtems_interrupt_is_in_progress()) {
    if (taken_) rtems_semaphore_obtain(csi_sem, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  }
  ~BusLock() {
    if (taken_) rtems_semaphore_release(csi_sem);
  }
  BusLock(const BusLock&) = delete;
  BusLock& operator=(const BusLock&) = delete;

 private:
  bool taken_;
};

void setup(const CsimHandle* h) {
  // Flag bit 7 becomes index bit 0 and flag bit 6 index bit 1: CSIM_F_MODE0 alone picks entry 2
  // (0x10), CSIM_F_MODE1 alone entry 1 (0x00).
  uint32_t index = ((h->flags >> 7) & 1) | (((h->flags >> 6) & 1) << 1);
  hw::wr32(CSI_MODE, qn7k_csi_mode[index] | ((h->flags & CSIM_F_DIVIDER) >> 1));
  hw::wr32(CSI_CTRL, ((h->flags & CSIM_F_16BIT) ? 0xE0u : 0xC0u) | ((h->flags & CSIM_F_CTRL10) ? 0x10u : 0));
}

uint32_t word(uint32_t w) {
  hw::wr32(CSI_TX, w);
  // The received word is read only after bit 0 of the control register has cleared.
  while (hw::rd32(CSI_CTRL) & 1) {
  }
  return hw::rd32(CSI_RX);
}

}  // namespace

CsimHandle* csim_open(uint32_t bus, uint32_t bank, uint32_t bit, uint32_t flags) {
  if (bus != 0) return nullptr;
  if (!csi_interface_initialized) {
    // Set before the semaphore is created, so a failed creation is not tried again by later opens;
    // csi_sem then stays 0.
    csi_interface_initialized = 1;
    if (rtems_semaphore_create(rtems_build_name('C', 'S', 'I', '1'), 1, RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY, 0,
                               &csi_sem) != RTEMS_SUCCESSFUL)
      csi_sem = 0;
  }
  auto* h = static_cast<CsimHandle*>(std::calloc(1, sizeof(CsimHandle)));
  if (h == nullptr) {
    std::puts("CSI ERR: failed to allocate a CSI handle");
    return nullptr;
  }
  h->bank = bank;
  h->bit = bit & 15;
  h->flags = flags & ~CSIM_F_SELECTED;
  for (unsigned pin : {kPinClock, kPinOut, kPinIn}) qn7k_gpio_cfg(pin, QN7K_GPIO_F_PERIPH | QN7K_GPIO_F_FUNC2);
  if (has_cs(h)) {
    // The pin starts at its inactive level, so the device is not selected before the first
    // transfer. Bank 1 bit 6 is pin 22.
    int level = (flags & CSIM_F_CS_HIGH) ? QN7K_GPIO_F_LOW : QN7K_GPIO_F_HIGH;
    qn7k_gpio_cfg(bank * 16 + h->bit, QN7K_GPIO_F_OUTPUT | level);
  }
  return h;
}

void csim_close(CsimHandle* h) { std::free(h); }

int csim_select(CsimHandle* h) {
  if (h == nullptr) return 0;
  BusLock lock;
  if (!(h->flags & CSIM_F_SELECTED)) {
    cs_drive(h, true);
    h->flags |= CSIM_F_SELECTED;
  }
  return 0;
}

int csim_deselect(CsimHandle* h) {
  if (h == nullptr) return 0;
  BusLock lock;
  if (h->flags & CSIM_F_SELECTED) {
    cs_drive(h, false);
    h->flags &= ~CSIM_F_SELECTED;
  }
  return 0;
}

uint32_t csim_xfer_value(CsimHandle* h, uint32_t w) {
  if (h == nullptr) return 0;
  BusLock lock;
  setup(h);
  // With the chip select held by csim_select, the transfer must leave it alone, or the selection
  // would end after one word.
  bool drive = !(h->flags & CSIM_F_SELECTED);
  if (drive) cs_drive(h, true);
  uint32_t r = word(w);
  if (drive) cs_drive(h, false);
  return r;
}

uint32_t csim_xfer_buffer(CsimHandle* h, const uint8_t* tx, uint8_t* rx, uint32_t length) {
  if (h == nullptr) return 0;
  BusLock lock;
  setup(h);
  bool wide = (h->flags & CSIM_F_16BIT) != 0;
  bool drive = !(h->flags & CSIM_F_SELECTED);
  if (drive) cs_drive(h, true);
  uint32_t n = 0;
  while (n < length) {
    uint32_t out = 0;
    if (wide) {
      // High byte first. With an odd length the last word is padded with a zero byte and its
      // received low byte is dropped: 3 bytes take two words and return 4.
      if (tx != nullptr) out = uint32_t(tx[n] << 8) | (n + 1 < length ? tx[n + 1] : 0);
      uint32_t in = word(out);
      if (rx != nullptr) {
        rx[n] = uint8_t(in >> 8);
        if (n + 1 < length) rx[n + 1] = uint8_t(in);
      }
      n += 2;
    } else {
      if (tx != nullptr) out = tx[n];
      uint32_t in = word(out);
      if (rx != nullptr) rx[n] = uint8_t(in);
      n += 1;
    }
  }
  if (drive) cs_drive(h, false);
  return n;
}

namespace {

void reset_csim() {
  csi_interface_initialized = 0;
  csi_sem = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(drivers_csim, "csim", 20, nullptr, reset_csim);
