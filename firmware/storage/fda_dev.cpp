/*
 * Checks an erase by reading the sectors back over the bus, stopping at the first word not erased;
 * an empty list passes.
 */
#include "firmware/storage/fda_dev.h"

#include <cerrno>

#include "platform/hw/bus.h"

int fda_verify_erased(const FdaDevice* dev, const uint32_t* sectors, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const FdaSecInfo& s = dev->sector_table[sectors[i]];
    for (uint32_t off = 0; off < s.size; off += 4) {
      if (hw::rd32(dev->id + s.offset + off) != 0xFFFFFFFFu) {
        errno = EIO;
        return -1;
      }
    }
  }
  return 0;
}
