/*
 * Runs one file transfer transaction at a time between two clients as a state machine that writes
 * requests and positions through the user's callbacks and moves on when statuses, write
 * completions or timer expiries come back. A copy opens the receivers, then the sender, waits for
 * the end status, and closes the sender before the receivers. Random access stops after the open
 * with ra_open set, and later seek or close transactions work on the pair left open. Start refuses
 * work unless the state is idle, and results reach the user through done_fn, sometimes before the
 * call that caused them has returned.
 */
#include "firmware/lonmark/ftinitiator.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

// A copy whose sender reports the end first passes OPEN_RCV, OPEN_SND, UNDERWAY, CLOSE_SND and
// CLOSE_RCV, then returns to IDLE. RCV_DONE is entered when the receivers report the end before
// the sender, CHUNK_SENT when the sender of a chunk reports first. ST_IDLE must stay 0, because
// Open relies on calloc to set it.
enum State : int {
  ST_IDLE,
  ST_LOOKUP,
  ST_OPEN_RCV,
  ST_OPEN_SND,
  ST_UNDERWAY,
  ST_CLOSE_SND,
  ST_CLOSE_RCV,
  ST_RCV_DONE,
  ST_CHUNK_SENT,
  ST_SEEK_RCV,
  ST_SEEK_SND,
};

// Shared by all initiators; null sends the output to stdout.
FILE* g_diag;
bool g_debug;

}  // namespace

struct TavroFtInitiator {
  TavroFtInitiatorOpenRec rec;
  TavroFtTransaction t;
  int state;
  // Set while an opened random access pair is kept between transactions; seek and close are
  // refused without it.
  bool ra_open;
  OssiTimerId timer;
  int expected;   // receivers
  // Receivers that have answered in the current phase; it goes back to 0 when a phase completes so
  // that the next phase counts afresh.
  int answered;
  // What both sides must report for a good open: FS_XFER_UNDERWAY for a copy, FS_SEEK_WAIT for
  // random access. Later states also read it to tell the two kinds apart, so seek and close must
  // leave it unchanged.
  uint8_t open_status;
  uint8_t end_status;
  // First failure of the transaction, kept through the closing steps and reported at the end; 0
  // while nothing has failed.
  int exit_status;
  SNVT_file_req req[2];
  SNVT_file_status status[2];
  SNVT_file_pos pos[2];
};

