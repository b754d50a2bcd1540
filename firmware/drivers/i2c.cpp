/*
 * Generates I2C transfers in software by switching two GPIO pins between driven low and released,
 * with delays between the edges. Each public transfer takes the bus through a Transfer object,
 * sends START and the address, moves its bytes and ends with STOP; a failed step leaves the lines
 * released or the bus reset before -1 is returned. Handles hang in a list on the bus, and opening
 * or closing one recomputes the shared delays while the semaphore is held. The first open creates
 * that semaphore and the last close deletes it.
 */
#include "firmware/drivers/i2c.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "platform/hw/bus.h"

I2cBus _i2c_devices[1] = {{26, 27, {}, 0, 0, nullptr}};

namespace {

constexpr const char* kBusName = "i2c_";

// ---- lines ---------------------------------------------------------------------
uint32_t bank(uint32_t pin) { return qn7k_gpio_bank_base(pin); }
// Sixteen pins share a bank, so pin 26 is bit 10 and pin 27 is bit 11.
uint32_t bit(uint32_t pin) { return 1u << (pin & 15); }
void drive_low(uint32_t pin) { hw::wr32(bank(pin) + QN7K_GPIO_MKOUT, bit(pin)); }
void release(uint32_t pin) { hw::wr32(bank(pin) + QN7K_GPIO_MKIN, bit(pin)); }
bool level(uint32_t pin) { return (hw::rd32(bank(pin) + QN7K_GPIO_LEVEL) & bit(pin)) != 0; }
// A delay of zero turns is raised to one before it reaches the delay loop.
void wait(uint32_t turns) { qn7k_clk_delay_raw(turns != 0 ? turns : 1); }

// Releases SCL and waits while a device stretches the clock; false when it
// stays low for the time-out.
bool scl_high(const I2cBus* b) {
  release(b->scl);
  // The line is sampled before the time-out is tested, so a clock that rises at once costs no
  // delay. The count covers delay turns only, so the real limit is somewhat longer than the
  // configured one.
  uint32_t waited = 0;
  while (!level(b->scl)) {
    if (waited >= b->t[I2C_T_STRETCH]) return false;
    wait(20);
    waited += 20;
  }
  return true;
}

// START is SDA falling while SCL is high. It expects SDA to be released already, as on an idle
// bus, and leaves SCL low so that the first data bit may change SDA.
bool start(const I2cBus* b) {
  if (!scl_high(b)) return false;
  drive_low(b->sda);
  wait(b->t[I2C_T_START_HOLD]);
  drive_low(b->scl);
  return true;
}

bool repeated_start(const I2cBus* b) {
  drive_low(b->scl);
  // SDA has to rise while SCL is low; with the clock high the same edge would be a STOP and end
  // the transfer.
  release(b->sda);
  wait(b->t[I2C_T_HALF]);
  if (!scl_high(b)) return false;
  wait(b->t[I2C_T_RSTART_SETUP]);
  drive_low(b->sda);
  wait(b->t[I2C_T_HALF]);
  drive_low(b->scl);
  return true;
}

// What one bit's clock cycle does with SDA while SCL is low.
enum class Sda { Low, Release, Keep };

// One bit: SCL low, SDA as asked, half a period, SCL high (waiting out a
// stretch), SDA sampled into *high when asked, half a period.  false when
// the clock stays low.
bool clock_bit(const I2cBus* b, Sda sda, bool* high = nullptr) {
  // The previous bit left SCL high, so it is pulled low before SDA moves; SDA changing under a
  // high clock would be read as START or STOP.
  drive_low(b->scl);
  if (sda == Sda::Low) drive_low(b->sda);
  if (sda == Sda::Release) release(b->sda);
  wait(b->t[I2C_T_HALF]);
  if (!scl_high(b)) return false;
  if (high != nullptr) *high = level(b->sda);
  wait(b->t[I2C_T_HALF]);
  return true;
}

// The most significant bit goes first, and a one is sent by releasing SDA to the pull-up.
bool byte_out(const I2cBus* b, uint8_t v) {
  for (int i = 7; i >= 0; --i) {
    if (!clock_bit(b, ((v >> i) & 1) ? Sda::Release : Sda::Low)) return false;
  }
  return true;
}

bool ack_in(const I2cBus* b) {
  bool high = true;
  // SDA is released so that the device can pull it low. A clock time-out and a missing acknowledge
  // both give false.
  return clock_bit(b, Sda::Release, &high) && !high;
}

bool byte_in(const I2cBus* b, uint8_t* v) {
  uint8_t x = 0;
  for (int i = 0; i < 8; ++i) {
    // SDA is let go for the device once the clock is low: after an
    // acknowledge that held it low, letting go with the clock high would
    // be a STOP condition.
    bool high = false;
    if (!clock_bit(b, i == 0 ? Sda::Release : Sda::Keep, &high)) return false;
    x = uint8_t((x << 1) | (high ? 1 : 0));
  }
  *v = x;
  return true;
}

// Low asks the device for another byte; leaving SDA high tells it that the last one has been read.
bool ack_out(const I2cBus* b, bool ack) { return clock_bit(b, ack ? Sda::Low : Sda::Release); }

bool stop(const I2cBus* b) {
  // SDA is brought low under a low clock, so that its release after SCL has risen is the STOP
  // edge.
  drive_low(b->scl);
  drive_low(b->sda);
  wait(b->t[I2C_T_HALF]);
  if (!scl_high(b)) return false;
  wait(b->t[I2C_T_STOP_SETUP]);
  release(b->sda);
  wait(b->t[I2C_T_HALF]);
  return true;
}

void bus_reset(const I2cBus* b) {
  release(b->scl);
  release(b->sda);
  // The output latches are cleared while both pins are inputs, so that making a pin an output
  // later pulls it low. The STOP that follows needs the bus delays, which is why opening runs
  // recompute first.
  hw::wr32(bank(b->scl) + QN7K_GPIO_CLR, bit(b->scl));
  hw::wr32(bank(b->sda) + QN7K_GPIO_CLR, bit(b->sda));
  drive_low(b->scl);
  drive_low(b->sda);
  stop(b);
}

// After a failed step the lines are let go, so that the bus is idle for
// the next transfer.
void let_go(const I2cBus* b) {
  release(b->sda);
  release(b->scl);
}

// Takes the maximum of each delay separately, so the result may mix values from several handles.
// With no handles left the delays become zero.
void recompute(I2cBus* b) {
  for (unsigned k = 0; k < I2C_T_COUNT; ++k) {
    uint32_t m = 0;
    for (I2cHandle* h = b->handles; h != nullptr; h = h->next) {
      if (h->t[k] > m) m = h->t[k];
    }
    b->t[k] = m;
  }
}

// A transfer holds the bus semaphore, and with the handle's flag keeps
// task dispatching off; the semaphore is taken first so that no task ever
// waits for it with dispatching disabled.
class Transfer {
 public:
  explicit Transfer(I2cHandle* h) : h_(h) {
    ok_ = rtems_semaphore_obtain(h->bus->sem, RTEMS_WAIT, RTEMS_NO_TIMEOUT) == RTEMS_SUCCESSFUL;
    if (ok_ && (h->flags & I2C_F_NO_DISPATCH)) _Thread_Disable_dispatch();
  }
  // Undoes the constructor in reverse order, and does nothing if the semaphore was never obtained.
  ~Transfer() {
    if (!ok_) return;
    if (h_->flags & I2C_F_NO_DISPATCH) _Thread_Enable_dispatch();
    rtems_semaphore_release(h_->bus->sem);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool ok() const { return ok_; }

 private:
  I2cHandle* h_;
  bool ok_;
};

// Address byte with its acknowledge: missing acknowledge resets the bus.
bool address(const I2cBus* b, uint8_t byte) {
  if (!byte_out(b, byte)) {
    let_go(b);
    return false;
  }
  if (!ack_in(b)) {
    bus_reset(b);
    return false;
  }
  return true;
}

// Data bytes follow the same rule as the address: a missing acknowledge resets the bus, and the
// caller need not clean up.
bool data_out(const I2cBus* b, uint8_t byte) { return address(b, byte); }

int read_tail(const I2cBus* b, uint8_t addr, uint32_t count, uint8_t* buffer) {
  // The low bit selects reading: device 0x68 is addressed as 0xD1.
  if (!address(b, uint8_t((addr << 1) | 1))) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    // The last byte is answered without an acknowledge, so the device lets go of SDA and the STOP
    // can be formed.
    if (!byte_in(b, &buffer[i]) || !ack_out(b, i + 1 < count)) {
      let_go(b);
      return -1;
    }
  }
  if (!stop(b)) {
    let_go(b);
    return -1;
  }
  return int(count);
}

}  // namespace

