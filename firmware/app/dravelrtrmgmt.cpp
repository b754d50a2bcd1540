#include "firmware/app/dravelrtrmgmt.h"

// Stand-in until the module replaces it.
int RegisterDravelRtrMgmtModuleEx(KdiHandle) { return 1; }
