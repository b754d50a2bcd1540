// The IP configuration (CnipConfig, NV area 512) and its module: the
// router's own record, its defaults, its sync, and the record of a
// configuration change; the layout and the rules the faces check on a
// copy are cniprecord's.  What a changed record does
// to the running system (link, host name, keep-alive, automatic NAT) is
// cnipapply's.
#pragma once

#include "firmware/app/cfgchange.h"
#include "firmware/app/cniprecord.h"

extern CnipConfigRecord CnipConfig;

void SyncCnipConfig();

// ---- the record of a configuration change -----------------------------------------
// Putting a copy takes it into CnipConfig and syncs the area.
extern const CfgRecord kCnipConfigRecord;
CnipConfigRecord* CnipCfgEdit(CfgChange& change);
