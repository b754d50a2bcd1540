// The executive's tables as the board runs with it: the configuration
// (a copy of Configuration that bsp_start fills in) and the processor table.
// bsp_start hands both to the executive; the clock driver reads the tick
// length from the configuration.
#pragma once

#include "platform/executive/executive.h"

extern rtems_configuration_table BSP_Configuration;
extern rtems_cpu_table Cpu_table;
