// The ROM page table of the board's web server: the images it serves by
// itself under "/images/", each with its content type.
#pragma once

#include <cstddef>
#include <cstdint>

struct websRomPageIndexType {
  const char* path;
  const uint8_t* page;
  size_t size;
  const char* type;  // its content type
};
// Ends with an entry whose path is null.
extern const websRomPageIndexType websRomPageIndex[];
