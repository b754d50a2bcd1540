#include "firmware/k852/k852_be_download.h"

#include "firmware/board/startup.h"
#include "firmware/storage/fmw_update.h"

int k852_be_download_resume(void*, uint8_t, uint32_t, uint32_t, uint8_t) { return -1; }

namespace {

k852_be_download_cb g_cb = nullptr;
void* g_user = nullptr;

}  // namespace

int32_t k852_be_download_init(k852_bectx* be) { return be != nullptr ? 0 : -22; }

int32_t k852_be_register_download_cb(k852_bectx* be, void*, k852_be_download_cb cb, void* user) {
  if (be == nullptr) return -22;
  g_cb = cb;
  g_user = user;
  return 0;
}

namespace {

// The firmware update's push glue resumes the back-end through this.
void install_resume() {
  fmw_update_set_resume_fn(k852_be_download_resume);
  g_cb = nullptr;
  g_user = nullptr;
}

}  // namespace

BSP_STARTUP_ENTRY(k852_be_download, "k852_be_download", 40, install_resume, install_resume);
