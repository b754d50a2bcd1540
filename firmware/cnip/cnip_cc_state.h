// The device's registration state machine: WAIT_DC until a CS sends its
// DC, WAIT_RES while it fetches the CM, the members' CRs and the SL one
// request at a time, CR_ACK until the CS has taken its own CR, IDLE when
// all is up to date, OFFNET when the CS refused it; a DC of another CS is
// held back while the current one still answers, and a CS taken on such a
// DC that never answers is left for the one before.  Retransmissions
// follow the request time-out's back-off.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_inst.h"

// Operational state values.
constexpr uint32_t CNIP_OPSTATE_REGISTERED = 0;
constexpr uint32_t CNIP_OPSTATE_REGISTERING = 1;
constexpr uint32_t CNIP_OPSTATE_NO_CHANNEL = 2;
constexpr uint32_t CNIP_OPSTATE_DOWN = 3;

// The operational state value (CNIP_OPSTATE_*); 3 for a wrong handle.
uint32_t cnip_cc_get_opstate(cnip_ccrtr_inst* handle);
// The operational state value of a registration state with the DC.
uint32_t cnip_ccrtr_xlate_opstate(uint32_t state, const cnip_dc* dc);
const char* cnip_ccrtr_state_name(uint32_t state);

// Starts the retransmission timer (faster while a foreign DC is held).
void cnip_ccrtr_rto_start(cnip_ccrtr_inst* inst);
// An event in the current state: the next state.  *taken when the state
// kept the event's message.
uint32_t cnip_ccrtr_state_event(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken);
