// The one way out to the chip: every frame the stack sends is written
// here, counted, and shown on the extension-module bus.
#pragma once

#include <cstdint>

struct TavroUnitCtx;

// Writes one frame to the device's chip and posts device event 4, or on a
// failure event 8: 0, or -1 when the chip did not take the whole frame.
int WriteQn(TavroUnitCtx* dev, const uint8_t* frame, uint32_t length);
