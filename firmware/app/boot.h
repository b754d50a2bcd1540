// The start-up framework: the product hands one record of hooks and
// constants, BootArg, to Boot, which checks that the image belongs on this
// board, derives the platform's port counts and runs the main thread.
// Everything after Boot reads the product's choices through bootArg only;
// every hook is optional and called only when it is set.
//
// Also the support routines that framework and product share: the image
// checks, the fatal-error and warning
// printers, the self-test status printer, the boot banner and the board's
// availability answers.
#pragma once

#include <cstdint>

#include "firmware/app/ident.h"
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
// Returns only when the OS services layer returned 0.
int Boot(const BootArg* arg);

// The image checks: each returns or ends in a reset.
void CheckBoardId();
void CheckDeviceId(const uint32_t* ids, uint32_t count);
void CheckVendorId(uint32_t vendor);
// Erases every sector of the boot flash outside the boot loader's area
// (tags 8 and 9) and the area of tags 11 and 12.
void ErasePrimary();
// The boot-loader flags (tag 7): a short read is fatal.
void ReadBootLdrFlags(uint32_t out[2]);
constexpr uint32_t BOOTLDR_BUTTON_RESET = 0x10;
constexpr uint32_t BOOTLDR_BOARD_OK = 0x80;
constexpr uint32_t BOOTLDR_DIP_SHIFT = 8;
constexpr uint32_t BOOTLDR_BOARD_CODE = 0x0F;

// "Fatal error: %s", 1000 ms, reset.
[[noreturn]] void FatalError(const char* text);
// "Fatal error: %s", 1000 ms, and stops for ever.
[[noreturn]] void FatalErrorHalt(const char* text);
// "Warning: %s", 1000 ms, returns.
void Warning(const char* text);
// Blinks the status LED (LED 6) count times: on for ticks, off for ticks.
void SignalError(uint32_t count, uint32_t ticks);
// Pads the console line to column 59 (printed characters already on it)
// and ends it with the status: 1 "Passed", 0 "Failed", 2 "Not Present",
// any other "NA".
void PrintTestStatus(int printed, int status);
// The boot banner: an empty line, "<product>(c)", the maker, the build
// date and firmware version.
void PrintBootMsg();
// The LED's pins driven at once, without the LED library (the state as
// led_set gives it).
void BoardLedDirect(uint32_t led, uint32_t state);

// Writes a tag to the default store, or to the RAM store (kept until the
// board powers off) when the default store reports too little room.
int WriteTag(uint32_t id, const void* data, uint32_t length);
// Keeps a tag that is there (of exactly length bytes when exact), else
// writes it as WriteTag does: the length kept or written, or -1.
int WriteDefaultTag(uint32_t id, const void* data, uint32_t length, int exact);

// Availability answers of the board.
int EthDetect();
int EthAvailable();
int RtcAvailable();
int TempSensAvailable();
int CheckSystags();
uint32_t GetWatchdogTimeout();
