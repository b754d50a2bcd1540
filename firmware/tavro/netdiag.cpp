#include "firmware/tavro/netdiag.h"

#include "firmware/tavro/tavro_pkt.h"

// Until diagnostics are answered, their requests and messages are dropped.
void ProcessNdRequestMessage(TavroMsgIn* r) { TavroConfirmPacket(r); }
void ProcessNdMessage(TavroMsgIn* r) { TavroConfirmPacket(r); }
