// The state of this board that the start-up framework, the product's
// hooks, the configuration and the application share: the product hook
// record (BootArg, kept as bootArg) with the blocks of the device
// configuration it points at, the platform's port counts (appConfig), and
// what the product decides at each start: router or switch, the ports'
// indicator tables and status, and its application network variables;
// and the DIP switches as read once.
#pragma once

#include <cstdint>

#include "firmware/tavro/tavro_stack.h"

// ---- blocks of the device configuration the framework uses -------------------
// They lie inside the product's DeviceConfig; the framework reaches them
// only through the pointers of BootArg.
constexpr uint32_t APP_XCVR_PORTS = 8;

struct XcvrCfgBlock {
  uint8_t source;  // bit k: setting k follows DIP switch k
  uint8_t reserved;
  uint8_t auto_mask;                    // bit p: RS-485 port p detects its bit rate
  uint8_t backbone_mask;                // bit p: XF/TP-1250 port p runs in backbone mode
  uint8_t backbone_id[APP_XCVR_PORTS];  // 3 bits used
};
static_assert(sizeof(XcvrCfgBlock) == 12);

struct XcvrStateBlock {
  uint8_t detected[APP_XCVR_PORTS];     // RS-485 id found by the bit-rate detection, 0 = none yet
  uint32_t downloaded[APP_XCVR_PORTS];  // id last loaded into the chip, 0 = load at the next start
};
static_assert(sizeof(XcvrStateBlock) == 40);

struct XcvrSelectBlock {
  uint32_t selected[APP_XCVR_PORTS];
};

struct XcvrAppliedEntry {
  uint32_t id;    // the selected id at the last load
  uint8_t flags;  // bit 0 auto-detection or backbone mode was on, bits 1-3 the backbone id
  uint8_t reserved[3];
};
static_assert(sizeof(XcvrAppliedEntry) == 8);

// ---- self-test arguments ------------------------------------------------------------
struct BistPortEntry {
  uint32_t present;
  char device_name[32];
  uint32_t xcvr_type;
  uint32_t xcvr_port;
};

struct BistParam {
  uint32_t rtc_available;
  uint32_t default_dip_mask;
  uint32_t qn_ports;
  uint32_t ip_ports;
  BistPortEntry* ports;  // one entry per chip port
};

// ---- the product hook record ------------------------------------------------------
struct BootArg {
  int (*pfnDefaultBist)(const BistParam* param);  // 0: the self-test failed
  void (*pfnStatusButtonPressed)();
  void (*pfnStatusButtonReleased)();
  void (*pfnProcessIncomingPacket)();
  void (*pfnApplication)();
  void (*pfnStartFactoryShell)();
  void (*pfnEvalFactoryShell)();
  void (*pfnInitSystemPre)();
  void (*pfnInitDevConfig)();
  void (*pfnEvalDip)(const uint32_t* dip);
  void (*pfnVerifyDevConfig)(int result);
  void (*pfnInitStack)();
  void (*pfnInitPort)(int32_t port);
  void (*pfnInitSystemPost)();
  void (*pfnActivatePort)(int32_t port);
  void (*pfnPrintBootFinalMsg)();
  void (*pfnConsole)();
  void (*pfnInitDone)();
  uint32_t (*pfnGetPortAvailableMask)();
  uint32_t (*pfnGetPortMNIMask)();
  uint32_t (*pfnDefaultDetermineBist)();
  uint32_t (*pfnGetDefaultDipMask)(uint32_t bist);
  void (*pfnGetStackInit)(TavroInitParams* init);
  int (*pfnGetNDPortAvailable)(uint32_t index);
  void (*pfnGetQnInit)(int32_t port, TavroQnInitParams* init, const char** sd);
  const uint32_t* pDeviceIds;
  uint32_t uiDeviceIdCount;
  uint32_t uiVendorId;
  uint32_t uiMinPorts;
  uint32_t uiDefXcvrRs485;
  uint32_t uiDefXcvrPlt22;
  uint32_t uiDefXcvrTp1250;
  uint32_t uiDevCfgNvId;
  uint32_t uiDevCfgSize;
  uint32_t uiLedFlashMs;
  void* pDevCfg;
  XcvrCfgBlock* pXcvrCfg;
  XcvrStateBlock* pXcvrState;
  XcvrSelectBlock* pXcvrSelect;
  XcvrAppliedEntry* pXcvrApplied;  // APP_XCVR_PORTS entries
  uint32_t uiCnipCfgNvId;
  uint32_t uiDefIpAddr;  // host order
  uint32_t uiDefNetmask;
  uint32_t uiDefGateway;
  int (*pfnCnipPreStart)(int from_dhcp);
  void (*pfnCnipInitCfg)(void* init);
  void (*pfnPostDhcp)();
  void (*pfnGetBeParam)(void* init);
  void (*pfnGetKDiscoParam)(void* init);
  int (*pfnSetKDiscoCfg)(const void* cfg);
};

// The platform's port counts; port indexes run chip ports first, then the
// IP port, then the internal ports.
struct AppConfig {
  uint32_t uiQnPorts;
  uint32_t uiIpPorts;
  uint32_t uiInternalPorts;
  uint32_t uiReserved;  // always 0
};

extern BootArg bootArg;
extern AppConfig appConfig;

// The sum of the four port counts.
uint32_t AppPortCount();

void InitBootArg(BootArg* arg);

// ---- what the product decides at each start ----------------------------------------
// Set once per start by VerifyDevConfig.
extern uint32_t bEia709Rtr;     // configured router; else learning switch
extern uint32_t bRtrAvailable;  // router or switch can be chosen (device ids 10 and 11)
extern uint32_t bMPRouter;      // one router or switch instance per external port

// Port indicator tables, one entry per port of the table (allocated by
// InitStack).
extern uint32_t* bPortDisabled;
extern uint32_t* bPortFlooding;
extern uint32_t* bPortOverload;
extern uint32_t* bPortWarning;
extern uint32_t uiPortIndicators;  // entries of the four tables
// Bit (i mod 8) of byte (i / 8) set while port i is overloaded.
extern uint8_t nvoOverload[2];
// The stack's indexes of the five application network variables.
extern int32_t nvIdx[5];
// Per chip and IP port: 0 not known, 1 online, 2 offline (router mode).
extern uint32_t* port_status;

// The application network variables by index.
constexpr int32_t NV_SYSTEM_TEMP = 0;
constexpr int32_t NV_SUPPLY_VOLT = 1;
constexpr int32_t NV_UPTIME = 2;
constexpr int32_t NV_OVERLOAD = 3;
constexpr int32_t NV_SYSTEM_TIME = 4;

// nvoOverload rebuilt from the overload table, as sent: each byte
// bit-reversed.
void OverloadBytes(uint8_t out[2]);
uint8_t BitReverse(uint8_t b);

// The seven DIP switches as read once (entry k: switch k + 1).
const uint32_t* GetDIPSwitch();
