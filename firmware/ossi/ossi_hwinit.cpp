#include "firmware/ossi/ossi_hwinit.h"

// The partition table, its "SYS0" and "USR1" partitions and the NV memory
// service are not part of the image yet; until they are, there is nothing
// to mount and OSSI starts without storage.
int hw_init() { return 0; }
