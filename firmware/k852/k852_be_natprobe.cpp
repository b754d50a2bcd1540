#include "firmware/k852/k852_be_natprobe.h"

int32_t k852_be_probe_init(k852_bectx* be, const uint8_t record[8]) {
  return be != nullptr && record != nullptr ? 0 : -22;
}
