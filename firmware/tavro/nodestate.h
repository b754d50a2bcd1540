// Node state and identity requests: the configured or unconfigured state,
// the status and statistics, and the identity and configuration values of
// one stack device.  Every change is written to the device's unit memory
// file at once; a failed write reports and returns 8, the value staying
// changed in memory.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

constexpr uint32_t TAVRO_STATUS_SIZE = 132;
constexpr uint32_t TAVRO_SD_MAX = 1023;

int TavroGoConfiguredNode(KdiHandle h);
int TavroGoUnconfiguredNode(KdiHandle h);
int TavroRetrieveStatus(KdiHandle h, uint8_t* status132);
int TavroSetChannelId(KdiHandle h, uint16_t channel);
int TavroSetLocationString(KdiHandle h, const uint8_t* location6);
int TavroSetNonGroupTimer(KdiHandle h, uint32_t value);
int TavroNMRequiresAuth(KdiHandle h, uint32_t flag);
int TavroSetSdString(KdiHandle h, const char* text);
int TavroSetProgIdString(KdiHandle h, const uint8_t* program_id8);
int TavroGetNodeId(KdiHandle h, uint8_t* id6);
int TavroGetLocationString(KdiHandle h, uint8_t* location6);

// The back ends on the stack task.
struct TavroApiBlock;
void TavroGoConfiguredBe(TavroApiBlock* b);
void TavroGoUnconfiguredBe(TavroApiBlock* b);
void TavroRetrieveStatusBe(TavroApiBlock* b);
void TavroSetChannelIdBe(TavroApiBlock* b);
void TavroSetLocationBe(TavroApiBlock* b);
void TavroSetNonGroupTimerBe(TavroApiBlock* b);
void TavroNMRequiresAuthBe(TavroApiBlock* b);
void TavroSetSdStringBe(TavroApiBlock* b);
void TavroSetProgIdBe(TavroApiBlock* b);
void TavroGetNodeIdBe(TavroApiBlock* b);
void TavroGetLocationBe(TavroApiBlock* b);
