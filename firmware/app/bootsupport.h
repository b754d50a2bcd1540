// The support routines that the start-up framework and the product share:
// the image checks, the boot loader's flags, the fatal-error and warning
// printers, the self-test status printer, the boot banner, the status
// LED driven directly, the system tags written with a fallback, and the
// board's availability answers.
#pragma once

#include <cstdint>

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
// The main thread's watchdog period.
constexpr uint32_t MAIN_WATCHDOG_MS = 20000;
