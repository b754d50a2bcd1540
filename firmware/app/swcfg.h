// The switch settings as one stored record of a configuration change: the
// switch configuration (its record file) and whether domains of length 0
// are blocked (a locked-domain entry of that file).
#pragma once

#include <cstdint>

#include "firmware/app/cfgchange.h"
#include "firmware/routing/switch.h"

struct SwitchSettings {
  TavroSwConfig config;
  uint8_t zero_domain_blocked;  // a locked domain of length 0 (a switch only)
  uint8_t reserved[3];
};

// Which step of the last put failed.
constexpr int SWCFG_FAILED_CONFIG = 1;       // TavroSwSetConfig
constexpr int SWCFG_FAILED_ADD_DOMAIN = 2;   // TavroSwAddLockedDomain
constexpr int SWCFG_FAILED_DEL_DOMAIN = 3;   // TavroSwDeleteLockedDomain

extern const CfgRecord kSwitchSettingsRecord;
// The copy a change edits: null when the switch configuration cannot be
// read (or there is no memory).
SwitchSettings* SwCfgEdit(CfgChange& change);
// The step the last failed put stopped at (0: none failed).
int SwCfgFailure();
// A journal's switch settings waiting since the start are put now (the
// product's start calls it before the switches override them).
void SwCfgReady();
