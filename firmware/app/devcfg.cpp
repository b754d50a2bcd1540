/*
 * Keeps the device configuration, lets the DIP switches override parts of it, checks the
 * transceiver selected for each port and resets the switch. The helpers take a record, so the same
 * rules run on the live deviceConfig and on the copy of a configuration change. Switch evaluation
 * has two stages: eval_dip sets the mode and leaves its learning and flooding choice in globals,
 * then ApplyDipOverride carries that choice into a switch configuration, so it must run second.
 * Edits to deviceConfig stay in memory until SyncDeviceConfig or a put of the record syncs the NV
 * area.
 */
#include "firmware/app/devcfg.h"

#include <cstdio>
#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/ident.h"
#include "firmware/app/karm.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/dinput.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/util/timeh.h"

DeviceConfig deviceConfig{};

// Written by eval_dip and read by ApplyDipOverride. The three values below count only while this
// is nonzero; choosing router mode clears this one and leaves the others as they were.
uint32_t bDipOverride = 0;
uint32_t uiSNLearningOn = 0;
uint32_t uiGPLearningOn = 0;
uint32_t uiSBFloodingOn = 0;

namespace {

constexpr uint32_t kDefaultXcvrTag = 516;
constexpr int kResetThreadPriority = 64;
constexpr uint32_t kResetThreadStack = 1024;

XcvrCfgBlock& cfg() { return *bootArg.pXcvrCfg; }

}  // namespace

// An id of 0 is valid for no type, so an empty selection fails the check. A type that is not
// listed, such as 9, accepts no id at all.
bool XcvrValidForType(uint32_t type, uint32_t id) {
  switch (type) {
    case 1:
      return id == 9 || id == 10 || id == 14 || id == 15;
    case 2:
      return id == 110;
    case 3:
      return id == 114 || id == 115;
    case 4:
      return id == 201;
    case 5:
      return id == 210;
    case 6:
      return id == 1101 || id == 1102;
    case 7:
      return id == 1214;
    case 8:
      return id == 2001;
    case 10:
      return id == 1105 || id == 1106;
    default:
      return false;
  }
}

void InitDevConfig() {
  // 7 sets bits 0 to 2, so router mode, learning and bit-rate detection all follow the DIP
  // switches at first. The mode is assigned whole, which leaves the router bit clear until the
  // switches are evaluated.
  deviceConfig.xcvr_cfg.source = 7;
  deviceConfig.mode = DEVCFG_MODE_WEB;
  deviceConfig.cnip_dbg_mask = 0;
  deviceConfig.web_port = 0;
}

namespace {

int store() {
  if (OssiNvMemSync(bootArg.uiDevCfgNvId) != OSSI_OK) {
    _TavroErrorFunctionLong(0x3000013, "Could not sync NV memory area for device configuration");
    return -1;
  }
  return 0;
}

int get_record(void* copy) {
  if (bootArg.pDevCfg == nullptr) return -1;
  std::memcpy(copy, bootArg.pDevCfg, sizeof(DeviceConfig));
  return 0;
}

// The memory copy is replaced before the sync, so after a failed sync the new values are in force
// although -1 is returned.
int put_record(const void* copy) {
  if (bootArg.pDevCfg == nullptr) return -1;
  std::memcpy(bootArg.pDevCfg, copy, sizeof(DeviceConfig));
  return store();
}

}  // namespace

// The size given here must stay the length that get_record and put_record copy, as both work on a
// bare pointer.
const CfgRecord kDeviceConfigRecord{CFGREC_DEVICE, sizeof(DeviceConfig), DEVCFG_NV_ID, 0, get_record, put_record};

DeviceConfig* DevCfgEdit(CfgChange& change) { return static_cast<DeviceConfig*>(change.edit(kDeviceConfigRecord)); }

void SyncDeviceConfig() { store(); }

void SetConfigSource(uint32_t bit, uint32_t value) {
  // A larger bit number has no place in the one-byte mask and is ignored. With source 7, bit 1 and
  // value 0 the mask is 2 and the source becomes 5.
  if (bit > 7) return;
  uint8_t mask = uint8_t(1u << bit);
  deviceConfig.xcvr_cfg.source =
      uint8_t(value ? deviceConfig.xcvr_cfg.source | mask : deviceConfig.xcvr_cfg.source & ~mask);
}

int DeviceLocked() { return deviceConfig.password[0] != '\0' ? 1 : 0; }

int ValidatePwdFn(uintptr_t) { return DeviceLocked() ? 0 : 1; }

