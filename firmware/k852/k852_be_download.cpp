/*
 * Takes in a file that a tool pushes block by block, gathers it in one buffer and passes each full
 * or final buffer to a registered callback, whose return value decides how the session goes on.
 * Received pushes, timer expiries and configuration events all reach the module's handler in the
 * back-end's thread, which turns them into session events; one function then moves the state and
 * the timer. Calls from other threads are packed into synchronous configuration events, so they do
 * not touch the session themselves. Only the table of orphaned buffers is shared directly, with
 * dispatch off while a slot is taken or released. The module must be initialised and a callback
 * registered before a start can be accepted.
 */
#include "firmware/k852/k852_be_download.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/k852/k852_be.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/storage/fmw_update.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "k852_be_download.cpp";
// Windows and error codes are cut to their low 24 bits before they go into an answer: a callback
// result of -2 leaves as 0xFFFFFE.
constexpr uint32_t kU24 = 0x00FFFFFF;

// Session events.
constexpr uint32_t kEvRequest = 10;
constexpr uint32_t kEvResume = 11;
constexpr uint32_t kEvAbort = 12;

// Buffers of sessions that ended while the application held them: freed
// when the application resumes their download, that is when it is done
// with them.
struct Orphan {
  uint8_t type;
  uint32_t id;
  // Null marks a free slot; type and id are the key by which a resume finds the buffer.
  uint8_t* buffer;
};
constexpr int kOrphans = 4;
Orphan g_orphans[kOrphans];

// Takes over ownership of the buffer by copying the pointer. The caller must then clear the
// session without freeing it, as session_done does.
void orphan_add(const k852_dl_session& s) {
  {
    OssiDispatchOff off;
    for (Orphan& o : g_orphans) {
      if (o.buffer == nullptr) {
        o = Orphan{s.type, s.download_id, s.buffer};
        return;
      }
    }
  }
  // More held buffers than ever happen at once: one is kept for ever
  // rather than freed under its reader.
  CNIP_CHECK(kSrc, false);
}

// Empties the matching slots with dispatch off, so two threads cannot pick up the same pointer,
// and calls free only after dispatch is on again. The loop does not stop at the first match,
// because the same type and id may have been pushed and orphaned more than once.
void orphans_free(uint8_t type, uint32_t id) {
  uint8_t* gone[kOrphans] = {};
  {
    OssiDispatchOff off;
    for (int i = 0; i < kOrphans; ++i) {
      if (g_orphans[i].buffer != nullptr && g_orphans[i].type == type && g_orphans[i].id == id) {
        gone[i] = g_orphans[i].buffer;
        g_orphans[i] = Orphan{};
      }
    }
  }
  for (uint8_t* b : gone) std::free(b);
}

void reset_download() {
  for (Orphan& o : g_orphans) {
    std::free(o.buffer);
    o = Orphan{};
  }
}

uint32_t timeout_ticks() { return uint32_t(time_ms_to_ticks(K852_DL_TIMEOUT_MS)); }

const char* state_name(uint32_t s) {
  switch (s) {
    case K852_DL_ACTV:
      return "ACTV";
    case K852_DL_STALL:
      return "STALL";
    case K852_DL_FAIL:
      return "FAIL";
    case K852_DL_DONE:
      return "DONE";
    default:
      return "free";
  }
}

// An answer: the status and window, with the given ids, to one address.
void send_push_response(k852_bectx* be, uint32_t session_id, uint16_t req_id, uint8_t echo, uint32_t download_id,
                        uint8_t type, uint8_t status, uint32_t window, const cnip_addr& to, uint32_t xport,
                        bool* sent = nullptr) {
  // The status travels in the place where a request has its control code.
  k852_fmw_push r{session_id, download_id, req_id, echo, status, type, window & kU24, 0, nullptr};
  cnip_msg* m = k852_alloc_fmw_push_response(&r);
  if (sent != nullptr) *sent = false;
  if (m == nullptr) return;
  m->peer = to;
  m->dest_cnt = 1;
  // The destination list points into the message itself, so it stays valid for as long as the
  // message does and needs no memory of its own.
  m->dest_list = &m->peer;
  m->xport_flags = xport;
  CNIP_DBG(CNIP_DBG_K852, ": BE: send push response: type=0x%02x, id=0x%02x, status=%d\n", unsigned(type),
           unsigned(download_id), int(status));
  const int32_t rc = k852_bectx_xmt_msg(be, m);
  // The flag stays false both when no message could be allocated and when the transmission returns
  // a negative result; the start of a session depends on telling these from success.
  if (sent != nullptr) *sent = rc >= 0;
}

