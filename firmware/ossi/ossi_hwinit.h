// Start of the OS services' storage, called once by the first _OssiExec.
#pragma once

// 0 when the partitions are mounted and the NV memory service runs, else -1.
int hw_init();
