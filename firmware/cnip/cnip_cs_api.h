// The server's synchronous calls, made from other threads: each posts a
// request to the owner thread and waits for it (15 s), then copies what it
// carries back into the caller's records.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_call.h"

int cnip_cs_config_get(cnip_cs_ctx* cs, cnip_cs_config* cfg);
int cnip_cs_config_set(cnip_cs_ctx* cs, const cnip_cs_config* cfg);
int cnip_cs_chnl_add(cnip_cs_ctx* cs, const char* name);
int cnip_cs_chnl_del(cnip_cs_ctx* cs, uint32_t index);
int cnip_cs_chnl_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_info* info);
int cnip_cs_chnl_set(cnip_cs_ctx* cs, uint32_t index, const cnip_cs_chnl_info* info);
int cnip_cs_chnl_index_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_index** list);
int cnip_cs_chnl_index_free(cnip_cs_member_index* list);
int cnip_cs_chnl_register_cb(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_cb cb, uint32_t user);
int cnip_cs_chnl_refresh(cnip_cs_ctx* cs, uint32_t index);
int cnip_cs_member_add(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* member);
int cnip_cs_member_get(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member);
int cnip_cs_member_get_cri(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member, cnip_cr* cr);
int cnip_cs_member_get_next(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member);
int cnip_cs_member_get_ex(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member, cnip_cr* cr);
// The members of count UIDs (at most CNIP_CS_MEMBER_LIST_MAX) in one call:
// members[i] is the member of uids[i], with uid 0 when the server has no
// member of that UID.  0, or negative when the call failed.
int cnip_cs_member_get_list(cnip_cs_ctx* cs, const uint32_t* uids, uint32_t count, cnip_cs_member_info* members);
int cnip_cs_member_set(cnip_cs_ctx* cs, const cnip_cs_member_info* member);
int cnip_cs_member_del(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_member_move(cnip_cs_ctx* cs, uint32_t uid, uint32_t index);
int cnip_cs_member_enable(cnip_cs_ctx* cs, uint32_t uid, int on);
int cnip_cs_member_restart(cnip_cs_ctx* cs, uint32_t uid);
int cnip_cs_propagate_now(cnip_cs_ctx* cs);
// Waits (at most `ticks` per store) until what the server stored so far is
// on flash: its channels' files and its context.  0, or -62.
int cnip_cs_flush(cnip_cs_ctx* cs, uint32_t ticks);
// One plug-in: -1 while another is registered; no callback withdraws the
// plug-in of that vendor code (-1 when there is none).
int cnip_cs_register_vendor(cnip_cs_ctx* cs, uint16_t vendor, cnip_cs_vendor_cb cb, uint32_t user);
int cnip_cs_register_nonauth_msg(cnip_cs_ctx* cs, uint16_t vendor, uint8_t type);
// Sends through the server's endpoint; no check, no queueing (plug-ins and
// list callbacks call it inside the owner thread).
int cnip_cs_xmt_vendor_msg(cnip_cs_ctx* cs, cnip_msg* msg);
// The request path of every queued operation: posts the request as a set
// (CNIP_CS_EV_SET) or query (CNIP_CS_EV_QRY) and waits 15 s for it.
int cnip_cs_config_event_sync(cnip_cs_ctx* cs, cnip_cs_api_req* req, uint8_t kind);
// A copy of the drop counters (a snapshot; no queueing).
int cnip_cs_counters_get(const cnip_cs_ctx* cs, cnip_cs_counters* out);
