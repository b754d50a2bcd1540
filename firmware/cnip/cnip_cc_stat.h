// The device's statistics: the words of its statistics body (counters of
// its own, words refreshed from the transport, words not kept), their
// labels on the console, and the record the console and the web pages
// read.  They are read, refreshed and cleared with task dispatching
// disabled.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_inst.h"

// Flags of cnip_ccrtr_stat_get.
constexpr uint32_t CNIP_STAT_CLEAR = 0x08;

// Words of the statistics body.
constexpr int CNIP_STW_SECS_CLEARED = 0;
constexpr int CNIP_STW_CLEAR_TIME = 1;
constexpr int CNIP_STW_MEMBERS = 2;
constexpr int CNIP_STW_LT_RCVD = 4;
constexpr int CNIP_STW_LT_SENT = 7;
constexpr int CNIP_STW_IP_SENT = 9;
constexpr int CNIP_STW_IP_BYTES_SENT = 10;
constexpr int CNIP_STW_IP_RCVD = 11;
constexpr int CNIP_STW_IP_BYTES_RCVD = 12;
constexpr int CNIP_STW_IP_DATA_SENT = 13;
constexpr int CNIP_STW_IP_DATA_RCVD = 14;
constexpr int CNIP_STW_AGG_TO_IP = 15;
constexpr int CNIP_STW_AGG_FROM_IP = 16;
constexpr int CNIP_STW_UDP_SENT = 17;
constexpr int CNIP_STW_TCP_SENT = 18;
constexpr int CNIP_STW_MCAST_SENT = 19;
constexpr int CNIP_STW_LT_STALE = 20;
constexpr int CNIP_STW_RFC_SENT = 23;
constexpr int CNIP_STW_RFC_RCVD = 24;

// The console's label of a statistics word ("" for one that is not kept).
const char* cnip_ccrtr_stat_label(int word);

// Statistics of cnip_ccrtr_stat_get.
struct cnip_stat {
  uint32_t body[CNIP_STAT_WORDS];
  uint32_t session_id;
  uint32_t cr_members;
  uint32_t routing_mode;
  uint32_t sntp_synchronized;
  uint32_t msg_pool_usage;
  uint32_t msg_alloc_max;
  uint32_t drop_auth;
  uint32_t drop_invalid;
  uint32_t drop_out_of_seq;
  uint32_t drop_no_tstamp;
  uint32_t drop_dup;
  uint32_t dc_datetime;
  uint32_t cm_datetime;
  uint32_t sl_datetime;
  uint32_t stale_dc;
  uint32_t stale_cm;
  uint32_t stale_sl;
  uint32_t stale_cr;
  uint32_t upd_dc;
  uint32_t upd_cm;
  uint32_t upd_sl;
  uint32_t upd_cr;
  uint32_t cr_acked;
  uint32_t rejected;
};

// Fills the record when given, then clears every counter with
// CNIP_STAT_CLEAR; 0, or -1.
int32_t cnip_ccrtr_stat_get(cnip_ccrtr_inst* handle, cnip_stat* st, uint32_t flags);

// Dispatching is off: the words of the clock, the membership and the
// transport brought up to date.
void cnip_ccrtr_update_stats(cnip_ccrtr_inst* inst);
// Dispatching is off: every counter back to 0, the clear time now.
void cnip_ccrtr_clear_stats(cnip_ccrtr_inst* inst);
