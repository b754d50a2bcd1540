#include "firmware/board/exec_config.h"

#include "firmware/board/clockdrv.h"
#include "firmware/board/console.h"
#include "firmware/board/startup.h"
#include "platform/hw/trace.h"

rtems_driver_address_table device_drivers[2] = {
    {console_initialize, console_open, console_close, console_read, console_write, console_control},
    {Clock_initialize, nullptr, nullptr, nullptr, nullptr, Clock_control},
};

rtems_initialization_tasks_table initial_tasks[1] = {
    {rtems_build_name('M', 'A', 'I', 'N'), 8192, 1, 0, user_main, 0x200, 0},
};

rtems_api_configuration_table rtems_api_config = {
    RTEMS_UNLIMITED_OBJECTS | 4,  // tasks
    RTEMS_UNLIMITED_OBJECTS | 4,  // timers
    RTEMS_UNLIMITED_OBJECTS | 69, // semaphores
    RTEMS_UNLIMITED_OBJECTS | 1,  // message queues
    RTEMS_UNLIMITED_OBJECTS | 1,  // partitions
    RTEMS_UNLIMITED_OBJECTS | 2,  // regions
    RTEMS_UNLIMITED_OBJECTS | 1,  // ports
    RTEMS_UNLIMITED_OBJECTS | 1,  // periods
    1,
    initial_tasks,
};

rtems_configuration_table Configuration = {
    nullptr, 0,  // workspace: filled in by bsp_start
    5,           // user extensions
    1000,        // microseconds per tick
    10,          // ticks per time slice
    8,           // devices
    8,           // drivers the table has room for
    2,           // drivers in the table
    device_drivers,
    &rtems_api_config,
};

void user_main(rtems_task_argument) {
  hw::trace::line("boot", "%s", "init task \"MAIN\": user_main");
  // The image's start-up constructors run in the first task, before its
  // entry, as on the board.
  bsp_run_constructors();
  bsp_run_application(0, nullptr);
}
