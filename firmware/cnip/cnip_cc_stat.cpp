// The device's statistics: its counters, the words refreshed from the
// clock and the transport, the labels, and the record of the console.
#include "firmware/cnip/cnip_cc_stat.h"

#include <cstring>

namespace {

// The position is the word number, so unlabelled words need their empty string: dropping one would
// shift all labels after it and leave a null pointer at the end. "LT Stale packets" stands at 20,
// as CNIP_STW_LT_STALE requires.
constexpr const char* kStatLabels[CNIP_STAT_WORDS] = {
    "Seconds since cleared",
    "Date/Time of clear (GMT)",
    "No. of members",
    "",
    "LT Packets received",
    "",
    "LT Bytes received",
    "LT Packets sent",
    "LT Bytes sent",
    "IP Packets sent",
    "IP Bytes sent",
    "IP Packets received",
    "IP Bytes received",
    "IP Packets data sent",
    "IP Packets data received",
    "Avg. aggregation to IP",
    "Avg. aggregation from IP",
    "UDP Packets sent",
    "TCP Packets sent",
    "Multi-cast Packets sent",
    "LT Stale packets",
    "",
    "",
    "RFC Packets sent",
    "RFC Packets received",
    "",
    "",
    "",
    "",
    "",
};

}  // namespace

// Words the device keeps as counters (cleared to 0); every other word but
// 0 to 2 is not kept or is refreshed from the transport (0xFFFFFFFF).
constexpr int kCounted[] = {4, 7, 9, 10, 11, 12, 13, 14, 20, 23, 24};

// Dispatching is off.
void cnip_ccrtr_update_stats(cnip_ccrtr_inst* inst) {
  inst->stat[CNIP_STW_SECS_CLEARED] = sntp_time() - inst->stat[CNIP_STW_CLEAR_TIME];
  inst->stat[CNIP_STW_MEMBERS] = inst->cm.count;
  // Without a transport the words below keep their last values.
  if (inst->demux == nullptr) return;
  cnip_demux_stat s{};
  cnip_demux_stat_get(inst->demux, &s);
  // The transport keeps the totals and they are copied, not added, so refreshing twice counts
  // nothing twice.
  inst->stat[CNIP_STW_UDP_SENT] = s.udp_pkts_sent;
  inst->stat[CNIP_STW_TCP_SENT] = s.tcp_pkts_sent;
  inst->stat[CNIP_STW_MCAST_SENT] = s.mcast_pkts_sent;
  // Packets per datagram in whole numbers, with UDP and multi-cast taken together: 25 packets in
  // 10 datagrams give 2. With no datagram yet, the division is skipped and the word stays as it
  // was, unknown after a clear.
  uint32_t dgrams = s.udp_dgrams_sent + s.mcast_dgrams_sent;
  if (dgrams != 0) inst->stat[CNIP_STW_AGG_TO_IP] = (s.udp_pkts_sent + s.mcast_pkts_sent) / dgrams;
  if (s.udp_dgrams_rcvd != 0) inst->stat[CNIP_STW_AGG_FROM_IP] = s.udp_pkts_rcvd / s.udp_dgrams_rcvd;
}

// Dispatching is off.
void cnip_ccrtr_clear_stats(cnip_ccrtr_inst* inst) {
  // The member count is a state and not a counter, so it is carried over the wipe below.
  uint32_t members = inst->stat[CNIP_STW_MEMBERS];
  // The order matters: everything becomes unknown first, then the counted words go to 0 so that
  // they can be incremented.
  for (uint32_t& w : inst->stat) w = CNIP_STAT_UNKNOWN;
  for (int w : kCounted) inst->stat[w] = 0;
  inst->stat[CNIP_STW_SECS_CLEARED] = 0;
  // The seconds since the clear are computed from this word, so it must hold a real time and not
  // the unknown mark.
  inst->stat[CNIP_STW_CLEAR_TIME] = sntp_time();
  inst->stat[CNIP_STW_MEMBERS] = members;
  inst->drop_seq = inst->drop_tstamp = inst->drop_dup = 0;
  inst->stale_dc = inst->stale_cm = inst->stale_sl = inst->stale_cr = 0;
  inst->upd_dc = inst->upd_cm = inst->upd_sl = inst->upd_cr = 0;
  inst->cr_acked = 0;
  inst->rejected = 0;
  // The transport's totals have to go too, or the next refresh would copy the old ones back.
  if (inst->demux != nullptr) cnip_demux_stat_clear(inst->demux);
}

const char* cnip_ccrtr_stat_label(int word) { return word >= 0 && word < CNIP_STAT_WORDS ? kStatLabels[word] : ""; }

int32_t cnip_ccrtr_stat_get(cnip_ccrtr_inst* handle, cnip_stat* st, uint32_t flags) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  // Holds until the function returns, so refresh, copy and clear form one section and no count can
  // fall between the copy and the clear.
  CnipDispatchOff off;
  cnip_ccrtr_update_stats(handle);
  // A null record is allowed: with CNIP_STAT_CLEAR the call then clears without reading.
  if (st != nullptr) {
    std::memcpy(st->body, handle->stat, sizeof st->body);
    st->session_id = handle->session_id;
    st->cr_members = uint32_t(handle->cr_members_cnt);
    st->routing_mode = handle->routing_mode;
    st->sntp_synchronized = sntp_poll_count != 0 ? 1 : 0;
    st->msg_pool_usage = cnip_msg_pool_id != nullptr ? OssiBufferPoolUsage(cnip_msg_pool_id) : 0;
    st->msg_alloc_max = cnip_msg_alloc_cnt_max;
    // Zeroed first, so that without a transport the two drop counts taken from it read 0.
    cnip_demux_stat s{};
    if (handle->demux != nullptr) cnip_demux_stat_get(handle->demux, &s);
    st->drop_auth = s.auth_errors;
    // Three kinds of malformed packet are reported as one number: 2 version, 1 protocol and 4
    // length errors give 7.
    st->drop_invalid = s.version_errors + s.protocol_errors + s.length_errors;
    st->drop_out_of_seq = handle->drop_seq;
    st->drop_no_tstamp = handle->drop_tstamp;
    st->drop_dup = handle->drop_dup;
    st->dc_datetime = handle->dc.datetime;
    st->cm_datetime = handle->cm.datetime;
    st->sl_datetime = handle->sl.datetime;
    st->stale_dc = handle->stale_dc;
    st->stale_cm = handle->stale_cm;
    st->stale_sl = handle->stale_sl;
    st->stale_cr = handle->stale_cr;
    st->upd_dc = handle->upd_dc;
    st->upd_cm = handle->upd_cm;
    st->upd_sl = handle->upd_sl;
    st->upd_cr = handle->upd_cr;
    st->cr_acked = handle->cr_acked;
    st->rejected = handle->rejected;
    st->body[CNIP_STW_SECS_CLEARED] = sntp_time() - handle->stat[CNIP_STW_CLEAR_TIME];
  }
  // Comes last, so the record holds the values from before the clear.
  if (flags & CNIP_STAT_CLEAR) cnip_ccrtr_clear_stats(handle);
  return 0;
}
