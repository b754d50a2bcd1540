// Runs fuzz inputs inside the executive without starting it for each one:
// the first input starts the executive in a host thread of its own, whose
// init task runs the target's set-up once and then every input handed to
// it, one at a time.  No other task runs between two inputs (the init task
// keeps the simulated CPU while it waits for the next one), so an input
// sees exactly what the previous one left, which the target puts back.
//
// A board stop (a fatal error, a reset, a halt) while an input runs is a
// finding: it aborts the process, and libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fuzzexec {

struct Options {
  uint32_t priority = 10;  // of the init task that runs the inputs
};

// Runs fn inside the init task; the first call runs setup there before.
void run(const std::function<void()>& setup, const std::function<void()>& fn, const Options& opt = {});

// Sends stdout to /dev/null (targets whose code prints on the console).
void quiet_stdout();

}  // namespace fuzzexec
