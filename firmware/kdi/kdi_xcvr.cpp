/*
 * Resolves a transceiver choice into a configuration and setup record, and keeps the list of which
 * board devices are present. KdiSelect turns the caller's id (given, taken from the channel or
 * detected) into KdiConfig, KdiXcvrInfo and the reference table. KdiGetDeviceInfo walks the device
 * indexes and leans on DetectDevice, which opens a chip port and sends a test frame through it, or
 * on the lighter DetectDeviceSimple, which only opens and closes the device. Verdicts are kept in
 * detected and available, so a settled device is not put through the self-test again.
 */
#include "firmware/kdi/kdi_xcvr.h"

#include <cstdio>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_cfg.h"
#include "firmware/kdi/kdi_mni.h"
#include "firmware/kdi/kdi_sys.h"

// Nonzero once a device has a final verdict, which available then holds. A device that fails its
// self-test gets no verdict, so it is tested again on the next call.
uint32_t detected[KDI_DEVICE_COUNT];
uint32_t available[KDI_DEVICE_COUNT];

namespace {

bool g_list_ready = false;

// strncpy writes no terminator when the source fills the field, so the last byte is set by hand;
// dst must have KDI_TEXT bytes.
void copy_text(char* dst, const char* src) {
  std::strncpy(dst, src, KDI_TEXT - 1);
  dst[KDI_TEXT - 1] = '\0';
}

// A dash marks a sub-port name, in the form KdiGetDeviceInfo builds for first_sub (name, dash,
// 000).
bool name_has_dash(const char* name) { return std::strchr(name, '-') != nullptr; }

}  // namespace

// A null sel counts as port 0 with id 0, which asks for detection. The outputs info, cfg and table
// are each optional. An id that is in no table is not refused here: it yields the "<not selected>"
// record and the fallback configuration.
uint32_t KdiSelect(KdiHandle h, KdiSelection* sel, KdiXcvrInfo* info, KdiConfig* cfg, uint8_t* table) {
  KdiDevice* d = KdiDeviceOf(h);
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  const uint32_t index = KdiIndexOf(d);
  uint32_t port = sel != nullptr ? sel->port : 0;
  if (port > 2) return KDI_ERROR_OUT_OF_RANGE;
  uint32_t id = sel != nullptr ? sel->id[port] : 0;
  // Reached only with a non-null sel, since a null one gives id 0. The resolved id replaces
  // KDI_XCVR_CHANNEL in sel, and the other two ports are cleared, so the caller sees what was
  // chosen.
  if (id == KDI_XCVR_CHANNEL) {
    if (index < KDI_INDEX_SUB_CHIP) return KDI_ERROR_CHANNEL_NO_XCVR;
    uint32_t r = KdiMniSelectXcvr(d, &id, &port);
    if (r != KDI_OK) return r;
    if (port > 2) return KDI_ERROR_OUT_OF_RANGE;
    sel->id[0] = sel->id[1] = sel->id[2] = 0;
    sel->id[port] = id;
    sel->port = port;
  }
  uint32_t detected_type = 0;
  uint32_t default_id = 0;
  // Detection sets only the port and the proposal for info->next_id; id itself stays 0, so the
  // configuration below is built from the fallback values.
  if (id == 0) {
    uint32_t p = 0;
    if (DetectXcvr(index, &detected_type, &p) != KDI_OK) return KDI_ERROR_XCVR_NOT_DETECTED;
    default_id = KdiXcvrDefaultId(detected_type);
    if (default_id == 0) return KDI_ERROR_XCVR_NOT_DETECTED;
    port = p;
  }
  if (info != nullptr) {
    // The result is ignored on purpose of the flow: id 0 is in no table and gives
    // KDI_ERROR_OUT_OF_RANGE, yet the record is filled.
    KdiSysSelectSetupInfo(index, id, info);
    if (id == 0) {
      info->next_id = default_id;
      info->type = detected_type;
    } else {
      info->type = KdiXcvrFamily(id);
      // Ends the chain of next ids at the family's border. Id 15 is followed by 110, whose family
      // is 0 and not 1, so next_id becomes 0; id 3 keeps its next id 4.
      if (KdiXcvrFamily(info->next_id) != info->type) info->next_id = 0;
    }
  }
  if (cfg != nullptr) KdiSysSelectConfig(index, id, port, cfg);
  if (table != nullptr) KdiSelectRefData(table);
  if (index >= KDI_INDEX_SUB_CHIP && id != 0) KdiMniSelectXcvr(d, &id, &port);
  if (cfg != nullptr) {
    // The call above takes id and port by address, so the selection is read again from sel before
    // it is recorded.
    if (sel != nullptr) {
      port = sel->port;
      id = sel->id[port];
    }
    // Only the low two bits carry the port: the common value 36 becomes 37 for port 1. The id
    // follows with its high byte first, so 1105 (0x451) is stored as 00 00 04 51.
    cfg->e[1] = uint8_t((cfg->e[1] & ~3u) | (port & 3));
    cfg->e[12] = uint8_t(id >> 24);
    cfg->e[13] = uint8_t(id >> 16);
    cfg->e[14] = uint8_t(id >> 8);
    cfg->e[15] = uint8_t(id);
  }
  return KDI_OK;
}

