// Redundant port pairs: two chip ports joined into one logical port on a
// ring-wired channel.  The pair driver itself is built later; this module
// gives KDI the pair entry points it routes to, answering as a system in
// which no pair can be opened (KdiRdntOpen gives 0, so "KdiPortR%dR%d" opens
// fail with 7, and no device ever gets a pair role).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

// Opens the pair of the two chip ports; the handle, or 0.
KdiHandle KdiRdntOpen(const char* name_a, const char* name_b, uint32_t index_a, uint32_t index_b,
                      KdiDevice* dev_a, KdiDevice* dev_b);
uint32_t KdiRdntClose(KdiDevice* dev);
uint32_t KdiRdntSetConfig(KdiDevice* dev, const KdiConfig* cfg);
uint32_t KdiRdntClearRefData(KdiDevice* dev);
uint32_t KdiRdntSetNodeId(KdiDevice* dev, const uint8_t* id);
uint32_t KdiRdntSetDomainTE(KdiDevice* dev, uint32_t index, const uint8_t* entry);
uint32_t KdiRdntSetGroup(KdiDevice* dev, uint32_t domain, uint32_t group, uint32_t member);
uint32_t KdiRdntSetFilter(KdiDevice* dev, uint32_t filter);
uint32_t KdiRdntGetFilter(KdiDevice* dev, uint32_t* filter);
uint32_t KdiRdntWritePacket(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written,
                            uint32_t flags);
// Called by the driver's interrupt routine for a device of role 3, with the
// device's critical section held; releases it.
uint32_t KdiRdntCallBackInterrupt(KdiDevice* dev);
// The pair role when the device's pair uses both ports, else 0.
uint32_t KdiRdntGetIndices(const KdiDevice* dev, uint32_t* index_a, uint32_t* index_b);
// The pair's first port for a chip port index, or the index itself.
uint32_t KdiRdntFirstIndex(uint32_t index);
