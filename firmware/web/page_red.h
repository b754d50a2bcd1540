// The redundancy status pages of the Brisa Duo: the diagnostic node, the
// bus loop, the twin router and the device monitor with its devices
// ("/red/status"), one monitored device's Query Status answer
// ("/red/status/stats"), and the two channel monitors' statistics
// ("/red/chan_stat").  Anyone may look, send the node's service pin
// message and wink; resetting the channel statistics needs the
// Administrator.
#pragma once

#include "firmware/lonmark/redmon.h"
#include "firmware/web/webpage.h"

// A device address from its two texts: the subnet ("*" for 0, decimal or
// "0x" hexadecimal, 0..255) and the node, a number 1..127 (decimal or
// "0x" hexadecimal, never with subnet 0) or, longer than four characters,
// a Neuron ID of 12 hexadecimal digits (blanks ignored, "0x" allowed).
// Fills type, node (shifted left by one, bit 0 kept), subnet and nid.
// 0; -1 subnet or node number unreadable or out of range, or a node number
// with subnet 0; -2 Neuron ID malformed, or node number outside 1..127.
int set_addr(RedMonNodeEntry* entry, const char* subnet, const char* node);

void print_red_status(webs_t wp, const WebSession* session);
void print_red_status_stats(webs_t wp, const WebSession* session);
void print_red_chan_stat(webs_t wp, const WebSession* session);
