// The K852 back-end's NAT probe ("automatic NAT router discovery"): a
// router behind a NAT router asks a prober, normally its channel's
// configuration server, under which address it sees it (K852 NAT probe
// request 0x91, answered by 0xD1), and writes the public address it
// derives into its CN/IP device's NAT setting.  It then keeps polling:
// every 32 s while a NAT address is in use, every 300 to 360 s otherwise,
// skipping a round when data packets came from the channel meanwhile.
//
// A module of the back-end: it runs in the back-end's thread.  An answer
// counts only when it comes from the address the outstanding probe went to
// and carries that probe's request id.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852_be.h"

// Module states.
constexpr uint32_t K852_PROBE_DONE = 0;
constexpr uint32_t K852_PROBE_READY = 1;
constexpr uint32_t K852_PROBE_PEND = 2;
constexpr uint32_t K852_PROBE_OFFLINE = 3;

constexpr uint16_t K852_PROBE_PORT = 1628;     // the fallback destination's first port
constexpr uint32_t K852_PROBE_NAT_POLL_S = 32;  // with a NAT address, or fast polling
constexpr uint32_t K852_PROBE_POLL_MIN_S = 300;
constexpr uint32_t K852_PROBE_POLL_SPREAD_S = 60;
constexpr uint32_t K852_PROBE_FAST_RETRIES = 6;  // fast polling gives up above this

// (back-end, the NAT address now in use, user value).
using k852_be_natupd_cb = void (*)(k852_bectx* be, const cnip_ccrtr_nat* nat, void* user);

struct k852_probe_module {
  uint32_t state;
  uint32_t retries;
  uint32_t port_toggle;  // 0: the next fallback probe goes to 1628
  uint16_t req_id;       // of the outstanding probe, 0 when none
  int timer;
  cnip_ccrtr_nat nat;    // the public address in use
  k852_be_natupd_cb cb;
  void* cb_user;
  uint32_t rx_packets;   // the device's data packets from the channel, last read
  uint32_t rx_since;     // their increase since the event before
  cnip_addr probed;      // where the outstanding probe went
};

// 0; -22 for an invalid handle or no record; -10000 without a registry, a
// timer or a registration; -12 without memory.  Starts probing at once when
// the back-end's flags ask for it.
int32_t k852_be_probe_init(k852_bectx* be, const k852_probe_dest* dest);
// 0, or -1 when a callback is registered and the new one is not none.
int32_t k852_be_register_natupd_cb(k852_bectx* be, k852_be_natupd_cb cb, void* user);
int32_t k852_be_probe_shutdown(k852_bectx* be);
// The module's handler.
int k852_be_probe_process_event(void* be, void* event, void* module);
// The next poll delay in ticks.
uint32_t k852_bectx_natprobe_schedule_next(k852_bectx* be, const k852_probe_module* mod);
