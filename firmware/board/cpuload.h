// CPU load and memory statistics.  The load is measured without a hook in
// the scheduler: the idle loop counts its turns and the tick interrupt
// counts ticks, and the idle turns of an interval are compared with the
// turns a fully idle processor makes in it.  Memory figures come from the
// heap's own counters.
#pragma once

#include <cstdint>

// Processor cycles per idle-loop turn, by start environment.
extern const float _perfmon_cycles_per_idlecnt[3];
// Idle turns per tick of an idle processor; 0 until _perfmon_open.
extern float idlecnts_per_tick;

// The counts at the start of an interval.
struct PerfmonCpuSample {
  uint32_t ticks;
  uint32_t idle;
};

struct PerfmonMemStat {
  uint32_t total;        // free + used bytes
  uint32_t free_bytes;
  uint32_t used_bytes;
  uint32_t free_blocks;
  uint32_t used_blocks;
  uint32_t reserved[2];  // 0
};

constexpr int PERFMON_HEAP = 0;       // the heap of the memory allocator
constexpr int PERFMON_WORKSPACE = 1;  // the executive's workspace

// Calibrates the load meter from the processor clock; 0, or -1 when the
// ticks per second cannot be read.
int _perfmon_open(void* unused);
int _perfmon_close();
// Stores the current tick and idle counts; 0.
int _perfmon_cpustat_sample(PerfmonCpuSample* sample);
// The load since the sample in per mille (0-1000), and the sample moves to
// now.  0 with the sample kept when no tick has passed, before
// _perfmon_open, or without a sample.
float _perfmon_cpustat_usage(PerfmonCpuSample* sample);
// Fills the record for the allocator heap (0) or the executive's workspace
// (1); 0, or -1 for another which or no record.
int _perfmon_memstat(int which, PerfmonMemStat* stat);
