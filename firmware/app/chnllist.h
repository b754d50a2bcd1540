// The channel of the router's own configuration server as the console and
// the web pages show it: the channel and member counts, the channel's NAT
// mode and the CEA-852 device's, the first member (the router itself or
// another), and the member list grouped by the NAT router its members sit
// behind.  All of them read channel 0 of the running server (none runs:
// zero, an empty text or no list).
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs.h"

// The configuration server's channel count and the member count of its
// channel 0; 0 when no server runs or the server cannot say.
uint32_t GetNumChnls();
uint32_t GetNumChnlMembers();
// "Extended NAT" or "Standard": channel 0's mode, and the CEA-852
// device's options (a NAT header on every packet); "" when the server or
// the device does not run or cannot say.
const char* GetCSChnlModeStr();
const char* GetCCChnlModeStr();
// The first member of channel 0 into *member: 0 when it is the router's
// own device, -1 otherwise (and without a member, a server or on errors).
int GetLocalMember(cnip_cs_member_info* member);

// The member list of channel 0 with the members behind one NAT router
// together (groups in the order of their first member, the relative order
// kept): *list becomes the caller's list, null when no server runs or the
// server cannot say.
void BuildChnlList(cnip_cs_member_index** list);
// The uid at an index of the grouped list (fetched and kept in *list when
// null); 0 for an index outside it or without a list.
uint32_t ChnlIdx2Uid(cnip_cs_member_index** list, uint32_t index);
// Frees the list and sets it null; nothing for null.
void FreeChnlList(cnip_cs_member_index** list);
// The grouping of BuildChnlList on a list of entries, in place.
void GroupByNatRouter(cnip_cs_member_index_entry* entries, uint32_t count);
