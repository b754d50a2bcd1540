// Console input helpers: one-key menu choices, "Press <RETURN> to
// continue", strings, numbers, hexadecimal byte strings, dates, times and
// IPv4 addresses.  The ui_scan_* functions read a line from standard input
// (the console); the ui_get_* functions parse a text the caller already has
// (a web form field).
//
// Line handling of every scan: standard output is flushed (so that the
// prompt shows), the end-of-file and error state of standard input is
// cleared, one line is read with a size limit (what the limit cuts off is
// discarded with the line end) and every character outside the printable
// ASCII range 32-126 is deleted from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The typed character; 10 for an empty line; -1 when more than one
// character was typed or the input ended.
int ui_choose();
// Prints the text (and a line end) when given, then "Press <RETURN> to
// continue " and waits for a line.
void ui_confirm(const char* text);
// One line of at most size - 1 characters.  0; -1 at end of input.
int ui_scan_str(char* buffer, size_t size);
// "0x..." (longer than 2 characters) is hexadecimal, anything else an
// unsigned decimal.  0 converted or empty line (value unchanged); -1 not a
// number.
int ui_scan_int(unsigned int* value);
// A floating-point number.  0 converted or empty line (value unchanged);
// -1 not a number.
int ui_scan_double(double* value);
// count bytes of two hexadecimal digits each, with or without blanks and
// colons between them ("00:11:22:33:44:55", "001122334455").  0; -1.
int ui_get_hex_addr(const char* text, uint8_t* bytes, size_t count);
// Reads lines until one has at least 2 x count characters, then as
// ui_get_hex_addr.  0 success or empty line (bytes unchanged); -1 after
// printing "Invalid input!".  count is 1-31 (a line holds 63 characters).
int ui_scan_hex_addr(uint8_t* bytes, size_t count);
// A secret of count bytes in hexadecimal (as ui_get_hex_addr), read from
// one line with the terminal's echo off, so that it never shows; the line
// end is printed, and what was typed is wiped.  0 success; 1 for an empty
// line (bytes unchanged); -1 for an entry that is not count bytes or the
// end of input.  count is 1-31.
int ui_scan_hex_secret(uint8_t* bytes, size_t count);
// "YYYY-M-D", year 2003-9999, month 1-12, day 1-31: sets tm_mday, tm_mon
// and tm_year.  0; -1.
int ui_get_date(const char* text, std::tm* time);
// Reads lines until one has at least 8 characters.  0; -1 for an empty
// line or invalid text.
int ui_scan_date(std::tm* time);
// "H:M", hour 0-23, minute 0-59: sets tm_hour and tm_min.  0; -1.
int ui_get_time(const char* text, std::tm* time);
// Reads lines until one has at least 3 characters.  0; -1 for an empty
// line or invalid text.
int ui_scan_time(std::tm* time);
// Four decimal numbers 0-255 separated by single dots, blanks allowed after
// the last.  0; -1.
int ui_get_ip_addr(const char* text, uint32_t* addr);
// Reads lines until one is longer than 4 characters, then as
// ui_get_ip_addr.  0 success or empty line (address unchanged); -1 after
// printing "Invalid input!".
int ui_scan_ip_addr(uint32_t* addr);
