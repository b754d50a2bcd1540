// The board's shared start routine: board set-up, then the executive.
#include "platform/executive/executive.h"

int boot_card(int, char**) {
  bsp_start();
  return int(rtems_initialize_executive(&BSP_Configuration, &Cpu_table));
}
