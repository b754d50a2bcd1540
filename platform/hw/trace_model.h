// Turning the board's trace channels on and off.
#pragma once

#include <string>

namespace hw::trace {

// The channels, comma-separated ("boot,cea709"); "all" for every one;
// "none" or "" for none.
void enable(const std::string& channels);

// Every counter source's line, joined by "; " (on the CPU's thread).
std::string counters();

}  // namespace hw::trace
