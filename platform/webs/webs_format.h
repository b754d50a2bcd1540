// The formatting of the server's writes: the conversions the pages use
// (%s, %c, %d, %i, %u, %x, %X with an 'l', a width and the '-' or '0'
// flag, and %%) are written straight onto the end of a text, as the C
// library would write them; any other conversion is left to the C library.
#pragma once

#include <cstdarg>
#include <string>

// Appends the formatted text to out: its length, or -1 (out as it was)
// when the formatting failed.
int webs_format_append(std::string* out, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
