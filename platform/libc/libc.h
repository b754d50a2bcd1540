// The runtime library as the image sees it, where the board's differs from
// the host's C library: the time zone of local time, the heap's
// statistics, and random bytes from the board's cryptographic generator.  Everything else of the C and C++ libraries (strings,
// formatted output, calendar conversion without a zone, allocation) is the
// same on both and used directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/libc/heap_info.h"

// ---- local time --------------------------------------------------------------
// The board's local time zone, a fixed offset east of UTC in seconds.  The
// runtime starts at UTC; nothing of the board sets another zone, which
// tests do with a zone text in the POSIX form "NAME[+|-]hh[:mm[:ss]]"
// (hours west of UTC positive, as "EST5" or "XST-5:30"; no daylight-saving
// rule).  libc_set_tz returns false (zone unchanged) for a text it cannot
// read; null or "" is UTC.
bool libc_set_tz(const char* zone);
int32_t libc_tz_offset();

// ---- heap ----------------------------------------------------------------------
// The runtime heap's figures (libc_heap_info).
void libc_heap_stats(libc_heap_info* info);

// The heap's blocks in address order, as the heap keeps them: at most max
// of them copied into out; the number copied, with *more set when blocks
// were left out; -1 when this build's heap cannot be walked.
long libc_heap_walk(libc_heap_block* out, size_t max, bool* more);

// ---- random bytes -----------------------------------------------------------
// Fills out with n bytes of the board's cryptographically secure random
// generator (unpredictable, unlike rand()); false when the generator
// failed, out then holds nothing usable.
bool libc_random_bytes(void* out, size_t n);
