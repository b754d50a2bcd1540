/*
 * Copies a file, or a set of block states and NV values, from this node to the twin's diagnostic
 * node. A caller takes the one semaphore without waiting, fills in the job and wakes the router's
 * thread, which starts the work. From there each message's response or completion comes back
 * through RedXferPacketIn, is matched by its tag and drives a step function that sends the next
 * message or ends the job. Both kinds of transfer share the semaphore and the twin's address, so
 * one runs at a time. An ending job stores its result, makes its outstanding messages stale and
 * gives the semaphore back; RedXferInit must have run first.
 */
#include "firmware/lonmark/redxfer.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/ftinitiator.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"

namespace {

// The twin runs the same firmware: its first NVs are the node object's.
constexpr int32_t kNviRequest = 0;
constexpr int32_t kNvoStatus = 1;
constexpr int32_t kNviFileReq = 2;
constexpr int32_t kNvoFileStat = 3;

constexpr uint8_t kFetch = 0x73;
constexpr uint8_t kFetchOk = 0x33;
constexpr uint8_t kQueryNvCfg = 0x68;
constexpr uint8_t kQueryNvCfgOk = 0x28;
constexpr uint8_t kExtended = 0x70;
constexpr uint8_t kExtendedOk = 0x30;
constexpr uint8_t kEnumerate = 0x26;
constexpr uint8_t kNvConfigEntries = 5;
// Lies above the 14-bit selector range, so update() refuses it with FB_EINVAL when a selector was
// not learned.
constexpr uint16_t kNoSelector = 0xFFFF;
constexpr uint32_t kTag = 0x52584652;  // in app[0] of the transfers' messages
constexpr int kNotRunning = 14;
constexpr uint32_t kPollSeconds = 2;
constexpr uint32_t kInitiatorSeconds = 30;
constexpr uint16_t kClientTimeoutMs = 10000;
// A fetch answer carries the NV index before the value, so a complete file status answer is 28
// bytes long.
constexpr uint32_t kFileStatusSize = 27;

constexpr uint32_t kXferFailed = 1;   // a file step failed
constexpr uint32_t kParamFailed = 13;
constexpr uint32_t kNotRun = 10000;

// What a message of a transfer was sent for.
enum Op : uint8_t {
  F_QUERY_FILE_REQ = 1,
  F_ENUM_FILE_REQ,
  F_QUERY_REQUEST,
  F_ENUM_REQUEST,
  F_HOLD_STATUS,
  F_FETCH_STATUS,
  F_HOLD_DISABLE,
  F_FILE_REQ,
  F_FETCH_FILE_STAT,
  F_RELEASE,
  P_QUERY_REQUEST,
  P_ENUM_REQUEST,
  P_QUERY_NV,
  P_ENUM_NV,
  P_OWN_STATUS_REQ,
  P_OWN_FETCH_STATUS,
  P_TWIN_OBJ,
  P_OWN_FETCH_NV,
  P_TWIN_NV,
};
// Relies on the order of Op: the F_ values must stay contiguous and apart from the P_ values,
// because this range decides which transfer a returning message belongs to.
constexpr bool file_op(uint8_t op) { return op >= F_QUERY_FILE_REQ && op <= F_RELEASE; }

// Status of a selector query, as its continuation is handed it.
constexpr int SEL_OK = 0;
constexpr int SEL_NO_ANSWER = 13;
constexpr int SEL_REFUSED = 16;
constexpr int SEL_BAD_LENGTH = 10000;

// State of the file transfer. The flags start, fti_timer and end_pending are set elsewhere and
// acted upon in RedXferHandleEvent.
struct FileXfer {
  RedTwinXferStatus status;
  int16_t file_index;
  // Block at the twin that is kept disabled during the transfer; a negative value means that none
  // is held.
  int16_t object;
  // 0 idle, 1 accepted, 2 learning the twin's selectors, 3 holding its block, 4 opening, 5 under
  // way, 6 sender closing, 7 releasing the block. The timer handling in RedXferHandleEvent depends
  // on 4, 5 and 6.
  uint32_t step;
  bool start;           // the start waits for the thread
  bool object_disabled;  // this transfer disabled the twin's block
  bool fti_timer;        // the initiator's timer fired
  bool end_pending;      // the initiator ended the transfer: close it in the thread
  int end_code;
  FbTimer poll;
  TavroFtInitiator* fti;
  // Selectors of nviFileReq: this one serves initiator client 0, the local node, and twin_file_req
  // serves client 1, the twin.
  uint16_t own_file_req;
  uint16_t twin_file_req;
  uint16_t twin_request;
  // Counted up at the end of each transfer and carried in the message tag, so that a late answer
  // to a finished transfer does not move the next one.
  uint8_t gen;
  TavroMsgOut* answered;  // the request whose response was handled
};

struct ParamXfer {
  RedTwinXferStatus status;
  RedTwinParamSet set;
  bool start;
  uint16_t own_request;
  uint16_t twin_request;
  // Runs parallel to set.nvs: twin_sel[i] is the twin's selector for the NV set.nvs[i].
  uint16_t twin_sel[RED_XFER_MAX_NVS];
  // This counter and the two below run down to 0, and the item in work is at counter - 1. An item
  // is counted off after its success.
  uint32_t missing;
  uint32_t blocks_left;
  uint32_t nvs_left;
  bool first_phase;
  bool enumerate;
  uint8_t gen;
  TavroMsgOut* answered;
  uint16_t object;  // of the block in progress
};

struct Xfer {
  bool ready;
  OssiSemId sem;
  uint8_t address[8];
  FileXfer file;
  ParamXfer params;
};

Xfer g_x;

// Until the twin router hands its side over: no block.
constexpr RedXferTwinOps kNoRouter{
    [] { return FB_EOS; },
    [] {},
    []() -> KdiHandle { return 0; },
    [] { return false; },
    [] { return false; },
    []() -> OssiThreadId { return 0; },
    []() -> uint32_t { return 0; },
    []() -> uint32_t { return 0; },
};
// Never null: without a router the kNoRouter operations stand in, whose lock fails and whose
// started() is false.
const RedXferTwinOps* g_router = &kNoRouter;

// Holds the router's lock for a scope. Taking it can fail, so ok() tells whether the state may be
// used, and the destructor unlocks only what was taken.
class Locked {
 public:
  Locked() : held_(g_router->lock() == 0) {}
  ~Locked() {
    if (held_) g_router->unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_;
};

// ---- messages ---------------------------------------------------------------------------
void own_dest(uint8_t* dest) {
  std::memset(dest, 0, TAVRO_ADDR_SIZE);
  dest[1] = 1;  // address type 0: the node itself
}

// The stored entry has 8 bytes; the rest of the longer destination stays zero.
void twin_dest(uint8_t* dest) {
  std::memset(dest, 0, TAVRO_ADDR_SIZE);
  std::memcpy(dest, g_x.address, sizeof g_x.address);
}

// Packs op, client and generation into one word. F_FETCH_FILE_STAT (9) for client 1 in generation
// 3 gives 0x00030109, which RedXferPacketIn takes apart again.
uint32_t tag_of(uint8_t op, uint8_t client) {
  const uint8_t gen = file_op(op) ? g_x.file.gen : g_x.params.gen;
  return uint32_t(op) | uint32_t(client) << 8 | uint32_t(gen) << 16;
}

// 0 sent; 12 no packet; 16 the node is not configured or does not run;
// 10000 refused.
int send_packet(TavroMsgOut* m, const uint8_t* dest, uint8_t op, uint8_t client) {
  std::memcpy(m->dest, dest, TAVRO_ADDR_SIZE);
  m->app[0] = kTag;
  m->app[1] = tag_of(op, client);
  const int r = TavroSendPacket(m);
  if (r != 0) {
    // A packet that was not accepted is still owned here and is freed, so callers must not touch
    // it after either outcome.
    TavroFree(m);
    return r == kNotRunning ? FB_EBUSY : FB_EOS;
  }
  TavroFlushPackets();
  return 0;
}

// Sends a request to the twin or to the own node. A return of 0 means only that it went out; the
// answer arrives later in RedXferPacketIn under the same op.
int request(bool to_twin, uint8_t code, const uint8_t* data, uint32_t length, uint8_t op, uint8_t client = 0) {
  if (!g_router->configured()) return FB_EBUSY;
  TavroMsgOut* m = TavroInitReqOut(g_router->node(), nullptr, int32_t(length), -1, 0, 0, code);
  if (m == nullptr) return FB_ENOMEM;
  if (length != 0) std::memcpy(TavroGetDataPointer(m), data, length);
  uint8_t dest[TAVRO_ADDR_SIZE];
  to_twin ? twin_dest(dest) : own_dest(dest);
  return send_packet(m, dest, op, client);
}

// An NV update by selector: message code 0x80 and the selector's top six
// bits, the selector's low byte, then the value.
int update(bool to_twin, uint16_t selector, const uint8_t* value, uint32_t length, uint8_t op, uint8_t client = 0) {
  if (!g_router->configured()) return FB_EBUSY;
  if (selector > 0x3FFF) return FB_EINVAL;
  // Selector 0x1234 gives code 0x92 and the first data byte 0x34.
  const uint8_t code = uint8_t(0x80 | (selector >> 8 & 0x3F));
  TavroMsgOut* m = TavroInitMsgOut(g_router->node(), nullptr, int32_t(length + 1), -1, 0, 0, code, TAVRO_SVC_ACKD);
  if (m == nullptr) return FB_ENOMEM;
  uint8_t* d = TavroGetDataPointer(m);
  d[0] = uint8_t(selector);
  std::memcpy(d + 1, value, length);
  uint8_t dest[TAVRO_ADDR_SIZE];
  to_twin ? twin_dest(dest) : own_dest(dest);
  return send_packet(m, dest, op, client);
}

int query_nv(bool to_twin, int32_t nv, uint8_t op) {
  const uint8_t d[1] = {uint8_t(nv)};
  return request(to_twin, kQueryNvCfg, d, 1, op);
}

// The other way to learn a selector, for a twin that refuses query_nv. The index is sent as two
// bytes, high byte first, and the answer names the NV it describes.
int enumerate_nv(int32_t first, uint8_t op) {
  const uint8_t d[4] = {kEnumerate, kNvConfigEntries, uint8_t(first >> 8), uint8_t(first)};
  return request(true, kExtended, d, 4, op);
}

int fetch_nv(bool to_twin, int32_t nv, uint8_t op, uint8_t client = 0) {
  const uint8_t d[1] = {uint8_t(nv)};
  return request(to_twin, kFetch, d, 1, op, client);
}

// The value written to nviRequest: the object number, high byte first, then the request code.
int object_request(bool to_twin, uint16_t selector, uint16_t object, uint8_t what, uint8_t op) {
  const uint8_t v[3] = {uint8_t(object >> 8), uint8_t(object), what};
  return update(to_twin, selector, v, sizeof v, op);
}

// Reads the own NV table directly, without a message. The selector sits in bits 2 to 15 of the
// word: 0x48D0 gives 0x1234.
bool own_selector(int32_t nv, uint16_t* out) {
  TavroNvConfig cfg{};
  if (TavroAccessNv(g_router->node(), nv, &cfg) != 0) return false;
  *out = uint16_t((cfg.word >> 2) & 0x3FFF);
  return true;
}

// A selector query's result: (status, selector, NV index).
struct SelResult {
  int status;
  uint16_t selector;
  uint16_t index;
};

// Turns either kind of answer into one result. A null response means that the request ended
// unanswered; a wrong code is kept apart as SEL_REFUSED because the callers may then change to
// enumeration. In the 3-byte form the top two bits of the first byte are masked off: 0xD2, 0x34
// gives 0x1234.
SelResult selector_of(const TavroMsgIn* in, bool enumerate) {
  if (in == nullptr) return {SEL_NO_ANSWER, kNoSelector, 0};
  if (in->code != (enumerate ? kExtendedOk : kQueryNvCfgOk)) return {SEL_REFUSED, kNoSelector, 0};
  const uint8_t* d = in->data;
  if (enumerate) {
    if (in->length != 10) return {SEL_BAD_LENGTH, kNoSelector, 0};
    return {SEL_OK, uint16_t(snvt_get16(d + 2) & 0x3FFF), snvt_get16(d)};
  }
  if (in->length != 3) return {SEL_BAD_LENGTH, kNoSelector, 0};
  return {SEL_OK, uint16_t((d[0] & 0x3F) << 8 | d[1]), 0};
}

// The object status of a fetch answer of nvoStatus, when it names the object.
bool object_status(const TavroMsgIn* in, uint16_t object, bool* disabled) {
  // Seven bytes are the NV index, a two-byte object number and four bytes of flags. The object
  // number is compared because nvoStatus may describe another object by the time it is fetched.
  if (in == nullptr || in->code != kFetchOk || in->length != 7 || in->data[0] != kNvoStatus) return false;
  const uint8_t* d = in->data + 1;
  if (snvt_get16(d) != object) return false;
  SNVT_obj_status st{};
  st.object_id = object;
  st.flags[0] = snvt_mirror(d[2]);
  *disabled = SNVT_obj_status_get(&st, OBJ_ST_DISABLED);
  return true;
}

// ---- the file transfer --------------------------------------------------------------------
void give_back() { _OssiSemRelease(g_x.sem); }

// Common end of a file transfer. The semaphore goes back last, since another caller may take it at
// once.
void file_done(uint32_t result) {
  FileXfer& f = g_x.file;
  f.status.result = result;
  f.status.running = 0;
  f.step = 0;
  ++f.gen;
  give_back();
}

void close_initiator() {
  FileXfer& f = g_x.file;
  if (f.fti != nullptr) TavroFtInitiatorClose(f.fti);
  // Cleared so that file request and file status messages still on their way find no initiator and
  // are dropped in file_step.
  f.fti = nullptr;
  FbTimerDelete(&f.poll);
}

// The end of a file transfer: the twin's block enabled again when this
// transfer disabled it.  A release that cannot be sent ends the transfer
// with 1, so that no transfer is left holding the semaphore.
void terminate(uint32_t result) {
  FileXfer& f = g_x.file;
  close_initiator();
  // Stored before the release is sent: the F_RELEASE step reads it back when the twin has
  // confirmed.
  f.status.result = result;
  if (f.object_disabled) {
    // Cleared before sending, so that the enable is asked for once even if the release fails.
    f.object_disabled = false;
    f.step = 7;
    if (object_request(true, f.twin_request, uint16_t(f.object), RQ_ENABLE, F_RELEASE) == 0) return;
    file_done(kXferFailed);
    return;
  }
  file_done(result);
}

void fail_file() { terminate(kXferFailed); }

// Leaves only a flag and an event; the initiator's expiry function is called later from
// RedXferHandleEvent.
void xfer_timer(TavroFtInitiator*, uintptr_t) {
  g_x.file.fti_timer = true;
  _OssiEventSend(g_router->thread(), g_router->file_event());
}

// Lets the initiator write a 12-byte file request to one of its two clients. The client number
// travels in the tag, so that the completion can be reported for the right one.
int file_req_sender(TavroFtInitiator*, const uint8_t* data, uintptr_t client) {
  if (!g_router->configured()) return FB_EBUSY;
  const FileXfer& f = g_x.file;
  return update(client == 1, client == 1 ? f.twin_file_req : f.own_file_req, data, 12, F_FILE_REQ, uint8_t(client));
}

// The initiator's events and end.  The end is taken in the thread's next
// turn, outside the initiator's own call.
void xfer_notify(TavroFtInitiator*, const TavroFtTransaction*, int code, uintptr_t) {
  FileXfer& f = g_x.file;
  switch (code) {
    case FTI_EV_RCV_OPEN_SENT:
      f.step = 4;
      return;
    case FTI_EV_UNDERWAY: {
      // Step 5 turns on the polling of the own file status in RedXferHandleEvent; leaving it for
      // step 6 stops the polling.
      f.step = 5;
      FbTimerArm(&f.poll, kPollSeconds * time_ticks_per_second());
      return;
    }
    case FTI_EV_SENDER_CLOSING:
      f.step = 6;
      FbTimerCancel(&f.poll);
      return;
    case FTI_EV_CHUNK_SENT:
    case FTI_EV_RECEIVERS_DONE:
      return;  // under way still
    // Each code not listed above counts as the end, and the code itself becomes the transfer's
    // result.
    default:
      f.end_pending = true;
      f.end_code = code;
      _OssiEventSend(g_router->thread(), g_router->file_event());
      return;
  }
}

// Opens the initiator with the own node as client 0 and the twin as client 1, and starts the copy.
// Reached only when the twin's block is disabled or none is to be held.
void start_xfer() {
  FileXfer& f = g_x.file;
  uint8_t domain[TAVRO_DOMAIN_ENTRY] = {};
  if (!g_router->configured() || TavroAccessDomain(g_router->node(), 0, domain) != 0 || domain[8] == 0xFF) {
    fail_file();
    return;
  }
  // Created before the initiator, because xfer_notify arms this timer as soon as the transfer is
  // under way.
  if (FbTimerCreate(&f.poll, g_router->thread(), g_router->file_event()) != 0) {
    fail_file();
    return;
  }
  TavroFtInitiatorOpenRec rec{};
  rec.node = g_router->node();
  rec.timer_fn = xfer_timer;
  rec.req_fn[0] = rec.req_fn[1] = file_req_sender;
  rec.req_user[0] = 0;
  rec.req_user[1] = 1;
  rec.done_fn = xfer_notify;
  rec.interval = int32_t(kInitiatorSeconds * time_ticks_per_second());
  std::memcpy(rec.domain_id, domain, 6);
  rec.subnet = domain[6];
  // The node number is in the upper seven bits: 0x0B gives node 5.
  rec.node_id = uint8_t(domain[7] >> 1);
  rec.domain_length = domain[8];
  f.fti = TavroFtInitiatorOpen(&rec);
  if (f.fti == nullptr) {
    fail_file();
    return;
  }
  TavroFtTransaction t{};
  t.operation = FTI_OP_TRANSFER;
  t.client = 0;
  // The same file index is used at both ends.
  t.file_index[0] = t.file_index[1] = uint16_t(f.file_index);
  t.rcv.type = 1;
  // The receiver's address is unpacked from the twin's table entry: 0x0B in byte 1 gives domain 1
  // and member 5; retry and transmit timer are the upper halves of bytes 2 and 3.
  t.rcv.domain = g_x.address[1] & 1;
  t.rcv.member = uint8_t(g_x.address[1] >> 1);
  t.rcv.retry = uint8_t(g_x.address[2] >> 4);
  t.rcv.tx_timer = uint8_t(g_x.address[3] >> 4);
  t.rcv.subnet = g_x.address[4];
  t.timeout = kClientTimeoutMs;
  // Set before the start, so that a step set by xfer_notify is not overwritten afterwards.
  f.step = 4;
  if (TavroFtInitiatorStart(f.fti, &t) != 0) fail_file();
}

void file_start() {
  FileXfer& f = g_x.file;
  f.start = false;
  // Forget the selectors of an earlier transfer, which may have gone to another twin.
  f.twin_file_req = f.twin_request = kNoSelector;
  if (!own_selector(kNviFileReq, &f.own_file_req)) {
    fail_file();
    return;
  }
  f.step = 2;
  if (query_nv(true, kNviFileReq, F_QUERY_FILE_REQ) != 0) fail_file();
}

// The twin's nviRequest is known: the block to hold is asked for its state.
void hold_block() {
  FileXfer& f = g_x.file;
  f.step = 3;
  if (f.object < 0) {
    start_xfer();
    return;
  }
  if (object_request(true, f.twin_request, uint16_t(f.object), RQ_UPDATE_STATUS, F_HOLD_STATUS) != 0) fail_file();
}

// A message of the file transfer came back: its response (in) or its
// completion (in null, m's status says how it went).
void file_step(uint8_t op, uint8_t client, TavroMsgOut* m, TavroMsgIn* in) {
  // Each step before the initiator runs either sends exactly one message or fails the transfer. A
  // path that did neither would leave the semaphore taken, as nothing else would move the job on.
  FileXfer& f = g_x.file;
  // Decides the steps that sent an NV update, which have no response; query and fetch steps judge
  // the response itself.
  const bool ok = m->status == TAVRO_ST_SUCCEEDED;
  switch (op) {
    case F_QUERY_FILE_REQ: {
      const SelResult s = selector_of(in, false);
      if (s.status == SEL_OK) {
        f.twin_file_req = s.selector;
        if (query_nv(true, kNviRequest, F_QUERY_REQUEST) != 0) fail_file();
      } else if (s.status == SEL_REFUSED) {
        // A refusal means that this twin does not answer the plain query, so both selectors are
        // then learned by enumeration.
        if (enumerate_nv(kNviFileReq, F_ENUM_FILE_REQ) != 0) fail_file();
      } else {
        fail_file();
      }
      return;
    }
    case F_ENUM_FILE_REQ: {
      const SelResult s = selector_of(in, true);
      // Enumeration may answer with a later NV; its selector would send the file request to the
      // wrong variable.
      if (s.status != SEL_OK || s.index != kNviFileReq) return fail_file();
      f.twin_file_req = s.selector;
      if (enumerate_nv(kNviRequest, F_ENUM_REQUEST) != 0) fail_file();
      return;
    }
    case F_ENUM_REQUEST:
    case F_QUERY_REQUEST: {
      const SelResult s = selector_of(in, op == F_ENUM_REQUEST);
      if (s.status != SEL_OK || (op == F_ENUM_REQUEST && s.index != kNviRequest)) return fail_file();
      f.twin_request = s.selector;
      hold_block();
      return;
    }
    case F_HOLD_STATUS:
      if (!ok) return fail_file();
      // The completion says only that the request arrived; the block's state has to be fetched
      // from nvoStatus.
      if (fetch_nv(true, kNvoStatus, F_FETCH_STATUS) != 0) fail_file();
      return;
    case F_FETCH_STATUS: {
      bool disabled = false;
      if (!object_status(in, uint16_t(f.object), &disabled)) return fail_file();
      // A block found disabled is left that way: object_disabled stays false, so terminate() does
      // not enable it at the end.
      if (disabled) {
        start_xfer();
        return;
      }
      // Set before the request goes out: if the disable took effect but its confirmation was lost,
      // terminate() still enables the block again.
      f.object_disabled = true;
      if (object_request(true, f.twin_request, uint16_t(f.object), RQ_DISABLED, F_HOLD_DISABLE) != 0) fail_file();
      return;
    }
    case F_HOLD_DISABLE:
      if (!ok) return fail_file();
      start_xfer();
      return;
    case F_FILE_REQ:
      if (f.fti == nullptr) return;
      // After a delivered request the client's file status is fetched at once. A fetch that cannot
      // be sent does not end the transfer.
      if (TavroFtInitiatorNvReqCompl(f.fti, client, ok ? 1 : 0) == 0 && f.fti != nullptr && g_router->configured()) {
        fetch_nv(client == 1, kNvoFileStat, F_FETCH_FILE_STAT, client);
      }
      return;
    case F_FETCH_FILE_STAT:
      if (in != nullptr && f.fti != nullptr && in->code == kFetchOk && in->length == 1 + kFileStatusSize &&
          in->data[0] == kNvoFileStat) {
        TavroFtInitiatorNvStatUpd(f.fti, client, in->data + 1, kFileStatusSize);
      }
      return;
    case F_RELEASE:
      // A failed release overrides the result of the copy, because the twin's block may still be
      // disabled.
      file_done(ok ? f.status.result : kXferFailed);
      return;
    default:
      return;
  }
}

// ---- the parameter copy -------------------------------------------------------------------
void params_done(uint32_t result) {
  ParamXfer& p = g_x.params;
  p.status.result = result;
  p.status.running = 0;
  ++p.gen;
  give_back();
}

// Picks the next piece of work from the counters: the twin's nviRequest selector, the selectors of
// the NVs, the block states, then the NV values. All selectors are learned before anything is
// written, so a failed lookup leaves the twin unchanged. With three NVs the lookups go to nvs[2],
// nvs[1] and nvs[0].
void next_param_action() {
  ParamXfer& p = g_x.params;
  int r = 0;
  if (p.first_phase) {
    r = p.enumerate ? enumerate_nv(kNviRequest, P_ENUM_REQUEST) : query_nv(true, kNviRequest, P_QUERY_REQUEST);
  } else if (p.missing > 0) {
    const int32_t nv = int32_t(p.set.nvs[p.missing - 1]);
    r = p.enumerate ? enumerate_nv(nv, P_ENUM_NV) : query_nv(true, nv, P_QUERY_NV);
  } else if (p.blocks_left > 0) {
    p.object = uint16_t(p.set.blocks[p.blocks_left - 1]);
    r = object_request(false, p.own_request, p.object, RQ_UPDATE_STATUS, P_OWN_STATUS_REQ);
  } else if (p.nvs_left > 0) {
    r = fetch_nv(false, int32_t(p.set.nvs[p.nvs_left - 1]), P_OWN_FETCH_NV);
  } else {
    // An empty set also ends here with 0, after the lookup of nviRequest alone.
    params_done(0);
    return;
  }
  if (r != 0) params_done(kParamFailed);
}

void params_start() {
  ParamXfer& p = g_x.params;
  p.start = false;
  if (!own_selector(kNviRequest, &p.own_request)) {
    params_done(kNotRun);
    return;
  }
  p.enumerate = false;
  p.missing = p.set.nv_count;
  p.blocks_left = p.set.block_count;
  p.nvs_left = p.set.nv_count;
  p.first_phase = true;
  next_param_action();
}

// Handles one answer of the parameter copy. A case that breaks has finished its item and goes on
// to next_param_action(); one that returns either waits for a further message or has ended the
// copy.
void param_step(uint8_t op, TavroMsgOut* m, TavroMsgIn* in) {
  ParamXfer& p = g_x.params;
  const bool ok = m->status == TAVRO_ST_SUCCEEDED;
  switch (op) {
    case P_QUERY_REQUEST:
    case P_ENUM_REQUEST: {
      const SelResult s = selector_of(in, op == P_ENUM_REQUEST);
      if (op == P_QUERY_REQUEST && s.status == SEL_REFUSED) {
        // Possible only at this first query; a refusal at a later NV query ends the copy with 13.
        p.enumerate = true;  // the twin is asked by enumeration from now on
        next_param_action();
        return;
      }
      if (s.status != SEL_OK || (op == P_ENUM_REQUEST && s.index != kNviRequest)) return params_done(kParamFailed);
      p.twin_request = s.selector;
      p.first_phase = false;
      break;
    }
    case P_QUERY_NV:
    case P_ENUM_NV: {
      const SelResult s = selector_of(in, op == P_ENUM_NV);
      // An enumeration answers the first NV from the index on: it counts
      // only when it is the NV asked for.
      if (s.status != SEL_OK || (op == P_ENUM_NV && s.index != p.set.nvs[p.missing - 1])) {
        return params_done(kParamFailed);
      }
      p.twin_sel[p.missing - 1] = s.selector;
      --p.missing;
      break;
    }
    case P_OWN_STATUS_REQ:
      if (!ok) return params_done(kParamFailed);
      // A block takes three messages: a status request to the own node, this fetch of its answer,
      // and the request that gives the twin's block the same enabled or disabled state.
      if (fetch_nv(false, kNvoStatus, P_OWN_FETCH_STATUS) != 0) params_done(kParamFailed);
      return;
    case P_OWN_FETCH_STATUS: {
      bool disabled = false;
      if (!object_status(in, p.object, &disabled)) return params_done(kParamFailed);
      if (object_request(true, p.twin_request, p.object, disabled ? RQ_DISABLED : RQ_ENABLE, P_TWIN_OBJ) != 0) {
        params_done(kParamFailed);
      }
      return;
    }
    case P_TWIN_OBJ:
      if (!ok) return params_done(kParamFailed);
      --p.blocks_left;
      break;
    case P_OWN_FETCH_NV: {
      const uint32_t nv = p.set.nvs[p.nvs_left - 1];
      // The answer must name the NV that was asked for, otherwise a foreign value would be written
      // to the twin.
      if (in == nullptr || in->code != kFetchOk || in->length < 1 || in->data[0] != uint8_t(nv)) {
        return params_done(kParamFailed);
      }
      // The index byte is left out: an answer of 5 bytes writes a 4-byte value. The same position
      // in twin_sel belongs to this NV.
      if (update(true, p.twin_sel[p.nvs_left - 1], in->data + 1, in->length - 1u, P_TWIN_NV) != 0) {
        params_done(kParamFailed);
      }
      return;
    }
    case P_TWIN_NV:
      if (!ok) return params_done(kParamFailed);
      --p.nvs_left;
      break;
    default:
      return;
  }
  next_param_action();
}

// Accepts only a subnet/node entry (type 1) with non-zero node and subnet. Null is tested first,
// before the bytes are read.
bool good_address(const uint8_t* a) { return a != nullptr && a[0] == 1 && (a[1] >> 1) != 0 && a[4] != 0; }

}  // namespace

int RedXferInit(const RedXferTwinOps* twin) {
  g_router = twin != nullptr ? twin : &kNoRouter;
  // A repeated init deletes the old semaphore before the memset below wipes its handle.
  if (g_x.ready) _OssiSemDelete(g_x.sem);
  std::memset(&g_x, 0, sizeof g_x);
  if (_OssiSemCreate(&g_x.sem, 1) != OSSI_OK) return FB_ENOMEM;
  g_x.ready = true;
  // Distinguishes a copy that has not run from one that ended with 0.
  g_x.params.status.result = kNotRun;
  return 0;
}

void RedXferShutdown() {
  close_initiator();
  if (g_x.ready) _OssiSemDelete(g_x.sem);
  g_x.ready = false;
}

// Takes messages carrying this module's tag and sent from the router's node. A return of 0 leaves
// the packet with the caller; with 1 it has been released.
int RedXferPacketIn(void* packet) {
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  TavroMsgOut* m = nullptr;
  TavroMsgIn* in = nullptr;
  if (kind == TAVRO_PK_MSG_OUT || kind == TAVRO_PK_REQ_OUT) m = static_cast<TavroMsgOut*>(packet);
  if (kind == TAVRO_PK_RESP_IN) {
    in = static_cast<TavroMsgIn*>(packet);
    m = in->request;
  }
  if (m == nullptr || m->app[0] != kTag || m->handle != g_router->node()) return 0;
  const uint8_t op = uint8_t(m->app[1]);
  const uint8_t client = uint8_t(m->app[1] >> 8);
  const uint8_t gen = uint8_t(m->app[1] >> 16);
  const bool file = file_op(op);
  // A message counts only while its transfer runs and its generation matches. A stale one is still
  // released and reported as consumed.
  const bool current = file ? g_x.file.status.running != 0 && gen == g_x.file.gen
                            : g_x.params.status.running != 0 && gen == g_x.params.gen;
  TavroMsgOut** answered = file ? &g_x.file.answered : &g_x.params.answered;
  if (current) {
    if (kind == TAVRO_PK_RESP_IN) {
      *answered = m;
      file ? file_step(op, client, m, in) : param_step(op, m, in);
    } else if (kind == TAVRO_PK_REQ_OUT) {
      // A request's end: its answer was handled already, or none came.
      if (*answered != m) file ? file_step(op, client, m, nullptr) : param_step(op, m, nullptr);
      // A request brings its response first and its completion afterwards. Remembering the
      // answered request keeps the completion from being taken for a missing answer and running
      // the step twice.
      if (*answered == m) *answered = nullptr;
    } else {
      file ? file_step(op, client, m, nullptr) : param_step(op, m, nullptr);
    }
  }
  TavroConfirmPacket(packet);
  return 1;
}

int RedXferHandleEvent(uint32_t bits) {
  Locked lock;
  if (!lock.ok()) return FB_EOS;
  if (!g_x.ready) return 0;
  if ((bits & g_router->file_event()) != 0) {
    FileXfer& f = g_x.file;
    if (f.start) file_start();
    // Taken before the timer flag: terminate() closes the initiator, so an expiry that came with
    // the end finds fti null and is ignored.
    if (f.end_pending) {
      f.end_pending = false;
      terminate(uint32_t(f.end_code));
    }
    if (f.fti_timer) {
      f.fti_timer = false;
      // An expiry in another step is dropped; in step 5 the poll below watches the transfer.
      if (f.fti != nullptr && (f.step == 4 || f.step == 6)) TavroFtInitiatorTimerExp(f.fti);
    }
    if (FbTimerDue(&f.poll) && f.step == 5) {
      // Every two seconds the own node's file status is fetched and handed to the initiator as
      // client 0. The timer is armed again even if the fetch could not be sent.
      fetch_nv(false, kNvoFileStat, F_FETCH_FILE_STAT, 0);
      FbTimerArm(&f.poll, kPollSeconds * time_ticks_per_second());
    }
  }
  if ((bits & g_router->param_event()) != 0 && g_x.params.start) params_start();
  return 0;
}

// Accepts a file transfer and returns before it has begun; the outcome is read with
// RedTwinObjGetXferFileStatus. FB_EBUSY also means that a parameter copy is running. From a
// successful return on, the semaphore belongs to the transfer and is given back by file_done().
int RedTwinObjXferFileToTwin(const uint8_t* twin_address8, int16_t file_index, int16_t twin_object_index) {
  if (!good_address(twin_address8) || !g_router->started() || !g_x.ready) return FB_EINVAL;
  if (_OssiSemObtain(g_x.sem, OSSI_NO_WAIT) != OSSI_OK) return FB_EBUSY;
  {
    Locked lock;
    if (!lock.ok()) {
      give_back();
      return FB_EOS;
    }
    FileXfer& f = g_x.file;
    std::memcpy(g_x.address, twin_address8, sizeof g_x.address);
    f.status = RedTwinXferStatus{1, 0};
    f.file_index = file_index;
    f.object = twin_object_index;
    f.step = 1;
    f.object_disabled = false;
    f.end_pending = f.fti_timer = false;
    // The completion after a transfer's last response is already stale and does not clear this
    // pointer; a new request at the same address would then seem answered.
    f.answered = nullptr;
    f.start = true;
  }
  if (_OssiEventSend(g_router->thread(), g_router->file_event()) != OSSI_OK) {
    Locked lock;
    // Withdrawn, so that a later event does not start a transfer whose semaphore has been given
    // back.
    g_x.file.start = false;
    g_x.file.status = RedTwinXferStatus{0, kXferFailed};
    g_x.file.step = 0;
    give_back();
    return FB_EOS;
  }
  return 0;
}

int RedTwinObjGetXferFileStatus(RedTwinXferStatus* status) {
  if (status == nullptr || !g_router->started() || !g_x.ready) return FB_EINVAL;
  // The lock keeps the running flag and the result of one moment together.
  Locked lock;
  if (!lock.ok()) return FB_EOS;
  *status = g_x.file.status;
  return 0;
}

// Accepts a parameter copy in the same manner as the file transfer. The counts are checked against
// the array sizes because the steps index set and twin_sel by them.
int RedTwinObjXferParamsToTwin(const uint8_t* twin_address8, const RedTwinParamSet* set) {
  if (!good_address(twin_address8) || set == nullptr || set->block_count > RED_XFER_MAX_BLOCKS ||
      set->nv_count > RED_XFER_MAX_NVS || !g_router->started() || !g_x.ready) {
    return FB_EINVAL;
  }
  if (_OssiSemObtain(g_x.sem, OSSI_NO_WAIT) != OSSI_OK) return FB_EBUSY;
  {
    Locked lock;
    if (!lock.ok()) {
      give_back();
      return FB_EOS;
    }
    ParamXfer& p = g_x.params;
    std::memcpy(g_x.address, twin_address8, sizeof g_x.address);
    p.status = RedTwinXferStatus{1, kNotRun};
    // Copied whole, as the steps read it long after this call has returned.
    p.set = *set;
    p.answered = nullptr;
    p.start = true;
  }
  if (_OssiEventSend(g_router->thread(), g_router->param_event()) != OSSI_OK) {
    Locked lock;
    // As for the file: no start may stay pending once the semaphore is free.
    g_x.params.start = false;
    g_x.params.status = RedTwinXferStatus{0, kNotRun};
    give_back();
    return FB_EOS;
  }
  return 0;
}

int RedTwinObjGetXferParamsStatus(RedTwinXferStatus* status) {
  if (status == nullptr || !g_router->started() || !g_x.ready) return FB_EINVAL;
  Locked lock;
  if (!lock.ok()) return FB_EOS;
  *status = g_x.params.status;
  return 0;
}

namespace {
// Leaves ready false, so both transfer calls answer FB_EINVAL until RedXferInit has created the
// semaphore.
void redxfer_reset() { std::memset(&g_x, 0, sizeof g_x); }
}  // namespace

BSP_STARTUP_ENTRY(lonmark_redxfer, "redxfer", 80, nullptr, redxfer_reset);
