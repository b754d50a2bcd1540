#include "firmware/app/applmgmt.h"

// Stand-in until the module replaces it.
int RegisterApplMgmtModule() { return 1; }
