/*
 * Runs both sides of the challenge exchange from the entries that InitAuth registers. As receiver,
 * InitiateChallenge moves a record to its AUTH state and sends the challenge; ProcessAuthReply
 * later finds that record, recomputes the reply and passes the packet up. As sender,
 * ProcessAuthChallenge finds the open transaction and answers. Both sides feed TavroAuthTransform,
 * so they must cover the same APDU bytes. Outgoing PDUs are built in the shared scratch buffer
 * pbyTempPduDriver.
 */
#include "firmware/tavro/auth.h"

#include <cstring>

#include "firmware/tavro/errreport.h"
#include "firmware/tavro/pdu.h"
#include "firmware/tavro/pktrec.h"
#include "firmware/tavro/qnwrite.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/svcup.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tcs.h"
#include "firmware/tavro/trans.h"
#include "platform/libc/libc.h"

namespace {

uint8_t rotl1(uint8_t v) { return uint8_t(v << 1 | v >> 7); }
uint8_t rotr1(uint8_t v) { return uint8_t(v >> 1 | v << 7); }

uint32_t format_of(const uint8_t* frame) { return (frame[1] >> 2) & 3; }

// The AuthPDU's length after its header byte: 8, and the group byte.
uint32_t auth_length(uint8_t header) { return (header >> 6) == 1 ? 9 : 8; }

}  // namespace

// Starts from the challenge and takes one APDU byte per step, last byte first. A round is 48
// steps, one per key bit, and at least one round runs: 0 to 48 bytes need one, 50 bytes need two,
// with zeros for the 46 missing bytes.
void TavroAuthTransform(const uint8_t* h, const uint8_t* key, const uint8_t* apdu, uint32_t length, uint8_t* out) {
  uint8_t r[8];
  std::memcpy(r, h, 8);
  uint32_t n = length;
  do {
    for (int i = 0; i < 6; ++i) {
      for (int j = 7; j >= 0; --j) {
        const uint8_t e = n >= 1 ? apdu[n - 1] : 0;
        const uint8_t t = uint8_t(~uint8_t(r[j] + j));
        const uint8_t next = r[(j + 1) % 8];
        // With j 7, r[j] 0, next 0 and e 1, t is 0xF8: key bit 1 gives 0x01 + 0xF1 = 0xF2, key bit
        // 0 gives 0x01 - 0x7C = 0x85, both modulo 256.
        if ((key[i] >> (7 - j)) & 1) {
          r[j] = uint8_t(e + next + rotl1(t));
        } else {
          r[j] = uint8_t(e + next - rotr1(t));
        }
        if (n > 0) --n;
      }
    }
  } while (n > 0);
  std::memcpy(out, r, 8);
}

bool GenerateChallengeBytes(TavroMsgIn* r) { return libc_random_bytes(r->challenge, sizeof r->challenge); }

const uint8_t* ReGenerateChallengeBytes(const TavroMsgIn* r) { return r->challenge; }

void GenerateReplyBytes(uint8_t* reply, const TavroMsgOut* m, const uint8_t* challenge) {
  const uint8_t* apdu = m->header + 1;
  // Header and data must lie in one buffer: the span runs from the byte after the first header
  // byte to the end of the data.
  uint32_t length = uint32_t(m->data + m->length - apdu);
  TavroAuthTransform(challenge, m->domain_key, apdu, length, reply);
}

int ValidateReplyBytes(const TavroMsgIn* r, const uint8_t* reply) {
  uint8_t expected[8];
  TavroAuthTransform(r->challenge, r->key, r->apdu, r->apdu_length, expected);
  return std::memcmp(expected, reply, 8) == 0 ? 1 : 0;
}

