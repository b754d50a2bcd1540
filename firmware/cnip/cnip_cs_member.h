// The server's channels and their members: the channels' arrays and
// modes, the member state machine, registration, roaming and membership
// changes, and update propagation with the answers to list requests.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_call.h"
#include "firmware/cnip/cnip_cs_ctx.h"

// An event of the server's own for the member, handled at once.
void cnip_cs_internal_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t type);

// Channels.
int cnip_cs_chnl_init(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit);
void cnip_cs_chnl_shutdown(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_chnl_elem_ins(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_chnl_member_elem_ins(cnip_chnl* chnl, const cnip_devctx* dev);
void cnip_cs_chnl_member_elem_del(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_chnl_mode_calc_incremental_add(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_chnl_mode_calc_incremental_del(cnip_chnl* chnl, cnip_devctx* dev);

// Member state machine.
void cnip_csdev_process_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev);
uint32_t cnip_csdev_start(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint32_t chnl_uid, uint32_t uid);
int cnip_cs_devctx_restart(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);

// Membership.
int cnip_cs_devctx_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
int cnip_cs_propagate_updates(cnip_cs_ctx* cs);
int cnip_cs_send_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* req);

// Channels set up and started (the server's start).
int cnip_cs_chnl_setup(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit);
int cnip_cs_chnl_begin(cnip_cs_ctx* cs, cnip_chnl* chnl);
// The lists of the channel pushed to its members now.
int cnip_cs_chnl_propagate_lists(cnip_cs_ctx* cs, cnip_chnl* chnl);
// A registration (DEVREG) and a DC response received.
void cnip_cs_devreg(cnip_cs_ctx* cs, evqueue_event* ev);
void cnip_cs_dc_response(cnip_cs_ctx* cs, evqueue_event* ev);
// What the configuration requests do to members.
int cnip_cs_member_add_internal(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* info, uint32_t* uid_out);
int cnip_cs_devctx_move(cnip_cs_ctx* cs, cnip_chnl* from, cnip_chnl* to, cnip_devctx** dev);
int cnip_cs_devctx_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx** dev);
int cnip_cs_devctx_enable(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool on);
// Another member of the channel with that address (null: none); a
// member's addresses set, with the channel's mode brought up to date.
cnip_devctx* cnip_chnl_check_address_ambiguity(cnip_chnl* chnl, uint32_t ip, uint16_t port, uint32_t nat_ip,
                                               const cnip_devctx* self);
void cnip_chnl_devctx_set_ip(cnip_chnl* chnl, cnip_devctx* dev, uint32_t ip, uint16_t port, uint32_t nat_ip,
                             uint16_t nat_port);
