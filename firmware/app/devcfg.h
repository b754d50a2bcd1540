// The device configuration: which settings follow the DIP switches, the
// transceiver configuration of every port, the configuration password,
// the mode flags, the CN/IP debug mask and the web server port.  It lives
// in NV area 784 (mapped at start by the main thread) and is written back
// by SyncDeviceConfig after every change.  The DIP switches, read once at
// start, override parts of it and of the switch configuration.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "firmware/app/boardstate.h"
#include "firmware/app/cfgchange.h"
#include "firmware/routing/switch.h"

// The record as stored: little-endian, laid out as in memory.
struct DeviceConfig {
  XcvrCfgBlock xcvr_cfg;                     // 0
  XcvrStateBlock xcvr_state;                 // 12
  XcvrSelectBlock xcvr_select;               // 52
  uint32_t flags;                            // 84: bit 2 temperature sensor, bit 3 RTC, bits 28-31 board code
  XcvrAppliedEntry applied[APP_XCVR_PORTS];  // 88
  uint8_t reserved152[4];
  char password[16];  // 156: zero-padded, first byte 0 = none
  uint8_t mode;       // 172
  uint8_t reserved173[3];
  uint32_t cnip_dbg_mask;  // 176
  uint16_t web_port;       // 180: 0 = 80
  uint8_t reserved182[114];
};
static_assert(std::endian::native == std::endian::little, "DeviceConfig is stored as laid out in memory");
static_assert(sizeof(DeviceConfig) == 296);
static_assert(offsetof(DeviceConfig, xcvr_state) == 12);
static_assert(offsetof(DeviceConfig, xcvr_select) == 52);
static_assert(offsetof(DeviceConfig, flags) == 84);
static_assert(offsetof(DeviceConfig, applied) == 88);
static_assert(offsetof(DeviceConfig, password) == 156);
static_assert(offsetof(DeviceConfig, mode) == 172);
static_assert(offsetof(DeviceConfig, cnip_dbg_mask) == 176);
static_assert(offsetof(DeviceConfig, web_port) == 180);

constexpr uint32_t DEVCFG_NV_ID = 784;

// Bits of the config source byte.
constexpr uint32_t DEVCFG_SRC_ROUTER = 0;    // router mode / group learning
constexpr uint32_t DEVCFG_SRC_LEARNING = 1;  // subnet-node learning
constexpr uint32_t DEVCFG_SRC_AUTO = 2;      // RS-485 bit-rate detection

// Mode flags.
constexpr uint8_t DEVCFG_MODE_ROUTER = 0x01;  // configured router, else learning switch
constexpr uint8_t DEVCFG_MODE_WEB = 0x02;     // web server enabled
constexpr uint8_t DEVCFG_MODE_NO_BUTTON_RESET = 0x04;
constexpr uint8_t DEVCFG_MODE_EMC_SHIFT = 3;  // bits 3-4: EMC test mode

// Flags word.
constexpr uint32_t DEVCFG_FLAG_TEMP_SENSOR = 0x4;
constexpr uint32_t DEVCFG_FLAG_RTC = 0x8;

extern DeviceConfig deviceConfig;

// The DIP override: the switches chose the switch mode, and the values
// they chose.
extern uint32_t bDipOverride;
extern uint32_t uiSNLearningOn;
extern uint32_t uiGPLearningOn;
extern uint32_t uiSBFloodingOn;

// Hook 9: defaults of a new record (already zeroed, detection mask 0xFF).
void InitDevConfig();
void SyncDeviceConfig();
void SetConfigSource(uint32_t bit, uint32_t value);
int DeviceLocked();
// The switch module's configuration-write permission: 1 when no password
// is set.
int ValidatePwdFn(uintptr_t user);
// Hook 10.
void EvalDip(const uint32_t* dip);
// Sets the switch configuration's learning and flooding bits as the DIP
// switches chose them (devices 10 and 11 with the override only).
void ApplyDipOverride(TavroSwConfig* sw);
void RecalcDip();
// An index of -1 means that no DIP switch governs that setting.
void EvalXcvrDips(const uint32_t* dip, int auto_idx, int bb_idx, int bit0_idx, int bit1_idx, int bit2_idx);
// The default transceiver id of a type at a port position.
uint32_t GetDefaultXcvr(uint32_t type, uint32_t position);
// Replaces every selected id that the port's type does not allow.
int VerifyChannelConfig();
// Hook 22.
uint32_t GetDefaultDipMask(uint32_t bist);
// A nonzero now runs the reset here (it does not return); otherwise in a
// thread of its own: -1 when that cannot start, else 0.
int ResetSwitchConfig(int now);
void ResetSwitchConfigThread(uintptr_t arg1, uintptr_t arg2);

// Whether a transceiver id is valid for a type (the table of types).
bool XcvrValidForType(uint32_t type, uint32_t id);

// ---- the stored record ----------------------------------------------------------
// DeviceConfig as one record of a configuration change: the copy a change
// edits (null when there is no memory for it).  Putting a copy takes it
// into DeviceConfig and syncs the area.
extern const CfgRecord kDeviceConfigRecord;
DeviceConfig* DevCfgEdit(CfgChange& change);
// As RecalcDip, on copies: the DIP switches as they are now decide the
// copy's router mode and detection mask and, in switch mode, the copy of
// the switch configuration (null: none).
void RecalcDipInto(DeviceConfig* d, TavroSwConfig* sw);
// As VerifyChannelConfig, on a copy.
void VerifyChannelConfigOf(DeviceConfig* d);