void InitiateChallenge(TavroMsgIn* r, const TavroMsgIn* o) {
  switch (r->rcv_state) {
    case TAVRO_RS_REQ_PROCESSING:
    case TAVRO_RS_MSG_PROCESSING:
      if (!GenerateChallengeBytes(r)) {
        // Without a challenge nobody can prove the key: the packet is not
        // taken and the sender tries again.
        _ErrorFunctionLong(0x00050002, "Could not generate challenge");
        RemoveMsgIn(r);
        return;
      }
      r->rcv_state = r->rcv_state == TAVRO_RS_REQ_PROCESSING ? TAVRO_RS_REQ_AUTH : TAVRO_RS_MSG_AUTH;
      ++r->dev->svc.challenges;
      break;
    // A retry gets the challenge already stored, so a reply to the earlier one still checks.
    case TAVRO_RS_REQ_AUTH:
    case TAVRO_RS_MSG_AUTH:
      break;
    default:
      _ErrorFunctionLong(0x02050001, "Invalid RcvRec state in InitiateChallenge()");
      return;
  }
  const uint8_t* f = o->frame;
  const uint32_t fmt = format_of(f);
  uint8_t* end = pbyTempPduDriver + TAVRO_SCRATCH_SIZE;
  // Built backwards from the end, so that BuildAckResponse can put the headers in front.
  uint8_t* p = end;
  if (fmt == 1) *--p = f[4];
  p -= 8;
  std::memcpy(p, ReGenerateChallengeBytes(r), 8);
  *--p = uint8_t(fmt << 6 | TAVRO_AUTH_CHALLENGE << 4 | (f[PduOffset(o)] & 0x0F));
  BuildAckResponse(r, o, &p);
  p[1] = uint8_t((p[1] & 0xCF) | TAVRO_PDU_AUTH << 4);
  WriteQn(r->dev, p, uint32_t(end - p));
}

void ProcessAuthChallenge(TavroMsgIn* c) {
  const uint8_t* f = c->frame;
  const uint32_t off = PduOffset(c);
  const uint8_t hdr = f[off];
  const uint32_t n = auth_length(hdr);
  if (c->frame_length - off < 1 + n) return;
  TavroMsgOut* m = FindAssociatedMsgOut(c);
  // Answers are given just for a transaction that this node sent authenticated.
  if (m == nullptr || !m->authenticated || m->header == nullptr) return;
  uint8_t* b = pbyTempPduDriver;
  uint32_t k = 0;
  b[k++] = f[0];
  // Sets format 2; the next four lines swap bytes 2-3 and 4-5 of the challenge to send the reply
  // back.
  b[k++] = uint8_t((f[1] & 0xF3) | 0x08);
  b[k++] = f[4];
  b[k++] = f[5];
  b[k++] = f[2];
  b[k++] = uint8_t(f[3] | 0x80);
  const uint32_t dl = cea709_domain_length(f);
  if (dl != m->domain_length) return;
  std::memcpy(b + k, m->domain_id, dl);
  k += dl;
  b[k++] = uint8_t((hdr & 0xCF) | TAVRO_AUTH_REPLY << 4);
  GenerateReplyBytes(b + k, m, f + off + 1);
  k += 8;
  if (n == 9) b[k++] = f[off + 9];
  WriteQn(m->dev, b, k);
  RestartXmitTimer(m);
}

void ProcessAuthReply(TavroMsgIn* r) {
  const uint8_t* f = r->frame;
  const uint32_t off = PduOffset(r);
  const uint8_t hdr = f[off];
  const uint32_t n = auth_length(hdr);
  if (r->frame_length - off < 1 + n) return;
  const uint32_t fmt = hdr >> 6;
  TavroMsgIn* w = FindWaitingRecord(r, fmt, n == 9 ? f[off + 9] : 0, hdr & 0x0F);
  if (w == nullptr) return;
  const int valid = ValidateReplyBytes(w, f + off + 1);
  w->authenticated = uint8_t(valid);
  // A wrong reply does not drop the packet: it goes up with authenticated 0.
  if (!valid) ++w->dev->svc.auth_failures;
  if (w->rcv_state == TAVRO_RS_REQ_AUTH) {
    w->rcv_state = TAVRO_RS_REQ_PROCESSING;
    if (UpRcvRequest(w) == 1) RemoveMsgIn(w);
    return;
  }
  w->rcv_state = TAVRO_RS_MSG_PROCESSING;
  if (UpRcvMessage(w) == 0) {
    SendAck(w, w);
  } else {
    // Otherwise the record goes back to its AUTH state, where a retry is challenged again.
    w->rcv_state = TAVRO_RS_MSG_AUTH;
  }
}

void InitEncrypt() {}
void InitAuth() {
  TavroRegisterAuthEntries({[](void*, TavroMsgIn* r, const TavroMsgIn* o) { InitiateChallenge(r, o); },
                            [](void*, TavroMsgIn* c) { ProcessAuthChallenge(c); },
                            [](void*, TavroMsgIn* r) { ProcessAuthReply(r); }, nullptr});
}
void CleanUpEncrypt() {}
void CleanUpAuth() {}
