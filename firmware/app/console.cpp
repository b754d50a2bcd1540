#include "firmware/app/console.h"

// Stand-in until the console replaces it.
void emc_thread(uintptr_t, uintptr_t) {}
