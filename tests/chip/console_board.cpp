// A board program for the console system test: the board process of
// brisa-board with an image main of its own, which reads the console the
// way the application will (descriptor 0: terminal layer, console driver,
// UART 1) and reports each line it gets together with the driver's line
// statistics:
//   "read <length>: <line> | rx <received> dropped <dropped>"
// The line "pause" makes it stop reading for two seconds.
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware/board/console.h"
#include "firmware/board/startup.h"
#include "platform/bootloader/board.h"
#include "platform/bootloader/power.h"
#include "platform/executive/libio.h"

void _reset_handler();

int console_reader_main(int, char**) {
  std::printf("Console reader up.\n");
  std::fflush(stdout);
  char line[TERMIOS_LINE_SIZE + 1];
  for (;;) {
    long n = libio_read(0, line, TERMIOS_LINE_SIZE);
    if (n <= 0) continue;
    std::string text(line, size_t(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    uint32_t counters[CONSOLE_COUNTERS] = {};
    libio_ioctl(0, CONSOLE_IOC_GETCOUNTERS, counters);
    std::printf("read %zu: %s | rx %u dropped %u\n", text.size(), text.c_str(), unsigned(counters[CONSOLE_CNT_RX]),
                unsigned(counters[CONSOLE_CNT_DROPPED]));
    std::fflush(stdout);
    if (text == "pause") rtems_task_wake_after(2000);
  }
}

BSP_APPLICATION_ENTRY(console_reader_main);

int main(int argc, char** argv) {
  bootloader::PowerOptions opt;
  opt.desc = bootloader::default_board();
  for (int i = 0; i < argc; ++i) opt.argv.push_back(argv[i]);
  opt.state_dir = argc > 2 && std::strcmp(argv[1], "--state") == 0 ? argv[2] : "board-state";
  std::string error;
  if (!bootloader::prepare_state_dir(opt.state_dir, &error)) {
    std::fprintf(stderr, "console board: %s\n", error.c_str());
    return 2;
  }
  bootloader::power_on(opt, _reset_handler);
}