namespace {

void dbg(const TavroFtInitiator* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dbg(const TavroFtInitiator* f, const char* fmt, ...) {
  if (!g_debug) return;
  FILE* out = g_diag != nullptr ? g_diag : stdout;
  std::fprintf(out, "INITIATOR (%p) DBG: ", static_cast<const void*>(f));
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fflush(out);
}

// The transaction's client is the sender and the other one the receiver: client 1 gives sender 1
// and receiver 0.
int sender(const TavroFtInitiator* f) { return f->t.client & 1; }
int receiver(const TavroFtInitiator* f) { return 1 - sender(f); }

// Called by the timer, so it changes no state and just signals the user, who then calls
// TavroFtInitiatorTimerExp from the owner thread.
void fired(OssiTimerId, void* user) {
  auto* f = static_cast<TavroFtInitiator*>(user);
  f->rec.timer_fn(f, f->rec.timer_user);
}

// Restarts the one timer, cancelling first so that a deadline from an earlier step can't fire into
// the new one. A negative interval means no timer at all, and 0 is raised to 1 tick.
void arm(TavroFtInitiator* f) {
  if (f->rec.interval < 0) return;
  dbg(f, "Starting timer with interval %lu\n", static_cast<unsigned long>(f->rec.interval));
  _OssiTimerCancel(f->timer);
  _OssiTimerFireAfter(f->timer, f->rec.interval == 0 ? 1u : uint32_t(f->rec.interval), fired, f);
}

void cancel(TavroFtInitiator* f) {
  dbg(f, "Canceling timer\n");
  _OssiTimerCancel(f->timer);
}

// Clears the stored status before the request goes out. The duplicate check in
// TavroFtInitiatorNvStatUpd then lets the client's answer through even when it equals the status
// before the request. Clearing after the callback could wipe an answer delivered from inside it.
int write_request(TavroFtInitiator* f, int client) {
  dbg(f, "Updating NV FileRequest on client %d\n", client);
  uint8_t net[12];
  SNVT_hton(SNVT_FILE_REQ, &f->req[client], net);
  f->status[client].status = FS_NUL;
  return f->rec.req_fn[client](f, net, f->rec.req_user[client]);
}

int write_position(TavroFtInitiator* f, int client) {
  dbg(f, "Updating NV FilePos on client %d\n", client);
  uint8_t net[6];
  SNVT_hton(SNVT_FILE_POS, &f->pos[client], net);
  return f->rec.pos_fn[client](f, net, f->rec.pos_user[client]);
}

// The state is idle before done_fn runs, so the callback may start the next transaction at once.
// Nothing may touch the transaction after that call.
void end(TavroFtInitiator* f, int code) {
  dbg(f, "Terminating transaction with status %d\n", code);
  cancel(f);
  f->state = ST_IDLE;
  f->rec.done_fn(f, &f->t, code, f->rec.done_user);
}

void event(TavroFtInitiator* f, int code) { f->rec.done_fn(f, &f->t, code, f->rec.done_user); }

// The first nonzero code wins. After a failure with 16, a later timeout with 7 leaves 16 in place,
// so the user sees the original cause.
void take_exit(TavroFtInitiator* f, int code) {
  dbg(f, "Old exitStatus was %d\n", f->exit_status);
  if (f->exit_status == 0) f->exit_status = code;
  dbg(f, "New exitStatus is %d\n", f->exit_status);
}

// Last step of a transaction: a clean exit status asks the receivers to close the file, a failure
// asks them to delete it. A write that can't be sent will bring no completion, so the transaction
// ends right here.
void close_receiver(TavroFtInitiator* f, int code) {
  dbg(f, "Closing receiver(s) with status %d\n", code);
  take_exit(f, code);
  f->state = ST_CLOSE_RCV;
  const int r = receiver(f);
  if (f->exit_status != 0) {
    dbg(f, "Backing out\n");
    f->req[r].request = FT_RQ_DELETE;
  } else {
    dbg(f, "Closing ok\n");
    f->req[r].request = FT_RQ_CLOSE;
  }
  arm(f);
  if (write_request(f, r) != 0) end(f, f->exit_status);
}

// Closes the sender; the completion of this write leads to close_receiver, which is why the
// receivers are not touched here.
void close_sender(TavroFtInitiator* f, int code) {
  dbg(f, "Closing sender with status %d\n", code);
  take_exit(f, code);
  f->state = ST_CLOSE_SND;
  const int s = sender(f);
  f->req[s].request = FT_RQ_CLOSE;
  arm(f);
  event(f, FTI_EV_SENDER_CLOSING);
  // The event callback just above may have moved the state on, in which case this write would be
  // out of place. If the write fails, no completion will come, so the receivers are closed
  // directly.
  if (f->state == ST_CLOSE_SND && write_request(f, s) != 0) close_receiver(f, f->exit_status);
}

// Builds an open request for one client. The receiver address goes into the sender's request; for
// a receiver it stays zeroed.
SNVT_file_req open_request(const TavroFtInitiator* f, int client, uint8_t code, bool with_address) {
  SNVT_file_req r{};
  r.request = code;
  r.file_index = f->t.file_index[client];
  r.timeout = f->t.timeout;
  r.authenticate = f->t.authenticate;
  r.priority = f->t.priority;
  if (with_address) r.rcv = f->t.rcv;
  return r;
}

// Tells whether a status belongs to this initiator's session on the expected file. The full 6
// domain bytes are compared whatever the domain length is, so unused bytes in rec.domain_id must
// match those the client reports.
bool for_me(const TavroFtInitiator* f, int client, const SNVT_file_status& s) {
  return s.domain_length == f->rec.domain_length && std::memcmp(s.domain_id, f->rec.domain_id, 6) == 0 &&
         s.subnet == f->rec.subnet && s.node == f->rec.node_id && s.file_index == f->t.file_index[client];
}

// Called once the expected number of receivers has opened, so that no data is sent before they are
// ready.
void start_sender(TavroFtInitiator* f) {
  dbg(f, "Start up sender\n");
  f->state = ST_OPEN_SND;
  const int s = sender(f);
  const bool ra = f->open_status == FS_SEEK_WAIT;
  f->req[s] = open_request(f, s, ra ? FT_RQ_RA_READ : FT_RQ_READ, true);
  if (f->t.rcv.type == 1) {
    dbg(f, "rcvAddr is SUBNET/NODE (domain=%d,node=%d,subnet=%d)\n", f->t.rcv.domain, f->t.rcv.member,
        f->t.rcv.subnet);
  } else {
    dbg(f, "rcvAddr is GROUP (domain=%d,group=%d,member=%d,size=%d)\n", f->t.rcv.domain, f->t.rcv.subnet,
        f->t.rcv.member, f->t.rcv.type & 0x7F);
  }
  arm(f);
  // The sender did not get the request, so there is just the receiver side to back out.
  if (write_request(f, s) != 0) close_receiver(f, 8);
}

// A status from the receiver(s) at the end of a transfer or chunk.
void receivers_answer(TavroFtInitiator* f, uint8_t st, int next_state) {
  // One receiver with a wrong end status fails the whole transaction with 16, without waiting for
  // the others.
  if (st != f->end_status) {
    close_sender(f, 16);
    return;
  }
  // With 3 expected receivers the first two answers return here and the third one goes on.
  if (++f->answered < f->expected) return;
  f->answered = 0;
  if (next_state == ST_RCV_DONE) {
    f->state = ST_RCV_DONE;
    event(f, FTI_EV_RECEIVERS_DONE);
  } else if (f->open_status == FS_XFER_UNDERWAY) {
    close_sender(f, 0);
  } else {
    end(f, 0);
  }
}

// Advances the machine on a new status. Each case tests who sent it first, because the same status
// value has a different meaning from the sender and from a receiver.
void on_status(TavroFtInitiator* f, int client, const SNVT_file_status& s) {
  const int snd = sender(f);
  const bool from_sender = client == snd;
  const uint8_t st = s.status;
  switch (f->state) {
    case ST_LOOKUP:
      if (client != (f->t.client & 1)) return;
      // A finished-transfer status for our own session is a late answer from earlier work, so the
      // lookup keeps waiting for its real result.
      if (st == FS_XFER_OK && for_me(f, client, s)) return;
      if (st == FS_LOOKUP_OK) {
        std::memcpy(f->t.lookup_result->name, s.dir_entry, 16);
        f->t.lookup_result->size = s.size;
        f->t.lookup_result->type = s.type;
        end(f, 0);
      } else {
        end(f, st == FS_LOOKUP_ERR ? 5 : 2);
      }
      return;
    case ST_OPEN_RCV:
      if (from_sender) {
        dbg(f, "Is from wrong client\n");
        return;
      }
      // The receiver reports a session of another initiator or another file. The transaction ends
      // with 12 and no close is written, since that would hit the other session.
      if (!for_me(f, client, s)) {
        dbg(f, "Response is not for me\n");
        end(f, 12);
        return;
      }
      if (st == FS_XFER_OK) {
        dbg(f, "Delayed response\n");
        return;
      }
      if (st != f->open_status) {
        dbg(f, "Open failed\n");
        close_receiver(f, 15);
        return;
      }
      if (++f->answered < f->expected) {
        dbg(f, "Waiting for some more receiver responses\n");
        return;
      }
      dbg(f, "All receivers open -> check sender\n");
      f->answered = 0;
      // Sender statuses that arrive while the receivers open are stored but not acted on, so the
      // stored value is checked again before the sender is asked to open.
      if (f->status[snd].status == FS_XFER_UNDERWAY || f->status[snd].status == FS_SEEK_WAIT) {
        dbg(f, "Sender busy\n");
        close_receiver(f, 6);
        return;
      }
      start_sender(f);
      return;
    case ST_OPEN_SND:
      if (!from_sender) {
        if (st != f->open_status) {
          close_sender(f, 12);
          return;
        }
        receivers_answer(f, st, ST_RCV_DONE);
        return;
      }
      if (!for_me(f, client, s)) {
        close_receiver(f, 6);
        return;
      }
      if (st == FS_XFER_OK) return;
      if (st != f->open_status) {
        close_receiver(f, 9);
        return;
      }
      // The copy itself runs without a timer; the next one is armed when closing begins.
      cancel(f);
      if (f->open_status == FS_XFER_UNDERWAY) {
        f->state = ST_UNDERWAY;
        f->answered = 0;
        event(f, FTI_EV_UNDERWAY);
      } else {
        // Random access ends its transaction here with both files still open. The idle state plus
        // ra_open is what lets a seek or close follow.
        f->ra_open = true;
        end(f, 0);
      }
      return;
    case ST_UNDERWAY:
      if (from_sender) {
        if (st != f->end_status) {
          close_sender(f, 10);
        } else if (f->open_status == FS_XFER_UNDERWAY) {
          close_sender(f, 0);
        } else {
          f->state = ST_CHUNK_SENT;
          event(f, FTI_EV_CHUNK_SENT);
        }
        return;
      }
      receivers_answer(f, st, ST_RCV_DONE);
      return;
    case ST_RCV_DONE:
      if (!from_sender) return;
      if (f->open_status == FS_XFER_UNDERWAY) {
        close_sender(f, 0);
      } else {
        end(f, 0);
      }
      return;
    case ST_CHUNK_SENT:
      if (from_sender) return;
      receivers_answer(f, st, ST_CHUNK_SENT);
      return;
    case ST_SEEK_RCV:
      if (from_sender) {
        if (st == f->open_status) {
          f->state = ST_SEEK_SND;
        } else {
          close_sender(f, 17);
        }
        return;
      }
      if (st != FS_XFER_UNDERWAY) {
        close_sender(f, 17);
        return;
      }
      if (++f->answered < f->expected) return;
      f->answered = 0;
      // The receivers have accepted their position by now, so the sender can be given its own. The
      // two offsets may differ, while the length is the same for both sides.
      f->pos[snd] = {f->t.snd_position, f->t.length};
      f->state = ST_SEEK_SND;
      arm(f);
      if (write_position(f, snd) != 0) close_sender(f, 8);
      return;
    case ST_SEEK_SND:
      if (from_sender) {
        if (st == FS_XFER_UNDERWAY) {
          f->state = ST_UNDERWAY;
          f->answered = 0;
        } else if (st == FS_SEEK_WAIT) {
          f->state = ST_CHUNK_SENT;
          event(f, FTI_EV_CHUNK_SENT);
        } else {
          close_sender(f, 11);
        }
        return;
      }
      if (st == FS_XFER_UNDERWAY) return;
      if (st == FS_SEEK_WAIT) {
        end(f, 0);
      } else {
        close_sender(f, 11);
      }
      return;
    default:
      return;
  }
}

// Puts back just the diagnostic settings; initiators belong to whoever opened them and are not
// tracked here.
void initiator_reset() {
  g_diag = nullptr;
  g_debug = false;
}

}  // namespace

void TavroFtInitiatorSetDiag(FILE* stream, bool debug) {
  g_diag = stream;
  g_debug = debug;
}

// Copies the record, so the caller's may go away, though the callbacks and user values in it must
// stay valid. The position callbacks may be null here; a random access open checks them later.
TavroFtInitiator* TavroFtInitiatorOpen(const TavroFtInitiatorOpenRec* rec) {
  if (rec == nullptr || rec->timer_fn == nullptr || rec->req_fn[0] == nullptr || rec->req_fn[1] == nullptr ||
      rec->done_fn == nullptr) {
    return nullptr;
  }
  auto* f = static_cast<TavroFtInitiator*>(std::calloc(1, sizeof(TavroFtInitiator)));
  if (f == nullptr) return nullptr;
  if (_OssiTimerCreate(&f->timer) != OSSI_OK) {
    std::free(f);
    return nullptr;
  }
  f->rec = *rec;
  for (int k = 0; k < 2; ++k) {
    f->req[k].request = FT_RQ_NONE;
    f->status[k].status = FS_NUL;
  }
  dbg(f, "New FT initiator created\n");
  return f;
}

// An error return means the transaction was not accepted. Once accepted, the call returns 0 and
// failures come through done_fn, possibly from inside this call, such as code 14 when the first
// receiver write can't be sent.
int TavroFtInitiatorStart(TavroFtInitiator* f, const TavroFtTransaction* t) {
  if (f == nullptr || t == nullptr) return FB_EINVAL;
  dbg(f, "Starting new transaction (operation=%d)\n", t->operation);
  if (f->state != ST_IDLE) {
    dbg(f, "Initiator is busy (state=%d)\n", f->state);
    return FB_EBUSY;
  }
  if (t->client > 1) return FB_EINVAL;
  const int c = t->client;
  switch (t->operation) {
    case FTI_OP_LOOKUP:
      if (t->lookup_result == nullptr) return FB_EINVAL;
      break;
    case FTI_OP_TRANSFER:
      break;
    case FTI_OP_RA_OPEN:
      if (f->rec.pos_fn[0] == nullptr || f->rec.pos_fn[1] == nullptr) return FB_ENOTCONF;
      break;
    case FTI_OP_SEEK:
    case FTI_OP_CLOSE:
      if (!f->ra_open) return FB_EINVAL;
      // Both sides must be waiting for a position, which shows that the previous chunk is over on
      // each of them.
      if (f->status[0].status != FS_SEEK_WAIT || f->status[1].status != FS_SEEK_WAIT) return FB_EBUSY;
      break;
    default:
      return FB_ENOTCONF;
  }
  if (t->operation == FTI_OP_SEEK || t->operation == FTI_OP_CLOSE) {
    // The pair stays what it was opened with; only the chunk is new.
    f->t.rcv_position = t->rcv_position;
    f->t.snd_position = t->snd_position;
    f->t.length = t->length;
    f->t.operation = t->operation;
  } else {
    f->t = *t;
  }
  f->exit_status = 0;
  f->answered = 0;
  const int snd = sender(f), rcv = receiver(f);
  switch (t->operation) {
    case FTI_OP_LOOKUP: {
      dbg(f, "Transaction is lookup\n");
      const uint8_t last = f->status[c].status;
      if (last != FS_NUL && last != FS_XFER_OK && last != FS_LOOKUP_OK) {
        dbg(f, "Client %u busy (status=%s)\n", unsigned(c), SNVT_file_status2str(last));
        f->state = ST_LOOKUP;
        end(f, 2);
        return 0;
      }
      f->state = ST_LOOKUP;
      f->req[c] = {};
      f->req[c].request = FT_RQ_LOOKUP;
      f->req[c].file_index = f->t.file_index[0];
      // A lookup takes its index from entry 0 whichever client is asked. It is copied to the
      // client's own entry because for_me compares against that one: for client 1, file_index[1]
      // becomes file_index[0].
      f->t.file_index[c] = f->t.file_index[0];
      arm(f);
      if (write_request(f, c) != 0) end(f, 4);
      return 0;
    }
    case FTI_OP_TRANSFER:
    case FTI_OP_RA_OPEN: {
      const bool ra = t->operation == FTI_OP_RA_OPEN;
      dbg(f, ra ? "Transaction is RA open\n" : "Transaction is transfer\n");
      f->ra_open = false;
      f->open_status = ra ? FS_SEEK_WAIT : FS_XFER_UNDERWAY;
      f->end_status = ra ? FS_SEEK_WAIT : FS_XFER_OK;
      f->state = ST_OPEN_RCV;
      const uint8_t last = f->status[snd].status;
      if (last == FS_XFER_UNDERWAY || last == FS_SEEK_WAIT) {
        dbg(f, "Client %u busy (status=%s)\n", unsigned(snd), SNVT_file_status2str(last));
        end(f, 6);
        return 0;
      }
      // For a group the low 7 bits hold the size and one less is expected: 0x84 gives 4 - 1 = 3
      // answers. A group of size 1 would give 0, so the count is raised to 1.
      f->expected = (t->rcv.type & 0x80) != 0 ? int(t->rcv.type & 0x7F) - 1 : 1;
      if (f->expected < 1) f->expected = 1;
      f->req[rcv] = open_request(f, rcv, ra ? FT_RQ_RA_WRITE : FT_RQ_WRITE, false);
      arm(f);
      if (write_request(f, rcv) != 0) {
        end(f, 14);
        return 0;
      }
      if (!ra) event(f, FTI_EV_RCV_OPEN_SENT);
      return 0;
    }
    case FTI_OP_SEEK:
      f->state = ST_SEEK_RCV;
      f->pos[rcv] = {t->rcv_position, t->length};
      arm(f);
      if (write_position(f, rcv) != 0) close_sender(f, 14);
      return 0;
    case FTI_OP_CLOSE:
      f->ra_open = false;
      close_sender(f, 0);
      return 0;
    default:
      return FB_ENOTCONF;
  }
}

// Stopping is usually not finished on return: the closing writes still need their completions
// before done_fn reports the end.
int TavroFtInitiatorStop(TavroFtInitiator* f) {
  if (f == nullptr) return FB_EINVAL;
  dbg(f, "Stopping transaction (state=%d)\n", f->state);
  switch (f->state) {
    case ST_IDLE:
      if (f->ra_open) {
        f->ra_open = false;
        // Start was not called for this close, so a failure code left by the previous transaction
        // has to be cleared here, or the receivers would be told to delete the file.
        f->exit_status = 0;
        close_sender(f, 0);
      } else {
        end(f, FTI_STOPPED);
      }
      break;
    case ST_LOOKUP:
      end(f, FTI_STOPPED);
      break;
    case ST_OPEN_RCV:
      // The sender has not been asked for anything yet, so the receiver side alone is closed.
      close_receiver(f, FTI_STOPPED);
      break;
    case ST_OPEN_SND:
    case ST_UNDERWAY:
    case ST_SEEK_RCV:
    case ST_SEEK_SND:
      close_sender(f, FTI_STOPPED);
      break;
    default:
      break;
  }
  return 0;
}

int TavroFtInitiatorClose(TavroFtInitiator* f) {
  if (f == nullptr) return FB_EINVAL;
  dbg(f, "Closing FT initiator\n");
  // Stopping may arm the timer, so it has to come before the timer is deleted. The memory is freed
  // without waiting for the closing writes; their completions must not be passed in with this
  // pointer.
  if (f->state != ST_IDLE) TavroFtInitiatorStop(f);
  _OssiTimerDelete(f->timer);
  std::free(f);
  return 0;
}

int TavroFtInitiatorNvStatUpd(TavroFtInitiator* f, uint32_t client, const uint8_t* status, uint32_t length) {
  if (f == nullptr || client > 1 || status == nullptr || length != 27) {
    if (f != nullptr) dbg(f, "nviFileStatus update invalid (client %u)\n", unsigned(client));
    return FB_EINVAL;
  }
  SNVT_file_status s{};
  SNVT_file_status_ntoh(&s, status, length);
  dbg(f, "nviFileStatus update received, nviFileStatus for client %u is %s\n", unsigned(client),
      SNVT_file_status2str(s.status));
  // The members of a group all answer with the same status: while they are
  // counted an equal status is another member's answer, not a repeat.
  const bool counting = f->expected > 1 && int(client) == receiver(f) && f->state != ST_IDLE;
  if (!counting && std::memcmp(&s, &f->status[client], sizeof s) == 0) {
    dbg(f, "Duplicate update -> discard (client=%u, status=%s)\n", unsigned(client), SNVT_file_status2str(s.status));
    return 0;
  }
  // Store before acting: on_status may write a request and so reset this entry to FS_NUL, and
  // storing afterwards would undo that.
  f->status[client] = s;
  dbg(f, "State is %d\n", f->state);
  on_status(f, int(client), s);
  return 0;
}

// For opens and lookups a good completion just means the request arrived, and progress waits for
// the status. For closes the completion itself is the signal to go on.
int TavroFtInitiatorNvReqCompl(TavroFtInitiator* f, uint32_t client, int success) {
  if (f == nullptr || client > 1) return FB_EINVAL;
  dbg(f, "NV FileRequest for client %d completes with success=%d\n", int(client), success);
  switch (f->state) {
    case ST_LOOKUP:
      if (!success) end(f, 4);
      return 0;
    case ST_OPEN_RCV:
      if (!success) close_receiver(f, 14);
      return 0;
    case ST_OPEN_SND:
      if (!success) close_sender(f, 8);
      return 0;
    case ST_CLOSE_SND:
      // Success is not looked at: the receivers must be closed even if the sender could not be
      // reached.
      close_receiver(f, f->exit_status);
      return 0;
    case ST_CLOSE_RCV:
      end(f, f->exit_status);
      return 0;
    default:
      return FB_EOS;
  }
}

// A failed position write backs out through the sender, with 14 for the receivers' position and 8
// for the sender's. Completions that arrive while idle or closing are accepted and ignored.
int TavroFtInitiatorNvPosCompl(TavroFtInitiator* f, uint32_t client, int success) {
  if (f == nullptr || client > 1) return FB_EINVAL;
  dbg(f, "NV FilePos for client %d completes with success=%d\n", int(client), success);
  switch (f->state) {
    case ST_SEEK_RCV:
      if (!success) close_sender(f, 14);
      return 0;
    case ST_SEEK_SND:
      if (!success) close_sender(f, 8);
      return 0;
    case ST_IDLE:
    case ST_CLOSE_SND:
    case ST_CLOSE_RCV:
      return 0;
    default:
      return FB_EOS;
  }
}

// Turns silence into a failure code for the state that was waiting: 3 for a lookup, 13 for
// receivers, 7 for the sender's open, close or seek. take_exit still keeps an earlier failure.
int TavroFtInitiatorTimerExp(TavroFtInitiator* f) {
  if (f == nullptr) return FB_EINVAL;
  dbg(f, "Timer expired\n");
  const bool transfer = f->open_status == FS_XFER_UNDERWAY;
  switch (f->state) {
    case ST_LOOKUP:
      end(f, 3);
      break;
    case ST_OPEN_RCV:
    case ST_CLOSE_RCV:
      close_receiver(f, 13);
      break;
    case ST_RCV_DONE:
      // The sender never said it finished: the copy is not known complete.
      close_sender(f, 10);
      break;
    case ST_CHUNK_SENT:
      close_sender(f, transfer ? 0 : 16);
      break;
    case ST_OPEN_SND:
    case ST_CLOSE_SND:
    case ST_SEEK_RCV:
    case ST_SEEK_SND:
      close_sender(f, 7);
      break;
    default:
      break;
  }
  return 0;
}

namespace {
int answer(void* poll, const uint8_t* data, size_t length) {
  // The response is allocated against the poll it answers; without one, the poll is left
  // unanswered and FB_EOS returned.
  TavroRespOut* r = TavroAllocNvRespOut(static_cast<TavroMsgIn*>(poll), int32_t(length));
  if (r == nullptr) return FB_EOS;
  std::memcpy(TavroGetDataPointer(r), data, length);
  return 0;
}
}  // namespace

// Answers with the request last written to this client, or FT_RQ_NONE before the first one.
int TavroFtInitiatorNvReqPoll(TavroFtInitiator* f, uint32_t client, void* poll) {
  if (f == nullptr || client > 1 || poll == nullptr) return FB_EINVAL;
  dbg(f, "nviFileRequest poll received (client=%u)\n", unsigned(client));
  uint8_t net[12];
  SNVT_hton(SNVT_FILE_REQ, &f->req[client], net);
  return answer(poll, net, sizeof net);
}

// Returns the stored status, which is FS_NUL from the moment a request is written until the
// client's next update.
int TavroFtInitiatorNvStatPoll(TavroFtInitiator* f, uint32_t client, void* poll) {
  if (f == nullptr || client > 1 || poll == nullptr) return FB_EINVAL;
  dbg(f, "nviFileStatus poll received (client=%u)\n", unsigned(client));
  uint8_t net[27];
  SNVT_hton(SNVT_FILE_STATUS, &f->status[client], net);
  return answer(poll, net, sizeof net);
}

int TavroFtInitiatorNvPosPoll(TavroFtInitiator* f, uint32_t client, void* poll) {
  if (f == nullptr || client > 1 || poll == nullptr) return FB_EINVAL;
  dbg(f, "nviFilePoll poll received (client=%u)\n", unsigned(client));
  uint8_t net[6];
  SNVT_hton(SNVT_FILE_POS, &f->pos[client], net);
  return answer(poll, net, sizeof net);
}

int TavroFtInitiatorState(const TavroFtInitiator* f) { return f != nullptr ? f->state : 0; }

BSP_STARTUP_ENTRY(lonmark_ftinitiator, "ftinitiator", 80, nullptr, initiator_reset);
