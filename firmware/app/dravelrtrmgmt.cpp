#include "firmware/app/dravelrtrmgmt.h"

#include "firmware/app/boardstate.h"
#include "firmware/app/brisacfgmgmt.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/mgmtmsg.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

constexpr uint8_t kModule = 0x8C;
constexpr uint8_t kVersion = 3;

// Request lengths by command (0: not a request of the module).
constexpr uint8_t kLength[16] = {0, 4, 7, 3, 5, 3, 3, 0, 4, 3, 4, 4, 4, 3, 4, 3};

int command(TavroMsgIn* r, MgmtAnswer* a) {
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  const uint8_t cmd = d[1];
  if (cmd >= 16 || kLength[cmd] == 0) return 1;
  if (cmd == 8 ? n < kLength[cmd] : n != kLength[cmd]) return 1;
  const bool writes = cmd == 2 || cmd == 4 || cmd == 10 || cmd == 14;
  if (writes && DeviceLocked()) {
    a->fail();
    return 0;
  }
  switch (cmd) {
    case 1:
      CfgMgmtXcvrGet(a, d[2]);
      break;
    case 2:
      CfgMgmtXcvrSet(a, d + 2, true);
      break;
    case 3:
      CfgMgmtSwitchGet(a);
      break;
    case 4:
      CfgMgmtSwitchSet(a, d[2], d[3]);
      break;
    case 5:
      a->u8(deviceConfig.xcvr_cfg.source);
      break;
    case 6:
      a->u8(deviceConfig.flags >> 28);
      break;
    case 8:
      CfgMgmtLock(a, d + 2, n - 3);
      break;
    case 9:
      a->u8(bEia709Rtr ? 1 : 0);
      break;
    case 10:
      CfgMgmtRouterSet(a, d[2], false);
      break;
    case 11: {
      const uint32_t m = PortListMask(d[2]);
      a->u8(uint32_t(__builtin_popcount(m)));
      a->u8(m);
      break;
    }
    case 12:
      CfgMgmtPortStatus(a, d[2]);
      break;
    case 13:
      a->u8((deviceConfig.mode & DEVCFG_MODE_NO_BUTTON_RESET) ? 1 : 0);
      break;
    case 14:
      CfgMgmtModeBitSet(a, DEVCFG_MODE_NO_BUTTON_RESET, d[2] != 0);
      break;
    default: {
      uint8_t v[4];
      FmwVersion2Array(v);
      a->bytes(v, sizeof v);
      break;
    }
  }
  return 0;
}

}  // namespace

int ProcessDravelRtrConfigMgmtMessage(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule) || r->data[1] != 7 || r->length != 3) return 1;
  if (CfgMgmtResetSwitch() != 0) return 1;
  TavroConfirmPacket(r);
  return 0;
}

int ProcessDravelRtrConfigMgmtRequest(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule)) return 1;
  MgmtAnswer a;
  if (command(r, &a) != 0) return 1;
  return MgmtAnswerSend(r, a);
}

int RegisterDravelRtrMgmtModuleEx(KdiHandle device) {
  return ESCRegisterNmModuleEx(kModule, kVersion, ProcessDravelRtrConfigMgmtMessage,
                               ProcessDravelRtrConfigMgmtRequest, device);
}
