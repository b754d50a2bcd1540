// OssiStdioSync on the board: when it returns, the console's output has been
// handed to the UART (at most its 16-byte FIFO is still being sent).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "firmware/ossi/ossi_file.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/hw/uart1.h"
#include "tests/chip/chip_board.h"

namespace {

TEST(OssiStdioSync, DrainsTheConsoleOnTheBoard) {
  chiptest::run_board([] {
    libio_tcdrain(1);
    hw::uart1::take_tx();
    std::string line(900, 'x');  // about 235 ms at 38400 bit/s
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
    std::string out = hw::uart1::take_tx();
    EXPECT_LT(out.size(), 100u);  // little of it is out yet
    EXPECT_EQ(OssiStdioSync(stdout), 0);
    out += hw::uart1::take_tx();
    EXPECT_GE(out.size(), line.size() + 2 - 16);  // all but the UART's FIFO
    rtems_task_wake_after(10);
    out += hw::uart1::take_tx();
    EXPECT_EQ(out, line + "\r\n");
    EXPECT_EQ(OssiStdioSync(stderr), 0);
  });
}

TEST(OssiStdioSync, StreamsThatAreNotTheBoardsAreRefused) {
  chiptest::run_board([] {
    EXPECT_EQ(OssiStdioSync(nullptr), 9);
    FILE* other = std::tmpfile();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(OssiStdioSync(other), 9);  // a host file is no descriptor of the board
    std::fclose(other);
  });
}

}  // namespace
