// The image's one ending for a failed consistency check: it prints
//   assertion "<expression>" failed: module <module>
// on the console and shuts the executive down with result 1, which ends
// the program (the board resets).  Every layer of the image may use it.
#pragma once

#include <cstdio>

#include "platform/executive/executive.h"

[[noreturn]] inline void fw_assert_failed(const char* expression, const char* module) {
  std::printf("assertion \"%s\" failed: module %s\n", expression, module);
  std::fflush(stdout);
  rtems_shutdown_executive(1);
}

// Ends the program through fw_assert_failed unless the condition holds.
inline void fw_assert(bool condition, const char* expression, const char* module) {
  if (!condition) fw_assert_failed(expression, module);
}
