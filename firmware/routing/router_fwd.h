// Router forwarding: for every frame a router device receives, whether and
// where the router writes it.  Runs on the stack task inside device event
// 3, before the stack's own layers see the frame; the stack's packet is
// only read, forwarded frames that need another source or domain are
// changed in a copy.
#pragma once

#include <cstdint>

struct TavroMsgIn;

// Address lengths by address class (bytes after the two header bytes) and
// address plus domain lengths by the low four bits of the network header
// byte (the domain lengths are the stack's pbyDomainLen).
extern const uint8_t pbyLongAddrLen[8];
extern const uint8_t pbyAddrDomainLen[16];

constexpr uint32_t RTR_TEMP_PDU_SIZE = 512;

// From one side of an instance to the other: the frame the stack received
// on a router device, written to the far side (or over the shared channel).
void RouterRcvHandler(TavroMsgIn* packet);