uint32_t i2c_ns_to_turns(uint32_t ns) {
  // The product is formed in 64 bits so that it cannot overflow. At 100 loops per microsecond,
  // 1250 ns gives 125 - 4 = 121 turns.
  uint64_t t = uint64_t(ns) * qn7k_delay_loops_per_us / 1000;
  if (t <= 4) return 1;
  t -= 4;
  return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(t);
}

I2cHandle* i2c_open(const char* name, uint32_t period_ns, uint32_t setup_ns, uint32_t start_hold_ns,
                    uint32_t rstart_setup_ns, uint32_t stop_setup_ns, uint32_t stretch_ns, uint32_t flags) {
  if (name == nullptr) return nullptr;
  unsigned index = 0;
  char expect[16];
  std::snprintf(expect, sizeof expect, "%s%u", kBusName, index);
  if (std::strcmp(name, expect) != 0) return nullptr;
  I2cBus* b = &_i2c_devices[index];
  auto* h = static_cast<I2cHandle*>(std::calloc(1, sizeof(I2cHandle)));
  if (h == nullptr) return nullptr;
  // Rounds up, so an odd period is never shortened by the halving.
  h->t[I2C_T_HALF] = i2c_ns_to_turns((period_ns + 1) / 2);
  h->t[I2C_T_SETUP] = i2c_ns_to_turns(setup_ns);
  h->t[I2C_T_START_HOLD] = i2c_ns_to_turns(start_hold_ns);
  h->t[I2C_T_RSTART_SETUP] = i2c_ns_to_turns(rstart_setup_ns);
  h->t[I2C_T_STOP_SETUP] = i2c_ns_to_turns(stop_setup_ns);
  h->t[I2C_T_STRETCH] = i2c_ns_to_turns(stretch_ns);
  h->flags = flags;
  h->bus = b;

  // The count decides who sets the bus up, so it is tested and raised with dispatching off; two
  // tasks cannot both see zero.
  _Thread_Disable_dispatch();
  bool first = b->open_count == 0;
  if (first) b->open_count = 1;
  else ++b->open_count;
  _Thread_Enable_dispatch();

  if (first) {
    rtems_id sem = 0;
    // The semaphore starts with a count of zero, that is, already taken. The release further down
    // admits transfers only once the handle, the delays and the line state are in place.
    if (rtems_semaphore_create(rtems_build_name('i', '2', 'c', char('0' + index)), 0,
                               RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0, &sem) != RTEMS_SUCCESSFUL) {
      _Thread_Disable_dispatch();
      b->open_count = 0;
      _Thread_Enable_dispatch();
      std::free(h);
      return nullptr;
    }
    b->sem = sem;
    b->handles = h;
    recompute(b);
    bus_reset(b);
    rtems_semaphore_release(b->sem);
    return h;
  }
  // A later handle waits for any running transfer, because the new delays and the bus reset must
  // not cut into it.
  if (rtems_semaphore_obtain(b->sem, RTEMS_WAIT, RTEMS_NO_TIMEOUT) != RTEMS_SUCCESSFUL) {
    _Thread_Disable_dispatch();
    --b->open_count;
    _Thread_Enable_dispatch();
    std::free(h);
    return nullptr;
  }
  I2cHandle** p = &b->handles;
  while (*p != nullptr) p = &(*p)->next;
  *p = h;
  recompute(b);
  bus_reset(b);
  rtems_semaphore_release(b->sem);
  return h;
}

