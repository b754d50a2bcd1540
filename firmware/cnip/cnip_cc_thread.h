// The device's owner thread: its start (queues, timers, transport, stored
// context, the first registration), the dispatcher that serves the
// control, CEA-709 and IP queues ten events at a time, the transport's
// receive callbacks, and its end, which releases all the instance holds.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_inst.h"

// The stop request: the caller and the thread each hold a reference.
struct cnip_ccrtr_shdn {
  OssiSemId sem;  // 0: nobody waits
  int32_t refs;
};
void cnip_ccrtr_shdn_release(cnip_ccrtr_shdn* s);

// The start record: the thread says how its start went.
struct cnip_ccrtr_start_arg {
  cnip_ccrtr_inst* inst;
  OssiSemId start_sem;
  int32_t result;
};

// The thread's entry; argv points at an array whose first entry is the
// start record.
void cnip_ccrtr_process(uintptr_t, uintptr_t argv);
// The transport's callback for a received packet (user: the instance):
// queued to the thread, or dropped and counted when the IP queue is full.
void cnip_ccrtr_rcv_msg(cnip_msg* msg, void* user);
