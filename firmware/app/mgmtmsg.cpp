/*
 * The gate and the reply of a management module: MgmtTakes decides whether a request is the
 * module's, and MgmtAnswerSend copies the filled answer into a response and confirms the request
 * only once that response exists.
 */
#include "firmware/app/mgmtmsg.h"

#include <cstring>

#include "firmware/tavro/tavro_pkt.h"

int MgmtTakes(TavroMsgIn* r, uint8_t module, bool also_ok) {
  if (r == nullptr || (r->code != ESC_CODE && !(also_ok && r->code == ESC_OK))) return 0;
  if (!ChecksumOk(r) || !ESCCheckAuth(r)) return 0;
  return r->length >= 2 && r->data[0] == module ? 1 : 0;
}

int MgmtAnswerSend(TavroMsgIn* r, const MgmtAnswer& a) {
  TavroRespOut* resp = TavroAllocRespOut(r, int32_t(a.length), a.code);
  if (resp == nullptr) return 1;
  if (a.length != 0) std::memcpy(resp->data, a.data, a.length);
  TavroConfirmPacket(r);
  return 0;
}

// Bytes 01 02 03 04 give 0x01020304; the caller makes sure four bytes are there.
uint32_t MgmtBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t MgmtBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
