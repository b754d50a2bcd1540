#include "firmware/app/systagmgmt.h"

// Stand-in until the module replaces it.
int RegisterSystagMgmtModule() { return 1; }