int i2c_close(I2cHandle* h) {
  if (h == nullptr) return -1;
  I2cBus* b = h->bus;
  if (rtems_semaphore_obtain(b->sem, RTEMS_WAIT, RTEMS_NO_TIMEOUT) != RTEMS_SUCCESSFUL) return -1;
  // True while another handle is on the list; the bus then stays up and only this handle's delays
  // drop out.
  if (b->handles != h || h->next != nullptr) {
    for (I2cHandle** p = &b->handles; *p != nullptr; p = &(*p)->next) {
      if (*p == h) {
        *p = h->next;
        break;
      }
    }
    std::free(h);
    recompute(b);
    _Thread_Disable_dispatch();
    --b->open_count;
    _Thread_Enable_dispatch();
    rtems_semaphore_release(b->sem);
    return 0;
  }
  std::free(h);
  b->handles = nullptr;
  _Thread_Disable_dispatch();
  b->open_count = 0;
  _Thread_Enable_dispatch();
  rtems_id sem = b->sem;
  b->sem = 0;
  // The semaphore is deleted while held. A task still waiting for it gets an error from its
  // obtain, and its transfer returns -1.
  return rtems_semaphore_delete(sem) == RTEMS_SUCCESSFUL ? 0 : -1;
}

int i2c_reset(I2cHandle* h) {
  if (h == nullptr) return -1;
  Transfer t(h);
  if (!t.ok()) return -1;
  bus_reset(h->bus);
  return 0;
}

