// SNTP time of the CEA-852 side: the corrected clock that stamps every
// CEA-852 structure (seconds since 1900) and data packet (milliseconds),
// and the client that keeps it in step with up to two time servers.
//
// The client is not built yet.  Until it is, the corrected clock is the
// board's clock, no client thread runs, nothing is ever synchronised
// (`sntp_poll_count` stays 0) and the server and discipline settings are
// only kept.
#pragma once

#include <cstdint>

// An offset of the corrected clock against the system clock.
struct sntp_clock_offset {
  int32_t sec;
  int32_t usec;
};
// A routine that corrects the clock itself: called with the offset and its
// user value; non-zero when it has corrected the clock.
using sntp_clock_discipline_cb = int (*)(const sntp_clock_offset* offset, void* user);

// An NTP time stamp: seconds since 1900 and the fraction of a second.
struct sntp_ntp_ts {
  uint32_t sec;
  uint32_t frac;
};

constexpr uint8_t SNTP_ENABLE = 0x01;
constexpr uint8_t SNTP_SET_CLOCK = 0x02;

// 1 after a successful synchronisation, 0 before and after a failed one.
extern uint32_t sntp_poll_count;

// Starts the client (flags SNTP_*): 0 (also when bit 0 is clear or the
// client runs), -1 when it cannot start.
int sntp_init(uint8_t flags);
// Server 0 or 1 {IP, port (0: 123)}: 0, or -1 for another index.
int sntp_set_ntpserver(int index, uint32_t ip, uint16_t port);
// 0, or -1 when a routine is given while another is registered.
int sntp_set_clock_discipline_cb(sntp_clock_discipline_cb cb, void* user);
// Someone else stepped the system clock by that many milliseconds.
void sntp_set_clock_change(int32_t step_ms);
// 0 when the client is stopped.
int sntp_shutdown();
// Seconds since 1900 of the corrected clock (0 while the board's clock is
// not set).
uint32_t sntp_time();
// 0 and the NTP time stamp of the corrected clock, or -1.
int sntp_ntptime(sntp_ntp_ts* ts);
// Milliseconds of the corrected clock since 1970, modulo 2^32.
uint32_t sntp_ms_timestamp();
