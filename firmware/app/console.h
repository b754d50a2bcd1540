// The console: the main menu and its sub-menus, and the EMC test.
//
// Stand-in: the console comes later; until then the product has no console
// thread and the EMC test thread ends at once.
#pragma once

#include <cstdint>

void emc_thread(uintptr_t arg1, uintptr_t arg2);