int i2c_write(I2cHandle* h, uint8_t addr, uint8_t first, uint32_t count, const uint8_t* data) {
  if (h == nullptr || (count > 0 && data == nullptr)) return -1;
  Transfer t(h);
  if (!t.ok()) return -1;
  const I2cBus* b = h->bus;
  if (!start(b)) {
    let_go(b);
    return -1;
  }
  if (!address(b, uint8_t(addr << 1)) || !data_out(b, first)) return -1;
  // With count 0 only the address and the first byte are sent, and the result is 0.
  for (uint32_t i = 0; i < count; ++i) {
    if (!data_out(b, data[i])) return -1;
  }
  if (!stop(b)) {
    let_go(b);
    return -1;
  }
  return int(count);
}

int i2c_read(I2cHandle* h, uint8_t addr, uint32_t count, uint8_t* buffer) {
  if (h == nullptr || count == 0 || buffer == nullptr) return -1;
  Transfer t(h);
  if (!t.ok()) return -1;
  const I2cBus* b = h->bus;
  if (!start(b)) {
    let_go(b);
    return -1;
  }
  return read_tail(b, addr, count, buffer);
}

int i2c_read_at(I2cHandle* h, uint8_t addr, uint8_t reg, uint32_t count, uint8_t* buffer) {
  if (h == nullptr || count == 0 || buffer == nullptr) return -1;
  Transfer t(h);
  if (!t.ok()) return -1;
  const I2cBus* b = h->bus;
  if (!start(b)) {
    let_go(b);
    return -1;
  }
  // The register number is sent as a write, then the direction turns round without a STOP. For
  // device 0x68 the bytes are 0xD0, the register, and 0xD1 after the repeated START.
  if (!address(b, uint8_t(addr << 1)) || !data_out(b, reg)) return -1;
  if (!repeated_start(b)) {
    let_go(b);
    return -1;
  }
  return read_tail(b, addr, count, buffer);
}

namespace {

// Restores the table only; the pins and the semaphore are left for the first open.
void reset_i2c() { _i2c_devices[0] = I2cBus{26, 27, {}, 0, 0, nullptr}; }

}  // namespace

BSP_STARTUP_ENTRY(drivers_i2c, "i2c", 20, nullptr, reset_i2c);