// The init lock is held from open to close. With test set, a device that opens must also have a
// chip that answers; otherwise a successful open is enough.
uint32_t DetectDeviceSimple(const char* name, int test) {
  if (!KdiCreateEnterInitLock()) return 3;
  KdiHandle h = 0;
  uint32_t r = KdiOpenInt(name, &h, 1);
  uint32_t result = 0;
  if (r == KDI_ERROR_OUT_OF_RANGE) {
    result = 12;
  } else if (r == KDI_ERROR_INVALID_HANDLE) {
    result = 1;
  } else if (r != KDI_OK) {
    result = 3;
  } else {
    KdiDevice* d = &KdiDevices[h - KDI_HANDLE_BASE];
    if (test) {
      if (!KdiHasChip(d)) {
        result = 1;
      } else {
        _KdiSysCSLock(d->cs);
        result = KdiChipAnswers(d) ? 0 : 1;
        _KdiSysCSUnlock(d->cs);
      }
    }
    KdiCloseInt(h, 1);
  }
  KdiLeaveInitLock();
  return result;
}

// Results: 1 absent, 3 not opened, 4 configuration, 5 RAM information, 6 RAM test, 7 loop-back, 9
// filter, 10 register write, 11 register read; 12 comes through from DetectDeviceSimple.
uint32_t DetectDevice(const char* name) {
  if (name == nullptr || name_has_dash(name)) return 1;
  int base = KdiBaseNameIndex(name);
  if (base < 0) return 1;
  if (uint32_t(base) >= KDI_INDEX_CNIP) return DetectDeviceSimple(name, 0);
  uint32_t r = DetectDeviceSimple(name, 1);
  if (r != 0) return r;
  KdiHandle h = KdiOpen(name);
  if (h == 0) return 3;
  const uint32_t index = h - KDI_HANDLE_BASE;
  uint32_t result = 0;
  uint8_t saved73 = 0;
  bool have73 = false;
  // Runs once; a break from any step leads to the shared clean-up below, which restores register
  // 73 and closes the handle.
  do {
    KdiConfig cfg{};
    KdiSysSelectConfig(index, KDI_XCVR_DETECT, 0, &cfg);
    r = KdiSetConfig(h, &cfg, nullptr);
    if (r != KDI_OK) {
      result = r == KDI_ERROR_NO_CHIP ? 1 : 4;
      break;
    }
    KdiRamInfo ram{};
    r = KdiGetRamInfo(h, &ram);
    if (r != KDI_OK) {
      result = r == KDI_ERROR_NO_CHIP ? 1 : 5;
      break;
    }
    if (ram.passed != 1) {
      result = 6;
      break;
    }
    KdiStatus st{};
    if (KdiGetStatus(h, &st) != KDI_OK) {
      result = 1;
      break;
    }
    if (KdiSetFilter(h, KDI_FILTER_TAKES_PART) != KDI_OK) {
      result = 9;
      break;
    }
    uint8_t v = 0xFF;
    if (KdiWriteRegister(h, 96, &v, 1) != KDI_OK) {
      result = 10;
      break;
    }
    if (KdiReadRegister(h, 73, &saved73, 1) != KDI_OK) {
      result = 11;
      break;
    }
    have73 = true;
    // Adds two bits and keeps the others, so the saved value must be written back afterwards.
    v = uint8_t(saved73 | 0x60);
    if (KdiWriteRegister(h, 73, &v, 1) != KDI_OK) {
      result = 10;
      break;
    }
    v = 0x80;
    if (KdiWriteRegister(h, 102, &v, 1) != KDI_OK) {
      result = 10;
      break;
    }
    // The controller loops the frame back, shifted by two bit times.
    static const uint8_t kTest[6] = {0x00, 0x30, 0x01, 0x81, 0x00, 0x7F};
    uint32_t written = 0;
    if (KdiWritePacket(h, kTest, 6, &written, KDI_XMT_SELFTEST, 1000) != KDI_OK || written != 6) {
      result = 7;
      break;
    }
    uint32_t ev = 0;
    if (KdiWaitForEvent(h, KDI_EVENT_RECEIVE, &ev, nullptr, 0, 1000) != KDI_OK) {
      result = 7;
      break;
    }
    uint8_t rec[32] = {};
    uint32_t len = 0;
    if (KdiReadPacket(h, rec, sizeof rec, &len) != KDI_OK || len != 12) {
      result = 7;
      break;
    }
    for (uint32_t k = 0; k < 6; ++k) {
      // Undoes the shift by joining six bits of one byte with two of the next: received 0x00 and
      // 0x60 give 0x00 + 1 = 0x01, the third test byte. The last round reads rec[6], which the
      // length check has covered.
      if (uint8_t((rec[k] << 2) + (rec[k + 1] >> 6)) != kTest[k]) {
        result = 7;
        break;
      }
    }
  } while (false);
  // An earlier failure keeps its own result; a failed restore is reported only after a passed
  // test.
  if (have73 && KdiWriteRegister(h, 73, &saved73, 1) != KDI_OK && result == 0) result = 10;
  KdiClose(h);
  return result;
}

