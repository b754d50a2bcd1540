/*
 * Keeps for each input a list of callbacks that all wait for the same state, and empties the list
 * in one go when that state arrives. dinput_init chooses how the arrival is noticed and must run
 * before dinput_reg_cb, which either calls back at once or queues the callback and sets up the
 * interrupt or the timer. The interrupt handler and the timer routine copy the list and clear it
 * before they call anyone, so a callback that registers again is not lost.
 */
#include "firmware/drivers/dinput.h"

#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "platform/hw/bus.h"

const HwSwitch hw_switch[DINPUT_COUNT] = {
    {64, 0, nullptr, 0}, {65, 0, nullptr, 0}, {66, 0, nullptr, 0}, {67, 0, nullptr, 0}, {68, 0, nullptr, 0},
    {69, 0, nullptr, 0}, {70, 0, nullptr, 0}, {43, 0, nullptr, 0}, {19, 0, nullptr, 0}, {20, 0, nullptr, 0},
};

DinputRec _dinput_table[DINPUT_COUNT];
rtems_id _dinput_poll_tmr = 0;

namespace {

constexpr rtems_interval kPollTicks = 10;
constexpr uint8_t kTriggerHigh = 0x10;  // the awaited pin level is high
constexpr uint8_t kTriggerLow = 0x18;   // ... low
bool g_poll_armed = false;

bool pin_level(uint32_t pin) {
  return (hw::rd32(qn7k_gpio_bank_base(pin) + QN7K_GPIO_LEVEL) >> (pin & 15)) & 1;
}

// Task dispatching off and IRQ masked while a record changes.
class RecordGuard {
 public:
  // Dispatching goes off first and comes back last, so no task switch happens between the two
  // steps. leave() may be called early to run callbacks outside the guard; held_ then makes the
  // destructor's call do nothing.
  RecordGuard() {
    _Thread_Disable_dispatch();
    level_ = rtems_interrupt_disable();
  }
  ~RecordGuard() { leave(); }
  void leave() {
    if (!held_) return;
    held_ = false;
    rtems_interrupt_enable(level_);
    _Thread_Enable_dispatch();
  }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

 private:
  rtems_interrupt_level level_ = 0;
  bool held_ = true;
};

void call_all(uint32_t input, uint32_t state, const DinputWaiter* w, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) w[i].callback(input, state, w[i].user);
}

void arm_poll() {
  // The timer fires once per arming, and one pending shot serves all polled inputs. When arming
  // fails the flag stays clear, so the next registration tries again.
  if (g_poll_armed || _dinput_poll_tmr == 0) return;
  if (rtems_timer_fire_after(_dinput_poll_tmr, kPollTicks, _dinput_poll_cb, nullptr) == RTEMS_SUCCESSFUL)
    g_poll_armed = true;
}

}  // namespace

uint32_t _dinput_state(uint32_t input) {
  const HwSwitch& s = hw_switch[input];
  if (s.read != nullptr) return s.read(input) ? 1 : 0;
  // With active level 0 a low pin gives 1 and a high pin gives 0.
  return pin_level(s.pin) == (s.active_level != 0) ? 1 : 0;
}

int dinput_init() {
  bool any_polled = false;
  for (uint32_t i = 0; i < DINPUT_COUNT; ++i) {
    DinputRec& r = _dinput_table[i];
    r.count = 0;
    r.vector = 0;
    r.awaited = 0;
    // Polling takes precedence over a reader function. An input with neither is driven by its pin
    // interrupt, and the timer is created only when some input is polled.
    if (hw_switch[i].poll) {
      r.mode = DINPUT_MODE_POLL;
      any_polled = true;
    } else {
      r.mode = hw_switch[i].read == nullptr ? DINPUT_MODE_IRQ : DINPUT_MODE_NONE;
    }
  }
  if (any_polled) {
    if (rtems_timer_create(rtems_build_name('S', 'B', 'T', 'N'), &_dinput_poll_tmr) != RTEMS_SUCCESSFUL) {
      _dinput_poll_tmr = 0;
      return -1;
    }
    g_poll_armed = false;
  }
  return 0;
}

int dinput_shutdown() {
  if (_dinput_poll_tmr != 0) rtems_timer_delete(_dinput_poll_tmr);
  _dinput_poll_tmr = 0;
  g_poll_armed = false;
  return 0;
}

