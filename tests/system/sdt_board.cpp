// A test start-up program for the board process: until the console's
// menus exist, it offers the serial download on the board's console over
// and over, as the console command will (the primary firmware area from
// system tag 11 to the end of the boot flash).  After a download that ends
// in DONE it resets the board, so that the boot loader chooses again.  It
// names the image it runs on the trace channel "sdt".
#include <cstdio>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/hwsdt.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "platform/hw/trace.h"

namespace {

int SdtMain(uintptr_t, uintptr_t) {
  uint32_t v = kbf_my_version();
  hw::trace::line("sdt", "running %s %u.%u.%u, build id %08x", kbf_my_name(), v >> 24, (v >> 16) & 0xFF,
                  (v >> 8) & 0xFF, kbf_my_chksum());
  uint8_t area[8] = {};
  uint32_t offset = _systag_read(SYSTAG_PRIMARY_AREA, area, sizeof area) >= 4 ? _systag_read32(area, 0) : 0;
  uint32_t size = 0;
  if (FdaDevice* d = fda_open(KBF_BOOT_FLASH)) {
    FdaDevInfo info{};
    if (fda_devinfo(d, &info) == 0) size = info.size;
    fda_close(d);
  }
  HwSdtParams params = hwSdtAcceptUpdatePrimary;
  for (;;) {
    int r = HwSdtAccept(offset, size - offset, &params);
    if (r != 0) {
      std::printf("Download failed (error code %i)\n", r);
      std::fflush(stdout);
      hw::trace::line("sdt", "download failed (%i)", r);
      continue;
    }
    hw::trace::line("sdt", "download done, resetting");
    OssiReset();
  }
  return 0;
}

int sdt_main(int, char**) {
  if (_OssiExec(SdtMain, 0, 0, nullptr, 0) != 0) OssiReset();
  return -1;
}

}  // namespace

BSP_APPLICATION_ENTRY(sdt_main);
