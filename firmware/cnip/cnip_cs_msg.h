// The server's packets to and from its members: where each goes, the
// acknowledgements, the DCs sent and taken, the CRs taken, the requests to
// members, and the NAT addresses a registration claims.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

cnip_addr cnip_csdev_cc_dest_from_cs(const cnip_cs_ctx* cs, const cnip_devctx* dev);
cnip_addr cnip_csdev_cs_dest_from_cc(const cnip_cs_ctx* cs, const cnip_devctx* dev);
int cnip_cs_xmt_msg(cnip_cs_ctx* cs, uint8_t mode, cnip_msg* msg);
int cnip_cs_send_ack(cnip_cs_ctx* cs, uint8_t mode, const cnip_addr* addr, uint8_t reason);
int cnip_cs_send_dev_config(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
// Addressed to one destination.
void cnip_cs_msg_to(cnip_msg* m, const cnip_addr& a);

// A new request of the member (its former one freed); null when none can
// be had.
cnip_sar_ctx* cnip_cs_alloc_request(cnip_cs_ctx* cs, cnip_devctx* dev, uint8_t type, uint32_t ip);
int cnip_cs_send_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
// A DC or DEVREG of the member taken, and the DC it is to have sent: the
// member's next state.
uint32_t cnip_cs_update_dc(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg);
// The member acknowledged the DC sent.
void cnip_cs_update_dc_commit(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
// A CR of the member stored and acknowledged: the member's next state.
uint32_t cnip_cs_update_cr(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg);
// The collection of an unsolicited segmented CR, from its first segment
// (consumed); null when it is none.
cnip_sar_ctx* cnip_cs_build_unsolicited_cr_sar(cnip_cs_ctx* cs, cnip_devctx* dev, cnip_msg* seg);

// The addresses a registration claims, after the NAT fix-ups.
struct cnip_cs_nat_addr {
  uint32_t ip;      // private
  uint32_t nat_ip;
  uint16_t port;
};
cnip_cs_nat_addr cnip_cs_fixup_dc_extnat(cnip_cs_ctx* cs, const cnip_msg* msg, const cnip_dc* dc);

// The endpoint's receive callback: posts the packet to the IP queue.
void cnip_cs_rcv_msg(cnip_msg* msg, void* cs);
