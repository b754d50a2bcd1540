// The built-in self-test, the board's production test, run by the main
// thread before the ports start when the factory shell asked for it: the
// supply, the LEDs and the DIP switches with the operator, the
// temperature sensor, a frame through every chip port's transceiver to a
// test station and back, the real-time clock, and a ping to the test
// station over Ethernet.  Each test prints one line ending in "Passed",
// "Failed" or "Not Present"; a failed test does not stop the others.
#pragma once

#include <cstdint>

#include "firmware/app/boardstate.h"

// The Ethernet test station (host order), a production setting.
extern const uint32_t uiBistStation;

// Product hook: the self-test request the factory shell recorded.
uint32_t DefaultDetermineBist();
// Product hook: 1 when every test passed, else 0.
int DefaultBist(const BistParam* param);

// The transceiver id a port's kind is tested with; 0 for a kind without
// one.
uint32_t BistXcvrId(uint32_t kind);
// The 13-byte frame sent through a chip port (port number from 1), and the
// answer a test station gives: the same frame with the source and the
// destination address exchanged.
void BistTestFrame(uint32_t port_number, const uint8_t node_id[6], uint8_t frame[13]);
