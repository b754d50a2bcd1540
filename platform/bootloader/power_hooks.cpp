#include "platform/bootloader/power_hooks.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/executive/board_note.h"

namespace bootloader {
namespace {

// A stop signal may come while the power-on still adds hooks: the list is
// taken whole under its lock, and each hook runs once.
std::mutex g_power_off_lock;
std::vector<void (*)()> g_power_off;

}  // namespace

void at_power_off(void (*fn)()) {
  std::lock_guard<std::mutex> lk(g_power_off_lock);
  g_power_off.push_back(fn);
}

void run_power_off_hooks() {
  std::fflush(nullptr);
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> lk(g_power_off_lock);
    hooks.swap(g_power_off);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  board_note::flush();
}

}  // namespace bootloader
