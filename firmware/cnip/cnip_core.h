// The CEA-852 data path: CEA-709 frames from the chip interface's virtual
// CN/IP port to the channel members as data packets (by membership list,
// channel routing or send list), and data packets from the channel back to
// the port in order (sessions, sequence records, escrow).  Apart from
// cnip_core_rcv_cn, which the chip interface calls on its own thread,
// everything runs on the device's owner thread, so the sequence records,
// the escrow lists, the session and the mode need no lock.
//
// Every copy of one frame sent by membership list carries the same number
// of the common sequence, so that each member sees the numbers without
// gaps and never waits out its escrow for packets that went to others.
// The device's own entry is skipped by IP address and port.  The escrow of
// a peer holds at most four packets: a fifth delivers the run from the
// oldest held one.  A received frame too short for its address field and
// domain is dropped and counted as stale.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/include/cnip_records.h"

// Routing modes.
constexpr uint32_t CNIP_MODE_OFFLINE = 0;
constexpr uint32_t CNIP_MODE_CM = 1;
constexpr uint32_t CNIP_MODE_CR = 2;
constexpr uint32_t CNIP_MODE_SL = 3;

constexpr int CNIP_ESCROW_MAX = 4;  // held packets per peer; one more delivers

// The receive side's record of one peer (newest first in the device's
// list).
struct cnip_seq_rec {
  cnip_seq_rec* next;
  uint32_t ip;
  uint16_t port;  // 0: any port of that address
  uint32_t session_id;
  uint32_t rcv_seq;  // expected next sequence number
  uint32_t rcv_cnt;  // packets seen from the peer
  uint32_t xmt_seq;  // next sequence number sent to it by channel routing
  cnip_msg* escrow;  // held packets, by sequence number, oldest first
};

// The result of the device's synchronous configuration call; -1 for a
// wrong handle.  None removes the callback.
int32_t cnip_core_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb callback, void* user);
// Towards the channel: makes a data packet of the frame and its CRC (high
// byte first) and queues it to the device's thread; 0, or -1 for a wrong handle, no
// message or a full queue (the frame is then dropped and counted).
int32_t cnip_core_rcv_cn(cnip_ccrtr_inst* handle, const uint8_t* frame, uint32_t length, const uint16_t* crc);
// Sets both words to 0.
int32_t cnip_core_get_stat(cnip_ccrtr_inst* handle, uint32_t* words);
// "offline", "CM", "CR", "SL", or "err".
const char* cnip_core_str_mode(uint32_t mode);

// To the channel, on the device's thread: one frame taken from the
// CEA-709 queue goes to its destinations (the message is consumed).
void cnip_core_route_cn_msg(cnip_ccrtr_inst* inst, cnip_msg* msg);
// From the channel: one received data packet, put in order and delivered
// to the CEA-709 side (consumed); 0.
int cnip_core_rcv_ip(cnip_ccrtr_inst* inst, cnip_msg* msg);
// The escrow timer.
void cnip_core_eto(cnip_ccrtr_inst* inst);
// The routing mode after a change of the channel structures.
uint32_t cnip_core_routing_mode_update(cnip_ccrtr_inst* inst);
// The mode a membership of m entries, r routing records of which p are
// repeaters and s send-list entries calls for (sl_usable: the send list
// has a datetime and entries; has_cr: a routing table exists).
uint32_t cnip_core_routing_mode_calc(bool sl_usable, bool has_cr, int m, int r, int p, int s);
// A new data session (id + step); flush discards every sequence record and
// everything held.
void cnip_core_reset_session(cnip_ccrtr_inst* inst, uint32_t step, bool flush);
// Forgets the sequence record of a device that left the channel.
void cnip_core_prune_seq_rec(cnip_ccrtr_inst* inst, const cnip_addr* peer);
// The sequence record of the peer (port 0: any) without making one, or
// null.
cnip_seq_rec* cnip_core_seq_rec_of(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port);
// Whether channel routing sends the frame (payload without its CRC) to
// the device of that record; the first rule that holds decides.
bool cnip_core_cr_wants(const cnip_cr* cr, const uint8_t* frame, int len);
