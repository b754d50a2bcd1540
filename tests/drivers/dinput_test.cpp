/*
 * Drives the digital input driver with modelled switches and checks when, and from which context,
 * its one-shot callbacks run. cb() appends each call to g_calls, which board() empties before it
 * initialises the driver. A test registers a callback for a state, moves a switch and gives up the
 * processor through settle(), so that the interrupt can be taken before g_calls is looked at. A
 * state that already holds is reported inside dinput_reg_cb itself, without that wait.
 */
#include <gtest/gtest.h>

#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/dinput.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/intc.h"
#include "platform/hw/switches.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"

namespace {

struct Call {
  uint32_t input, state;
  uintptr_t user;
  bool in_isr;
};
std::vector<Call> g_calls;

void cb(uint32_t input, uint32_t state, uintptr_t user) {
  g_calls.push_back({input, state, user, rtems_interrupt_is_in_progress()});
}

void board() {
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::gpio::attach();
  hw::switches::attach();
  g_calls.clear();
  ASSERT_EQ(dinput_init(), 0);
}

void unboard() {
  dinput_shutdown();
  hw::switches::detach();
  hw::gpio::detach();
}

// Lets a pending interrupt be taken.
void settle() { rtems_task_wake_after(1); }

TEST(Dinput, ReadsTheSwitchesActiveLow) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(_dinput_state(DINPUT_BUTTON), 0u);
    hw::switches::press_button(true);
    EXPECT_EQ(_dinput_state(DINPUT_BUTTON), 1u);
    // Bit n of the mask is switch n + 1 and input n: 0x05 has bits 0 and 2 set.
    hw::switches::set_dips(0x05);  // switches 1 and 3
    EXPECT_EQ(_dinput_state(0), 1u);
    EXPECT_EQ(_dinput_state(1), 0u);
    EXPECT_EQ(_dinput_state(2), 1u);
    hw::switches::set_input(20, true);
    EXPECT_EQ(_dinput_state(9), 1u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(_dinput_table[i].mode, DINPUT_MODE_IRQ);
    EXPECT_EQ(_dinput_poll_tmr, 0u);  // nothing is polled on this board
    unboard();
  });
}

TEST(Dinput, ImmediateWhenAlreadyThere) {
  testenv::run_in_executive([] {
    board();
    hw::switches::press_button(true);
    // The state already holds, so the callback runs inside this call, in the caller's context, and
    // no waiter is kept.
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, 11), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].state, 1u);
    EXPECT_EQ(g_calls[0].user, 11u);
    EXPECT_FALSE(g_calls[0].in_isr);
    EXPECT_EQ(_dinput_table[DINPUT_BUTTON].count, 0u);
    unboard();
  });
}

TEST(Dinput, WaitsForTheOtherStateAndCallsFromTheInterrupt) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, -1, cb, 1), 0);  // released now: wait for the press
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, 2), 0);
    settle();
    EXPECT_TRUE(g_calls.empty());
    // The pin is low while the button is pressed, so a press is a falling edge and a release a
    // rising one.
    EXPECT_EQ(hw::intc::config(12), 0x58);  // enabled, falling edge, level 0
    hw::switches::press_button(true);
    settle();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].user, 1u);
    EXPECT_EQ(g_calls[1].user, 2u);
    EXPECT_EQ(g_calls[0].state, 1u);
    EXPECT_TRUE(g_calls[0].in_isr);
    // Once only: pressing again calls nobody.
    g_calls.clear();
    hw::switches::press_button(false);
    hw::switches::press_button(true);
    settle();
    EXPECT_TRUE(g_calls.empty());
    // The release, from the pressed state.
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 0, cb, 3), 0);
    EXPECT_EQ(hw::intc::config(12), 0x50);  // rising edge
    hw::switches::press_button(false);
    settle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].state, 0u);
    unboard();
  });
}

TEST(Dinput, ReleaseRegisteredWhileReleasedLeavesPressWaiters) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, 1), 0);
    // The released state already holds, so this one is answered at once. It needs no edge, and the
    // waiter for the press keeps its place.
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 0, cb, 2), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].user, 2u);
    EXPECT_EQ(g_calls[0].state, 0u);
    EXPECT_EQ(_dinput_table[DINPUT_BUTTON].count, 1u);
    hw::switches::press_button(true);
    settle();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].user, 1u);
    unboard();
  });
}

