/*
 * Turns an outgoing message or request into a frame by writing headers in front of the payload,
 * innermost first. SndMessage and SndRequest add the one-byte transport or session header where
 * the service has one, BuildPacket adds the domain and network header, and the caller then sets
 * the PDU type in the frame's second byte. Unacknowledged frames go straight to WriteQn and
 * complete here, while the others go to SendPacket. A packet for the node itself gets no headers
 * and goes up as a receive record through SndTurnaround.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/snd.h"

#include <cstdio>
#include <cstring>

#include "firmware/tavro/errreport.h"
#include "firmware/tavro/qnwrite.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/svcup.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tcs.h"
#include "firmware/tavro/trans.h"


namespace {

// Lengths 0, 1, 3 and 6 have the codes 0 to 3; 0xFF marks a length that BuildPacket refuses.
constexpr uint8_t kDomainCode[7] = {0, 1, 0xFF, 2, 0xFF, 0xFF, 3};  // by domain length


// Grows the frame downward, so the buffer needs at least n free bytes before data. Bytes already
// written do not move, which keeps a pointer to an inner header valid.
uint8_t* prepend(TavroMsgOut* m, const uint8_t* bytes, uint32_t n) {
  m->data -= n;
  m->length = uint16_t(m->length + n);
  std::memcpy(m->data, bytes, n);
  return m->data;
}

// The completion of a message that never became a transaction.
void complete(TavroMsgOut* m, uint8_t status) {
  m->status = status;
  UpTransCompleted(m);
}

}  // namespace

int BuildPacket(TavroMsgOut* m) {
  std::memset(m->members, 0, sizeof m->members);
  m->received = m->expected = 0;
  m->slow = 0;
  const uint8_t type = m->dest[0];
  const uint8_t svc = m->service;
  // The length is tested first because the table has seven entries. This and the later refusals
  // return before anything is prepended, so a caller has only its own header byte to take back.
  if (m->domain_length > 6 || kDomainCode[m->domain_length] == 0xFF) return 0;
  uint8_t hdr[11];
  uint32_t n = 4;
  uint8_t format = 0;
  uint32_t backlog = 0;
  const uint32_t count = (m->dest[1] >> 2) & 0x3F;
  switch (type) {
    case TAVRO_AT_SUBNET_NODE:
      format = 2;
      backlog = 1;
      m->expected = 1;
      hdr[n++] = m->dest[4];
      hdr[n++] = uint8_t(0x80 | m->dest[1] >> 1);
      break;
    case TAVRO_AT_UNIQUE_ID:
      format = 3;
      backlog = 1;
      m->expected = 1;
      hdr[n++] = m->dest[4];
      std::memcpy(hdr + n, m->dest + 5, 6);
      n += 6;
      m->slow = svc == TAVRO_SVC_ACKD || svc == TAVRO_SVC_REQUEST;
      break;
    case TAVRO_AT_BROADCAST:
      if (svc == TAVRO_SVC_ACKD) return 0;
      backlog = count != 0 ? count : 15;
      m->expected = 1;
      hdr[n++] = m->dest[4];
      m->slow = svc == TAVRO_SVC_REQUEST;
      break;
    case TAVRO_AT_BCAST_REQUEST:
      if (svc != TAVRO_SVC_REQUEST) return 0;
      backlog = count != 0 ? count : 63;
      m->expected = uint8_t(count);
      hdr[n++] = m->dest[4];
      m->slow = 1;
      break;
    case TAVRO_AT_GROUP: {
      const uint8_t size = m->dest[5];
      if (size == 0 && (svc == TAVRO_SVC_ACKD || svc == TAVRO_SVC_REQUEST)) return 0;
      format = 1;
      // The count is one less than the group size: a group of 5 gives a backlog and an expected
      // count of 4.
      backlog = size != 0 ? size - 1u : 0;
      m->expected = uint8_t(backlog);
      hdr[n++] = m->dest[4];
      break;
    }
    case TAVRO_AT_TURNAROUND:
      _ErrorFunctionLong(0x02030007, "BuildPacket() was called with UNBOUND/TURNAROUND address");
      return 0;
    default:
      return 0;
  }
  if (svc == TAVRO_SVC_REPEATED) {
    backlog &= uint32_t(m->dest[2] >> 4);
    m->timer_index = m->dest[2] & 0x0F;
  } else if (svc == TAVRO_SVC_UNACKD) {
    backlog = 0;
  } else {
    m->timer_index = m->dest[3] >> 4;
  }
  m->retries = m->dest[2] >> 4;
  hdr[0] = uint8_t((m->priority ? 0x80 : 0) | (backlog & 0x3F));
  // The largest value here is 3 << 2 | 3 = 0x0F, so the upper four bits stay zero for the PDU type
  // that the caller ors in.
  hdr[1] = uint8_t(format << 2 | kDomainCode[m->domain_length]);
  hdr[2] = m->src_subnet;
  hdr[3] = uint8_t(0x80 | m->src_node >> 1);
  if (m->domain_length != 0) prepend(m, m->domain_id, m->domain_length);
  prepend(m, hdr, n);
  return 1;
}

int SndMessage(TavroMsgOut* m) {
  if (m->dest[0] == TAVRO_AT_TURNAROUND) {
    if (m->dest[1] == 0) return TAVRO_SND_NO_DESTINATION;
    if (m->service == TAVRO_SVC_REQUEST) return TAVRO_SND_WRONG_SERVICE;
    int r = SndTurnaround(m);
    uint8_t status = TAVRO_ST_SUCCEEDED;
    // Only the acknowledged service reports a failed local delivery; the other services complete
    // as succeeded.
    if (r != 0 && m->service == TAVRO_SVC_ACKD) {
      status = TAVRO_ST_FAILED;
      ++m->dev->stats.counters[1];
    }
    complete(m, status);
    return TAVRO_SND_TURNAROUND;
  }
  if (m->service == TAVRO_SVC_REQUEST) return TAVRO_SND_WRONG_SERVICE;
  if (m->service == TAVRO_SVC_UNACKD) {
    m->header = nullptr;
    if (!BuildPacket(m)) return TAVRO_SND_NOT_BUILT;
    m->data[1] |= TAVRO_PDU_APDU << 4;
    int w = WriteQn(m->dev, m->data, m->length);
    complete(m, w == 0 ? TAVRO_ST_SUCCEEDED : TAVRO_ST_FAILED);
    return TAVRO_SND_DONE;
  }
  const uint8_t type = m->service == TAVRO_SVC_ACKD ? TAVRO_TPDU_ACKD : TAVRO_TPDU_UNACKD_RPT;
  const uint8_t h = uint8_t((m->authenticated ? 0x80 : 0) | type << 4);
  uint8_t* header = prepend(m, &h, 1);
  if (!BuildPacket(m)) {
    // Drops the transport byte again, so a refused message has the data pointer and length it came
    // with.
    m->data = header + 1;
    m->length = uint16_t(m->length - 1);
    return TAVRO_SND_NOT_BUILT;
  }
  m->header = header;
  m->data[1] |= TAVRO_PDU_TPDU << 4;
  int r = SendPacket(m);
  SetXmitTimer();
  return r;
}

int SndRequest(TavroMsgOut* m) {
  if (m->service != TAVRO_SVC_REQUEST) return TAVRO_SND_WRONG_SERVICE;
  if (m->dest[0] == TAVRO_AT_TURNAROUND) {
    if (m->dest[1] == 0) return TAVRO_SND_NO_DESTINATION;
    // Only a failed delivery completes the request here; one that was taken stays open when this
    // returns.
    if (SndTurnaround(m) != 0) {
      ++m->dev->stats.counters[1];
      complete(m, TAVRO_ST_FAILED);
    }
    return TAVRO_SND_TURNAROUND;
  }
  const uint8_t h = uint8_t((m->authenticated ? 0x80 : 0) | TAVRO_SPDU_REQUEST << 4);
  uint8_t* header = prepend(m, &h, 1);
  if (!BuildPacket(m)) {
    m->data = header + 1;
    m->length = uint16_t(m->length - 1);
    return TAVRO_SND_NOT_BUILT;
  }
  m->header = header;
  m->data[1] |= TAVRO_PDU_SPDU << 4;
  int r = SendPacket(m);
  SetXmitTimer();
  return r;
}

int SndTurnaround(TavroMsgOut* m) {
  // An empty packet has no first byte to serve as the code, and the length below would wrap.
  if (m->length == 0) return 1;
  TavroMsgIn* r = AllocMsgIn(m->length);
  if (r == nullptr) return 1;
  TavroUnitCtx* dev = m->dev;
  r->dev_index = uint8_t(dev->index);
  r->handle = dev->handle;
  r->dev = dev;
  r->authenticated = m->authenticated;
  r->service = m->service;
  r->addr_byte = TAVRO_AB_LOCAL;
  std::memcpy(r->frame, m->data, m->length);
  r->frame_length = m->length;
  r->apdu = r->frame;
  r->apdu_length = m->length;
  r->code = r->frame[0];
  r->data = r->frame + 1;
  r->length = uint16_t(m->length - 1);
  r->originator = m;
  m->status = 6;
  int result;
  if (m->service == TAVRO_SVC_REQUEST) {
    r->rcv_state = TAVRO_RS_REQ_PROCESSING;
    result = UpRcvRequest(r);
  } else {
    r->rcv_state = TAVRO_RS_MSG_PROCESSING;
    result = UpRcvMessage(r);
  }
  // A packet the receiving layer did not take is not kept: it was not
  // delivered.
  if (result != 0) {
    // The record is freed only on refusal, since a taken one now belongs to the receiving layer.
    // Any non-zero result reaches the caller as 1.
    FreeMsgIn(r);
    return 1;
  }
  return 0;
}
