#include "firmware/lonmark/redtwin.h"

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"

int RedTwinObjReqHandleFn(void*) { return 0; }

extern "C" void lonmark_redtwin_register() { appUpper.RedTwinObjReqHandleFn = RedTwinObjReqHandleFn; }

BSP_STARTUP_ENTRY(lonmark_redtwin, "redtwin", 80, lonmark_redtwin_register, lonmark_redtwin_register);
