// Power-on, reset and halt of the simulated board.
//
// Power-on prepares the state directory and the device models, installs
// the board's reaction to the image stopping, and jumps to the image's
// reset handler.  A reset restarts the image with the same state directory,
// as a power cycle would (the process executes itself again); a halt stops
// it and says so.
#pragma once

#include <string>
#include <vector>

#include "platform/bootloader/board.h"
#include "platform/bootloader/power_hooks.h"

namespace bootloader {

struct PowerOptions {
  BoardDesc desc;
  std::string state_dir;
  std::vector<std::string> argv;  // to restart the process on a reset
};

using ResetEntry = void (*)();

// Creates the state directory (false and a message when it cannot).
bool prepare_state_dir(const std::string& dir, std::string* error);

[[noreturn]] void power_on(const PowerOptions& opt, ResetEntry entry);

// What power-on set up, for the models.
const BoardDesc& board();
const std::string& state_dir();

[[noreturn]] void reset_board(unsigned code);
[[noreturn]] void halt_board(unsigned code);
// Ends the board process (Ctrl-C): power-off hooks, then exit.
[[noreturn]] void power_off(int status);

}  // namespace bootloader