namespace {

void eval_xcvr_dips(XcvrCfgBlock& c, const uint32_t* dip, int auto_idx, int bb_idx, int bit0_idx, int bit1_idx,
                    int bit2_idx) {
  // An index outside 0 to 6, such as the -1 of an unused setting, reads as a switch that is off.
  auto value = [dip](int idx) -> uint32_t { return idx >= 0 && idx < 7 && dip[idx] ? 1 : 0; };
  for (int k = 0; k < 7; ++k) {
    // A switch takes effect only while its source bit is set; otherwise the stored setting stands.
    if (!((c.source >> k) & 1)) continue;
    if (k == auto_idx) c.auto_mask = dip[k] ? 0xFF : 0;
    if (k == bb_idx) c.backbone_mask = dip[k] ? 0xFF : 0;
    if (k == bit0_idx || k == bit1_idx || k == bit2_idx) {
      // One enabled id switch is enough to work out the whole id from all three, whether or not
      // the other two are enabled. Bit 0 on, bit 1 off and bit 2 on give 1 + 0 + 4 = 5, and every
      // port gets that id.
      uint8_t id = uint8_t(value(bit0_idx) + 2 * value(bit1_idx) + 4 * value(bit2_idx));
      for (uint8_t& b : c.backbone_id) b = id;
    }
  }
}

// The product's evaluation of the switches on a record.
void eval_dip(DeviceConfig& d, const uint32_t* dip) {
  eval_xcvr_dips(d.xcvr_cfg, dip, 2, -1, -1, -1, -1);
  const auto src = [&d](uint32_t bit) { return (d.xcvr_cfg.source >> bit) & 1; };
  switch (GetDeviceId()) {
    case 10:
    case 11: {
      // Cleared before the source test, so that an earlier override does not outlive the moment
      // the switches stop governing the mode.
      bDipOverride = 0;
      if (!src(DEVCFG_SRC_ROUTER) && !src(DEVCFG_SRC_LEARNING)) break;
      uint32_t pair = (dip[0] ? 1 : 0) + 2 * (dip[1] ? 1 : 0);
      if (pair == 0) {
        d.mode |= DEVCFG_MODE_ROUTER;
        break;
      }
      d.mode &= uint8_t(~DEVCFG_MODE_ROUTER);
      bDipOverride = 1;
      // Pair 1 turns both kinds of learning off and flooding on, pair 2 the reverse, and pair 3
      // turns all three on. Pair 0 was router mode and has left already.
      uiSNLearningOn = pair == 1 ? 0 : 1;
      uiGPLearningOn = pair == 1 ? 0 : 1;
      uiSBFloodingOn = pair == 2 ? 0 : 1;
      break;
    }
    case 16:
      d.mode |= DEVCFG_MODE_ROUTER;
      break;
    default:
      _TavroErrorFunctionLong(0x300010d, "Illegal device ID detected");
  }
}

void live_dips(uint32_t dip[7]) {
  for (uint32_t k = 0; k < 7; ++k) dip[k] = _dinput_state(k);
}

}  // namespace

void EvalXcvrDips(const uint32_t* dip, int auto_idx, int bb_idx, int bit0_idx, int bit1_idx, int bit2_idx) {
  if (dip == nullptr || bootArg.pXcvrCfg == nullptr) return;
  eval_xcvr_dips(cfg(), dip, auto_idx, bb_idx, bit0_idx, bit1_idx, bit2_idx);
}

void EvalDip(const uint32_t* dip) {
  if (bootArg.pXcvrCfg == nullptr) return;
  eval_dip(deviceConfig, dip);
}

// The record and the switch configuration are the caller's, but the override values are the live
// globals: evaluating a copy sets them too.
void RecalcDipInto(DeviceConfig* d, TavroSwConfig* sw) {
  uint32_t dip[7];
  live_dips(dip);
  eval_dip(*d, dip);
  if (!bEia709Rtr && sw != nullptr) ApplyDipOverride(sw);
}

void RecalcDip() {
  uint32_t dip[7];
  live_dips(dip);
  EvalDip(dip);
  if (bEia709Rtr) return;
  // Read, change and write back, so that the fields the switches do not govern keep their values.
  TavroSwConfig sw{};
  if (TavroSwGetConfig(&sw) != 0) {
    _TavroErrorFunctionLong(0x112, "Could not override configuration");
    return;
  }
  ApplyDipOverride(&sw);
  if (TavroSwSetConfig(&sw) != 0) _TavroErrorFunctionLong(0x112, "Could not override configuration");
}

