// The member editor of the channel list: a new member or an edited one
// (address, port, name), and the NAT router of a group of members (one
// group's address changed, or the selected members assigned to a router).
// Each save is one change of the server's settings, checked first with the
// server's own member rules.
#pragma once

#include <cstdint>

#include "firmware/web/page_eia852.h"
#include "firmware/web/webtmpl.h"
#include "platform/webs/webs.h"

// The editor's forms ("page_type" "dev_edit" or "nat_edit"), and its
// model call: 1 when the request was one (*q holds what the list shows
// now; its message may be the texts of errors, kept by the caller), 0 when
// it was not, -1 when an error page was written.  new_nat: the members the
// form assigns to a router (n of them).
int chlist_member_edit(webs_t wp, ListRequest* q, const uint32_t* new_nat, int n, WebErrors* errors);
