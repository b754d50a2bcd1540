// A simulated board for the stack's tests: the boot flash with its
// partitions mounted and the NV memory service running, as the main
// thread finds them, inside the executive with fast simulated time.  The
// flash may live in a file, so that a later board (after a reset, or in
// another process after a kill) finds what this one left.
#pragma once

#include <cstdint>
#include <functional>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/norflash.h"
#include "tests/support/board_process.h"

namespace tavrotest {

struct Board {
  std::string backing_file;      // empty: the flash lives in memory
  bool write_boot_flash = true;  // false: the flash as the backing file holds it
  bool chip_ports = false;       // two Quenel port controllers on channels
  std::string channel = "tv";    // their channel's name
  std::string channel2;          // port 2's own channel; empty: the same as port 1's
  bool ring = false;             // port 1 and port 2 at the two ends of the channel's ring
  std::array<uint8_t, 6> unique_id{{0x00, 0x0C, 0x4A, 0x10, 0x20, 0x30}};  // of port 1; port 2 + 1
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tags;  // system tags replaced or added
  // The boot flash chip by its identifier codes (a 2 MB AMD chip unless
  // set; 0x89/0x0016 is a 4 MB Intel J3 with buffered programs).
  uint16_t flash_manufacturer = 0;
  uint16_t flash_device = 0;
};

struct StopSeen {
  bool stopped = false;
  cpu::Stop why = cpu::Stop::Shutdown;
  uint32_t code = 0;
};

// Runs body in a task of the given priority on a fresh board; the stack is
// shut down and the storage unmounted afterwards.  A body that resets or
// halts the board ends there (run such bodies in run_child).
StopSeen run(const Board& s, const std::function<void()>& body, uint32_t priority = 10);
// The same in a child process; the result tells how it ended: 0 a normal
// end, 10 a reset, 11 a halt, 12 another stop, 13 a failed assertion of
// the body; a negative value is the signal that killed it.
int run_child(const Board& s, const std::function<void()>& body);
constexpr int kChildReset = 10;
constexpr int kChildHalt = 11;
// How long (ms of the child's simulated time) a child may run; -1000 when
// it does not end by then (or within the harness's wall limit).
constexpr uint32_t kChildLimitMs = 24 * 3600 * 1000;
// For the run_child of other fixtures: the exit code of a child's run, and
// the result of a child the harness forked (waited for up to the limit).
int child_code(const StopSeen& st);
int child_result(testenv::BoardProcess& p);

// The boot flash of the board that runs (null outside run).
hw::norflash::Chip* flash_chip();
// A file for a board's flash, unique to this test process.
std::string state_file(const char* name);

// Starts the stack with n devices and the default record (changed by edit).
uint8_t start_stack(int32_t n, const std::function<void(TavroInitParams&)>& edit = {});
void stop_stack();
// The open record the start-up framework builds for a port: tables 2, 15,
// 62, 62, the extended form, bound to the build id.
TavroQnInitParams port_params();
// Opens a chip port ("KdiPort1", "KdiPort2") as a stack device and loads
// the transceiver (RS-485, id 10) with the record: the handle, or 0.
KdiHandle open_port(const char* name, TavroQnInitParams* p = nullptr, int* result = nullptr);
// The same, started.
KdiHandle start_port(const char* name, TavroQnInitParams* p = nullptr);
// The model ids of the two chip ports (for hw::quenel's test calls).
int port_id(int port);
// A board with the two chip ports.
Board ports_board(const std::string& backing_file = "");

// Waits until the record-file writer has done everything queued.
void flush();
// An OSSI file's contents (flushed first); empty when it does not exist.
std::vector<uint8_t> read_file(uint32_t id);
bool file_exists(uint32_t id);
void write_file(uint32_t id, const std::vector<uint8_t>& data);
void remove_file(uint32_t id);
// Sleeps the test task for ms of simulated time.
void sleep_ms(uint32_t ms);

// Little-endian reads.
inline uint32_t le32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}
inline uint16_t le16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }

}  // namespace tavrotest
