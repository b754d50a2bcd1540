#include "firmware/lonmark/redmon.h"

#include <cstring>

#include "firmware/lonmark/fbobject.h"

uint32_t RedMonObjFileGetSize(int) { return RED_MON_FILE_SIZE; }

int RedMonObjFileRead(int, uint32_t* position, uint8_t* buffer, uint32_t length) {
  if (position == nullptr || buffer == nullptr || *position > RED_MON_FILE_SIZE) return -1;
  const uint32_t n = length < RED_MON_FILE_SIZE - *position ? length : RED_MON_FILE_SIZE - *position;
  std::memset(buffer, 0, n);
  *position += n;
  return int(n);
}

int RedMonObjFileWrite(int, uint32_t*, const uint8_t*, uint32_t) { return -1; }

int RedMonObjFileBackout(int) { return 0; }

int RedMonObjFileCommit(int) { return FB_ENOTCONF; }
