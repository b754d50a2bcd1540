// The transmit side: an outgoing message or request becomes a CEA-709.1
// frame (network header, domain, transport or session header in front of
// the APDU), which goes out at once, is delivered to the node itself
// (turnaround), or is handed to the transaction engine.  Every frame the
// stack sends leaves through WriteQn (qnwrite).
#pragma once

#include <cstdint>

#include "firmware/tavro/pdu.h"

struct TavroUnitCtx;
struct TavroMsgOut;

// Results of SndMessage and SndRequest besides a TID (0-15) and
// TAVRO_SND_QUEUED (trans.h).
constexpr int TAVRO_SND_DONE = 17;
constexpr int TAVRO_SND_TURNAROUND = 18;
constexpr int TAVRO_SND_WRONG_SERVICE = -3;
constexpr int TAVRO_SND_NOT_BUILT = -4;
constexpr int TAVRO_SND_NO_DESTINATION = -5;

// Prepends the domain and network header: 1 built, 0 refused.
int BuildPacket(TavroMsgOut* m);
int SndMessage(TavroMsgOut* m);
int SndRequest(TavroMsgOut* m);
// Delivers the packet to the node itself: the receiving layer's result
// (0 taken), or 1 when no receive record was available.
int SndTurnaround(TavroMsgOut* m);
