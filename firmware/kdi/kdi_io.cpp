/*
 * Copies node ids and fixed transceiver data from the system tags into two tables and answers
 * later lookups from those tables alone. Six 0xFF bytes mean that no id is known, so KdiIOReadNids
 * has to fill the table before KdiIOGetFixed can tell a missing id from a real one. Lookups by
 * chip base address or by chip sub-port are redirected to the first port of a pair.
 */
#include "firmware/kdi/kdi_io.h"

#include <cstring>

#include "firmware/storage/systag.h"

uint8_t KdiNids[KDI_DEVICE_COUNT][6];
KdiQnsEntry KdiQns[KDI_CHIP_PORTS];

namespace {

// The pair's first port for a chip port index, or the index itself (also
// before the table is filled, when no pair exists).
uint32_t first_index(uint32_t index) {
  return KdiCall.pair_first_index != nullptr ? KdiCall.pair_first_index(index) : index;
}

bool all_ff(const uint8_t* id) {
  for (int i = 0; i < 6; ++i) {
    if (id[i] != 0xFF) return false;
  }
  return true;
}

// id + j as a 48-bit big-endian number.
void add_to_id(const uint8_t* id, uint32_t j, uint8_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | id[i];
  v += j;
  // A carry moves up through the bytes, so an id ending in 00 FF plus 1 ends in 01 00; a carry out
  // of the top byte is dropped.
  for (int i = 5; i >= 0; --i) {
    out[i] = uint8_t(v);
    v >>= 8;
  }
}

}  // namespace

void KdiIOReadNids() {
  std::memset(KdiNids, 0xFF, sizeof KdiNids);
  KdiIOClassReadNids(KDI_CHIP_PORTS, KDI_TAG_NODEID_CHIP, 0, 2, KDI_INDEX_SUB_CHIP);
  KdiIOClassReadNids(1, KDI_TAG_NODEID_CNIP, KDI_INDEX_CNIP, 3, KDI_INDEX_SUB_CNIP);
  KdiIOClassReadNids(1, KDI_TAG_NODEID_NULL, KDI_INDEX_NULL, 6, KDI_INDEX_SUB_NULL);
}

void KdiIOClassReadNids(uint32_t count, uint32_t first_tag, uint32_t first_index, uint32_t subports,
                        uint32_t first_subport) {
  for (uint32_t k = 0; k < count; ++k) {
    // A larger buffer than the 8-byte form, so that a longer tag is seen
    // for what it is and ignored.
    uint8_t buf[16];
    std::memset(buf, 0xFF, sizeof buf);
    int n = _systag_read(first_tag + k, buf, sizeof buf);
    if (n != 6 && n != 8) continue;
    std::memcpy(KdiNids[first_index + k], buf, 6);
    if (n != 8) continue;
    uint32_t ids = buf[6];
    if (ids == 0 || ids == 255) continue;
    // Since j starts at 0, the first sub-port shares the device's own id: a count of 3 with 2
    // sub-ports stores id and id + 1 and leaves the third unused.
    uint32_t subs = ids < subports ? ids : subports;
    for (uint32_t j = 0; j < subs; ++j) add_to_id(buf, j, KdiNids[first_subport + k * subports + j]);
  }
}

void KdiIOReadQns() {
  for (uint32_t p = 0; p < KDI_CHIP_PORTS; ++p) {
    uint8_t buf[16] = {};
    int n = _systag_read(KDI_TAG_FIXED_XCVR + p, buf, sizeof buf);
    if (n != 6) {
      KdiQns[p] = KdiQnsEntry{0, 0};
      continue;
    }
    KdiQns[p].port = buf[1];
    KdiQns[p].type = uint32_t(buf[2]) | uint32_t(buf[3]) << 8 | uint32_t(buf[4]) << 16 | uint32_t(buf[5]) << 24;
  }
}

void KdiIOGetQns(uint32_t port, uint32_t* type, uint32_t* xcvr_port) {
  KdiQnsEntry e = port < KDI_CHIP_PORTS ? KdiQns[port] : KdiQnsEntry{0, 0};
  if (type != nullptr) *type = e.type;
  if (xcvr_port != nullptr) *xcvr_port = e.port;
}

int KdiIOGetFixed(uint32_t key, KdiStatus* status) {
  if (key >= KDI_DEVICE_COUNT) {
    for (uint32_t i = 0; i < KDI_CHIP_PORTS; ++i) {
      if (KdiInterface[i].base == 0 || KdiInterface[i].base != key) continue;
      uint32_t index = first_index(i);
      if (!all_ff(KdiNids[index])) {
        std::memcpy(status->data, KdiNids[index], 6);
        status->data[6] = 0xFF;
        status->data[7] = 0xFF;
        return 1;
      }
      break;
    }
    // Without a stored id for this base address the record stays as the caller filled it, and its
    // own id decides the result.
    return all_ff(status->data) ? 0 : 1;
  }
  uint32_t index = key;
  if (index >= KDI_INDEX_SUB_CHIP && index < KDI_INDEX_SUB_CNIP) {
    uint32_t port = (index - KDI_INDEX_SUB_CHIP) / 2;
    uint32_t first = first_index(port);
    // Sub-ports lie in pairs, so offset 3 is the second one of port 1; if that port's pair starts
    // at port 0, it becomes offset 1.
    index = KDI_INDEX_SUB_CHIP + 2 * first + (index - KDI_INDEX_SUB_CHIP) % 2;
  }
  if (all_ff(KdiNids[index])) return 0;
  std::memcpy(status->data, KdiNids[index], 6);
  status->data[6] = 0xFF;
  status->data[7] = 0xFF;
  status->data[8] = 0;
  status->data[9] = 0;
  status->data[10] = 0;
  return 1;
}
