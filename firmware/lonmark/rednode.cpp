#include "firmware/lonmark/rednode.h"

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"

int RedNodeEnableIf() { return 0; }

void RedNodeThread(uintptr_t, uintptr_t) {}

int RedNodeServbtnDeliver(int32_t) { return 0; }

extern "C" void lonmark_rednode_register() {
  appUpper.RedNodeEnableIf = RedNodeEnableIf;
  appUpper.RedNodeThread = RedNodeThread;
  appUpper.RedNodeServbtnDeliver = RedNodeServbtnDeliver;
}

BSP_STARTUP_ENTRY(lonmark_rednode, "rednode", 80, lonmark_rednode_register, lonmark_rednode_register);
