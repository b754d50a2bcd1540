// Extended network management: the sub-commands of code 0x70 with which a
// tool defines and removes NVs at run time, works on tables beyond the
// classic limits, enumerates and initialises a node, and sets keys.  They
// answer 0x30 with data, or 0x10 and a reason byte: 2 unknown
// sub-command, 3 bad index or NV, 4 nothing (more), 5 bad domain or
// argument.
#pragma once

#include <cstdint>

struct TavroMsgIn;
struct NmWork;

constexpr uint8_t ENM_OK = 0x30;
constexpr uint8_t ENM_FAILED = 0x10;
constexpr uint8_t ENM_UNKNOWN = 2;
constexpr uint8_t ENM_BAD_INDEX = 3;
constexpr uint8_t ENM_NO_MORE = 4;
constexpr uint8_t ENM_BAD_ARGUMENT = 5;

// 1 for the sub-commands handled here.
bool EnmKnows(uint8_t sub);
// Runs the extended command of r (data byte 0 the sub-command); request
// false for a message (nothing answered, no domain change).
void NmWink(TavroMsgIn* r, NmWork* w, bool request);
