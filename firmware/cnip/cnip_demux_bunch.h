// Aggregation of the CEA-852 transport endpoint: data packets to one
// destination collected into a bunch that leaves when it is full or its
// aggregation time has run out, timed by the aggregation thread.  The bunch
// list changes with task dispatching disabled; the bunches and their sends
// run under the endpoint's bunch lock.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_demux_ep.h"

// Sends the packet to the destination at once or collects it: the result of
// the send, or the length collected.  Bunch lock held.
int cnip_demux_bunch_msg(cnip_demux* di, cnip_msg* msg, const cnip_addr* dest);
// Sends every bunch that is due (all: every pending bunch).  Bunch lock held.
void cnip_demux_bunch_flush(cnip_demux* di, bool all);
// Frees the bunch list and what is still bunched.
void cnip_demux_bunch_free(cnip_demux* di);
// Starts the aggregation thread and waits until it runs: 0, or -1.
int cnip_demux_bunch_start(cnip_demux* di);
// Ends the aggregation thread: 0; -1 when no semaphore could be made; -62
// when it did not confirm within 1 s.
int cnip_demux_bunch_stop(cnip_demux* di);
