// A simulated board for the application's tests: the stack's test board
// (boot flash with its partitions mounted, the NV memory service, the two
// chip ports on a channel) with the LED panel and the switches, the
// product's identity in the system tags, and the services of the layers
// above the application registered.  The product's start runs in a thread
// of its own, as the main thread does on the board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/app/boardstate.h"
#include "firmware/app/cnipstart.h"
#include "tests/tavro/tavro_fixture.h"

namespace apptest {

struct Board {
  uint32_t device_id = 10;
  uint32_t platform = 9;
  uint32_t bootldr_flags = 0x90;  // board accepted, button reset allowed
  uint32_t dips = 0;              // DIP switches 1-7 at power-on (bits 0-6)
  uint32_t xcvr_type = 4;         // fitted to both chip ports (FT-10)
  uint32_t xcvr_type2 = 0;        // port 2's own when not 0
  uint32_t xcvr_port = 1;
  bool port2_fitted = true;
  // The devices around the chip: the temperature sensor and the clock on
  // the I2C bus, the A/D converter on the chip-select bus (the clock opened
  // as OSSI's start opens it).
  bool board_devices = true;
  std::string channel = "app";
  bool ring = false;  // the chip ports at the two ends of the channel's ring
  std::string channel2;  // port 2's own channel; empty: the same as port 1's
  std::string backing_file;  // empty: the flash lives in memory
  uint16_t flash_manufacturer = 0;  // the boot flash chip (tavrotest::Board)
  uint16_t flash_device = 0;
  bool write_boot_flash = true;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tags;  // further tags
};

// Runs body on the board (in a task of priority 10).
tavrotest::StopSeen run(const Board& b, const std::function<void()>& body);
// The same in a child process (see tavrotest::run_child); the child's
// standard output goes to out when given.
int run_child(const Board& b, const std::function<void()>& body, std::string* out = nullptr);

// Starts the product (Boot with the product's record without its console,
// edited first) in a thread of its own and waits until the start hands over to the
// application: true then.  The application loop runs afterwards when
// run_loop is set; otherwise the thread stays there.
bool start_product(const std::function<void(BootArg&)>& edit = {}, bool run_loop = true, uint32_t timeout_ms = 60000);
// The two halves of start_product: launch the product's thread, and wait
// (simulated milliseconds) for the hand-over.
bool launch_product(const std::function<void(BootArg&)>& edit = {}, bool run_loop = true);
bool wait_started(uint32_t timeout_ms = 60000);

// The model id of chip port 1 or 2.
int quenel_port(int port);
// Sleeps the test task for ms of simulated time.
void sleep_ms(uint32_t ms);
// What is typed at the console: the board's standard input reads the
// text, then its end.
void type_on_console(const std::string& text);
// The operator of the self-test's DIP step: once the red LED step is over
// (the status LED and port 1's red, then both off), sets the expected
// pattern on the switches and presses the status button.
void operate_dip_step(uint8_t pattern);
// Stores on the board's flash (a backing file) the IP configuration a new
// board starts with, changed by edit, as a restore would before the next
// start.
void store_ip_config(const Board& b, const std::function<void(CnipConfigRecord&)>& edit);
// Little-endian tag values.
std::vector<uint8_t> u16v(uint32_t v);
std::vector<uint8_t> u32v(std::initializer_list<uint32_t> words);

}  // namespace apptest
