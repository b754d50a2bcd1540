// Chip configuration: driver open and close, the download of a KdiConfig
// record into a Quenel port controller (KdiSetConfig), reading it back, and
// the download of the seven special-purpose transceiver parameters.
//
// Every KdiSetConfig resets the receive ring, the counters and the event
// registrations; callers register for events again afterwards.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

// 0, 5 no transmit queue set, 8 no critical section.
uint32_t KdiDrvOpen(KdiDevice* dev);
// 0, 8 when the section's semaphore could not be deleted.
uint32_t KdiDrvClose(KdiDevice* dev);
uint32_t KdiDrvSetConfig(KdiDevice* dev, const KdiConfig* cfg, const uint8_t* table);
uint32_t KdiDrvGetConfig(KdiDevice* dev, KdiConfig* cfg, uint8_t* table);
uint32_t KdiDrvSetSTIConfig(KdiDevice* dev, const uint8_t* p7);

// The minimum preamble for bit sync threshold 0-7.
constexpr uint32_t kKdiMinPreamble[8] = {4, 5, 6, 7, 16, 32, 64, 128};
// Presence test of a controller on registers 136/137, two attempts.
bool KdiChipAnswers(const KdiDevice* dev);