int dinput_reg_cb(uint32_t input, int32_t state, DinputCallback callback, uintptr_t user) {
  if (input >= DINPUT_COUNT || callback == nullptr) return -1;
  if (state != 0 && state != 1 && state != -1) return -1;
  DinputRec& r = _dinput_table[input];
  const HwSwitch& sw = hw_switch[input];
  DinputWaiter flushed[DINPUT_MAX_WAITERS];
  uint32_t nflushed = 0;
  DinputWaiter ready[DINPUT_MAX_WAITERS];
  uint32_t nready = 0;

  RecordGuard guard;
  uint32_t present = _dinput_state(input);
  // For -1 the other state is awaited: with the input at 1, wanted becomes 0. It can then never
  // equal the present state, so such a callback is not called at once.
  uint32_t wanted = state == -1 ? 1 - present : uint32_t(state);
  if (present == wanted) {
    guard.leave();
    callback(input, wanted, user);
    return 0;
  }
  // One record holds one awaited state. If callbacks wait for 1 and the input is now 1, a request
  // for 0 takes them off the list, and they are told 1 after the guard is left.
  if (wanted != r.awaited) {
    // The waiting callbacks wait for the other state, which is the present one.
    nflushed = r.count;
    std::memcpy(flushed, r.waiters, sizeof(DinputWaiter) * nflushed);
    r.awaited = wanted;
    r.count = 0;
  }
  int result = 0;
  if (r.count == DINPUT_MAX_WAITERS) {
    result = -1;
  } else {
    r.waiters[r.count++] = DinputWaiter{callback, user};
    // Only the first waiter sets up the interrupt; later ones wait for the same state and share
    // it.
    if (r.mode == DINPUT_MODE_IRQ && r.count == 1) {
      int v = qn7k_gpio_pin2vec(sw.pin);
      // The trigger follows the pin, not the state: awaiting state 1 on an input with active level
      // 0 means a low pin, so kTriggerLow is chosen.
      bool awaited_high = (r.awaited == 1) == (sw.active_level != 0);
      rtems_isr_entry old = nullptr;
      if (v < 0) {
        r.count = 0;  // an input without a vector cannot be waited for
        result = -1;
      } else {
        // The source is kept disabled while its trigger and handler are changed, and enabled again
        // only once the vector is recorded, which the handler needs to find the input.
        qn7k_intc_cfg(unsigned(v), QN7K_INTC_ENABLE, 0);
        qn7k_intc_cfg(unsigned(v), 0xFF, awaited_high ? kTriggerHigh : kTriggerLow);
        if (rtems_interrupt_catch(_dinput_isr, rtems_vector_number(v), &old) != RTEMS_SUCCESSFUL) {
          r.count = 0;
          result = -1;
        } else {
          r.vector = uint32_t(v);
          // An edge latched under the earlier trigger setting is not one we
          // wait for.
          hw::wr32(ISTAT, 1u << v);
          qn7k_intc_cfg(unsigned(v), QN7K_INTC_ENABLE, QN7K_INTC_ENABLE);
          // The input may have got there before the interrupt was enabled.
          if (_dinput_state(input) == r.awaited) {
            nready = r.count;
            std::memcpy(ready, r.waiters, sizeof(DinputWaiter) * nready);
            r.count = 0;
          }
        }
      }
    }
  }
  // The state is copied while guarded, because another registration may change the record once the
  // guard is left. The callbacks run with interrupts and dispatching restored.
  uint32_t awaited = r.awaited;
  guard.leave();
  if (result == 0 && r.mode == DINPUT_MODE_POLL) arm_poll();
  call_all(input, awaited, ready, nready);
  call_all(input, present, flushed, nflushed);
  return result;
}

void _dinput_isr(rtems_vector_number vector) {
  for (uint32_t i = 0; i < DINPUT_COUNT; ++i) {
    DinputRec& r = _dinput_table[i];
    // An empty list is skipped, since the interrupt stays enabled after its waiters have been
    // called.
    if (r.mode != DINPUT_MODE_IRQ || r.count == 0 || r.vector != vector) continue;
    // Only an input that is at the awaited state now has got there (not a
    // latched edge of before, nor a contact that bounced back).
    if (_dinput_state(i) != r.awaited) return;
    DinputWaiter w[DINPUT_MAX_WAITERS];
    uint32_t n = r.count;
    std::memcpy(w, r.waiters, sizeof(DinputWaiter) * n);
    r.count = 0;
    call_all(i, r.awaited, w, n);
    return;
  }
}

void _dinput_poll_cb(rtems_id, void*) {
  // Cleared first because this shot is spent. A callback below that registers a polled input can
  // then arm the timer, and the call at the end finds it armed and does nothing.
  g_poll_armed = false;
  bool open = false;
  for (uint32_t i = 0; i < DINPUT_COUNT; ++i) {
    DinputRec& r = _dinput_table[i];
    if (r.mode != DINPUT_MODE_POLL || r.count == 0) continue;
    uint32_t s = _dinput_state(i);
    if (s == r.awaited) {
      DinputWaiter w[DINPUT_MAX_WAITERS];
      uint32_t n = r.count;
      std::memcpy(w, r.waiters, sizeof(DinputWaiter) * n);
      r.count = 0;
      call_all(i, s, w, n);
    } else {
      // Only inputs that still have waiters keep the polling going; when all have been served the
      // timer rests until the next registration.
      open = true;
    }
  }
  if (open) arm_poll();
}
