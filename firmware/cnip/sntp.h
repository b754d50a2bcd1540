// SNTP time of the CEA-852 side: the corrected clock that stamps every
// CEA-852 structure (seconds since 1900) and data packet (milliseconds),
// and the client that keeps it in step with up to two time servers.
//
// The client polls the primary server (then the secondary when set) until
// it has four samples, takes the one with the shortest round trip, and
// then steps the system clock (and once the real-time clock), or hands the
// offset to a registered clock discipline, or keeps it as a correction
// that every time query adds.  In sync it polls again after 600 s, out of
// sync after 60 s.  A reply counts only from the polled server, answering
// the last request, in version 3 and server mode, with a leap indicator
// other than 3 and a stratum of 1 to 15.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi_clock.h"

// An offset of the corrected clock against the system clock.
struct sntp_clock_offset {
  int32_t sec;
  int32_t usec;  // 0 .. 999999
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

constexpr uint16_t SNTP_PORT = 123;
constexpr int SNTP_PKT_SIZE = 48;
constexpr uint32_t SNTP_SECONDS_1900_1970 = 2208988800u;
constexpr uint32_t SNTP_REPLY_WAIT_MS = 500;
constexpr uint32_t SNTP_PAUSE_MS = 250;
constexpr int SNTP_REQUESTS_MAX = 8;  // per server and cycle
constexpr uint32_t SNTP_IN_SYNC_S = 600;
constexpr uint32_t SNTP_OUT_OF_SYNC_S = 60;
constexpr int SNTP_HISTORY = 4;

// One sample of a server.
struct sntp_sample {
  uint32_t rcv_sec;  // system clock when the reply was taken; 0: empty
  uint32_t rcv_usec;
  int32_t rtt_ms;
  int32_t offset_sec;
  int32_t offset_usec;  // 0 .. 999999
};

struct sntp_peer {
  uint32_t ip;  // 0: not set
  uint16_t port;
  uint16_t spare;
  sntp_sample filtered;
  sntp_sample history[SNTP_HISTORY];  // newest first
};

// An NTP message in host order.
struct sntp_pkt {
  uint8_t li_vn_mode;
  uint8_t stratum;
  uint8_t poll;
  int8_t precision;
  uint32_t root_delay;
  uint32_t root_dispersion;
  uint8_t ref_id[4];
  sntp_ntp_ts ref, orig, rcv, xmt;
};

// 1 after a successful synchronisation, 0 before and after a failed one.
extern uint32_t sntp_poll_count;
// The two servers: index 0 primary, 1 secondary.
extern sntp_peer sntp_ntpserver[2];

// Starts the client (flags SNTP_*): 0 (also when bit 0 is clear or the
// client runs), -1 when it cannot start.
int sntp_init(uint8_t flags);
// Server 0 or 1 {IP, port (0: 123)}: 0, or -1 for another index.
int sntp_set_ntpserver(int index, uint32_t ip, uint16_t port);
// 0, or -1 when a routine is given while another is registered.
int sntp_set_clock_discipline_cb(sntp_clock_discipline_cb cb, void* user);
// Someone else stepped the system clock by that many milliseconds.
void sntp_set_clock_change(int32_t step_ms);
// 0 when the client is stopped or has ended (within 20 s), -1 when it
// cannot be told, -62 when it did not end in time.
int sntp_shutdown();
// Seconds since 1900 of the corrected clock (0 while the board's clock
// cannot be read).
uint32_t sntp_time();
// 0 and the NTP time stamp of the corrected clock, or -1.
int sntp_ntptime(sntp_ntp_ts* ts);
// Milliseconds of the corrected clock since 1970, modulo 2^32 (0 while the
// board's clock cannot be read).
uint32_t sntp_ms_timestamp();
// 0 and the corrected clock {seconds since 1970, microseconds}, or -1.
int sntp_gettimeofday(OssiTimeval* tv);
// The correction the time queries add.
sntp_clock_offset sntp_get_offset();

// The wire form of an NTP message; decode: false below 48 bytes.
void sntp_pkt_encode(const sntp_pkt* p, uint8_t* buf);
bool sntp_pkt_decode(const uint8_t* buf, int len, sntp_pkt* p);
// Takes a received datagram from {ip, port} as the reply to the last
// request (the receive thread's step; for tests and the fuzz target):
// true when a sample was booked.
bool sntp_pkt_process(const uint8_t* buf, int len, uint32_t ip, uint16_t port);
// Takes the next reply as the answer of server j to a request stamped xmt
// (for tests and the fuzz target).
void sntp_expect_reply(int j, const sntp_ntp_ts* xmt);
// Picks the filtered sample of server j: true when it had four samples.
bool sntp_data_filter(int j);
