/*
 * Passes calls from the service layer up through three tables of function pointers, each filled by
 * one register call. The tables start out zeroed, so a call made before its registration meets a
 * null entry and is asserted in entry().
 */
#include "firmware/tavro/svcup.h"

#include "firmware/tavro/errreport.h"

namespace {

TavroXmtEntries g_xmt;
TavroAuthEntries g_auth;
TavroPresEntries g_pres;

template <typename Fn>
Fn entry(Fn fn) {
  if (fn == nullptr) TavroAssertFailed("a layer above the service layer registered its entries", "svcup");
  return fn;
}

}  // namespace

// The table is copied, so the caller's struct may go away, but what its user value refers to must
// outlive the calls. Registering again replaces the whole table.
void TavroRegisterXmtEntries(const TavroXmtEntries& e) { g_xmt = e; }
void TavroRegisterAuthEntries(const TavroAuthEntries& e) { g_auth = e; }
void TavroRegisterPresEntries(const TavroPresEntries& e) { g_pres = e; }

void UpTpduAck(TavroMsgIn* r) { entry(g_xmt.tpdu_ack)(g_xmt.user, r); }
void UpSpduResponse(TavroMsgIn* r) { entry(g_xmt.spdu_response)(g_xmt.user, r); }
void UpInitiateChallenge(TavroMsgIn* r, const TavroMsgIn* o) { entry(g_auth.initiate)(g_auth.user, r, o); }
void UpAuthChallenge(TavroMsgIn* c) { entry(g_auth.challenge)(g_auth.user, c); }
void UpAuthReply(TavroMsgIn* r) { entry(g_auth.reply)(g_auth.user, r); }
int UpRcvMessage(TavroMsgIn* r) { return entry(g_pres.message)(g_pres.user, r); }
int UpRcvRequest(TavroMsgIn* r) { return entry(g_pres.request)(g_pres.user, r); }
int UpPartialResponse(TavroMsgIn* r) { return entry(g_pres.partial_response)(g_pres.user, r); }
void UpTransCompleted(TavroMsgOut* m) { entry(g_pres.completed)(g_pres.user, m); }
