// The image's configuration of the executive: the tick length, the object
// limits, the driver table (console and clock) and the init task "MAIN"
// with its entry.
#pragma once

#include "platform/executive/executive.h"

// The executive's configuration (copied to BSP_Configuration by bsp_start).
extern rtems_configuration_table Configuration;
extern rtems_api_configuration_table rtems_api_config;
extern rtems_driver_address_table device_drivers[2];
extern rtems_initialization_tasks_table initial_tasks[1];

// The init task "MAIN": runs the start-up constructors, then the
// application's entry.
void user_main(rtems_task_argument arg);
