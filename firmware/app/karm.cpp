#include "firmware/app/karm.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/app/bootsupport.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/util/timeh.h"

namespace {

constexpr const char* kList = "shutdown";
constexpr uint32_t kSyncMode = CBM_REVERSE | CBM_BUSY;

// Deletes the files of one partition, first entry first, until it is
// empty: 0, 1 when a removal failed, 22 when the directory cannot be read.
int empty_partition(uint32_t partition) {
  for (;;) {
    uint32_t id = 0;
    int32_t n = ffs_readdir(partition, 0, 1, &id);
    if (n < 0) return 22;
    if (n == 0) return 0;
    if (ffs_remove(partition, id) != 0) return 1;
  }
}

int erase_all() {
  PartitionTable* table = parttab_open();
  if (table == nullptr) return 22;
  int result = 0;
  for (uint32_t i = 0; i < table->partitions; ++i) {
    int r = empty_partition(table->part[i].id);
    if (r != 0) result = r;
  }
  parttab_close(table);
  return result;
}

void say(const KarmShutdownRequest* req, const char* line) {
  if (req->flags & KARM_QUIET) return;
  std::printf("%s", line);
  std::fflush(stdout);
}

}  // namespace

int karm_shutdown_compl(const char*, void* copy, void*, void*) {
  auto* req = static_cast<KarmShutdownRequest*>(copy);
  if (req->flags & (KARM_ERASE | KARM_RESET)) OssiNvMemRelease(OSSI_NVMEM_ALL);
  if (req->flags & KARM_ERASE) {
    say(req, "Clearing configuration data...\n");
    erase_all();
  }
  if (req->flags & KARM_RESET) {
    say(req, "Resetting device ...\n");
    _OssiThreadDelay(uint32_t(time_ms_to_ticks(500)));
    OssiReset();
  }
  if (req->flags & KARM_ASYNC) std::free(req);
  return 0;
}

int karm_shutdown(const KarmShutdownRequest* request) {
  auto* copy = static_cast<KarmShutdownRequest*>(std::malloc(sizeof(KarmShutdownRequest)));
  if (copy == nullptr) return 12;
  *copy = *request;
  say(copy, "\nShutting down system...\n");
  bool async = copy->flags & KARM_ASYNC;
  // The callback manager calls the completion with a user value of its
  // own: the request's user value is not a delay and is not passed on.
  int r = cbm_call_list(kList, copy, reinterpret_cast<void*>(uintptr_t(sizeof *copy)),
                        async ? kSyncMode | CBM_THREAD : kSyncMode, karm_shutdown_compl, 0);
  if (r == 22) {
    karm_shutdown_compl(kList, copy, reinterpret_cast<void*>(uintptr_t(sizeof *copy)), nullptr);
    if (!async) std::free(copy);
    return 0;
  }
  if (r != 0 || (!async && (copy->flags & KARM_RESET))) FatalError("Shutdown failed!");
  if (!async) std::free(copy);
  return 0;
}

int karm_erase_all_ffs_partitions() { return erase_all(); }
