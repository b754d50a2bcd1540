/*
 * Gives both tables their storage, zeroed until start-up code fills them.
 */
#include "firmware/board/exec_tables.h"

rtems_configuration_table BSP_Configuration;
rtems_cpu_table Cpu_table;
