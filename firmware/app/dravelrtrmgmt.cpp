/*
 * Checks a configuration request's length and the device lock, then lets the CfgMgmt functions
 * fill an answer that is sent back. Requests pass through command(), while command 7 arrives as a
 * message and gets a bare confirmation. Both handlers return 1 for what they do not take.
 */
#include "firmware/app/dravelrtrmgmt.h"

#include "firmware/app/brisacfgmgmt.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/mgmtmsg.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

constexpr uint8_t kModule = 0x8C;
constexpr uint8_t kVersion = 3;

// Its answers to the commands it shares with the Brisa module.
constexpr CfgMgmtVariant kShared = {.zero_backbone = true, .router_answers_1 = true, .sync_always = false};

// Request lengths by command (0: not a request of the module).
constexpr uint8_t kLength[16] = {0, 4, 7, 3, 5, 3, 3, 0, 4, 3, 4, 4, 4, 3, 4, 3};

int command(TavroMsgIn* r, MgmtAnswer* a) {
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  const uint8_t cmd = d[1];
  if (cmd >= 16 || kLength[cmd] == 0) return 1;
  // Command 8 may be longer than its 4 bytes; the others must match exactly, which guarantees that
  // d[2] exists for 11, 12 and 14.
  if (cmd == 8 ? n < kLength[cmd] : n != kLength[cmd]) return 1;
  const bool writes = cmd == 2 || cmd == 4 || cmd == 10 || cmd == 14;
  // A locked device still answers, with a failure, hence the return of 0.
  if (writes && DeviceLocked()) {
    a->fail();
    return 0;
  }
  // Only commands the shared code declines reach the switch.
  if (CfgMgmtSharedCommand(kShared, cmd, d, n, a)) return 0;
  switch (cmd) {
    case 11:
      CfgMgmtPortList(a, d[2]);
      break;
    case 12:
      CfgMgmtPortStatus(a, d[2]);
      break;
    case 13:
      CfgMgmtModeBitGet(a, DEVCFG_MODE_NO_BUTTON_RESET);
      break;
    case 14:
      CfgMgmtModeBitSet(a, DEVCFG_MODE_NO_BUTTON_RESET, d[2] != 0);
      break;
    default:
      CfgMgmtFirmwareVersion(a);
      break;
  }
  return 0;
}

}  // namespace

int ProcessDravelRtrConfigMgmtMessage(TavroMsgIn* r) {
  if (!MgmtTakes(r, kModule) || r->data[1] != 7 || r->length != 3) return 1;
  // Confirmed only after the switch succeeds; otherwise the message counts as not taken.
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
