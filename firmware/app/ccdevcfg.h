// The stored configuration of the router's own CEA-852 device (its DC:
// the configuration server's address and port, the device name, the
// escrow and aggregation time-outs, the MD5 authentication and secret)
// as one record of a configuration change.  The device keeps it in its
// own NV area; putting a copy hands it to the running device and waits
// until the area is on flash.
#pragma once

#include "firmware/app/cfgchange.h"
#include "firmware/cnip/cnip.h"

struct cnip_ccrtr_inst;

extern const CfgRecord kCcDeviceRecord;
// The copy a change edits: null when no device runs (or no memory).
cnip_dc* CcCfgEdit(CfgChange& change);
// Where its owner keeps the running device (null there: none runs): the
// record follows it.  Called again once one runs, so that a journal's copy
// waiting since the start is put.
void CcCfgAttach(cnip_ccrtr_inst* const* where);
