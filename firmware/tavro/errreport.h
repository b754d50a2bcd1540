// Error codes and their report.
//
// A 32-bit error code is bits 31-24 the class, 23-16 the module, 15-0 the
// error.  Class 0 is a warning (printed, the program goes on), 1 is only
// logged, 2 and 3 reset the board, 4 halts it, 5 + n resets it on chip n.
// Every report goes to the error log (errorlog) once the log runs.
#pragma once

#include <cstdint>

// Log, print and act (the stack's own reports keep the module byte).
void _ErrorFunctionLong(uint32_t code, const char* text);
// Log and act, without printing.
void _ErrorFunctionShort(uint32_t code);
// The application's entries: the module byte becomes 0x10.
void _TavroErrorFunctionLong(uint32_t code, const char* text);
void _TavroErrorFunctionShort(uint32_t code);
// Prints by class ("Warning 0x%x: %s", ...); class 1 prints nothing.
void PrintErrorFunction(uint32_t code, const char* text);
// Classes 2, 3 and 5 and above reset, 4 halts, 0 and 1 return.
void PerformErrorAction(uint32_t code);

// The error log's writer of one report, which the log sets when it starts
// (the log stands on the record files, which report their own errors).
using ErrorLogWriter = void (*)(uint32_t code);
void SetErrorLogWriter(ErrorLogWriter writer);

// A failed consistency check: prints what was expected and where, and
// stops the program.
[[noreturn]] void TavroAssertFailed(const char* expression, const char* module);
