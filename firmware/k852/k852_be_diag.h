// The K852 back-end's diagnostics: the lock that keeps one communications
// test at a time (the console's or the web page's) and the NAT probe of a
// peer that the test runs.
//
// Until the back-end is built the plug-in registers and answers nothing: the
// lock is granted to one holder at a time, and every probe ends as with a
// peer that does not know the extension (code 1, round trip unknown).
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/include/k852_records.h"

// The result of a NAT probe.
constexpr int32_t K852_NAT_OK = 0;
constexpr int32_t K852_NAT_NO_ANSWER = 1;
constexpr int32_t K852_NAT_LOCAL_ERROR = 2;
struct k852_be_diag_nat_res {
  int32_t code;     // K852_NAT_*; any other value is an internal error
  int32_t rtt_ms;   // round trip, negative when unknown
  uint32_t seen_ip; // the address under which the peer saw the router, 0 = unknown
};

int32_t k852_be_diag_init(k852_bectx* be);
// 0 when the diagnostics are reserved for the caller; negative when the
// handle is not given or another test holds them.
int32_t k852_be_diag_comm_lock(k852_bectx* be);
int32_t k852_be_diag_comm_unlock(k852_bectx* be);
// Probes the peer: 0 and the result, negative on an internal failure.
int32_t k852_be_diag_nat_exec(k852_bectx* be, const cnip_addr* peer, k852_be_diag_nat_res* res);
