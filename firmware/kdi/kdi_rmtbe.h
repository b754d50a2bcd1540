// Remote network interface back-end: lets a client on the IP side use a
// local port as its own network interface, and holds the one counter read of
// every KDI device (the chip's counters clear when read, so a local and a
// remote reader share them here).
//
// The K852 NIC module that carries the remote side is built later: until
// then no port can be exported (KdiRmtBeInit gives 302), the mirrors have
// nothing to mirror to, and the counter read serves the local caller.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

using KdiRmtBeConfigCb = uint32_t (*)(KdiHandle handle, const void* record, uint32_t size, KdiUser user);

struct KdiRmtBeEntry {
  uint8_t exported;
  uint8_t iface;
  KdiHandle handle;
  uint32_t remote[KDI_COUNTER_COUNT];   // everything counted while exported
  uint32_t pending[KDI_COUNTER_COUNT];  // drained by remote reads, not yet seen locally
  KdiConfig config;
  KdiRmtBeConfigCb callback;
  KdiUser user;
};
extern KdiRmtBeEntry KdiRmtBeDev[KDI_DEVICE_COUNT];

uint32_t KdiRmtBeInit(void* context, uint32_t count, const void* table);
uint32_t KdiRmtBeSetIfc(uint8_t iface, KdiHandle handle, uint32_t xcvr_id, uint8_t xcvr_port, uint8_t byte,
                        KdiRmtBeConfigCb callback, KdiUser user, const void* record, uint32_t size);
uint32_t KdiRmtBeShutdown();
void KdiRmtBeNodeButton(void* context, KdiHandle handle);

// Mirrors of the frame path (after a read that returned a record, after a
// successful write of a frame).
void KdiRmtBeRcv(uint32_t index, const uint8_t* record, uint32_t length);
void KdiRmtBeXmt(uint32_t index, const uint8_t* frame, uint32_t length);
// The counter read: local = 1 adds every count once into counters.
uint32_t KdiRmtBeGetCounters(uint32_t index, KdiDevice* dev, uint32_t* counters, uint8_t local);
