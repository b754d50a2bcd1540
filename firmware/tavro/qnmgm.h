// Chip management: the glue between a stack device and the KDI device
// that carries its frames.  It opens and closes the KDI devices, arms the
// event callback that wakes the stack task, writes the node's identity,
// groups and domains into the chip, switches the chip's receive filter,
// drives the service LED, handles a chip failure, and converts between the
// chip configuration and the node's CEA-709.1 configuration structure.
//
// Everything runs on the stack task except QnCallBackFunction, which KDI
// calls from the chip interrupt.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/tavro/tavro_ctx.h"


extern volatile int32_t iQnErrorUnit;

// Receive filter words.
constexpr uint32_t TAVRO_FILTER_CONFIGURED = 0x20010400;
constexpr uint32_t TAVRO_FILTER_UNCONFIGURED = 0x20010403;
constexpr uint32_t TAVRO_FILTER_DISABLED = 0;
constexpr uint32_t TAVRO_FILTER_LOADING = 0x20000;
// The events the stack waits for: receive, service pin, chip error.
constexpr uint32_t TAVRO_KDI_EVENTS = 0x01000006;
// Chip register 96 bit of the service-pin message filter.
constexpr uint8_t TAVRO_SP_FILTER_BIT = 0x20;
// The service LED.
constexpr uint32_t TAVRO_LED_APPLLESS = 1;
constexpr uint32_t TAVRO_LED_CONFIGURED = 0;
constexpr uint32_t TAVRO_LED_UNCONFIGURED = 32;
constexpr uint32_t TAVRO_TRANSFER_FORM = 110;

// Arms the device's one-shot KDI event callback.
void RegisterKdiEvents(TavroUnitCtx* dev);
// Arms it again for every running device (every 500 ms).
void RegisterAllKdiEvents();
// KDI's callback, from the chip interrupt: raises scheduler bits only.
void QnCallBackFunction(KdiHandle h, uint32_t events, KdiUser user);
// Opens the KDI device by name into its slot: the handle, or 0.
KdiHandle OpenQN(const char* name);
// Closes the KDI device: 0, or -1 when KDI refused.
int CloseQN(TavroUnitCtx* dev);
// Reads the unique id from the chip and writes it back: 0, or -1 when the
// chip has no valid id (the node must not run).
int ConfigureNodeId(TavroUnitCtx* dev);
void SetServiceLedQn(TavroUnitCtx* dev);
void EnableGroupInQn(TavroUnitCtx* dev, uint32_t group, uint32_t domain);
void DisableGroupInQn(TavroUnitCtx* dev, uint32_t group, uint32_t domain);
// The 11-byte domain entry request: index, subnet, ordinary bit, node,
// length, id.  0 when written.
int SetDomainEntryInQn(TavroUnitCtx* dev, const uint8_t* request);
void GoConfiguredQn(TavroUnitCtx* dev);
void GoUnconfiguredQn(TavroUnitCtx* dev);
// Sets the given receive filter (0 takes the node out of the network).
void DisableNetwork(TavroUnitCtx* dev, uint32_t filter);
uint32_t SetSPMsgFilter(TavroUnitCtx* dev);
// Row 6: a chip reported an error.
int32_t QnFailsafeTriggered(uint32_t);
// Chip timing to the CEA-709.1 configuration structure and back: 0, or -1
// for a configuration that cannot be converted (a slot width of 0, an
// input clock the tables do not know), which is left as it was.
int MapQnConfigToEIAConfig(TavroUnitCtx* dev, const KdiConfig* cfg);
int MapEIAConfigToQnConfig(TavroUnitCtx* dev, KdiConfig* cfg);
// 1 when a chip configuration can be converted with the device's clock.
int QnConfigConvertible(const TavroUnitCtx* dev, const KdiConfig* cfg);
// The 110-byte transfer form of a chip configuration, and back.
void KdiConfigToMem(const KdiConfig* cfg, uint8_t* form);
void MemToKdiConfig(const uint8_t* form, KdiConfig* cfg);
