// The real-time executive of the simulated board: the Classic API subset the
// image uses (tasks, semaphores, events, timers, clock, interrupt vectors,
// I/O manager, fatal error), on one simulated CPU with strict priorities.
//
// Every task is an execution context of the simulated CPU, all of them on
// one host thread; only the one that holds the CPU runs.  See cpu.h for how
// interrupts and time reach it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/executive/dispatch_state.h"

using rtems_id = uint32_t;
using rtems_name = uint32_t;
using rtems_task_priority = uint32_t;
using rtems_mode = uint32_t;
using rtems_attribute = uint32_t;
using rtems_option = uint32_t;
using rtems_event_set = uint32_t;
using rtems_interval = uint32_t;
using rtems_vector_number = uint32_t;
using rtems_interrupt_level = uint32_t;
using rtems_device_major_number = uint32_t;
using rtems_device_minor_number = uint32_t;
// Task arguments and notes are machine words so that they can carry a
// pointer on the host (they are 32 bits on the board).
using rtems_task_argument = uintptr_t;
using rtems_note = uintptr_t;

enum rtems_status_code : uint32_t {
  RTEMS_SUCCESSFUL = 0,
  RTEMS_TASK_EXITTED = 1,
  RTEMS_MP_NOT_CONFIGURED = 2,
  RTEMS_INVALID_NAME = 3,
  RTEMS_INVALID_ID = 4,
  RTEMS_TOO_MANY = 5,
  RTEMS_TIMEOUT = 6,
  RTEMS_OBJECT_WAS_DELETED = 7,
  RTEMS_INVALID_SIZE = 8,
  RTEMS_INVALID_ADDRESS = 9,
  RTEMS_INVALID_NUMBER = 10,
  RTEMS_NOT_DEFINED = 11,
  RTEMS_RESOURCE_IN_USE = 12,
  RTEMS_UNSATISFIED = 13,
  RTEMS_INCORRECT_STATE = 14,
  RTEMS_ALREADY_SUSPENDED = 15,
  RTEMS_ILLEGAL_ON_SELF = 16,
  RTEMS_ILLEGAL_ON_REMOTE_OBJECT = 17,
  RTEMS_CALLED_FROM_ISR = 18,
  RTEMS_INVALID_PRIORITY = 19,
  RTEMS_INVALID_CLOCK = 20,
  RTEMS_INVALID_NODE = 21,
  RTEMS_NOT_CONFIGURED = 22,
  RTEMS_NOT_OWNER_OF_RESOURCE = 23,
  RTEMS_NOT_IMPLEMENTED = 24,
  RTEMS_INTERNAL_ERROR = 25,
  RTEMS_NO_MEMORY = 26,
  RTEMS_IO_ERROR = 27,
};

