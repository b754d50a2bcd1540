// Seed corpora: every target makes its own seeds with the project's code
// (formatting a file system, writing tags, building images).  Run a target
// with -make_seeds=DIR to write them into DIR and end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fuzzseed {

using Seeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Call from LLVMFuzzerInitialize.
void handle(int* argc, char*** argv, const std::function<Seeds()>& make);

}  // namespace fuzzseed
