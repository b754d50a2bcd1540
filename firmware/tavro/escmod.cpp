#include "firmware/tavro/escmod.h"

// No module can register before the registry's messages are handled.
void ESCInitModuleList() {}
void ESCCleanupModuleList() {}
int ESCProcessUserManagementMessage(TavroMsgIn*) { return 1; }
int ESCProcessUserManagementRequest(TavroMsgIn*) { return 1; }
