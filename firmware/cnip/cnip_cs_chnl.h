// The server's channels and the member records in them: the arrays kept
// sorted by UID, the channel's addressing mode, a member's addresses, the
// start, restart and deletion of a member, and a channel's set-up, start
// and shutdown.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

int cnip_cs_chnl_init(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit);
// Channels set up and started (the server's start).
int cnip_cs_chnl_setup(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit);
int cnip_cs_chnl_begin(cnip_cs_ctx* cs, cnip_chnl* chnl);
void cnip_cs_chnl_shutdown(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_chnl_elem_ins(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_chnl_member_elem_ins(cnip_chnl* chnl, const cnip_devctx* dev);
void cnip_cs_chnl_member_elem_del(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_chnl_mode_calc_incremental_add(cnip_chnl* chnl, cnip_devctx* dev);
void cnip_chnl_mode_calc_incremental_del(cnip_chnl* chnl, cnip_devctx* dev);
// Another member of the channel with that address (null: none); a
// member's addresses set, with the channel's mode brought up to date.
cnip_devctx* cnip_chnl_check_address_ambiguity(cnip_chnl* chnl, uint32_t ip, uint16_t port, uint32_t nat_ip,
                                               const cnip_devctx* self);
void cnip_chnl_devctx_set_ip(cnip_chnl* chnl, cnip_devctx* dev, uint32_t ip, uint16_t port, uint32_t nat_ip,
                             uint16_t nat_port);
uint32_t cnip_csdev_start(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint32_t chnl_uid, uint32_t uid);
int cnip_cs_devctx_restart(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
int cnip_cs_devctx_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
