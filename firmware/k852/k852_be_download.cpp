#include "firmware/k852/k852_be_download.h"

#include "firmware/board/startup.h"
#include "firmware/storage/fmw_update.h"

int k852_be_download_resume(void*, uint8_t, uint32_t, uint32_t, uint8_t) { return -1; }

namespace {

// The firmware update's push glue resumes the back-end through this.
void install_resume() { fmw_update_set_resume_fn(k852_be_download_resume); }

}  // namespace

BSP_STARTUP_ENTRY(k852_be_download, "k852_be_download", 40, install_resume, install_resume);