void ApplyDipOverride(TavroSwConfig* sw) {
  uint16_t id = GetDeviceId();
  if ((id != 10 && id != 11) || !bDipOverride) return;
  sw->flags = uint8_t((sw->flags & ~(TAVRO_SW_SN_LEARNING | TAVRO_SW_GP_LEARNING | TAVRO_SW_SB_FLOODING)) |
                      (uiSNLearningOn ? TAVRO_SW_SN_LEARNING : 0) | (uiGPLearningOn ? TAVRO_SW_GP_LEARNING : 0) |
                      (uiSBFloodingOn ? TAVRO_SW_SB_FLOODING : 0));
}

uint32_t GetDefaultXcvr(uint32_t type, uint32_t position) {
  uint8_t tag[32] = {};
  uint32_t from_tag = 0;
  // The tag holds eight 4-byte ids, one per position: position 3 takes bytes 12 to 15. If the
  // position is past 7 or the tag is not exactly 32 bytes, from_tag stays 0, which is valid for no
  // type, and the board's default is used.
  if (position < 8 && _systag_read(kDefaultXcvrTag, tag, sizeof tag) == int(sizeof tag)) {
    std::memcpy(&from_tag, tag + 4 * position, 4);
  }
  switch (type) {
    case 1:
      return XcvrValidForType(1, from_tag) ? from_tag : bootArg.uiDefXcvrRs485;
    case 2:
      return 110;
    case 3:
      return XcvrValidForType(3, from_tag) ? from_tag : bootArg.uiDefXcvrTp1250;
    case 4:
      return 201;
    case 5:
      return 210;
    case 6:
      return XcvrValidForType(6, from_tag) ? from_tag : bootArg.uiDefXcvrPlt22;
    case 7:
      return 1214;
    case 8:
      return 2001;
    case 10:
      // The PLT-22 default of the product (1101) stands for the family;
      // the load maps it to this type's own 1105.
      return XcvrValidForType(10, from_tag) ? from_tag : bootArg.uiDefXcvrPlt22;
    default:
      return 0;
  }
}

namespace {

void verify_selection(XcvrSelectBlock& s) {
  uint32_t external = appConfig.uiQnPorts + appConfig.uiIpPorts;
  // Bounded twice: by the ports the product has and by the length of the selection array. A valid
  // selection is left alone.
  for (uint32_t i = 0; i < external && i < APP_XCVR_PORTS; ++i) {
    uint32_t type = PortGetXcver(int32_t(i));
    uint32_t& sel = s.selected[i];
    if (!XcvrValidForType(type, sel)) sel = GetDefaultXcvr(type, i);
  }
}

}  // namespace

int VerifyChannelConfig() {
  if (bootArg.pXcvrSelect == nullptr) return 0;
  verify_selection(*bootArg.pXcvrSelect);
  return 0;
}

void VerifyChannelConfigOf(DeviceConfig* d) { verify_selection(d->xcvr_select); }

uint32_t GetDefaultDipMask(uint32_t) { return GetDeviceId() == 11 ? 7 : 4; }

int ResetSwitchConfig(int now) {
  if (now) {
    ResetSwitchConfigThread(0, 0);
    return 0;
  }
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kResetThreadPriority, kResetThreadStack, ResetSwitchConfigThread, 0, 0) != OSSI_OK) {
    return -1;
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    // A thread that was created but did not start would otherwise stay allocated.
    _OssiThreadDelete(tid);
    return -1;
  }
  return 0;
}

// The nodes are unconfigured and the shutdown request made before the tables are cleared. A failed
// clearing is only printed, and the device resets all the same. The output is flushed first, since
// OssiReset would lose what is still buffered.
void ResetSwitchConfigThread(uintptr_t, uintptr_t) {
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) {
    if (PortActive(i) && PortGetClass(i) != PORT_CLASS_SLAVE) TavroGoUnconfiguredNode(Port2Qn(i));
  }
  KarmShutdownRequest req{0, 0};
  karm_shutdown(&req);
  std::printf("Clearing switching tables ...");
  if (TavroSwResetConfig() != 0) std::printf(" FAILED!");
  std::printf("\n");
  std::printf("Resetting device ...\n");
  std::fflush(stdout);
  _OssiThreadDelay(uint32_t(time_ms_to_ticks(500)));
  OssiReset();
}

namespace {

void reset_devcfg() {
  deviceConfig = DeviceConfig{};
  bDipOverride = uiSNLearningOn = uiGPLearningOn = uiSBFloodingOn = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(app_devcfg, "devcfg", 90, nullptr, reset_devcfg);
