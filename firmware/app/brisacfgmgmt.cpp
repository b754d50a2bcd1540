#include "firmware/app/brisacfgmgmt.h"

// Stand-in until the module replaces it.
int RegisterBrisaBConfigMgmtModuleEx(KdiHandle) { return 1; }
