// A power-cut sweep of one save: the save runs once on the board's flash
// as a reference, then once for each program and erase it made, with power
// cut inside that operation, each time from the flash image before the
// save; after every cut the board starts again on what is left, and what
// it stores must be what it stored before the save or after it, whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace powercuttest {

using Bytes = std::vector<uint8_t>;

// A flash backing file, whole.
Bytes read_image(const std::string& path);
void write_image(const std::string& path, const Bytes& b);

struct Sweep {
  std::string name;  // in the messages
  std::string file;  // the flash's backing file, as the first start left it
  // Starts the board on the flash as the file holds it, then body.
  std::function<void(const std::function<void()>& body)> start_on;
  // The same in a process of its own (a store that fails may reset the
  // board); out gets what it printed.
  std::function<void(const std::function<void()>& body, std::string* out)> start_child;
  // What the board stores of the settings the save changes, as it runs.
  std::function<Bytes()> stored;
  // What the save needs before it (a login), outside the cut.
  std::function<void()> before_save;
  // The save; true when it answers that it took (checked on the reference
  // save only: cut, it may not).
  std::function<bool()> save;
};

// Runs the sweep; the file is removed at the end.
void sweep(const Sweep& s);

}  // namespace powercuttest
