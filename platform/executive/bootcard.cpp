// The board's shared start routine: board set-up, then the executive.
#include "platform/executive/executive.h"

namespace {
boot_card_bsp g_bsp{};
}  // namespace

void boot_card_set_bsp(const boot_card_bsp& bsp) { g_bsp = bsp; }

int boot_card(int, char**) {
  if (g_bsp.start == nullptr || g_bsp.configuration == nullptr || g_bsp.cpu_table == nullptr) return -1;
  g_bsp.start();
  return int(rtems_initialize_executive(g_bsp.configuration, g_bsp.cpu_table));
}
