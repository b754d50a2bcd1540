#include "firmware/app/systagmgmt.h"

#include <cstdlib>

#include "firmware/app/devcfg.h"
#include "firmware/app/mgmtmsg.h"
#include "firmware/board/startup.h"
#include "firmware/storage/bootsect.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/tavro_pkt.h"

int32_t syst_bootloader_version = -1;

namespace {

constexpr uint8_t kModule = 0x8D;
constexpr uint8_t kVersion = 2;
constexpr uint32_t kReadMax = 64;
constexpr uint32_t kWholeStore = 0xFFFFFFFF;
// Tag ids are 16-bit: a larger id names no tag (the stores would take its
// low half for another tag's id).
constexpr uint32_t kLastId = 0xFFFF;

// The store mask of a selector byte; 0 for a selector that names none.
uint32_t store_of(uint8_t selector) {
  switch (selector) {
    case 0:
      return SYSTAG_STORE_FLASH;
    case 1:
      return SYSTAG_STORE_ONEWIRE;
    case 2:
      return SYSTAG_STORE_RAM;
    default:
      return 0;
  }
}

void read_tag(MgmtAnswer* a, uint32_t id, uint32_t store) {
  uint8_t buf[kReadMax] = {};
  if (id > kLastId) {
    a->fail();
    return;
  }
  const int n = store == 0 ? _systag_read(id, buf, kReadMax) : _systag_read_ext(id, buf, kReadMax, store);
  if (n < 0 || uint32_t(n) > kReadMax) {
    a->fail();
    return;
  }
  a->u8(uint32_t(n));
  a->bytes(buf, uint32_t(n));
}

// A masked write: mask byte, then tag id, size and payload, each byte
// XOR the mask.  `at` is the mask byte's index; false when the request is
// too short for its payload (not taken).
bool write_tag(MgmtAnswer* a, const uint8_t* d, uint32_t n, uint32_t at, uint32_t store) {
  if (n < at + 7) return false;
  const uint8_t m = d[at];
  uint8_t head[5];
  for (uint32_t i = 0; i < 5; ++i) head[i] = uint8_t(d[at + 1 + i] ^ m);
  const uint32_t id = MgmtBe32(head);
  const uint32_t size = head[4];
  // Mask, id, size, payload and the checksum byte after the command.
  if (n < at + 7 + size) return false;
  if (DeviceLocked() || id > kLastId) {
    a->fail();
    return true;
  }
  auto* payload = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
  if (payload == nullptr) {
    a->fail();
    return true;
  }
  for (uint32_t i = 0; i < size; ++i) payload[i] = uint8_t(d[at + 6 + i] ^ m);
  const int r = store == 0 ? _systag_write(id, payload, size) : _systag_write_ext(id, payload, size, store);
  std::free(payload);
  if (r < 0) a->fail();
  return true;
}

}  // namespace

int ProcessSystagMgmtMessage(TavroMsgIn*) { return 1; }

int ProcessSystagMgmtRequest(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule)) return 1;
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  MgmtAnswer a;
  switch (d[1]) {
    case 1:
      if (n != 3) return 1;
      a.u8(uint32_t(syst_bootloader_version));
      break;
    case 2:  // no boot loader image is carried to write
      if (n != 3) return 1;
      a.fail();
      break;
    case 3:
      if (n != 7) return 1;
      read_tag(&a, MgmtBe32(d + 2), 0);
      break;
    case 4:
      if (n < 9 || !write_tag(&a, d, n, 2, 0)) return 1;
      break;
    case 5:
      if (n != 4) return 1;
      a.fail();
      break;
    case 6: {
      if (n != 8) return 1;
      const uint32_t store = store_of(d[2]);
      if (store == 0) {
        a.fail();
      } else {
        read_tag(&a, MgmtBe32(d + 3), store);
      }
      break;
    }
    case 7: {
      if (n < 10) return 1;
      const uint32_t store = store_of(d[2]);
      if (store == 0) {
        if (n < 10 + uint32_t(d[8] ^ d[3])) return 1;
        a.fail();
      } else if (!write_tag(&a, d, n, 3, store)) {
        return 1;
      }
      break;
    }
    case 8: {
      if (n != 8) return 1;
      const uint32_t store = store_of(d[2]);
      const uint32_t id = MgmtBe32(d + 3);
      if (store == 0 || DeviceLocked() || (id != kWholeStore && id > kLastId)) {
        a.fail();
      } else if ((id == kWholeStore ? _systag_clear(store) : _systag_delete_ext(id, store)) < 0) {
        a.fail();
      }
      break;
    }
    default:
      return 1;
  }
  return MgmtAnswerSend(r, a);
}

int RegisterSystagMgmtModuleEx(KdiHandle device) {
  syst_bootloader_version = _kbf_boot_version();
  if (syst_bootloader_version < 0) return 0;
  return ESCRegisterNmModuleEx(kModule, kVersion, ProcessSystagMgmtMessage, ProcessSystagMgmtRequest, device);
}

int RegisterSystagMgmtModule() { return RegisterSystagMgmtModuleEx(0); }

namespace {

void reset_systagmgmt() { syst_bootloader_version = -1; }

}  // namespace

BSP_STARTUP_ENTRY(app_systagmgmt, "systagmgmt", 90, nullptr, reset_systagmgmt);