void answer_session(k852_bectx* be, const k852_dl_session& s, const k852_fmw_push& rq, uint8_t status,
                    uint32_t window) {
  send_push_response(be, s.session_id, rq.request_id, rq.echo, rq.download_id, rq.type, status, window,
                     cnip_addr{s.peer_ip, s.peer_port, 0}, s.xport);
}

// Matches only type and download id. A caller that must know whether the request comes from the
// session's own tool compares session id, address and position itself, so a second tool pushing
// the same download is refused and does not start another session.
k852_dl_session* k852_bectx_download_find(k852_dl_module* mod, uint8_t type, uint32_t id) {
  k852_dl_session& s = mod->session;
  if (s.state == K852_DL_FREE || s.session_id == 0 || s.type != type || s.download_id != id) return nullptr;
  return &s;
}

// Ends the session: its buffer freed (or kept for the application that
// still holds it), its timer deleted, the record cleared.
void session_done(k852_dl_session& s, bool held) {
  CNIP_DBG(CNIP_DBG_K852, ": BE: download type=%d, id=%d: DONE\n", int(s.type), int(s.download_id));
  if (held && s.buffer != nullptr) {
    orphan_add(s);
  } else {
    std::free(s.buffer);
  }
  if (s.timer > 0) cnip_rto_del(s.timer);
  // Clearing the record also sets the state to K852_DL_FREE, which is 0, and so opens the module
  // for the next start.
  s = k852_dl_session{};
}

void call_abort(k852_dl_module* mod, k852_bectx* be, const k852_dl_session& s) {
  if (mod->cb == nullptr) return;
  k852_fmw_push a{s.session_id, s.download_id, 0, 0, K852_FMW_ABORT, s.type, 0, 0, nullptr};
  mod->cb(be, &a, mod->user);
}

// Gives the buffer its new size, keeps what the session counted: false
// when the buffer is lost.
bool next_buffer(k852_dl_session& s, uint32_t window) {
  if (window != s.window) {
    // The old contents are no longer needed here, only the size matters. One byte is asked for
    // when the window is 0, since realloc with size 0 may return null and would look like a lack
    // of memory.
    auto* b = static_cast<uint8_t*>(std::realloc(s.buffer, window != 0 ? window : 1));
    if (b == nullptr) {
      // A failed realloc leaves the old block allocated, so it is freed here; the null pointer
      // keeps session_done from freeing it twice.
      std::free(s.buffer);
      s.buffer = nullptr;
      s.window = 0;
      return false;
    }
    s.buffer = b;
    s.window = window;
  }
  // The handed-over bytes move from the buffer's count to the file's count. The sum of both, which
  // is the position expected next, stays the same.
  s.stored += s.filled;
  s.filled = 0;
  return true;
}

