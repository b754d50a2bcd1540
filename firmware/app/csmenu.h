// The console's EIA-852 server menu (main-menu key 7, boards with
// Ethernet): starts and stops the configuration server the router runs for
// its own channel and sets its port; while it runs, edits the settings of
// its channel (name, SNTP servers, channel timeout, auto and roaming
// members, MD5) and manages the channel's members: added, edited, deleted,
// enabled or disabled, their statistics queried over IP, and listed by the
// NAT router they sit behind.
#pragma once

#include <cstdint>

void UiCSConfigMenu();
// Adds (uid 0) or edits a member of the channel.
void CNIPMemberConfigMenu(uint32_t uid);
// The member list, grouped by NAT router, pausing for RETURN page by page.
void PrintChnlMemberList();
