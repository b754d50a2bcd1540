#include "firmware/app/ffsmgmt.h"

// Stand-in until the module replaces it.
int RegisterFFSMgmtModule() { return 1; }
