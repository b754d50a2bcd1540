// The switch's learning and forwarding of the frames its devices receive.
#pragma once

#include <cstdint>

#include "firmware/routing/switch_core.h"

struct TavroMsgIn;

void SwitchRcvHandler(TavroMsgIn* packet);
void ForwardPacket(TavroMsgIn* packet, int32_t slot, int32_t u, uint8_t default_mask);
