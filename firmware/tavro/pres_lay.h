// The presentation and application layer.  Outgoing (row 3), it binds each
// message to its address-table entry and domain, turns NV updates and polls
// into NV messages with the NV's selector, fans an update out to the NV's
// aliases, merges an update into an earlier one of the same NV not yet
// sent, and reports one completion per application packet.  Incoming, it
// classifies every message, request and response by its code: escape-coded
// management to the registered modules, network management and
// diagnostics to the stack's own, NV updates to every input NV of the
// selector, the rest to the application.  It keeps the selector index.
#pragma once

#include <cstdint>

struct TavroUnitCtx;
struct TavroMsgOut;
struct TavroMsgIn;

// Message code classes.
enum class TavroCodeClass : uint8_t { App, Foreign, Nd, Nm, ServicePin, NvMessage, NvPoll };
TavroCodeClass TavroClassOf(const TavroUnitCtx* dev, uint8_t code, bool request);

// Registers the entries the service layer calls up (svcup), before the
// service layer starts.
void InitPresentation();
// Row 3: one packet of the outgoing queue; 1 when the queue is empty.
int32_t ProcessMsgOrNv(uint32_t);
// Reports a finished outgoing packet (its status is set).
void TransCompleted(TavroMsgOut* m);
// A received message (0 taken, else not taken: nobody accepted it), a
// received request (0; 1 not kept) and a received response (0 taken).
int RcvMessage(TavroMsgIn* r);
int RcvRequest(TavroMsgIn* r);
int PartialResponse(TavroMsgIn* r);
// The domain of the packet's destination (domain index in bit 0 of its
// node byte): domain id, length, own address and key; false when the
// domain is not usable.
bool TavroBindDomain(TavroMsgOut* m);

// Puts an NV or alias into the selector index at its selector's place /
// takes it out.  0, or -1 when it was already in (insert) or not found
// (remove).
int InsertNvIndex(TavroUnitCtx* dev, uint32_t item);
int RemoveNvIndex(TavroUnitCtx* dev, uint32_t item);
// The selector index item of a selector, or -1.
int32_t FindNvIndex(const TavroUnitCtx* dev, uint16_t selector);
// The n-th NV (from 0) with the selector whose direction is `output`
// (an alias stands for its primary NV): its index, or -1; *count (may be
// null) the number of matches, *item (may be null) the matching item.
int32_t FindNvIndexDir(const TavroUnitCtx* dev, uint16_t selector, bool output, uint32_t* count, uint32_t n,
                       uint32_t* item);
// Copies a domain entry (zeros on an unconfigured node): 1 when usable.
int GetDomainTableEntry(TavroUnitCtx* dev, int32_t index, uint8_t* out16);