// Returns the state that follows and sends the answer itself, except when the callback holds the
// buffer. With a window of 1000, a block of 600 is answered with a window of 400. A further block
// of 400 fills the buffer, which goes to the callback as position 0, length 1000. If that returns
// 500, the next buffer has 500 bytes and the tool must go on at position 1000.
uint32_t k852_bectx_download_store_block(k852_bectx* be, k852_dl_module* mod, k852_dl_session& s,
                                         const k852_fmw_push& rq) {
  const bool last = rq.control == K852_FMW_LAST;
  // The filled count does not exceed the window, so the subtraction cannot wrap, whereas adding
  // the length to the count could. An oversized block is not copied even in part.
  if (rq.length > s.window - s.filled) {
    answer_session(be, s, rq, K852_FMW_ST_FAILED, 0);
    return K852_DL_FAIL;
  }
  if (rq.length != 0) std::memcpy(s.buffer + s.filled, rq.data, rq.length);
  s.filled += rq.length;
  CNIP_DBG(CNIP_DBG_K852, ": BE: stored %d bytes for download type=0x%02x id=0x%02x, %d filled\n", int(rq.length),
           unsigned(s.type), unsigned(s.download_id), int(s.filled));
  if (s.filled < s.window && !last) {
    answer_session(be, s, rq, K852_FMW_ST_OK, s.window - s.filled);
    return K852_DL_ACTV;
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: hand over full buffer (%d bytes) for download type=0x%02x id=0x%02x\n", int(s.filled),
           unsigned(s.type), unsigned(s.download_id));
  k852_fmw_push full = rq;
  full.session_id = s.session_id;
  full.position = s.stored;
  full.length = s.filled;
  // The callback reads the session's own buffer, not a copy. Once it returns a positive window the
  // buffer is resized or filled again, so a callback that still needs the data must return 0.
  full.data = s.buffer;
  const int32_t r = mod->cb != nullptr ? mod->cb(be, &full, mod->user) : -1;
  CNIP_DBG(CNIP_DBG_K852, ": BE: download callback rc=%d\n", int(r));
  // No answer goes out here: the tool waits until the resume sends it. This test comes before the
  // one for the last block, so a final buffer can be held as well.
  if (r == 0) return K852_DL_STALL;
  if (r < 0) {
    answer_session(be, s, rq, K852_FMW_ST_FAILED, uint32_t(r) & kU24);
    return K852_DL_FAIL;
  }
  if (last) {
    answer_session(be, s, rq, K852_FMW_ST_OK, uint32_t(r));
    return K852_DL_DONE;
  }
  if (!next_buffer(s, uint32_t(r))) {
    answer_session(be, s, rq, K852_FMW_ST_FAILED, 0);
    return K852_DL_FAIL;
  }
  answer_session(be, s, rq, K852_FMW_ST_OK, s.window);
  return K852_DL_ACTV;
}

uint32_t k852_bectx_download_resume(k852_bectx* be, k852_dl_session& s, const k852_dl_resume& r) {
  CNIP_DBG(CNIP_DBG_K852, ": BE: resume download SID=0x%08x, push_win=%d, status=%d\n", unsigned(s.session_id),
           int(r.window), int(r.status));
  const cnip_addr to{s.peer_ip, s.peer_port, 0};
  // The request record is gone by the time of a resume, so the answer uses the request id kept in
  // the session and an echo of 0.
  auto answer = [&](uint8_t status, uint32_t window) {
    send_push_response(be, s.session_id, s.req_id, 0, r.download_id, r.type, status, window, to, s.xport);
  };
  if (r.status == K852_FMW_ST_ENDED) {
    answer(K852_FMW_ST_ENDED, 0);
    return K852_DL_DONE;
  }
  if (!next_buffer(s, r.window)) {
    answer(K852_FMW_ST_FAILED, r.window);
    return K852_DL_FAIL;
  }
  answer(r.status, r.window);
  // A failure the application reports ends what the tool can do: it aborts
  // or the session times out.
  return r.status == K852_FMW_ST_OK ? K852_DL_ACTV : K852_DL_FAIL;
}

// One event of the session: 10 a request (with its record), 11 a resume,
// 12 an abort.
void k852_bectx_process_dlsession_event(k852_bectx* be, k852_dl_module* mod, uint32_t event, const k852_fmw_push* rq,
                                        const k852_dl_resume* resume) {
  // The request record is set only for a request and the resume record only for a resume; each
  // branch may read just the one that belongs to its event. The next state is worked out first,
  // and timer and state are changed together at the end.
  k852_dl_session& s = mod->session;
  const uint32_t before = s.state;
  uint32_t next = before;
  if (event == kEvAbort) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: abort download internally.\n");
    call_abort(mod, be, s);
    next = K852_DL_DONE;
  } else if (event == kEvResume) {
    // A resume that finds the session in FAIL changes nothing, although the caller of the resume
    // still gets 0.
    if (before == K852_DL_ACTV || before == K852_DL_STALL) next = k852_bectx_download_resume(be, s, *resume);
  } else if (before == K852_DL_ACTV) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: PUSH request (ctrl %d) in state ACTV\n", int(rq->control));
    if (rq->control == K852_FMW_DATA || rq->control == K852_FMW_LAST) {
      next = k852_bectx_download_store_block(be, mod, s, *rq);
    } else if (rq->control == K852_FMW_ABORT) {
      k852_fmw_push a = *rq;
      if (mod->cb != nullptr) mod->cb(be, &a, mod->user);
      next = K852_DL_DONE;
    }
  } else if (before == K852_DL_STALL) {
    // The request is not answered or stored. Its id has already been noted in the session, so the
    // answer sent on resume carries the id of this latest request.
    CNIP_DBG(CNIP_DBG_K852, ": BE: PUSH request (ctrl %d) in state STALL\n", int(rq->control));
  } else if (before == K852_DL_FAIL && rq->control == K852_FMW_ABORT) {
    k852_fmw_push a = *rq;
    if (mod->cb != nullptr) mod->cb(be, &a, mod->user);
    next = K852_DL_DONE;
  }
  if (next == K852_DL_DONE) {
    // Only a shutdown aborts a session whose buffer the application holds.
    session_done(s, event == kEvAbort && before == K852_DL_STALL);
    // The record is already cleared: going on would work on a deleted timer and store DONE over
    // FREE, and no new session could start.
    return;
  }
  // The timer runs while the tool is to act: from the start and every plain
  // block in ACTV, and from the failure in FAIL (what the tool sends then
  // does not keep the session); never while the application holds the
  // buffer.
  if (next == K852_DL_STALL) {
    cnip_rto_stop(s.timer);
  } else if ((event == kEvRequest && before == K852_DL_ACTV && rq->control == K852_FMW_DATA) ||
             before == K852_DL_STALL || (next == K852_DL_FAIL && before != K852_DL_FAIL)) {
    // Leaving STALL has to start the timer again because entering it stopped it. The failure term
    // catches a last block that fails, which the first term leaves out.
    cnip_rto_after(s.timer, timeout_ticks());
  }
  if (next != before) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: download type=%d, id=%d: new state %d\n", int(s.type), int(s.download_id),
             int(next));
    CNIP_DBG(CNIP_DBG_K852, ": BE: download state %s\n", state_name(next));
  }
  s.state = next;
}

