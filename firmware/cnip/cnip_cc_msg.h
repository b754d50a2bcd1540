// The device's packets to its channel: what it sends its CS (the
// registration, the requests, its own CR), its acknowledgements, and its
// answers to the requests of the CS and the members.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_inst.h"

// Counts and sends a packet of the device (with the NAT header in NAT mode
// or when asked); the message is consumed.
int cnip_ccrtr_xmt_msg(cnip_ccrtr_inst* inst, cnip_msg* msg, int add_nat);
// The registration (a DEVREG) to the CS.
int cnip_ccrtr_send_devreg(cnip_ccrtr_inst* inst);
// The outstanding request, once more.
int cnip_ccrtr_send_request(cnip_ccrtr_inst* inst);
// The own CR to the CS: in one datagram, or its first segment.
int cnip_ccrtr_send_cr_pkt(cnip_ccrtr_inst* inst);
void cnip_ccrtr_reply_ack(cnip_ccrtr_inst* inst, const cnip_addr& to, uint8_t reason, uint16_t req_id, uint8_t seg);
// Answers a statistics, DC, CM, SL or CR request of the CS or a member.
void cnip_ccrtr_reply_to_request(cnip_ccrtr_inst* inst, const cnip_msg* msg);
