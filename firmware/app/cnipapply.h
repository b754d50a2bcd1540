// What a change of the IP configuration does to the running system, and
// then its store: the link speed and duplex of eth0 and the host name are
// set at once, the keep-alive ping restarts with the new settings, and the
// K852 back-end takes the choice of automatic NAT discovery; everything
// else takes effect after a reset.  The console's IP menu and the IP page
// call it; they differ only in what they keep of a step the system
// refuses, and in their texts for it.
#pragma once

#include <cstdint>

#include "firmware/app/cfgchange.h"

// How: a link speed eth0 refuses is not stored, nor automatic NAT
// discovery without a back-end that takes it (the IP page).
constexpr uint32_t CNIPAPPLY_KEEP_REFUSED = 0x1;

// Steps that failed.
constexpr uint32_t CNIPAPPLY_LINK = 0x1;
constexpr uint32_t CNIPAPPLY_HOSTNAME = 0x2;
constexpr uint32_t CNIPAPPLY_AUTO_NAT = 0x4;

// The change holds the edited copy of CnipConfig (CnipCfgEdit), and may
// hold other records.  Applies the copy to the running system, then
// commits the change: the commit's result (when it fails the running
// system gets the stored settings back); the steps that failed in
// *failed.
int CnipCfgApply(CfgChange& change, uint32_t how, uint32_t* failed);
