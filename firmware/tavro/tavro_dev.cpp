#include "firmware/tavro/tavro_dev.h"

#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/tavro_stack.h"

namespace {

constexpr uint32_t kUnitFileBase = 12;
constexpr int32_t kClearedDevices = 10;

int delete_file(uint32_t id) {
  if (OssiFileRemove(id, 0, 0) == OSSI_OK) return 0;
  OssiFileHandle* f = nullptr;
  if (OssiFileOpen(id, "rb", 0, 0, &f) == OSSI_ENOENT) return 0;
  if (f != nullptr) OssiFileClose(f);
  return -1;
}

}  // namespace

int TavroClearNVMem(int32_t storage) {
  if (stackRunning || TavroStackAlive()) return 11;
  int r = 0;
  if (GlobMemFileDelete(storage) != 0) r = 8;
  for (int32_t i = 0; i < kClearedDevices; ++i) {
    if (delete_file(kUnitFileBase + uint32_t(i)) != 0) r = 8;
  }
  if (ErrorlogFileDelete(storage) != 0) r = 8;
  return r;
}
