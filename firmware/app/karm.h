// System shutdown: every component that must stop in order before a reset
// or before the flash is cleared has an entry in the callback manager's
// "shutdown" list, with the names of the entries it depends on ("tavro",
// "cnip_cc", "cnip_cs", "kdi_rmtbe").  karm_shutdown runs the list, each
// entry before those it depends on, and then, as the request asks, writes
// back and releases the NV areas, empties every flash partition and resets
// the board.
#pragma once

#include <cstdint>

// The request; karm_shutdown works on a copy.
struct KarmShutdownRequest {
  uint32_t user;
  uint32_t flags;
};
constexpr uint32_t KARM_ASYNC = 0x01;  // run in the callback manager's thread, return at once
constexpr uint32_t KARM_QUIET = 0x02;  // print none of the progress lines
constexpr uint32_t KARM_ERASE = 0x04;  // release the NV areas and empty every partition
constexpr uint32_t KARM_RESET = 0x08;  // release the NV areas and reset

// 0 when done or handed to the callback manager's thread; 12 without
// memory for the copy.
int karm_shutdown(const KarmShutdownRequest* request);
// The completion after the last entry; 10000 when a reset was asked for
// (it does not return then), else 0.
int karm_shutdown_compl(const char* list, void* copy, void* size, void* user);
// Empties every partition: 0; 1 a file could not be removed; 22 a
// directory could not be read (the last error over all partitions).
int karm_erase_all_ffs_partitions();