constexpr rtems_name rtems_build_name(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

// Task modes and their masks.
constexpr rtems_mode RTEMS_PREEMPT = 0x000;
constexpr rtems_mode RTEMS_NO_PREEMPT = 0x100;
constexpr rtems_mode RTEMS_NO_TIMESLICE = 0x000;
constexpr rtems_mode RTEMS_TIMESLICE = 0x200;
constexpr rtems_mode RTEMS_ASR = 0x000;
constexpr rtems_mode RTEMS_NO_ASR = 0x400;
constexpr rtems_mode RTEMS_PREEMPT_MASK = 0x100;
constexpr rtems_mode RTEMS_TIMESLICE_MASK = 0x200;
constexpr rtems_mode RTEMS_ASR_MASK = 0x400;
constexpr rtems_mode RTEMS_INTERRUPT_MASK = 0x0FF;
constexpr rtems_mode RTEMS_ALL_MODE_MASKS = 0x7FF;
constexpr rtems_mode RTEMS_CURRENT_MODE = 0;
constexpr rtems_mode rtems_interrupt_level_mode(uint32_t level) { return level & 0xFF; }

// Attributes.
constexpr rtems_attribute RTEMS_DEFAULT_ATTRIBUTES = 0;
constexpr rtems_attribute RTEMS_FLOATING_POINT = 0x001;
constexpr rtems_attribute RTEMS_FIFO = 0x000;
constexpr rtems_attribute RTEMS_PRIORITY = 0x004;
constexpr rtems_attribute RTEMS_COUNTING_SEMAPHORE = 0x000;
constexpr rtems_attribute RTEMS_BINARY_SEMAPHORE = 0x010;
constexpr rtems_attribute RTEMS_SIMPLE_BINARY_SEMAPHORE = 0x020;
constexpr rtems_attribute RTEMS_INHERIT_PRIORITY = 0x040;
constexpr rtems_attribute RTEMS_PRIORITY_CEILING = 0x080;

// Options.
constexpr rtems_option RTEMS_WAIT = 0x000;
constexpr rtems_option RTEMS_NO_WAIT = 0x001;
constexpr rtems_option RTEMS_EVENT_ALL = 0x000;
constexpr rtems_option RTEMS_EVENT_ANY = 0x002;

constexpr rtems_interval RTEMS_NO_TIMEOUT = 0;  // wait without limit
constexpr rtems_id RTEMS_SELF = 0;
constexpr uint32_t RTEMS_SEARCH_ALL_NODES = 0;
constexpr rtems_task_priority RTEMS_CURRENT_PRIORITY = 0;
constexpr rtems_task_priority RTEMS_MAXIMUM_PRIORITY = 255;
constexpr uint32_t RTEMS_MINIMUM_STACK_SIZE = 1024;
constexpr uint32_t RTEMS_NOTEPAD_COUNT = 16;
constexpr uint32_t RTEMS_UNLIMITED_OBJECTS = 0x80000000u;
constexpr uint32_t RTEMS_VECTOR_COUNT = 32;

// Tasks.
using rtems_task_entry = void (*)(rtems_task_argument);
rtems_status_code rtems_task_create(rtems_name name, rtems_task_priority prio, uint32_t stack_size,
                                    rtems_mode initial_modes, rtems_attribute attributes, rtems_id* id);
rtems_status_code rtems_task_start(rtems_id id, rtems_task_entry entry, rtems_task_argument arg);
rtems_status_code rtems_task_delete(rtems_id id);
rtems_status_code rtems_task_suspend(rtems_id id);
rtems_status_code rtems_task_resume(rtems_id id);
rtems_status_code rtems_task_is_suspended(rtems_id id);
rtems_status_code rtems_task_set_priority(rtems_id id, rtems_task_priority new_prio, rtems_task_priority* old_prio);
rtems_status_code rtems_task_mode(rtems_mode mode_set, rtems_mode mask, rtems_mode* previous);
rtems_status_code rtems_task_wake_after(rtems_interval ticks);  // 0 yields the CPU
rtems_status_code rtems_task_ident(rtems_name name, uint32_t node, rtems_id* id);
rtems_status_code rtems_task_get_note(rtems_id id, uint32_t notepad, rtems_note* note);
rtems_status_code rtems_task_set_note(rtems_id id, uint32_t notepad, rtems_note note);
rtems_id rtems_task_self();
// The name of a task, 0 when the id names none.
rtems_name rtems_task_name(rtems_id id);

// Semaphores.  The priority ceiling protocol is not built: a create with
// RTEMS_PRIORITY_CEILING is refused with RTEMS_NOT_DEFINED, as is priority
// inheritance on a counting semaphore.
rtems_status_code rtems_semaphore_create(rtems_name name, uint32_t count, rtems_attribute attributes,
                                         rtems_task_priority ceiling, rtems_id* id);
rtems_status_code rtems_semaphore_obtain(rtems_id id, rtems_option options, rtems_interval timeout);
rtems_status_code rtems_semaphore_release(rtems_id id);
rtems_status_code rtems_semaphore_flush(rtems_id id);
rtems_status_code rtems_semaphore_delete(rtems_id id);
rtems_status_code rtems_semaphore_ident(rtems_name name, uint32_t node, rtems_id* id);

// Events.
rtems_status_code rtems_event_send(rtems_id id, rtems_event_set events);
rtems_status_code rtems_event_receive(rtems_event_set wanted, rtems_option options, rtems_interval ticks,
                                      rtems_event_set* received);

// Timers.  Routines of ordinary timers run from the tick interrupt; those
// armed through the server run in the timer server task.
using rtems_timer_service_routine = void (*)(rtems_id timer, void* user_data);
rtems_status_code rtems_timer_create(rtems_name name, rtems_id* id);
rtems_status_code rtems_timer_fire_after(rtems_id id, rtems_interval ticks, rtems_timer_service_routine routine,
                                         void* user_data);
rtems_status_code rtems_timer_server_fire_after(rtems_id id, rtems_interval ticks,
                                                rtems_timer_service_routine routine, void* user_data);
rtems_status_code rtems_timer_reset(rtems_id id);
rtems_status_code rtems_timer_cancel(rtems_id id);
rtems_status_code rtems_timer_delete(rtems_id id);
rtems_status_code rtems_timer_initiate_server(rtems_task_priority prio, uint32_t stack_size, rtems_attribute attr);

// Clock.  Time of day is counted from 1970 on this platform.
struct rtems_time_of_day {
  uint32_t year, month, day, hour, minute, second, ticks;
};
struct rtems_clock_time_value {
  uint32_t seconds;       // since 1970-01-01 00:00:00
  uint32_t microseconds;
};
enum rtems_clock_get_options : uint32_t {
  RTEMS_CLOCK_GET_TOD = 0,
  RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH = 1,
  RTEMS_CLOCK_GET_TICKS_SINCE_BOOT = 2,
  RTEMS_CLOCK_GET_TICKS_PER_SECOND = 3,
  RTEMS_CLOCK_GET_TIME_VALUE = 4,
};
// The result written through time_buffer is rtems_time_of_day, uint32_t or
// rtems_clock_time_value, as the option says.  NOT_DEFINED until the time of
// day has been set, for the options that need it.
rtems_status_code rtems_clock_get(rtems_clock_get_options option, void* time_buffer);
rtems_status_code rtems_clock_set(const rtems_time_of_day* tod);
rtems_status_code rtems_clock_set_time_value(const rtems_clock_time_value* tv);
rtems_status_code rtems_clock_tick();
uint32_t rtems_clock_ticks_since_boot();

// Interrupts.  The table of the 32 handlers that the image's interrupt entry
// calls, and the CPU's IRQ mask.
using rtems_isr_entry = void (*)(rtems_vector_number);
extern rtems_isr_entry _ISR_Vector_table[RTEMS_VECTOR_COUNT];
rtems_status_code rtems_interrupt_catch(rtems_isr_entry new_isr, rtems_vector_number vector, rtems_isr_entry* old_isr);
// Tickless idle (the simulated board's, beside the Classic API): names the
// handler the interval timer's vector runs at each tick when it does no
// more than add one to *counter (when given) and call rtems_clock_tick.
// While that handler is installed and every task waits, the CPU passes over
// the ticks at which no timeout or timer falls due in one step: the
// counter, the tick count and the time of day move on as if each had been
// taken.  Any other handler on the vector takes every tick.
void exec_set_counting_tick_handler(rtems_vector_number vector, rtems_isr_entry isr, volatile uint32_t* counter);
rtems_interrupt_level rtems_interrupt_disable();
void rtems_interrupt_enable(rtems_interrupt_level level);
void rtems_interrupt_flash(rtems_interrupt_level level);
bool rtems_interrupt_is_in_progress();

// The interrupt record that the image's interrupt entry reads and writes
// is dispatch_state.h's; the dispatcher it calls on its way out:
void _Thread_Dispatch();
void _Thread_Disable_dispatch();
void _Thread_Enable_dispatch();

// Fatal error: ends the executive; the board resets (see cpu.h).
[[noreturn]] void rtems_fatal_error_occurred(uint32_t code);
[[noreturn]] void rtems_shutdown_executive(uint32_t result);

// I/O manager.
struct rtems_libio_rw_args {
  void* iop;
  uint32_t offset;
  char* buffer;
  uint32_t count;
  uint32_t flags;
  uint32_t bytes_moved;
};
struct rtems_libio_open_close_args {
  void* iop;
  uint32_t flags;
  uint32_t mode;
};
struct rtems_libio_ioctl_args {
  void* iop;
  uint32_t command;
  void* buffer;
  uint32_t ioctl_return;
};
using rtems_device_driver_entry = rtems_status_code (*)(rtems_device_major_number, rtems_device_minor_number,
                                                        void* arg);
struct rtems_driver_address_table {
  rtems_device_driver_entry initialization_entry;
  rtems_device_driver_entry open_entry;
  rtems_device_driver_entry close_entry;
  rtems_device_driver_entry read_entry;
  rtems_device_driver_entry write_entry;
  rtems_device_driver_entry control_entry;
};
rtems_status_code rtems_io_register_name(const char* device_name, rtems_device_major_number major,
                                         rtems_device_minor_number minor);
rtems_status_code rtems_io_lookup_name(const char* device_name, rtems_device_major_number* major,
                                       rtems_device_minor_number* minor);
rtems_status_code rtems_io_initialize(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code rtems_io_open(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code rtems_io_close(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code rtems_io_read(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code rtems_io_write(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code rtems_io_control(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);

// Configuration handed to the executive by the board's start routine.
struct rtems_initialization_tasks_table {
  rtems_name name;
  uint32_t stack_size;
  rtems_task_priority initial_priority;
  rtems_attribute attribute_set;
  rtems_task_entry entry_point;
  rtems_mode mode_set;
  rtems_task_argument argument;
};
struct rtems_api_configuration_table {
  uint32_t maximum_tasks;
  uint32_t maximum_timers;
  uint32_t maximum_semaphores;
  uint32_t maximum_message_queues;
  uint32_t maximum_partitions;
  uint32_t maximum_regions;
  uint32_t maximum_ports;
  uint32_t maximum_periods;
  uint32_t number_of_initialization_tasks;
  const rtems_initialization_tasks_table* user_initialization_tasks;
};
struct rtems_configuration_table {
  void* work_space_start;
  uint32_t work_space_size;
  uint32_t maximum_extensions;
  uint32_t microseconds_per_tick;
  uint32_t ticks_per_timeslice;
  uint32_t maximum_devices;           // device names that can be registered
  uint32_t maximum_drivers;           // majors the driver table has room for
  uint32_t number_of_device_drivers;  // drivers in device_driver_table (majors 0..n-1)
  const rtems_driver_address_table* device_driver_table;
  const rtems_api_configuration_table* rtems_api_configuration;
};
struct rtems_cpu_table {
  void (*pretasking_hook)();
  void (*predriver_hook)();
  void (*postdriver_hook)();
  void (*idle_task)();
  bool do_zero_of_workspace;
  uint32_t idle_task_stack_size;
  uint32_t interrupt_stack_size;
  uint32_t extra_mpci_receive_server_stack;
  void* (*stack_allocate_hook)(uint32_t);
  void (*stack_free_hook)(void*);
};

// Start the executive: hooks, drivers in table order, then multitasking
// with the init tasks.  Returns when the executive is shut down, with the
// shutdown or fatal code; RTEMS_TOO_MANY at once, without starting, when
// the driver table holds more drivers than maximum_drivers.
uint32_t rtems_initialize_executive(const rtems_configuration_table* config, const rtems_cpu_table* cpu);

// The shared start routine of the board: calls the board's start routine
// and starts the executive with the tables it leaves behind.  The image's
// reset handler hands over those entry points of its board support first.
struct boot_card_bsp {
  void (*start)();
  rtems_configuration_table* configuration;
  rtems_cpu_table* cpu_table;
};
void boot_card_set_bsp(const boot_card_bsp& bsp);
int boot_card(int argc, char** argv);