TEST(Dinput, OtherStateFlushesWaitersThatMissedTheirState) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, 1), 0);
    // The press happens with interrupts masked: its callback has not run
    // when the release is asked for.
    rtems_interrupt_level level = rtems_interrupt_disable();
    hw::switches::press_button(true);
    // The vector is set for one edge at a time, so it cannot serve a waiter for the press and one
    // for the release together. Registering for the release therefore first calls the press waiter
    // with the state read now, from this call and not from the interrupt, which is still masked.
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 0, cb, 2), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].user, 1u);
    EXPECT_EQ(g_calls[0].state, 1u);  // the present state
    rtems_interrupt_enable(level);
    settle();
    // The press's edge does not count for the release.
    EXPECT_EQ(g_calls.size(), 1u);
    hw::switches::press_button(false);
    settle();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].user, 2u);
    EXPECT_EQ(g_calls[1].state, 0u);
    unboard();
  });
}

TEST(Dinput, EarlierEdgesDoNotFireANewWait) {
  testenv::run_in_executive([] {
    board();
    // Activity while nobody waits leaves the vector latched.
    hw::switches::press_button(true);
    hw::switches::press_button(false);
    // Arming the wait has to drop what the vector latched before; the old falling edge would
    // otherwise report a press that is already over.
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, 1), 0);
    settle();
    EXPECT_TRUE(g_calls.empty());
    hw::switches::press_button(true);
    settle();
    EXPECT_EQ(g_calls.size(), 1u);
    unboard();
  });
}

TEST(Dinput, LimitsAndInputsWithoutAVector) {
  testenv::run_in_executive([] {
    board();
    for (uintptr_t i = 0; i < DINPUT_MAX_WAITERS; ++i) EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, i), 0);
    EXPECT_EQ(dinput_reg_cb(DINPUT_BUTTON, 1, cb, 99), -1);
    EXPECT_EQ(dinput_reg_cb(DINPUT_COUNT, 1, cb, 0), -1);
    EXPECT_EQ(dinput_reg_cb(0, 1, nullptr, 0), -1);
    EXPECT_EQ(dinput_reg_cb(0, 2, cb, 0), -1);
    // DIP switch 3 (pin 66) has no vector; switch 1 (pin 64) has.
    EXPECT_EQ(dinput_reg_cb(2, 1, cb, 0), -1);
    EXPECT_EQ(_dinput_table[2].count, 0u);
    // The limit counts per input: with the button's waiters full, input 0 still takes one.
    EXPECT_EQ(dinput_reg_cb(0, 1, cb, 5), 0);
    hw::switches::set_dip(1, true);
    settle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].input, 0u);
    EXPECT_EQ(g_calls[0].user, 5u);
    hw::switches::press_button(true);
    settle();
    // g_calls still holds the call for input 0. The press adds one call for each accepted waiter,
    // so the refused 99 was not kept.
    EXPECT_EQ(g_calls.size(), 1u + DINPUT_MAX_WAITERS);
    unboard();
  });
}

TEST(Dinput, PolledInputFromTheTimer) {
  testenv::run_in_executive([] {
    board();
    // Input 8 (pin 19) as a polled input of another board.
    _dinput_table[8].mode = DINPUT_MODE_POLL;
    // dinput_init made no poll timer, as no input of this board is polled, so the test creates it
    // before registering.
    ASSERT_EQ(rtems_timer_create(rtems_build_name('S', 'B', 'T', 'N'), &_dinput_poll_tmr), RTEMS_SUCCESSFUL);
    EXPECT_EQ(dinput_reg_cb(8, 1, cb, 8), 0);
    // Polls come at most 10 ticks apart by the check below, so 30 ticks hold several of them:
    // polling an unchanged input calls nobody.
    rtems_task_wake_after(30);
    EXPECT_TRUE(g_calls.empty());
    hw::switches::set_input(19, true);
    // The limit of 50 ticks only ends the loop when no call comes; the driver has to answer within
    // 10.
    uint32_t t0 = rtems_clock_ticks_since_boot();
    while (g_calls.empty() && rtems_clock_ticks_since_boot() - t0 < 50) rtems_task_wake_after(1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_LE(rtems_clock_ticks_since_boot() - t0, 10u);
    EXPECT_EQ(g_calls[0].state, 1u);
    unboard();
  });
}

}  // namespace
