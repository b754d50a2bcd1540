// The K852 back-end's diagnostics: the reachability test of a CEA-852 peer
// (the configuration server or another member of the channel) that the
// console's and the web pages' communication tests run, peer by peer.
//
// One test is one exchange of non-authenticated NAT diagnostics (0xEF,
// sub-codes 0x03 and 0x83) in two phases.  NAT1 asks the peer to answer
// wherever the request came from: an answer proves the peer reachable and
// gives the round trip and how each side's address looks to the other.
// NAT2 asks it to answer at the router's public address as the peer saw
// it, but at the router's own CEA-852 port: an answer proves that packets
// the router did not solicit from that port reach it, as the other
// members' packets must.  Each phase sends its request up to four times,
// 500 ms apart.
//
// A module of the back-end: everything runs in the back-end's thread, the
// callers wait in a synchronous configuration event until their test ends.
// An answer counts only when it comes from the address tested and carries
// its test's request id.  While the module is locked it keeps a second
// endpoint on an arbitrary port, which passes nothing but NAT diagnostics
// answers on to the back-end.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/k852/k852_be.h"

// Outcome of a test.
constexpr uint32_t K852_DIAG_OK = 0;           // peer reachable, return path open
constexpr uint32_t K852_DIAG_UNREACHABLE = 1;  // no answer in NAT1
constexpr uint32_t K852_DIAG_LOCAL_NAT = 2;    // answers in NAT1, none in NAT2

// The result of a test (ten words).  A stated or seen address is recorded
// (both words) only when its address or its port differs; else both are 0.
struct k852_diag_result {
  uint32_t result;   // K852_DIAG_*
  int32_t rtt;       // ms from the NAT1 request to its answer; -1 without answer
  uint32_t peer_ip;  // the address tested (the caller's)
  uint32_t peer_port;
  uint32_t stated_ip;  // the responder's own address from its answer
  uint32_t stated_port;
  uint32_t own_ip;  // the router's CEA-852 device address
  uint32_t own_port;
  uint32_t seen_ip;  // the router's address as the peer saw it
  uint32_t seen_port;
};
static_assert(sizeof(k852_diag_result) == 40);

// Test states.
constexpr uint32_t K852_DIAG_NAT1 = 0;
constexpr uint32_t K852_DIAG_NAT2 = 1;
constexpr uint32_t K852_DIAG_DONE = 2;

constexpr uint32_t K852_DIAG_RETRY_MS = 500;
constexpr uint32_t K852_DIAG_RETRIES = 3;  // resends per phase; the next expiry ends it

struct k852_diag_module;

struct k852_diag_test {
  k852_diag_test* next;
  uint32_t number;  // the timer's user value
  uint32_t state;
  int timer;
  uint16_t req_id;
  uint32_t retries;           // expiries in this phase
  k852_be_cfg_event* caller;  // none once released
  k852_diag_result outcome;
  k852_diag_module* module;
};

struct k852_diag_module {
  uint32_t locks;         // lock holders and running tests
  cnip_demux* demux;      // while locks > 0
  k852_diag_test* tests;  // newest first
  k852_bectx* be;
};

// 0; -22 for an invalid handle; -12 without memory; -10000 without a
// registry or when the registration fails.
int32_t k852_be_diag_init(k852_bectx* be);
// 0, or the negative result of making the diagnostics endpoint.
int32_t k852_be_diag_comm_lock(k852_bectx* be);
int32_t k852_be_diag_comm_unlock(k852_bectx* be);
// Tests the peer {IPv4, port}: 0 when the test has ended (the outcome is in
// the result); -12 without memory or timer; the endpoint's negative result;
// -62 when it did not end within the call's 15 s; -1 for an invalid handle
// or a missing argument.
int32_t k852_be_diag_nat_exec(k852_bectx* be, const cnip_addr* peer, k852_diag_result* result);
int32_t k852_be_diag_shutdown(k852_bectx* be);
// The module's handler.
int k852_be_diag_process_event(void* be, void* event, void* module);
