// The model of the board's ARM debug unit: a board has no debug unit
// unless its description enables one.  Words the image writes to the
// channel are taken by the host at once when the host reads the channel;
// semihosting console output is kept for take_output().
#pragma once

#include <string>

namespace hw::dbgunit {

struct Config {
  bool unit = false;         // the debug communication channel exists
  bool semihosting = false;  // a debugger answers semihosting calls
  bool host_reads = false;   // a host takes the words written to the channel
};
void attach(const Config& cfg);
void detach();
std::string take_output();           // semihosting and channel output
void feed_input(const std::string& bytes);  // for semihosting reads and channel reads

}  // namespace hw::dbgunit
