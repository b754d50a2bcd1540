// The twin router of the Brisa Duo's diagnostic node.
//
// Stand-in: the twin router comes with the LonMark objects; until then it
// takes no packet.
#pragma once

// Non-zero when the twin router took the packet: never, here.
int RedTwinObjReqHandleFn(void* packet);

extern "C" void lonmark_redtwin_register();
