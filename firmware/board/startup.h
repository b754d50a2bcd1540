// The image's start-up table: the constructors that run in the init task
// before the application's entry, and the resets that put a module's state
// back as it was at power-on (between test runs inside one process).
//
// A module places its entry with BSP_STARTUP_ENTRY in its own source file;
// the entries of every module linked into the image form the table, as the
// constructors of a board image do, so no lower layer names a higher one.
// Entries run in rank order (lower first; equal ranks in link order).
#pragma once

#include <cstdint>

struct BspStartupEntry {
  const char* name;
  int rank;
  void (*construct)();  // null: nothing to set up at start
  void (*reset)();      // null: nothing to put back
};

#define BSP_STARTUP_ENTRY(id, name, rank, construct, reset)                                  \
  __attribute__((used, section("bsp_startup"))) constinit const BspStartupEntry bsp_startup_##id = { \
      name, rank, construct, reset}

// The application's entry (its main), which the init task calls after the
// constructors.  The application places it with BSP_APPLICATION_ENTRY, once
// per image; the image's link asks for the object that holds it.
using BspApplicationEntry = int (*)(int argc, char** argv);
#define BSP_APPLICATION_ENTRY(fn) \
  __attribute__((used, section("bsp_main"))) constinit const BspApplicationEntry bsp_application_entry = fn

// Runs every constructor (the init task, before the application's entry).
void bsp_run_constructors();
// Runs every reset (tests, before a new power-on inside the same process).
void bsp_reset_modules();
// Calls the application's entry with the arguments; -1 when the image has
// none (test programs run their own init task).
int bsp_run_application(int argc, char** argv);
// The number of entries, and entry i in rank order (null past the end).
uint32_t bsp_startup_count();
const BspStartupEntry* bsp_startup_entry(uint32_t i);
