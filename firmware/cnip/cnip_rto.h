// The relative-timeout service shared by every CEA-852 component.  A
// component allocates a timer slot bound to its context, its event queue
// and an event type; when the slot expires the service posts an event of
// that type, pointing at the context, into that queue, so that the
// component handles its time-outs in its own thread.
//
// One table of slots, one executive timer armed for the nearest expiry,
// and one thread `cnip_rto_process` (OSSI priority 126), shared by all
// users and started by the first.  Intervals are clock ticks.  A slot is
// named by its index + 1; handle 0 names no timer.
#pragma once

#include <cstdint>

#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"

// Modes of a slot; above 1 it is active.
constexpr uint8_t CNIP_RTO_FREE = 0;
constexpr uint8_t CNIP_RTO_STOPPED = 1;
constexpr uint8_t CNIP_RTO_ONESHOT = 2;
constexpr uint8_t CNIP_RTO_PERIODIC = 0x83;
constexpr uint8_t CNIP_RTO_BACKOFF = 0x84;  // the gap doubles up to 32 intervals

constexpr uint8_t CNIP_RTO_BACKOFF_MAX = 5;
constexpr uint32_t CNIP_RTO_TABLE_STEP = 5;      // slots at start and per growth
constexpr int CNIP_RTO_PRIORITY = 126;
constexpr uint32_t CNIP_RTO_STACK = 1024;

struct cnip_rto_timer {
  void* ctx;         // posted as the event's pointer
  uint8_t exp;       // back-off exponent, 0-5
  uint8_t mode;
  uint8_t ev_type;   // posted as the event's type, never 0
  uint32_t interval; // ticks
  uint32_t expiry;   // tick count at which the slot expires
  evqueue* queue;
};

// Service state (read by diagnostics and tests; changed only here).
extern cnip_rto_timer* rto_list;
extern uint32_t rto_capacity;
extern uint32_t rto_users;
extern OssiTimerId rto_timer_hndl;
extern uint32_t rto_ev_hndl;  // task id of the timer thread
extern OssiThreadId rto_tid;

// 0 when the service runs; -1 when the table, the timer or the thread
// cannot be made.  Each successful call counts one user.
int cnip_rto_init();
// Uncounts one user; the last one stops the service.
void cnip_rto_shutdown();
// The handle of a stopped slot for the context, queue and event type, or
// -1 when the table cannot grow.
int cnip_rto_add_context(void* ctx, evqueue* queue, uint8_t ev_type);
void cnip_rto_del(int handle);
// Frees the first slot in use with this context and event type.
void cnip_rto_del_context(void* ctx, uint8_t ev_type);
// Arms the slot: mode 2, 0x83 or 0x84 (1 stops it), interval in ticks,
// expiry now + interval.  0; -1 for handle 0, a free slot or another mode.
int cnip_rto_set(int handle, uint8_t mode, uint32_t interval);
// A one-shot after ticks.
int cnip_rto_after(int handle, uint32_t ticks);
// Back-off from one second: expiries 1, 2, 4, 8, 16 and 32 s apart, then
// every 32 s.
int cnip_rto_start(int handle);
// Stops the slot; it stays allocated and keeps its interval.
int cnip_rto_stop(int handle);
