// CPU load and memory statistics.
#include "firmware/board/cpuload.h"

#include "firmware/board/qn7k_hw.h"
#include "firmware/board/start.h"
#include "platform/executive/executive.h"
#include "platform/libc/libc.h"

// This board's idle loop makes 12 turns per microsecond of idle time at the
// 60 MHz system clock, whichever way it was started: 5 cycles a turn.
const float _perfmon_cycles_per_idlecnt[3] = {5.0f, 5.0f, 5.0f};
float idlecnts_per_tick = 0.0f;

namespace {

void read_counts(uint32_t* ticks, uint32_t* idle) {
  rtems_interrupt_level level = rtems_interrupt_disable();
  *ticks = Clock_driver_ticks;
  *idle = bsp_idle_cnt;
  rtems_interrupt_enable(level);
}

uint32_t clamp32(size_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace

int _perfmon_open(void*) {
  uint32_t ticks_per_second = 0;
  if (rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &ticks_per_second) != RTEMS_SUCCESSFUL ||
      ticks_per_second == 0) {
    return -1;
  }
  uint32_t env = bsp_environment < 3 ? bsp_environment : 0;
  float clock = float(qn7k_clk_get(QN7K_CLK_SYS));
  idlecnts_per_tick = clock / (float(ticks_per_second) * _perfmon_cycles_per_idlecnt[env]);
  return 0;
}

int _perfmon_close() { return 0; }

int _perfmon_cpustat_sample(PerfmonCpuSample* sample) {
  if (sample == nullptr) return -1;
  read_counts(&sample->ticks, &sample->idle);
  return 0;
}

float _perfmon_cpustat_usage(PerfmonCpuSample* sample) {
  if (sample == nullptr) return 0.0f;
  uint32_t ticks = 0, idle = 0;
  read_counts(&ticks, &idle);
  uint32_t dt = ticks - sample->ticks;
  uint32_t di = idle - sample->idle;
  if (dt == 0 || idlecnts_per_tick == 0.0f) return 0.0f;
  float load = (1.0f - float(di) / (float(dt) * idlecnts_per_tick)) * 1000.0f;
  if (load < 0.0f) load = 0.0f;
  if (load > 1000.0f) load = 1000.0f;
  sample->ticks = ticks;
  sample->idle = idle;
  return load;
}

// On this board the allocator's heap and the executive's workspace are one
// heap, the runtime's; both report its counters.
int _perfmon_memstat(int which, PerfmonMemStat* stat) {
  if (stat == nullptr || (which != PERFMON_HEAP && which != PERFMON_WORKSPACE)) return -1;
  _Thread_Disable_dispatch();
  libc_heap_info heap{};
  libc_heap_stats(&heap);
  _Thread_Enable_dispatch();
  stat->free_bytes = clamp32(heap.free_bytes);
  stat->used_bytes = clamp32(heap.used_bytes);
  stat->total = clamp32(heap.free_bytes + heap.used_bytes);
  stat->free_blocks = clamp32(heap.free_blocks);
  stat->used_blocks = clamp32(heap.used_blocks);
  stat->reserved[0] = 0;
  stat->reserved[1] = 0;
  return 0;
}
