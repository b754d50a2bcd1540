// The stored configuration of a CEA-852 device (its DC, cnip_dc) read from
// a running device and put onto one.  ccdevcfg ties it to the router's own
// device and to a configuration change; this module calls nothing but the
// device and the NV areas, so that a program without the application (the
// tests' state writer) sets a device as the image does.
#pragma once

#include "firmware/cnip/cnip.h"

struct cnip_ccrtr_inst;

// The running device's configuration: 0, or -1 (no device, or it cannot
// be read).
int CcDevRead(cnip_ccrtr_inst* dev, cnip_dc* dc);
// The configuration handed to the running device, which keeps it in its
// own NV area: 0 once the area is on flash, else -1.
int CcDevWrite(cnip_ccrtr_inst* dev, const cnip_dc& dc);
