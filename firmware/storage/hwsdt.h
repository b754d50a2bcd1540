// Serial download: receives a firmware image over the console's serial line
// from a host program and writes it into the boot flash through the
// firmware update.  The device announces itself with an ACCEPT line, the
// host sends one command line ending in ";" (the prefix, WRITEBIN and four
// hexadecimal numbers: address, length, expected checksum, flags), then
// exactly length raw bytes; the device flashes them 1 KB at a time and
// reports in status lines "<prefix><code> <text>".
//
// Results: 0, or the code of the line that ended the download (200-204,
// or an acceptance callback's refusal).  The image goes to image index 1;
// it is checked as the firmware update checks every image, and a refused
// transfer is read to its end and dropped before its status line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "firmware/storage/fda.h"
#include "firmware/storage/fmw_update.h"
#include "platform/executive/termios.h"

// (address, length, flags) -> 0 to accept, else the refusal code.
using HwSdtCallback = int (*)(uint32_t address, uint32_t length, uint32_t flags);

struct HwSdtParams {
  uint32_t cflag;         // control flags during the download; 0 keeps the current ones
  uint32_t accept_value;  // third number of the ACCEPT line
  uint32_t reserved;      // 1, not read
  const char* prefix;     // at most 10 characters; none: "SDT:"
  HwSdtCallback callback; // none accepts everything
  FILE* in;               // none: standard input
  FILE* out;              // none: standard output
};
extern const HwSdtParams hwSdtAcceptDefault;
extern const HwSdtParams hwSdtAcceptUpdatePrimary;

// The status lines: prefix, code, text.
struct HwSdtLine {
  int code;
  const char* format;
};
// The formats of the lines, as literals so that every print of one is
// checked against its arguments.
#define HWSDT_FMT_ACCEPT "%s%03i ACCEPT %08x %08x %08x\n"
#define HWSDT_FMT_DONE "%s%03i DONE\n"
#define HWSDT_FMT_PARMOK "%s%03i PARMOK\n"
#define HWSDT_FMT_COMM_FAIL "%s%03i COMMFAIL %s\n"
#define HWSDT_FMT_PARM_FAIL "%s%03i PARMFAIL\n"
#define HWSDT_FMT_FLASH_FAIL "%s%03i FLASHFAIL %02x\n"
#define HWSDT_FMT_ABORT "%s%03i ABORT %s\n"
#define HWSDT_FMT_FATAL "%s%03i FATAL %s\n"
#define HWSDT_FMT_PROGRESS "%s%03i STATUS Rcvd %08x Chk %08x\n"
#define HWSDT_FMT_FLASHING "%s%03i STATUS Flashing %02x\n"
#define HWSDT_FMT_FLASHOK "%s%03i STATUS Flashed  %02x\n"
inline constexpr HwSdtLine hwSdtAccept{100, HWSDT_FMT_ACCEPT};  // offset, size, value
inline constexpr HwSdtLine hwSdtDone{101, HWSDT_FMT_DONE};
inline constexpr HwSdtLine hwSdtParmOK{102, HWSDT_FMT_PARMOK};
inline constexpr HwSdtLine hwSdtCommFail{200, HWSDT_FMT_COMM_FAIL};
inline constexpr HwSdtLine hwSdtParmFail{201, HWSDT_FMT_PARM_FAIL};
inline constexpr HwSdtLine hwSdtFlashFail{202, HWSDT_FMT_FLASH_FAIL};
inline constexpr HwSdtLine hwSdtAbort{203, HWSDT_FMT_ABORT};
inline constexpr HwSdtLine hwSdtFatal{204, HWSDT_FMT_FATAL};
inline constexpr HwSdtLine hwSdtProgress{500, HWSDT_FMT_PROGRESS};
inline constexpr HwSdtLine hwSdtFlashing{501, HWSDT_FMT_FLASHING};
inline constexpr HwSdtLine hwSdtFlashOK{502, HWSDT_FMT_FLASHOK};

constexpr uint32_t HWSDT_BUFFER = 1024;
constexpr uint32_t HWSDT_RING = 80;
constexpr uint32_t HWSDT_PREFIX_MAX = 10;

// The download's state, cleared at its start and its end.
struct HwSdtState {
  termios_rec saved;      // of the output stream
  uint8_t reserved;       // shown in the flashing lines (0)
  uint32_t offset;        // the caller's two numbers
  uint32_t size;
  uint32_t accept_value;
  HwSdtCallback callback;
  FILE* in;
  FILE* out;
  int in_fd;
  int out_fd;
  uint32_t address;       // the command's four numbers
  uint32_t length;
  uint32_t checksum;      // expected
  uint32_t flags;
  uint32_t running;       // checksum of the data so far
  FmwUpdateCtx* upd;
  uint8_t* buffer;
  uint32_t buffer_size;
  uint32_t fill;
  uint32_t received;
  char prefix[HWSDT_PREFIX_MAX + 1];
  volatile uint8_t active;
  volatile uint8_t abort_requested;
  volatile uint8_t data_phase;
};
extern HwSdtState hwSdtStat;
extern FdaDevice* hwSdtFd;

int HwSdtAccept(uint32_t offset, uint32_t size, const HwSdtParams* params);
// Requests an abort: 0 when one was requested (a download is active and
// flags bit 0 is set or its data phase has not begun), else -1.
int HwSdtAbort(uint32_t flags);
int HwSdtUpdatePrimaryCallback(uint32_t address, uint32_t length, uint32_t flags);