// Builds the session in a local record and copies it to the module only after the OK answer went
// out, so each early return leaves the module free for another start.
void k852_bectx_dlsession_start(k852_bectx* be, k852_dl_module* mod, const k852_fmw_push& rq, const cnip_msg* msg) {
  k852_dl_session& s = mod->session;
  if (s.state != K852_DL_FREE) return;  // one session at a time: no answer
  const cnip_addr from = msg->peer;
  auto refuse = [&]() {
    send_push_response(be, rq.session_id, rq.request_id, rq.echo, rq.download_id, rq.type, K852_FMW_ST_REFUSED, 0, from,
                       msg->xport_flags);
  };
  // These cases are refused before the callback is asked, so the application hears nothing of them
  // and needs no abort.
  if (rq.length != 0 || mod->cb == nullptr || rq.session_id == 0 || k852_bectx_config_locked(be)) return refuse();
  k852_fmw_push start = rq;
  const int32_t window = mod->cb(be, &start, mod->user);
  CNIP_DBG(CNIP_DBG_K852, ": BE: download callback rc=%d\n", int(window));
  // For a start the callback returns the size of the first window. Here 0 does not mean hold, as
  // it does for a full buffer, but a refusal.
  if (window <= 0) return refuse();
  k852_dl_session n{};
  n.buffer = static_cast<uint8_t*>(std::malloc(uint32_t(window)));
  // No timer is made without a buffer; -1 then marks it as absent for the cleanup below.
  n.timer = n.buffer != nullptr ? cnip_rto_add_context(mod, k852_be_module_evq(be), K852_EV_DOWNLOAD_TMR) : -1;
  n.session_id = rq.session_id;
  n.peer_ip = from.ip;
  n.peer_port = from.port;
  n.download_id = rq.download_id;
  n.type = rq.type;
  // In a start request the position field holds the size of the file.
  n.file_size = rq.position;
  n.window = uint32_t(window);
  n.req_id = rq.request_id;
  n.xport = msg->xport_flags;
  bool sent = false;
  if (n.buffer != nullptr && n.timer > 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: buffer of %d bytes allocated.\n", int(window));
    cnip_rto_after(n.timer, timeout_ticks());
    send_push_response(be, n.session_id, rq.request_id, rq.echo, rq.download_id, rq.type, K852_FMW_ST_OK,
                       uint32_t(window), from, n.xport, &sent);
  }
  if (!sent) {
    // The application took the start: it is told that it is over.
    std::free(n.buffer);
    if (n.timer > 0) cnip_rto_del(n.timer);
    call_abort(mod, be, n);
    // The tool is refused only when buffer or timer is missing. If the OK itself could not be
    // sent, no second answer is tried.
    if (n.buffer == nullptr || n.timer <= 0) refuse();
    return;
  }
  n.state = K852_DL_ACTV;
  s = n;
  CNIP_DBG(CNIP_DBG_K852, ": BE: new download type=0x%02x id=0x%02x, file size %d\n", unsigned(s.type),
           unsigned(s.download_id), int(s.file_size));
}

