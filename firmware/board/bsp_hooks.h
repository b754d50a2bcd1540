// Board start hooks: bsp_start and the hooks the executive calls while it
// starts (heap, interrupt table, standard input and output), the idle task,
// and the weak configuration variables through which a build can change the
// executive's configuration.
#pragma once

#include <cstdint>

#include "firmware/board/exec_tables.h"
#include "platform/executive/executive.h"

// The board's start routine (the tables it fills for the executive are
// exec_tables).
void bsp_start();

extern uint32_t rtems_work_space_size;  // 1 MB
extern uint32_t rtems_isr_stack_size;   // 16 KB

// Weak: 0 unless a build defines them.
extern uint32_t rtems_cfg_work_space_size;
extern uint32_t rtems_cfg_ticks_per_timeslice;
extern uint32_t rtems_cfg_microseconds_per_tick;
extern uint32_t rtems_cfg_isr_stack_size;
extern uint32_t bsp_ram_size;  // weak; 0 = detect at start
extern uint32_t bsp_ram_start;

// The end of the image's BSS on the board (weak; the start code's linker
// symbol wins): the start of the executive's workspace.
extern uint32_t _workspace_start;

constexpr uint32_t BSP_BOOT_DATA_SIZE = 1024;
extern uint8_t bsp_boot_data[BSP_BOOT_DATA_SIZE];
extern char bsp_console_driver[32];  // weak; "/dev/ttyS1"

// Fatal codes of the postdriver hook: "STD0", "STD1", "STD2", "STIO".
constexpr uint32_t BSP_FATAL_STD0 = 0x53544430;
constexpr uint32_t BSP_FATAL_STD1 = 0x53544431;
constexpr uint32_t BSP_FATAL_STD2 = 0x53544432;
constexpr uint32_t BSP_FATAL_STIO = 0x5354494F;

void bsp_start_user_hook(rtems_configuration_table* config, rtems_cpu_table* cpu_table);
void bsp_pretasking_hook();
void bsp_predriver_hook();
void bsp_postdriver_hook();
void bsp_idle_thread();
void _BSP_Null_ISR(rtems_vector_number vector);

// System tags for the layers below the tag store (the drivers): the store
// registers its reader when it starts; until then every read gives -1.
// The result is that of the store's read: the tag's length, or negative.
using BspTagReader = int (*)(uint32_t id, void* buffer, uint32_t length);
void bsp_set_tag_reader(BspTagReader reader);
int bsp_read_tag(uint32_t id, void* buffer, uint32_t length);