// Both outputs are emptied first, so an early error return leaves no old data in them.
uint32_t KdiGetDeviceInfo(const char* name, char* next, KdiDeviceInfo* info) {
  if (info != nullptr) *info = KdiDeviceInfo{};
  if (next != nullptr) next[0] = '\0';
  if (!g_list_ready) {
    std::memset(detected, 0, sizeof detected);
    std::memset(available, 0, sizeof available);
    g_list_ready = true;
  }
  uint32_t from = 0;
  if (name != nullptr && name[0] != '\0') {
    int i = KdiBaseNameIndex(name);
    if (i < 0) return KDI_ERROR_OUT_OF_RANGE;
    bool in_use = false;
    if (detected[i]) {
      if (!available[i]) return KDI_ERROR_OUT_OF_RANGE;
      // A device already found present is only opened and closed. If it has gone, it stays marked
      // absent until the list is reset.
      uint32_t r = DetectDeviceSimple(name, 0);
      if (r == 1) {
        available[i] = 0;
        return KDI_ERROR_OUT_OF_RANGE;
      }
      if (r == 12) {
        in_use = true;
      } else if (r != 0) {
        return KDI_ERROR_NO_CHIP;
      }
    } else {
      uint32_t r = DetectDevice(name);
      if (r == 1) {
        detected[i] = 1;
        available[i] = 0;
        return KDI_ERROR_OUT_OF_RANGE;
      }
      if (r != 0 && r != 12) return KDI_ERROR_NO_CHIP;
      // Result 12, already open, counts as present; info->free is then 0.
      detected[i] = 1;
      available[i] = 1;
      in_use = r == 12;
    }
    if (info != nullptr) {
      info->free = in_use ? 0 : 1;
      const uint32_t kind = uint32_t(i) < KDI_INDEX_CNIP ? 1 : (uint32_t(i) == KDI_INDEX_CNIP ? 2 : 3);
      copy_text(info->iface, kind == 1 ? "MPI" : kind == 2 ? "CNIP" : "NULL");
      copy_text(info->chip, "QN7K");
      copy_text(info->medium, kind == 1 ? "QN7K" : kind == 2 ? "Ethernet" : "Virtual");
      info->subports = kind == 1 ? 2 : kind == 2 ? 3 : 6;
      std::snprintf(info->first_sub, KDI_TEXT, "%s%c000", name, '-');
      info->kind = kind;
    }
    from = uint32_t(i) + 1;
  }
  if (next == nullptr) return KDI_OK;
  // Goes on after the named device, or from index 0. Absent ones are passed over, while one that
  // fails its self-test is still named but left unmarked. Running off the end leaves next empty
  // and returns KDI_OK.
  for (uint32_t i = from; i <= KDI_INDEX_NULL; ++i) {
    char n[16];
    KdiBaseName(i, n, sizeof n);
    if (detected[i]) {
      if (!available[i]) continue;
      std::snprintf(next, 16, "%s", n);
      return KDI_OK;
    }
    uint32_t r = DetectDevice(n);
    if (r == 1) {
      detected[i] = 1;
      available[i] = 0;
      continue;
    }
    if (r == 0 || r == 12) {
      detected[i] = 1;
      available[i] = 1;
    }
    std::snprintf(next, 16, "%s", n);
    return KDI_OK;
  }
  return KDI_OK;
}

namespace {

// The device list back as at power-on (with KDI's tables, a new power-on
// inside one process).
void reset_list() {
  std::memset(detected, 0, sizeof detected);
  std::memset(available, 0, sizeof available);
}

}  // namespace

BSP_STARTUP_ENTRY(kdi_xcvr, "kdi_xcvr", 31, nullptr, reset_list);
