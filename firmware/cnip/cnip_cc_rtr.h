// The CN/IP device: the router's member of a CEA-852 IP channel.  One
// instance joins one channel: it registers with the channel's
// configuration server (CS), keeps the channel's device configuration
// (DC), membership list (CM), send list (SL) and the channel routing (CR)
// of every other member, publishes its own CR merged from the channel
// routing information (CRI) that the CEA-709 sides register in its eleven
// slots, answers the requests of the CS and the members, and carries
// CEA-709 frames as data packets (cnip_core).
//
// Each instance has an owner thread that alone changes its state; the
// API calls post an event to it and wait for its answer (15 s; shutdown
// 20 s).  A request that outlives its caller's wait has storage of its
// own, so the owner never writes into a caller that has gone.  The CRI
// slots are changed by the callers' threads under the instance's CRI
// semaphore; statistics are read, refreshed and cleared in one section
// with task dispatching disabled.
//
// The device takes the CM, SL, member CRs, segments and refusing ACKs only
// from the CS named by the DC in use (a DC follows its own rules, so a new
// CS can take over the device), answers requests only to that CS and the
// members of the CM, and clears its counters for the CS only.  The
// channel's secret is never printed.
//
// The device is made of: the instance record (cnip_cc_inst), its
// statistics (cnip_cc_stat), its packets (cnip_cc_msg), its channel
// routing information (cnip_cc_cri), what it takes from the channel
// (cnip_cc_lists), its registration state machine (cnip_cc_state), the
// synchronous calls (cnip_cc_call) and the requests they carry out
// (cnip_cc_config), the owner thread (cnip_cc_thread), the data path
// (cnip_core) and the stored context (cnip_cc_nvctx).  Callers include this
// header, which brings in the records and calls of the parts they use.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_call.h"
#include "firmware/cnip/cnip_cc_cri.h"
#include "firmware/cnip/cnip_cc_inst.h"
#include "firmware/cnip/cnip_cc_msg.h"
#include "firmware/cnip/cnip_cc_stat.h"
#include "firmware/cnip/cnip_cc_state.h"

// The start record of cnip_ccrtr_init.
struct cnip_ccrtr_init_cfg {
  uint32_t ip;        // own IP address
  uint16_t port;      // own UDP port; 0: the transport chooses
  uint8_t node_type;  // 0 is taken as 1
  uint8_t spare;
  uint32_t flags;     // start flags (CNIP_IF_*)
  uint32_t nat_ip;    // 0 = no NAT
  uint16_t nat_port;  // 0: the own port
  uint16_t spare2;
  uint32_t cs_ip;  // fixed CS
  uint16_t cs_port;
  uint8_t spare3;
  uint8_t mcast_cnt;      // 0 or 1
  cnip_addr mcast;        // port 0: the own port
  uint32_t member_limit;  // 0 = none
  sntp_clock_discipline_cb clock_cb;
  void* clock_user;
  // The channel's authentication when the starter knows it (a router that
  // is its own channel's server): with `auth_known` set, the device signs
  // and checks from its first packet on with `auth_md5` and the secret,
  // whatever its stored context says.
  uint8_t auth_known;
  uint8_t auth_md5;
  uint8_t auth_secret[16];
};

// ---------------------------------------------------------------- creation and lookup

// Creates and starts instance `number`: 0 and the handle; -1 for a null
// record or handle, a negative number without CNIP_IF_VOLATILE, a number
// that runs already, a full table, or anything that cannot be made;
// otherwise the owner thread's start result (-1, -12).
int32_t cnip_ccrtr_init(int32_t number, const cnip_ccrtr_init_cfg* start, cnip_ccrtr_inst** handle);
// 0 and the running device of that number, or -22 and none.
int32_t cnip_ccrtr_open(int32_t number, cnip_ccrtr_inst** handle);
// Returns its argument.
int32_t cnip_ccrtr_close(int32_t value);
// Stops the device: 0 when it has ended (also for a handle that is not a
// device), -62 after 20 s.
int32_t cnip_ccrtr_shutdown(cnip_ccrtr_inst* handle);

// ---------------------------------------------------------------- direct calls

int32_t cnip_cc_register_vendor(cnip_ccrtr_inst* handle, uint16_t vendor, cnip_demux_rcv_cb cb, void* user);
int32_t cnip_cc_register_nonauth_msg(cnip_ccrtr_inst* handle, uint16_t vendor, uint8_t type);
// The message is consumed.
int32_t cnip_cc_xmt_vendor_msg(cnip_ccrtr_inst* handle, cnip_msg* msg);
void cnip_ccrtr_set_clock_change(cnip_ccrtr_inst* handle, int32_t step_ms);

// The start-up constructor: registers the device's services with the chip
// interface's CN/IP port.
void cnip_cc_rtr_startup();

