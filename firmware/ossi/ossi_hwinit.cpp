#include "firmware/ossi/ossi_hwinit.h"

#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"

// Mounts the flash partitions and starts the NV memory service.  "USR1"
// becomes the user partition when it is there; without "SYS0" nothing can
// be stored and OSSI cannot start.
int hw_init() {
  PartitionTable* table = parttab_open();
  if (table == nullptr) return -1;
  if (parttab_mount(table) < 0) {
    parttab_close(table);
    return -1;
  }
  ossiUserPartition = PARTTAB_SYS0;
  ossiSysPartition = PARTTAB_SYS0;
  bool sys0 = false;
  for (PartitionRecord* p = table->partitions ? &table->part[0] : nullptr; p != nullptr; p = p->next) {
    // A partition the file system could not mount does not count.
    FfsPartitionStat st{};
    if (ffs_stat(p->id, &st) != 0) continue;
    if (p->id == PARTTAB_USR1) ossiUserPartition = PARTTAB_USR1;
    if (p->id == PARTTAB_SYS0) sys0 = true;
  }
  if (parttab_close(table) < 0 || !sys0) return -1;
  return ossi_nvmem_init() == OSSI_OK ? 0 : -1;
}
