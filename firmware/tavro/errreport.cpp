/*
 * Carries out an error report in a fixed order: the log writer, the printed line, then the action
 * that the class in the top byte asks for. The log comes first because a reset or halt ends the
 * program. The writer is a pointer set at run time; while it is null, reports are only printed and
 * acted on.
 */
#include "firmware/tavro/errreport.h"

#include <cstdio>

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"

namespace {

ErrorLogWriter g_writer = nullptr;

}  // namespace

void SetErrorLogWriter(ErrorLogWriter writer) { g_writer = writer; }

[[noreturn]] void TavroAssertFailed(const char* expression, const char* module) {
  std::printf("assertion \"%s\" failed: %s\n", expression, module);
  std::fflush(stdout);
  rtems_shutdown_executive(1);
}

void PrintErrorFunction(uint32_t code, const char* text) {
  uint32_t c = code >> 24;
  const char* t = text != nullptr ? text : "";
  char line[320];
  switch (c) {
    case 0:
      std::snprintf(line, sizeof line, "Warning 0x%x: %s", unsigned(code), t);
      break;
    case 1:
      return;
    case 2:
    case 3:
      std::snprintf(line, sizeof line, "Fatal Error/Reset 0x%x: %s", unsigned(code), t);
      break;
    case 4:
      std::snprintf(line, sizeof line, "Fatal Error/Halt: 0x%x: %s", unsigned(code), t);
      break;
    default:
      // Class 7, for example, is printed as number 2.
      std::snprintf(line, sizeof line, "Fatal Error/Reset 0x%x on Quenel %u: %s", unsigned(code), unsigned(c - 5), t);
      break;
  }
  OssiPrintError(line);
}

void PerformErrorAction(uint32_t code) {
  uint32_t c = code >> 24;
  if (c == 0 || c == 1) return;
  // Class 4 gets to the reset below only if OssiHalt returns.
  if (c == 4) OssiHalt();
  OssiReset();
}

void _ErrorFunctionLong(uint32_t code, const char* text) {
  if (g_writer != nullptr) g_writer(code);
  PrintErrorFunction(code, text);
  PerformErrorAction(code);
}

void _ErrorFunctionShort(uint32_t code) {
  if (g_writer != nullptr) g_writer(code);
  PerformErrorAction(code);
}

void _TavroErrorFunctionLong(uint32_t code, const char* text) {
  // The class and the error number are kept: 0x02070004 becomes 0x02100004.
  _ErrorFunctionLong((code & 0xFF00FFFFu) | 0x00100000u, text);
}

void _TavroErrorFunctionShort(uint32_t code) { _ErrorFunctionShort((code & 0xFF00FFFFu) | 0x00100000u); }