void k852_bectx_process_fmw_push(k852_bectx* be, k852_dl_module* mod, const cnip_msg* msg) {
  // Too short to name the download: nobody to answer.
  if (msg->payload_len < K852_FMW_PUSH_REQ_FIXED) return;
  k852_fmw_push rq{};
  const bool decoded = k852_buffer_to_fmw_push_req(msg->payload, msg->payload_len, &rq) != 0;
  // The session id comes from the packet header, not from the payload, so it is set apart from the
  // decoding.
  rq.session_id = cnip_rd32(msg->pkt + CNIP_HDR_SESSION_OFS);
  const cnip_addr from = msg->peer;
  if (!decoded) {
    // A block longer than the data that came: refused, nothing taken.
    k852_fmw_push head{};
    // With no decoded record, the ids are read straight from their fixed offsets in the payload;
    // the length check at the top is what permits these reads.
    head.download_id = cnip_rd32(msg->payload);
    head.request_id = cnip_rd16(msg->payload + 5);
    send_push_response(be, rq.session_id, head.request_id, msg->payload[8], head.download_id, msg->payload[10],
                       K852_FMW_ST_REFUSED, 0, from, msg->xport_flags);
    return;
  }
  k852_dl_session* s = k852_bectx_download_find(mod, rq.type, rq.download_id);
  if (s != nullptr) {
    // The position must equal all bytes taken so far. With 1000 stored and 600 filled only 1600 is
    // accepted; a repeated block at 1000 is refused and leaves the session and its timer as they
    // were.
    if (s->session_id == rq.session_id && s->peer_ip == from.ip && s->peer_port == from.port &&
        rq.position == s->stored + s->filled) {
      s->req_id = rq.request_id;
      k852_bectx_process_dlsession_event(be, mod, kEvRequest, &rq, nullptr);
    } else {
      send_push_response(be, rq.session_id, rq.request_id, rq.echo, rq.download_id, rq.type, K852_FMW_ST_REFUSED, 0,
                         from, msg->xport_flags);
    }
  } else if (rq.control != K852_FMW_START) {
    send_push_response(be, rq.session_id, rq.request_id, rq.echo, rq.download_id, rq.type, K852_FMW_ST_REFUSED, 0, from,
                       msg->xport_flags);
  } else {
    k852_bectx_dlsession_start(be, mod, rq, msg);
  }
  // The decoder's data block belongs to this function. Storing a block copies its bytes, so it can
  // go here whichever branch was taken.
  std::free(rq.data);
}

void k852_bectx_download_shutdown(k852_bectx* be, k852_dl_module* mod, bool leave) {
  // The abort comes first, while the module and its callback still exist, so the application
  // learns that its download is over.
  if (mod->session.state != K852_DL_FREE) k852_bectx_process_dlsession_event(be, mod, kEvAbort, nullptr, nullptr);
  if (leave && be->modules != nullptr) cnip_mod_unregister(be->modules, k852_be_download_process_event);
  CNIP_DBG(CNIP_DBG_K852, ": BE: download module shutdown.\n");
  // The module is gone after this call; the handler must return without using it again.
  std::free(mod);
}

int32_t download_config(k852_bectx* be, uint32_t code, const void* in, uint32_t size) {
  if (!k852_be_valid(be)) return -1;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(code, 0, in, size);
  if (ev == nullptr) return -1;
  int32_t r = k852_be_config_event_sync(be, ev);
  k852_be_cfg_event_release(ev);
  return r;
}

// The firmware update's push glue resumes the back-end through this.
void install_resume() { fmw_update_set_resume_fn(k852_be_download_resume); }

}  // namespace

