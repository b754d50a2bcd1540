// The product's main: the image's entry, which the board's start code
// calls from the init task.
#include "firmware/app/main.h"

#include "firmware/app/boot.h"
#include "firmware/app/product.h"
#include "firmware/board/startup.h"
#include "platform/hw/trace.h"

int image_main(int, char**) {
  hw::trace::line("boot", "main");
  BootArg arg;
  FillBootArg(&arg);
  Boot(&arg);
  return -1;
}

BSP_APPLICATION_ENTRY(image_main);
