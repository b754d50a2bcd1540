/*
 * Turns packets from the chip into receive records and answers, delivers or drops them.
 * ProcessIncoming calls ReadFrame, which checks a frame's layout and passes acknowledged, repeated
 * and request messages to ProcessSTPDU. Their records stay in per-device hash lists until a timer
 * runs out or a newer transaction replaces them, so that a retry is recognised and not delivered
 * twice. Responses go the other way: ProcessResp completes the data, SndResponse adds the header
 * and leaves the frame on the record for resending. The rcv_state tells whether this code or the
 * application's confirmation releases a record. InitRcv must run first.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/rcv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/include/cea709_frame.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/pdu.h"
#include "firmware/tavro/pktqueue.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/qnwrite.h"
#include "firmware/tavro/svcup.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tcs.h"

uint8_t pbyTempPduDriver[TAVRO_SCRATCH_SIZE];
// One freed record of the standard size, set aside so that the next AllocMsgIn of that size need
// not go to the pool.
TavroMsgIn* pTempMsgIn;
// Counts the listed records of all devices together. The clean-up timer starts when it goes from 0
// to 1 and is cancelled when it returns to 0.
uint32_t ulActiveRcvRec;
uint32_t uiMsgInBufferFailedCnt;
uint32_t ulCleanUpTimerInterval;
OssiTimerId cleanUpTimer;

namespace {

constexpr uint32_t kCleanUpMs = 24000;
constexpr uint32_t kUniqueIdTimer = 12;  // 8192 ms
constexpr uint32_t kRecordState = 0x02040009;
constexpr uint32_t kRcvTinyExtra = 38;

struct RcvDev {
  // A record is linked both ways, with a null newer pointer marking the head. Lists are in order
  // of arrival, not of expiry, since the records' timers differ.
  TavroMsgIn* lists[TAVRO_RCV_LISTS];  // newest first
};

bool g_cleanup_running;

// Only clears the variables. A live timer or a set-aside record is not released here; CleanUpRcv
// does that.
void reset_rcv() {
  std::memset(pbyTempPduDriver, 0, sizeof pbyTempPduDriver);
  pTempMsgIn = nullptr;
  ulActiveRcvRec = 0;
  uiMsgInBufferFailedCnt = 0;
  ulCleanUpTimerInterval = 0;
  cleanUpTimer = 0;
  g_cleanup_running = false;
}

RcvDev* rcv_of(TavroUnitCtx* dev) { return static_cast<RcvDev*>(dev->rcv); }

// The standard data size of a record. A negative configured value counts as 0, so the result is at
// least 38.
uint32_t tiny_size() {
  int32_t w = stackInitGlobals.w[TAVRO_IP_RCV_DATA];
  return uint32_t(std::max(0, w)) + kRcvTinyExtra;
}

// Picks the hash list from the source node and the priority bit: node 5 goes to list 10, or to 11
// with priority. Both inputs must stay unchanged while a record is listed, or RemoveMsgIn would
// look in the wrong list.
uint32_t list_index(const TavroMsgIn* r) {
  return (r->frame[CEA709_SRC_NODE] & CEA709_NODE_MASK) * 2u + (r->status[0] & CEA709_ST0_PRIORITY);
}

// The timer callback only signals the scheduler row. The lists are walked later, in the stack
// task, by CleanupTimerExpired.
void cleanup_routine(OssiTimerId, void*) { TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER); }

void start_cleanup_timer() {
  if (cleanUpTimer == 0) return;
  _OssiTimerFireAfter(cleanUpTimer, ulCleanUpTimerInterval, cleanup_routine, nullptr);
  g_cleanup_running = true;
}

void insert(TavroMsgIn* r) {
  RcvDev* rd = rcv_of(r->dev);
  TavroMsgIn*& head = rd->lists[list_index(r)];
  r->older = head;
  r->newer = nullptr;
  if (head != nullptr) head->newer = r;
  head = r;
  r->in_list = 1;
  // Only the first record starts the timer; later ones are covered because CleanUpRcvTable starts
  // it again while records remain.
  if (++ulActiveRcvRec == 1) start_cleanup_timer();
}

uint32_t format_of(const TavroMsgIn* r) { return cea709_addr_format(r->frame); }

uint8_t tid_of(const TavroMsgIn* r) { return r->frame[PduOffset(r)] & 0x0F; }

// The M_List of a reminder: its length byte and the list.
bool member_listed(const TavroMsgIn* kept, const uint8_t* list, uint32_t length) {
  // The list is a bit map with the lowest bit first: member 10 is bit 2 of byte 1, so a one-byte
  // list does not reach it and the member counts as not listed.
  uint32_t m = kept->member;
  if (m / 8 >= length) return false;
  return (list[m / 8] >> (m % 8)) & 1;
}

// Compares the whole address part, source and destination, so the same sender writing to another
// group or node is a different source. The domain is compared by the status bits, not by the
// domain ID in the frame.
bool same_source(const TavroMsgIn* a, const TavroMsgIn* b) {
  uint32_t fmt = format_of(a);
  if (fmt != format_of(b)) return false;
  if (std::memcmp(a->frame + 2, b->frame + 2, pbyAddrLen[fmt]) != 0) return false;
  return DomainBit(a) == DomainBit(b) && FlexDomainBit(a) == FlexDomainBit(b);
}

// Needs r->dev set, for the error counter, and r outside the hash lists, as it is released
// directly.
void malformed(TavroMsgIn* r) {
  ++r->dev->svc.rcv_errors;
  FreeMsgIn(r);
}

void read_length_error(uint32_t result) {
  switch (result) {
    case KDI_ERROR_POINTER_NULL:
      _ErrorFunctionLong(0x03040002,
                         "A invalid pointer was passed to KdiGetPacketLength() in ReadFrame() "
                         "(KDI_ERROR_POINTER_NULL)");
      break;
    case KDI_ERROR_INVALID_HANDLE:
      _ErrorFunctionLong(0x03040004,
                         "According to KdiGetPacketLength(), a bad QN handle was given to ReadFrame() "
                         "(KDI_ERROR_INVALID_HANDLE)");
      break;
    case KDI_ERROR_CRITICAL_SECTION:
      _ErrorFunctionLong(0x03040003,
                         "A critical section error occured during KdiGetPacketLength() in ReadFrame() "
                         "(KDI_ERROR_CRITICAL_SECTION)");
      break;
    default:
      _ErrorFunctionLong(0x03040001, "Unknown error code returned by KdiGetPacketLength() in ReadFrame()");
      break;
  }
}

void read_packet_error(uint32_t result) {
  switch (result) {
    // Reached when the read itself succeeded but gave fewer bytes than KdiGetPacketLength had
    // announced.
    case KDI_OK:
      _ErrorFunctionLong(0x03040005, "Framesize reported by KdiGetPacketLength() in ReadFrame() is to big");
      break;
    case KDI_ERROR_INVALID_HANDLE:
      _ErrorFunctionLong(0x03040006,
                         "According to KdiReadPacket(), a bad QN handle was given to ReadFrame() "
                         "(KDI_ERROR_INVALID_HANDLE)");
      break;
    case KDI_ERROR_CRITICAL_SECTION:
      _ErrorFunctionLong(0x03040007,
                         "A critical section error occured during KdiReadPacket() in ReadFrame() "
                         "(KDI_ERROR_CRITICAL_SECTION)");
      break;
    default:
      _ErrorFunctionLong(0x03040001, "Unknown error code returned by KdiReadPacket() in ReadFrame()");
      break;
  }
}

// The unacknowledged message (an APDU): delivered once, never kept.
void receive_apdu(TavroMsgIn* r) {
  // ReadFrame has made sure that the frame is longer than this offset, so the code byte exists and
  // the data length cannot fall below 0.
  const uint32_t off = PduOffset(r);
  ParseMsgInAddr(r);
  r->service = TAVRO_SVC_UNACKD;
  r->apdu = r->frame + off;
  r->apdu_length = uint16_t(r->frame_length - off);
  r->code = r->frame[off];
  r->data = r->frame + off + 1;
  r->length = uint16_t(r->frame_length - off - 1);
  r->rcv_state = TAVRO_RS_MSG_PROCESSING;
  if (UpRcvMessage(r) != 0) {
    FreeMsgIn(r);
    return;
  }
  // The record was never listed, so it takes the state of one already removed: ConfirmMsgIn then
  // releases it at once.
  r->rcv_state = TAVRO_RS_MSG_DELIVERED_OUT;
}

// Sends the stored response of a request again, with the retry's
// priority and alternate-path bits.
void resend_response(const TavroMsgIn* retry, TavroMsgIn* kept) {
  // There is nothing to send if the application confirmed the request without a response.
  // Otherwise cur points at the complete frame that SndResponse left there.
  TavroRespOut* resp = kept->response;
  if (resp == nullptr || resp->cur_length == 0) return;
  resp->cur[0] = uint8_t((resp->cur[0] & 0x3F) | (retry->frame[0] & 0xC0));
  WriteQn(kept->dev, resp->cur, resp->cur_length);
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_rcv, "rcv", 60, nullptr, reset_rcv);

// ---- trailer and position -----------------------------------------------------------

uint32_t DomainBit(const TavroMsgIn* r) {
  // A local record did not come from the chip, so its status bytes say nothing about domains. A
  // frame matching both domains counts as domain 0; only a match of domain 1 alone gives 1.
  if (r->addr_byte & TAVRO_AB_LOCAL) return 0;
  const uint8_t s = r->status[0];
  return (s & CEA709_ST0_IN_DOMAIN1) && !(s & CEA709_ST0_IN_DOMAIN0) ? 1 : 0;
}

uint32_t FlexDomainBit(const TavroMsgIn* r) {
  if (r->addr_byte & TAVRO_AB_LOCAL) return 0;
  return (r->status[0] & CEA709_ST0_IN_DOMAIN) == 0 ? 1 : 0;
}

uint32_t PduOffset(const TavroMsgIn* r) { return cea709_st_pdu_offset(r->status); }
uint32_t PduFormat(const TavroMsgIn* r) { return cea709_st_pdu_format(r->status); }

int IncPDUPtr(TavroMsgIn* r, uint32_t n) {
  if (r->length < n) return 0;
  r->data += n;
  r->length = uint16_t(r->length - n);
  return 1;
}

int RcvTimerExpired(const TavroMsgIn* r) {
  // The signed difference keeps the test right when the tick counter wraps. Received at 0xFFFFFFF0
  // with a timer of 0x20, a record ends at 0x10: it is still valid at tick 0x10 and expired at
  // 0x11.
  return int32_t(TavroTicks() - (r->time_received + r->rcv_timer)) > 0 ? 1 : 0;
}

// ---- records --------------------------------------------------------------------------

TavroMsgIn* AllocMsgIn(uint32_t size) {
  const uint32_t tiny = tiny_size();
  const uint32_t need = std::max(size, tiny);
  TavroMsgIn* r = nullptr;
  if (need == tiny && pTempMsgIn != nullptr) {
    r = pTempMsgIn;
    pTempMsgIn = nullptr;
  } else if (msgInBuffer != nullptr) {
    r = static_cast<TavroMsgIn*>(OssiBufferPoolAlloc(msgInBuffer, uint32_t(sizeof(TavroMsgIn) + need)));
  }
  if (r == nullptr) return nullptr;
  // Only the record header is cleared. The frame bytes behind it keep their old content, so
  // readers must stay within frame_length.
  std::memset(r, 0, sizeof *r);
  r->head.kind = TAVRO_PK_MSG_IN;
  r->frame = reinterpret_cast<uint8_t*>(r + 1);
  r->alloc_size = need;
  r->std_size = need == tiny ? 1 : 0;
  r->nv_index = -1;
  return r;
}

// Releases the record without unlinking it; a listed record has to go through RemoveMsgIn. The
// stored response is released only in the two states in which the record owns it.
void FreeMsgIn(TavroMsgIn* r) {
  if (r == nullptr) return;
  if ((r->rcv_state == TAVRO_RS_REQ_DELIVERED_OUT || r->rcv_state == TAVRO_RS_REQ_DONE) && r->response != nullptr) {
    OssiBufferPoolFree(r->response);
  }
  r->response = nullptr;
  if (r->std_size && pTempMsgIn == nullptr) {
    pTempMsgIn = r;
    return;
  }
  OssiBufferPoolFree(r);
}

// After this call the record may be gone, so callers walking a list fetch the older neighbour
// first. A record that is not listed is left alone, whatever its state.
void RemoveMsgIn(TavroMsgIn* r) {
  if (!r->in_list) return;
  RcvDev* rd = rcv_of(r->dev);
  TavroMsgIn*& head = rd->lists[list_index(r)];
  if (r->newer == nullptr) {
    // Without a newer neighbour the record must be the head of its list. If it is not, the links
    // are left untouched rather than cutting off other records.
    if (head != r) {
      _ErrorFunctionLong(0x0204000C, "Inconsistent rcv hash list in RemoveMsgIn()");
      return;
    }
    head = r->older;
  } else {
    r->newer->older = r->older;
  }
  if (r->older != nullptr) r->older->newer = r->newer;
  r->newer = r->older = nullptr;
  r->in_list = 0;
  if (ulActiveRcvRec > 0 && --ulActiveRcvRec == 0 && cleanUpTimer != 0) {
    _OssiTimerCancel(cleanUpTimer);
    g_cleanup_running = false;
  }
  // A record the application still holds is only marked as out of the list, and ConfirmMsgIn or
  // SndResponse releases it later. In the other valid states nobody else holds it, so it is
  // released here.
  switch (r->rcv_state) {
    case TAVRO_RS_REQ_DELIVERED:
      r->rcv_state = TAVRO_RS_REQ_DELIVERED_OUT;
      break;
    case TAVRO_RS_MSG_DELIVERED:
      r->rcv_state = TAVRO_RS_MSG_DELIVERED_OUT;
      break;
    case TAVRO_RS_REQ_AUTH:
    case TAVRO_RS_MSG_AUTH:
    case TAVRO_RS_REQ_PROCESSING:
    case TAVRO_RS_REQ_DONE:
    case TAVRO_RS_MSG_PROCESSING:
    case TAVRO_RS_MSG_DONE:
      FreeMsgIn(r);
      break;
    default:
      _ErrorFunctionLong(kRecordState, "Invalid RcvRec state in RemoveMsgIn()");
      break;
  }
}

void ParseMsgInAddr(TavroMsgIn* r) {
  const uint8_t* f = r->frame;
  const uint32_t fmt = format_of(r);
  // Packs the domain index in bit 0, the flex flag in bit 1 and the address format from bit 2 up:
  // a group message (format 1) in domain 1 gives 5.
  r->addr_byte = uint8_t(DomainBit(r) | FlexDomainBit(r) << 1 | fmt << 2);
  r->src_subnet = f[2];
  // The node is kept shifted left by one, the same form as in the domain table: node 5 is stored
  // as 10.
  r->src_node = uint8_t((f[3] & 0x7F) << 1);
  std::memset(r->dest, 0, sizeof r->dest);
  r->dest[0] = f[4];
  if (fmt == 2) r->dest[1] = f[5] & 0x7F;
  // The six bytes after the subnet are inside the frame because ReadFrame has checked that the
  // address ends before the PDU.
  if (fmt == 3) std::memcpy(r->dest + 1, f + 5, 6);
}

// The timer choice depends on how the message was addressed: a fixed entry for format 3 and for
// format 0 in a flex domain, the group's address table entry for groups, and configuration byte 24
// for the rest. The two looked-up values are cut to four bits, 0 to 15.
bool GetRcvTimer(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  const uint32_t fmt = format_of(r);
  uint32_t index;
  if (fmt == 3 || (fmt == 0 && FlexDomainBit(r))) {
    index = kUniqueIdTimer;
  } else if (fmt == 1) {
    uint32_t d = DomainBit(r);
    // The group index has 256 entries per domain, so group 3 in domain 1 is entry 259. A domain
    // the node does not have gives no entry and fails below.
    uint16_t a = dev->group_index != nullptr && d < uint32_t(std::max(1, dev->params.w[0]))
                     ? dev->group_index[256 * d + r->frame[4]]
                     : TAVRO_NONE16;
    if (a == TAVRO_NONE16 || dev->node.addrs == nullptr || a >= uint32_t(dev->params.w[1])) {
      _ErrorFunctionLong(0x00010010, "Group not present on node");
      return false;
    }
    index = dev->node.addrs[a].b[3] & 0x0F;
  } else {
    index = TavroCfgByte(dev, 24) & 0x0F;
  }
  r->rcv_timer = ulRcvTimerTableTicks[index];
  return true;
}

// For group messages this relies on GetRcvTimer having accepted the record first, which checks the
// domain index before the group index is read.
void GetLonAddrInfo(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  if (FlexDomainBit(r)) {
    r->own_subnet = r->own_node = 0;
    std::memset(r->key, 0, sizeof r->key);
  } else {
    uint32_t d = DomainBit(r);
    if (dev->node.domains != nullptr && d < uint32_t(dev->params.w[0])) {
      const TavroDomainEntry& e = dev->node.domains[d];
      r->own_subnet = e.subnet;
      // The table holds the node shifted left by one, while BuildAckResponse needs the plain
      // seven-bit number.
      r->own_node = uint8_t(e.node >> 1);
      std::memcpy(r->key, e.key, sizeof r->key);
    }
  }
  r->member = 0;
  if (format_of(r) == 1) {
    uint32_t d = DomainBit(r);
    uint16_t a = dev->group_index != nullptr ? dev->group_index[256 * d + r->frame[4]] : TAVRO_NONE16;
    if (a == TAVRO_NONE16 || dev->node.addrs == nullptr || a >= uint32_t(dev->params.w[1])) {
      _ErrorFunctionLong(0x00010010, "Group not present on node");
      return;
    }
    const uint8_t* b = dev->node.addrs[a].b;
    // The member number is split over two bytes: six low bits in b[1] and two high bits in b[6].
    // With b[1] = 0x14 and b[6] = 1 it is 5 + 64 = 69.
    r->member = uint8_t(((b[1] >> 2) & 0x3F) | (b[6] & 3) << 6);
  }
}

// ---- frames from the chip ---------------------------------------------------------------

int32_t ProcessIncoming(uint32_t device) {
  if (unitCtx == nullptr || int32_t(device) >= iNumQnRequested) return 1;
  TavroUnitCtx* dev = &unitCtx[device];
  if (dev->state != TAVRO_DEV_RUNNING) return 1;
  int r = ReadFrame(dev);
  if (r == -1) {
    _ErrorFunctionLong(0x00010011, "ReadFrame returned -1");
    return 0;
  }
  if (r != 0) return 0;
  // Done only once the chip has no more frames, so the device waits for an event just when polling
  // has nothing to read.
  RegisterKdiEvents(dev);
  return 1;
}

int ReadFrame(TavroUnitCtx* dev) {
  uint32_t length = 0;
  uint32_t res = KdiGetPacketLength(dev->handle, &length);
  if (res != KDI_OK) {
    read_length_error(res);
    return -1;
  }
  if (length == 0) return 0;
  // The 8 bytes beyond the packet give ChangeDomain room to put a longer domain ID into the frame.
  TavroMsgIn* r = AllocMsgIn(length + 8);
  if (r == nullptr) {
    // Counts failures in a row, since any successful allocation sets it back to 0.
    if (++uiMsgInBufferFailedCnt >= TAVRO_RCV_ALLOC_FAILURES) {
      _ErrorFunctionLong(0x0204000D, "MsgIn buffer allocation permanently failed");
    }
    uint32_t got = 0;
    // The read without a buffer drops the packet, so that it does not hold up the ones behind it.
    KdiReadPacket(dev->handle, nullptr, 0, &got);
    ++dev->stats.counters[2];
    return 1;
  }
  uiMsgInBufferFailedCnt = 0;
  uint32_t got = 0;
  res = KdiReadPacket(dev->handle, r->frame, r->alloc_size, &got);
  if (res != KDI_OK || got < length) {
    FreeMsgIn(r);
    ++dev->svc.rcv_errors;
    read_packet_error(res);
    return -1;
  }
  // These fields come before the first length check because malformed() counts the error through
  // r->dev.
  r->dev_index = uint8_t(dev->index);
  r->handle = dev->handle;
  r->dev = dev;
  r->data = r->frame;
  if (got < KDI_TRAILER_SIZE) {
    malformed(r);
    return int(got);
  }
  // From here on frame_length leaves out the trailer, which sits at the end of the packet and
  // supplies the status bytes.
  r->frame_length = uint16_t(got - KDI_TRAILER_SIZE);
  r->length = r->frame_length;
  const uint8_t* trailer = r->frame + r->frame_length;
  r->status[0] = trailer[2];
  r->status[1] = trailer[3];
  r->status[2] = trailer[4];
  // Nothing is read beyond the frame: its addresses and domain must lie
  // before the enclosed PDU, and the PDU's first byte inside the frame.
  const uint32_t off = PduOffset(r);
  if (r->frame_length < 6 || r->frame_length <= off) {
    malformed(r);
    return int(got);
  }
  TavroExtFrameReceived ev{r};
  // Posted before the address test, so modules also see frames meant for other nodes.
  TavroExtModulePostEventDevice(dev->index, TAVRO_EXT_FRAME_RECEIVED, &ev, 1);
  if (!cea709_st_addressed(r->status)) {
    FreeMsgIn(r);
    return int(got);
  }
  const uint32_t fmt = format_of(r);
  // The PDU cannot start inside the header. With a four-byte address and a three-byte domain it
  // starts at byte 9 or later.
  if (off < 2u + pbyAddrLen[fmt] + cea709_domain_length(r->frame)) {
    malformed(r);
    return int(got);
  }
  const uint8_t pdu = r->frame[off];
  const uint32_t type = (pdu >> 4) & 7;
  // Acknowledgements, responses, messages and requests pass to their handler together with the
  // duty to release the record. The authentication handlers only read it, so it is released here.
  switch (PduFormat(r)) {
    case TAVRO_PDU_TPDU:
      if (type == TAVRO_TPDU_ACK) {
        UpTpduAck(r);
      } else {
        r->rcv_state = TAVRO_RS_MSG_PROCESSING;
        ProcessSTPDU(r);
      }
      break;
    case TAVRO_PDU_SPDU:
      if (type == TAVRO_SPDU_RESPONSE) {
        UpSpduResponse(r);
      } else {
        r->rcv_state = TAVRO_RS_REQ_PROCESSING;
        ProcessSTPDU(r);
      }
      break;
    case TAVRO_PDU_AUTH:
      if (((pdu >> 4) & 3) == TAVRO_AUTH_CHALLENGE) {
        UpAuthChallenge(r);
      } else if (((pdu >> 4) & 3) == TAVRO_AUTH_REPLY) {
        UpAuthReply(r);
      }
      FreeMsgIn(r);
      break;
    default:
      receive_apdu(r);
      break;
  }
  return int(got);
}

// ---- transport and session receive rules ---------------------------------------------------

void ProcessSTPDU(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* f = r->frame;
  const uint32_t fl = r->frame_length;
  const uint32_t off = PduOffset(r);
  const uint8_t pdu = f[off];
  const uint32_t type = (pdu >> 4) & 7;
  const bool spdu = PduFormat(r) == TAVRO_PDU_SPDU;
  // 0 stands for a PDU without an APDU, which is a reminder. A real position is at least off + 1.
  uint32_t apdu_at = 0;
  uint32_t mlist = 0;
  switch (type) {
    case TAVRO_TPDU_ACKD:
      apdu_at = off + 1;
      break;
    case TAVRO_TPDU_UNACKD_RPT:
      // The repeated service exists only for messages, so a session PDU of this type is refused.
      if (spdu) {
        malformed(r);
        return;
      }
      apdu_at = off + 1;
      break;
    case TAVRO_TPDU_REMINDER:
    case TAVRO_TPDU_REMMSG:
      // The length byte and the whole list must lie inside the frame: with 4 bytes left from the
      // PDU on, the list may have at most 2.
      if (fl - off < 2 || uint32_t(f[off + 1]) + 2 > fl - off) {
        malformed(r);
        return;
      }
      mlist = f[off + 1];
      if (type == TAVRO_TPDU_REMMSG) apdu_at = off + 2 + mlist;
      break;
    default:
      // Not a PDU this node knows: dropped and counted.
      malformed(r);
      return;
  }
  if (apdu_at != 0) {
    // At least the code byte must be there; an empty APDU is malformed.
    if (apdu_at >= fl) {
      malformed(r);
      return;
    }
    r->apdu = r->frame + apdu_at;
    r->apdu_length = uint16_t(fl - apdu_at);
    r->code = f[apdu_at];
    r->data = r->frame + apdu_at + 1;
    r->length = uint16_t(fl - apdu_at - 1);
  }
  // The duplicate search among the records of this source.
  RcvDev* rd = rcv_of(dev);
  TavroMsgIn* cand = nullptr;
  for (TavroMsgIn* k = rd->lists[list_index(r)]; k != nullptr;) {
    // Fetched first, because RemoveMsgIn may release k.
    TavroMsgIn* older = k->older;
    if (RcvTimerExpired(k)) {
      RemoveMsgIn(k);
    } else if (same_source(k, r)) {
      cand = k;
      break;
    }
    k = older;
  }
  bool dup = false;
  if (cand != nullptr) {
    // A duplicate has the same TID, the same upper half of frame byte 1 and the same APDU. A
    // reminder carries no APDU, so the first two decide.
    dup = tid_of(cand) == (pdu & 0x0F) && (cand->frame[1] >> 4) == (f[1] >> 4) &&
          (type == TAVRO_TPDU_REMINDER ||
           (apdu_at != 0 && cand->apdu_length == r->apdu_length &&
            std::memcmp(cand->apdu, r->apdu, r->apdu_length) == 0));
    if (!dup) {
      // The source has begun another transaction, so the old record can get no more retries. This
      // also keeps one record at most per source. If the application still holds the old one, it
      // is only unlinked.
      RemoveMsgIn(cand);
      cand = nullptr;
    }
  }
  if (!dup) {
    // A reminder for a message that never arrived has nothing to deliver or acknowledge.
    if (type == TAVRO_TPDU_REMINDER) {
      FreeMsgIn(r);
      return;
    }
    ParseMsgInAddr(r);
    if (!GetRcvTimer(r)) {
      FreeMsgIn(r);
      return;
    }
    r->service = spdu ? TAVRO_SVC_REQUEST : type == TAVRO_TPDU_UNACKD_RPT ? TAVRO_SVC_REPEATED : TAVRO_SVC_ACKD;
    r->ack_again = 1;
    r->time_received = TavroTicks();
    // Listed before delivery and before any challenge: FindWaitingRecord looks for the challenged
    // record in these lists when the reply comes.
    insert(r);
    // Repeated messages are not acknowledged, so they need no own address and no member number.
    if (type != TAVRO_TPDU_UNACKD_RPT) {
      GetLonAddrInfo(r);
      if ((pdu & 0x80) && !FlexDomainBit(r)) {
        UpInitiateChallenge(r, r);
        return;
      }
    }
    if (spdu) {
      if (UpRcvRequest(r) == 1) {
        // The state is set back first; in a delivered state RemoveMsgIn would only unlink the
        // record and wait for a confirmation that never comes.
        r->rcv_state = TAVRO_RS_REQ_PROCESSING;
        RemoveMsgIn(r);
      }
    } else if (UpRcvMessage(r) != 0) {
      // Not taken: a retry is taken later, and no acknowledgement goes out.
      r->rcv_state = TAVRO_RS_MSG_PROCESSING;
      RemoveMsgIn(r);
    } else if (type == TAVRO_TPDU_ACKD) {
      SendAck(r, r);
    }
    return;
  }
  // A duplicate.
  if (type == TAVRO_TPDU_REMINDER || (type == TAVRO_TPDU_REMMSG && mlist < 3)) {
    // The reminder lists the members whose acknowledgement has arrived. A listed member stays
    // silent, also for later plain retries, until another list leaves it out.
    cand->ack_again = member_listed(cand, f + off + 2, mlist) ? 0 : 1;
  } else if (type == TAVRO_TPDU_REMMSG || type == TAVRO_TPDU_UNACKD_RPT) {
    FreeMsgIn(r);
    return;
  }
  // A reminder alone only updates ack_again; the answer goes out with the message that follows it.
  if (type != TAVRO_TPDU_REMINDER && cand->ack_again) {
    if (!spdu) {
      if (cand->rcv_state == TAVRO_RS_MSG_AUTH) {
        UpInitiateChallenge(cand, r);
      } else {
        // The header is taken from the retry, so the acknowledgement uses its priority and path
        // bits, while the own address and member come from the kept record.
        SendAck(r, cand);
      }
    } else if (cand->rcv_state == TAVRO_RS_REQ_AUTH) {
      UpInitiateChallenge(cand, r);
    } else if (cand->rcv_state == TAVRO_RS_REQ_DONE) {
      resend_response(r, cand);
    }
  }
  FreeMsgIn(r);
}

// Expired records are dropped on the way, so a late reply finds nothing. The source node and
// priority are matched by the choice of list, the rest by the comparison.
TavroMsgIn* FindWaitingRecord(const TavroMsgIn* r, uint32_t format, uint8_t group, uint8_t tid) {
  RcvDev* rd = rcv_of(r->dev);
  if (rd == nullptr) return nullptr;
  for (TavroMsgIn* k = rd->lists[list_index(r)]; k != nullptr;) {
    TavroMsgIn* older = k->older;
    if (RcvTimerExpired(k)) {
      RemoveMsgIn(k);
    } else if ((k->rcv_state == TAVRO_RS_REQ_AUTH || k->rcv_state == TAVRO_RS_MSG_AUTH) &&
               k->frame[2] == r->frame[2] && format_of(k) == format && (format != 1 || k->frame[4] == group) &&
               DomainBit(k) == DomainBit(r) && FlexDomainBit(k) == FlexDomainBit(r) && tid_of(k) == tid) {
      return k;
    }
    k = older;
  }
  return nullptr;
}

// ---- acknowledgements and responses --------------------------------------------------------

uint32_t BuildAckResponse(const TavroMsgIn* r, const TavroMsgIn* o, uint8_t** pos) {
  const uint8_t* f = o->frame;
  // The header is built backwards from the PDU, so the caller must leave free space in front of
  // *pos. It takes 6 bytes plus the domain, and 2 more for a group: 7 or 9 with a one-byte domain.
  uint8_t* p = *pos;
  const uint32_t dl = cea709_domain_length(f);
  const uint32_t dom_at = 2 + pbyAddrLen[cea709_addr_format(f)];
  p -= dl;
  std::memcpy(p, f + dom_at, dl);
  const bool group = cea709_addr_format(f) == 1;
  if (group) {
    *--p = r->member;
    *--p = f[4];
  }
  p -= 6;
  p[0] = uint8_t(f[0] & 0xC0);
  // Keeps the version, PDU format and domain code of the received frame and sets the address
  // format to 2. The top bit of the node byte, clear for a group, tells that the group and member
  // bytes follow.
  p[1] = uint8_t((f[1] & 0xF3) | 0x08);
  p[2] = r->own_subnet;
  p[3] = uint8_t((r->own_node & 0x7F) | (group ? 0 : 0x80));
  p[4] = f[2];
  p[5] = f[3];
  uint32_t n = uint32_t(*pos - p);
  *pos = p;
  return n;
}

void SendAck(const TavroMsgIn* o, TavroMsgIn* r) {
  // The frame is built against the end of the scratch buffer, leaving all the space in front for
  // the header. TID 5 gives the PDU byte 0x25.
  uint8_t* end = pbyTempPduDriver + TAVRO_SCRATCH_SIZE;
  uint8_t* p = end - 1;
  *p = uint8_t(0x20 | tid_of(o));
  BuildAckResponse(r, o, &p);
  WriteQn(r->dev, p, uint32_t(end - p));
}

void SndResponse(TavroRespOut* resp) {
  TavroMsgIn* r = resp->request;
  if (r == nullptr) {
    OssiBufferPoolFree(resp);
    return;
  }
  // The response now belongs to the record, so FreeMsgIn releases both.
  r->response = resp;
  // The clean-up timer runs only now and then, so expiry is tested here too. RemoveMsgIn changes
  // the state to the one handled next.
  if (r->rcv_state == TAVRO_RS_REQ_DELIVERED && r->originator == nullptr && r->in_list && RcvTimerExpired(r)) {
    RemoveMsgIn(r);
  }
  if (r->rcv_state == TAVRO_RS_REQ_DELIVERED_OUT) {
    // Too late: the requester has given up on this one.
    FreeMsgIn(r);
    return;
  }
  if (r->rcv_state != TAVRO_RS_REQ_DELIVERED) {
    _ErrorFunctionLong(kRecordState, "Invalid RcvRec state in SndResponse()");
    return;
  }
  r->rcv_state = TAVRO_RS_REQ_DONE;
  TavroMsgOut* orig = r->originator;
  if (orig == nullptr) {
    uint8_t* p = resp->cur;
    *--p = uint8_t(0x20 | tid_of(r));
    BuildAckResponse(r, r, &p);
    // Covers the PDU byte and the header: 5 data bytes with a one-byte domain and no group become
    // 5 + 1 + 7 = 13. The complete frame stays in resp for resend_response.
    resp->cur_length = uint16_t(resp->cur_length + (resp->cur - p));
    resp->cur = p;
    WriteQn(r->dev, resp->cur, resp->cur_length);
    // An unlisted record can match no retry, so nothing would use the stored response. A listed
    // one stays until it is removed.
    if (!r->in_list) FreeMsgIn(r);
    return;
  }
  // The node's request to itself: the response comes back as a received one.
  TavroMsgIn* in = resp->cur_length != 0 ? AllocMsgIn(resp->cur_length) : nullptr;
  if (in != nullptr) {
    in->dev_index = r->dev_index;
    in->handle = r->handle;
    in->dev = r->dev;
    in->addr_byte = TAVRO_AB_FLEX;
    std::memcpy(in->frame, resp->cur, resp->cur_length);
    in->frame_length = resp->cur_length;
    in->code = in->frame[0];
    in->data = in->frame + 1;
    in->length = uint16_t(resp->cur_length - 1);
    in->request = orig;
    in->service = TAVRO_SVC_REQUEST;
    if (UpPartialResponse(in) != 0) FreeMsgIn(in);
  }
  orig->status = in != nullptr ? TAVRO_ST_SUCCEEDED : TAVRO_ST_FAILED;
  // Comes after the copy, because it releases the response whose bytes were copied. The originator
  // was read before for the same reason, and is completed last.
  FreeMsgIn(r);
  UpTransCompleted(orig);
}

void SndResponseWithCode(TavroRespOut* resp) {
  *--resp->cur = resp->code;
  resp->cur_length = uint16_t(resp->cur_length + 1);
  SndResponse(resp);
}

int32_t ProcessResp(uint32_t) {
  auto* resp = static_cast<TavroRespOut*>(PacketQueueGet(&respQueue));
  if (resp == nullptr) return 1;
  if (resp->head.kind == TAVRO_PK_NVRESP_OUT) {
    // The selector goes in front with its high six bits first: 0x1234 becomes 0x92, 0x34. Writing
    // backwards puts the low byte in first.
    uint16_t sel = resp->request != nullptr ? uint16_t(resp->request->nv_selector) : 0;
    *--resp->cur = uint8_t(sel);
    *--resp->cur = uint8_t(0x80 | ((sel >> 8) & 0x3F));
    resp->cur_length = uint16_t(resp->cur_length + 2);
    SndResponse(resp);
  } else {
    SndResponseWithCode(resp);
  }
  return 0;
}

void ConfirmMsgIn(TavroMsgIn* r) {
  switch (r->rcv_state) {
    case TAVRO_RS_REQ_DELIVERED:
      // Confirmed without a response. A listed record stays so that retries are still recognised,
      // but they get no answer. A local request is completed as failed, since no response can
      // follow.
      r->rcv_state = TAVRO_RS_REQ_DONE;
      if (TavroMsgOut* orig = r->originator) {
        FreeMsgIn(r);
        orig->status = TAVRO_ST_FAILED;
        UpTransCompleted(orig);
      } else if (!r->in_list) {
        FreeMsgIn(r);
      }
      break;
    case TAVRO_RS_MSG_DELIVERED:
      // Kept for duplicates, unless no retry can come.
      r->rcv_state = TAVRO_RS_MSG_DONE;
      // The state is already done, so RemoveMsgIn releases the record instead of marking it as
      // still held.
      if (r->service == TAVRO_SVC_UNACKD || r->originator != nullptr || !r->in_list) {
        if (r->in_list) {
          RemoveMsgIn(r);  // releases it
        } else {
          FreeMsgIn(r);
        }
      }
      break;
    case TAVRO_RS_REQ_DELIVERED_OUT:
    case TAVRO_RS_MSG_DELIVERED_OUT:
      FreeMsgIn(r);
      break;
    default:
      _ErrorFunctionLong(kRecordState, "Invalid RcvRec state in ConfirmMsgIn()");
      break;
  }
}

// ---- clean-up, domain change, reset -----------------------------------------------------------

void CleanUpRcvTable() {
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    RcvDev* rd = rcv_of(&unitCtx[i]);
    if (rd == nullptr) continue;
    for (TavroMsgIn*& head : rd->lists) {
      for (TavroMsgIn* k = head; k != nullptr;) {
        TavroMsgIn* older = k->older;
        if (RcvTimerExpired(k)) RemoveMsgIn(k);
        k = older;
      }
    }
  }
  // The timer fires once per start, so it is started again while any record is left.
  if (ulActiveRcvRec != 0) start_cleanup_timer();
}

int32_t CleanupTimerExpired(uint32_t) {
  g_cleanup_running = false;
  CleanUpRcvTable();
  return 1;
}

void ChangeDomain(const TavroDomainEntry* d, TavroMsgIn* r) {
  if (r->originator != nullptr) return;
  // Length 255 means no domain entry to move to: the own address becomes 0 and the frame keeps its
  // domain.
  if (d->length == 255) {
    r->own_subnet = r->own_node = 0;
    return;
  }
  const int code = cea709_domain_code_of(d->length);
  if (code < 0) {
    _ErrorFunctionLong(0x0004000A, "Invalid domain ID len in ChangeDomain()");
    return;
  }
  uint8_t* f = r->frame;
  const uint32_t old_dl = cea709_domain_length(f);
  const int32_t delta = int32_t(d->length) - int32_t(old_dl);
  const uint32_t off = PduOffset(r);
  if (int32_t(r->frame_length) + delta > int32_t(r->alloc_size)) return;
  // The PDU is moved before the new ID is written, as a longer ID would overwrite its start. Going
  // from a one-byte to a six-byte domain moves it by 5, from offset 7 to 12.
  std::memmove(f + off + delta, f + off, r->frame_length - off);
  const uint32_t dom_at = 2 + pbyAddrLen[cea709_addr_format(f)];
  std::memcpy(f + dom_at, d->id, d->length);
  f[1] = uint8_t((f[1] & ~CEA709_NPDU_DOMAIN_CODE) | code);
  r->frame_length = uint16_t(r->frame_length + delta);
  const uint32_t new_off = uint32_t(int32_t(off) + delta);
  // The offset in the status must follow the move, since PduOffset and tid_of read it from there.
  // status[0] stays as it was, so the record keeps its list and retries on the old domain still
  // match.
  r->status[1] = uint8_t((r->status[1] & CEA709_ST1_KEEP) | new_off << CEA709_ST1_PDU_OFFSET_SHIFT);
  if (r->apdu != nullptr) r->apdu += delta;
  if (r->data != nullptr) r->data += delta;
  r->own_subnet = d->subnet;
  r->own_node = uint8_t(d->node >> 1);
}

// Records the application holds are only unlinked and live on until it confirms them. The kept
// record stays in its list.
void ResetRcv(TavroUnitCtx* dev, TavroMsgIn* keep) {
  RcvDev* rd = rcv_of(dev);
  if (rd == nullptr) return;
  for (TavroMsgIn*& head : rd->lists) {
    for (TavroMsgIn* k = head; k != nullptr;) {
      TavroMsgIn* older = k->older;
      if (k != keep) RemoveMsgIn(k);
      k = older;
    }
  }
}

// ---- start and end ------------------------------------------------------------------------------

int InitRcv() {
  ulCleanUpTimerInterval = TavroMsToTicks(kCleanUpMs);
  if (_OssiTimerCreate(&cleanUpTimer) != OSSI_OK) {
    cleanUpTimer = 0;
    _ErrorFunctionLong(0x03020001, "Could not create CleanUpTimer");
    return -1;
  }
  int32_t count = stackInitGlobals.w[TAVRO_IP_RCV_BUFFERS];
  msgInBuffer = OssiBufferPoolCreate(uint32_t(sizeof(TavroMsgIn) + tiny_size()), uint32_t(std::max(0, count)), 0);
  if (msgInBuffer == nullptr) {
    _ErrorFunctionLong(0x03020002, "Could not create RcvRec buffer");
    return -1;
  }
  pTempMsgIn = nullptr;
  ulActiveRcvRec = 0;
  uiMsgInBufferFailedCnt = 0;
  g_cleanup_running = false;
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    // Zeroed memory makes every list empty. After a failure, what was already created is left for
    // CleanUpRcv.
    unitCtx[i].rcv = std::calloc(1, sizeof(RcvDev));
    if (unitCtx[i].rcv == nullptr) return -1;
  }
  return 0;
}

void CleanUpRcv() {
  if (cleanUpTimer != 0) _OssiTimerDelete(cleanUpTimer);
  cleanUpTimer = 0;
  OssiBufferPoolDestroy(msgInBuffer);
  msgInBuffer = nullptr;
  // The set-aside record came from the pool just destroyed, so its pointer is dropped and not
  // released.
  pTempMsgIn = nullptr;
  ulActiveRcvRec = 0;
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    std::free(unitCtx[i].rcv);
    unitCtx[i].rcv = nullptr;
  }
}
