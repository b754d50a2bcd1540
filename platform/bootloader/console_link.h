// The board's console (UART 1) on the host: the terminal the board process
// runs in, a new pseudo-terminal, or a TCP port on 127.0.0.1, as the board
// description's `console` key says ("terminal", "pty", "tcp:PORT", "none").
//
// The terminal is put in raw mode with ISIG kept, so that Ctrl-C still
// ends the board; it is restored at power-off.  A pty's path and a TCP
// port are printed ("board: console on /dev/pts/3").  The TCP console
// serves one client at a time; a second one is told the console is busy.
// It speaks telnet's commands (telnet.h: "send brk" is a break on the
// line), shows a client at once the line's last lines (the menu the board
// waits in), and when the client leaves, its input ends on the line as a
// person's would at a terminal (Ctrl-U, Ctrl-D), so that the menus leave
// as "q" would and the next client starts at the main menu.  Neither a
// thread of the link nor the UART's reader wakes while nothing comes.
#pragma once

#include <string>

namespace bootloader {

// Connects UART 1; false with a message when it cannot.  Registers the
// clean-up with at_power_off.
bool console_link(const std::string& how, std::string* error);
// Completes the byte on the wire, restores the terminal, closes the link.
void console_unlink();
// The pty's path ("" unless the console is a pty); the TCP port (0 unless
// it is a TCP port).
const std::string& console_pty_path();
int console_tcp_port();

}  // namespace bootloader
