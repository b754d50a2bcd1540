// The diagnostic node's parameters and its device-monitor list (Brisa
// Duo) as records of a configuration change, over the node's own entry
// points (appUpper): a copy of the parameters is the node's backup section
// (marker and body), put through its restore, which checks it and hands it
// to its blocks; a copy of the list is APP_RED_MON_ENTRIES entries.  A put
// waits until the node's areas are on flash.
#pragma once

#include <cstdint>

#include "firmware/app/cfgchange.h"

constexpr uint32_t REDNODECFG_SECTION = 63;  // marker and body

extern const CfgRecord kRedNodeRecord;
extern const CfgRecord kRedMonRecord;
// The body of the parameters' copy a change edits (after its marker; null:
// no node, or no memory).
uint8_t* RedNodeCfgEdit(CfgChange& change);
// A journal's copies waiting since the start are put (the node calls it
// once it runs).
void RedNodeCfgReady();