// Returns 1 for an event that is dealt with and 0 for one that is left to others. Configuration
// events are shared by the back-end's modules, so an unknown code must give 0.
int k852_be_download_process_event(void* owner, void* event, void* user) {
  auto* be = static_cast<k852_bectx*>(owner);
  auto* ev = static_cast<evqueue_event*>(event);
  auto* mod = static_cast<k852_dl_module*>(user);
  switch (ev->type) {
    case K852_EV_RCV: {
      auto* msg = static_cast<const cnip_msg*>(ev->ptr);
      if (msg != nullptr && k852_msg_type(msg) == K852_PKT_FMW_PUSH) k852_bectx_process_fmw_push(be, mod, msg);
      return 0;  // the back-end frees it
    }
    case K852_EV_CONFIG: {
      auto* cfg = static_cast<k852_be_cfg_event*>(ev->ptr);
      if (!CNIP_CHECK(kSrc, cfg != nullptr)) return 0;
      switch (cfg->code) {
        case K852_CFG_DOWNLOAD_CB: {
          const auto* reg = static_cast<const k852_be_cb_reg*>(cfg->data);
          auto cb = reinterpret_cast<k852_be_download_cb>(reg->fn);
          int32_t r = -1;
          // A callback in place is not replaced: it has to be removed with a null one first,
          // otherwise the result is -1.
          if (mod->cb == nullptr || cb == nullptr) {
            mod->cb = cb;
            mod->user = reg->user;
            CNIP_DBG(CNIP_DBG_K852, ": BE: set download callback to %p\n", reg->fn);
            r = 0;
          }
          k852_be_config_event_done(cfg, r);
          return 1;
        }
        case K852_CFG_DOWNLOAD_RESUME: {
          const auto* r = static_cast<const k852_dl_resume*>(cfg->data);
          if (k852_bectx_download_find(mod, r->type, r->download_id) == nullptr) {
            CNIP_DBG(CNIP_DBG_K852, ": download not found: type %d, id %d\n", int(r->type), int(r->download_id));
            k852_be_config_event_done(cfg, -1);
            return 1;
          }
          k852_bectx_process_dlsession_event(be, mod, kEvResume, nullptr, r);
          k852_be_config_event_done(cfg, 0);
          return 1;
        }
        case K852_CFG_DOWNLOAD_SHUTDOWN:
          k852_bectx_download_shutdown(be, mod, true);
          k852_be_config_event_done(cfg, 0);
          return 1;
        default:
          return 0;
      }
    }
    case K852_EV_DOWNLOAD_TMR:
      // The timer was created with the module as its context, which identifies the expiry as this
      // module's. The state is checked because the session may have ended while the expiry was
      // waiting in the queue.
      if (ev->ptr == mod && mod->session.state != K852_DL_FREE) {
        k852_bectx_process_dlsession_event(be, mod, kEvAbort, nullptr, nullptr);
      }
      return 1;
    case K852_EV_MOD_SHUTDOWN:
      k852_bectx_download_shutdown(be, mod, false);
      return 1;
    default:
      return 0;
  }
}

int32_t k852_be_download_init(k852_bectx* be) {
  if (!k852_be_valid(be)) return -22;
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  // The queue is required already here because every session's timer posts its expiry to it.
  if (reg == nullptr || k852_be_module_evq(be) == nullptr) return -1;
  auto* mod = static_cast<k852_dl_module*>(std::calloc(1, sizeof(k852_dl_module)));
  if (mod == nullptr) return -12;
  int r = 0;
  {
    // The owner thread walks the registry; the module joins between two of
    // its events.
    OssiDispatchOff off;
    r = cnip_mod_register(reg, k852_be_download_process_event, mod);
  }
  if (r != 0) {
    std::free(mod);
    return -1;
  }
  return 0;
}

int32_t k852_be_register_download_cb(k852_bectx* be, void*, k852_be_download_cb cb, void* user) {
  k852_be_cb_reg reg{reinterpret_cast<void*>(cb), user};
  return download_config(be, K852_CFG_DOWNLOAD_CB, &reg, sizeof reg);
}

int k852_be_download_resume(void* handle, uint8_t type, uint32_t id, uint32_t window, uint8_t status) {
  // The application is done with the buffer of a session that ended under
  // it.
  orphans_free(type, id);
  auto* be = static_cast<k852_bectx*>(handle);
  const k852_dl_resume r{id, status, type, window};
  return download_config(be, K852_CFG_DOWNLOAD_RESUME, &r, sizeof r);
}

int32_t k852_be_download_shutdown(k852_bectx* be) {
  return download_config(be, K852_CFG_DOWNLOAD_SHUTDOWN, nullptr, 0);
}

BSP_STARTUP_ENTRY(k852_be_download, "k852_be_download", 40, install_resume, reset_download);
