// The presentation and application layer.  Outgoing (row 3), it binds each
// message to its address-table entry and domain, turns NV updates and polls
// into NV messages with the NV's selector, fans an update out to the NV's
// aliases, merges an update into an earlier one of the same NV not yet
// sent, and reports one completion per application packet.  Incoming, it
// classifies every message, request and response by its code: escape-coded
// management to the registered modules, network management and
// diagnostics to the stack's own, NV updates to every input NV of the
// selector (found in nvindex), the rest to the application.
#pragma once

#include <cstdint>

struct TavroUnitCtx;
struct TavroMsgOut;
struct TavroMsgIn;

// Message code classes.
enum class TavroCodeClass : uint8_t { App, Foreign, Nd, Nm, ServicePin, NvMessage, NvPoll };
TavroCodeClass TavroClassOf(const TavroUnitCtx* dev, uint8_t code, bool request);

// The management the presentation layer hands received packets to:
// escape-coded management first (0 taken), then network management (a
// message's result: 0 taken) and network diagnostics.  The stack's start
// registers them before InitPresentation.
struct TavroMgmtEntries {
  int (*esc_message)(void* user, TavroMsgIn* r);
  int (*esc_request)(void* user, TavroMsgIn* r);
  int (*nm_message)(void* user, TavroMsgIn* r);
  void (*nm_request)(void* user, TavroMsgIn* r);
  void (*nd_message)(void* user, TavroMsgIn* r);
  void (*nd_request)(void* user, TavroMsgIn* r);
  void* user;
};
void TavroRegisterMgmtEntries(const TavroMgmtEntries& e);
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

// Copies a domain entry (zeros on an unconfigured node): 1 when usable.
int GetDomainTableEntry(TavroUnitCtx* dev, int32_t index, uint8_t* out16);
