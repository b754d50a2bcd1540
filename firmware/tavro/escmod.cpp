#include "firmware/tavro/escmod.h"

// No module can register before the registry's messages are handled.
void ESCInitModuleList() {}
void ESCCleanupModuleList() {}
