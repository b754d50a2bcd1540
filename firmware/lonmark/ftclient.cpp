/*
 * Runs a node's file transfers as a state machine. handle_request opens a file and publishes a
 * status; a plain reader starts to send when that status update completes, a random access one
 * only once a position has come too. send_next, TavroFtClientRespIn and TavroFtClientMsgCompl then
 * carry the sender along with one message outstanding at a time, while receive writes incoming
 * data and answers the end of a window. Close requests, timeouts and the end of a plain read go
 * through stop, which waits for an outstanding message before it acts. Clients share one list,
 * changed with dispatching off as they open and close.
 */
#include "firmware/lonmark/ftclient.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

// Bits of a stop status that close the file: 0x40 keeps it, 0x80 deletes it.
constexpr uint8_t FT_CLOSE = 0x40;
constexpr uint8_t FT_CLOSE_DELETE = 0x80;
// A status with neither bit set asks stop for a closing wait instead of a close, so the FS_ codes
// handed to stop must leave both bits clear.
constexpr uint8_t FT_CLOSE_BITS = FT_CLOSE | FT_CLOSE_DELETE;

// One client with at most one open file. Sender and receiver share the window fields, and mode
// decides which meaning of them applies.
struct TavroFtClient {
  TavroFtClient* next;
  TavroFtClientOpenRec rec;
  void* file;
  uint8_t pending;      // stop status held back, FT_CLOSE while waiting for the close
  uint8_t mode;         // the open request, FT_RQ_NONE without a file
  uint8_t window_seq;   // multiple of 16
  uint8_t pkt;          // sender: next packet of the window; receiver: the one expected
  bool eod;
  bool auth;
  bool last_of_window;  // the outstanding message ends its window
  bool start_sending;
  bool failed;          // an error ended the transfer: the close abandons a written file
  bool resp_seen;
  uint8_t resp_code;
  uint8_t n_read;       // packets buffered in this window
  uint8_t dest[TAVRO_ADDR_SIZE];
  uint8_t priority;
  TavroMsgOut* outstanding;
  uint32_t bytes_left;  // of a positioned chunk
  bool src_known;       // the sender of the data, from its first packet
  uint8_t src_domain, src_subnet, src_node;
  // The sender keeps the whole window here until the receiver has confirmed it, so a lost packet
  // is sent again without reading the file a second time.
  uint8_t buf[FT_WINDOW][FT_PACKET_DATA];
  uint8_t buf_len[FT_WINDOW];
  SNVT_file_req req;
  SNVT_file_status status;
  SNVT_file_pos pos;
  OssiTimerId timer;
};

namespace {

TavroFtClient* g_clients;
FILE* g_diag;
bool g_trace;
bool g_debug;

void line(bool on, const TavroFtClient* c, const char* kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void line(bool on, const TavroFtClient* c, const char* kind, const char* fmt, ...) {
  if (!on) return;
  FILE* out = g_diag != nullptr ? g_diag : stdout;
  std::fprintf(out, "CLIENT (%p) %s: ", static_cast<const void*>(c), kind);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fflush(out);
}
// The arguments are evaluated even when the switch is off, so they must have no side effects.
#define TRC(c, ...) line(g_trace, c, "TRC", __VA_ARGS__)
#define DBG(c, ...) line(g_debug, c, "DBG", __VA_ARGS__)

// The names are seen from this client: a write request makes it receive data, a read request makes
// it send. Both tests are false for FT_RQ_NONE.
bool receiver(uint8_t mode) { return mode == FT_RQ_WRITE || mode == FT_RQ_RA_WRITE; }
bool sender(uint8_t mode) { return mode == FT_RQ_READ || mode == FT_RQ_RA_READ; }

// Runs in timer context, so it touches no transfer state and only passes the expiry on to the
// owner's callback.
void timer_fired(OssiTimerId, void* user) {
  auto* c = static_cast<TavroFtClient*>(user);
  c->rec.timer_fn(c, c->rec.timer_user);
}

// Restarts the client's single timer, which serves both the wait for data and the closing wait. A
// time of 0 only cancels it; a time too short for one tick is raised to 1 tick.
void arm(TavroFtClient* c, uint32_t ms) {
  _OssiTimerCancel(c->timer);
  if (ms == 0) return;
  const uint64_t t = time_ms_to_ticks(ms);
  _OssiTimerFireAfter(c->timer, t == 0 ? 1 : uint32_t(t), timer_fired, c);
}

uint16_t file_count(TavroFtClient* c) { return c->rec.count != nullptr ? c->rec.count(c, c->rec.file_user) : 0; }

int send_status(TavroFtClient* c) {
  uint8_t net[27];
  SNVT_hton(SNVT_FILE_STATUS, &c->status, net);
  return c->rec.status_fn(c, net, c->rec.status_user);
}

// The requester's address in the status: its domain (as the node knows it)
// and subnet and node; a local request names the node itself.
void fill_address(TavroFtClient* c, uint8_t addr_byte, uint8_t subnet, uint8_t node, bool local) {
  uint8_t d[TAVRO_DOMAIN_ENTRY] = {};
  std::memset(c->status.domain_id, 0, sizeof c->status.domain_id);
  c->status.subnet = subnet;
  c->status.node = node;
  // The domain entry holds the id from byte 0, the subnet in byte 6, the node in the upper seven
  // bits of byte 7 and the id length in byte 8; a byte 7 of 0x0A is node 5. When no entry can be
  // read or its length exceeds 6, the length 0xFF marks the domain as unknown and the subnet and
  // node passed in stay.
  if ((addr_byte & TAVRO_AB_FLEX) != 0 || TavroAccessDomain(c->rec.node, addr_byte & TAVRO_AB_DOMAIN, d) != 0 ||
      d[8] > 6) {
    c->status.domain_length = 0xFF;
    return;
  }
  std::memcpy(c->status.domain_id, d, d[8]);
  c->status.domain_length = d[8];
  if (local) {
    c->status.subnet = d[6];
    c->status.node = uint8_t(d[7] >> 1);
  }
}

// Leaves mode, auth, the request and the status alone. Since outstanding is forgotten here, a
// completion that still comes for an older message no longer matches the client and is not
// claimed.
void clear_transfer(TavroFtClient* c) {
  c->pending = 0;
  c->window_seq = 0;
  c->pkt = 0;
  c->eod = false;
  c->last_of_window = false;
  c->start_sending = false;
  c->failed = false;
  c->resp_seen = false;
  c->n_read = 0;
  c->outstanding = nullptr;
  c->bytes_left = 0;
  c->src_known = false;
  c->pos = {};
}

void stop(TavroFtClient* c, uint8_t s);

// Sends packet pkt of the window, from the buffer if it was read before, otherwise from the file.
// It must be called with no message outstanding, because it overwrites that pointer.
int send_next(TavroFtClient* c) {
  const uint8_t slot = c->pkt;
  if (slot >= FT_WINDOW) return 0;
  uint8_t len = 0;
  bool last = false;
  // This is a repeat after the receiver reported a gap. With n_read 6 and an answer of 3, slots 3,
  // 4 and 5 go out again from the buffer, and slot 5 ends the window once more.
  if (slot < c->n_read) {
    len = c->buf_len[slot];
    last = slot + 1 == c->n_read;
  } else {
    int want = int(FT_PACKET_DATA);
    if (c->mode == FT_RQ_RA_READ && c->bytes_left < FT_PACKET_DATA) want = int(c->bytes_left);
    const int r = want > 0 ? c->rec.read(c->file, c->buf[slot], want, c->rec.file_user) : 0;
    if (r < 0 || r > want) {
      DBG(c, "failed to read file\n");
      stop(c, FS_IO_ERR);
      return 0;
    }
    if (c->mode == FT_RQ_RA_READ) c->bytes_left -= uint32_t(r);
    len = uint8_t(r);
    c->buf_len[slot] = len;
    c->n_read = uint8_t(slot + 1);
    // A packet shorter than 32 bytes marks the end, so data of an exact multiple needs an empty
    // packet behind it: 64 bytes go out as 32, 32 and 0. A random access chunk ends the same way
    // once bytes_left is 0.
    if (len < FT_PACKET_DATA) c->eod = true;
    last = slot + 1 == FT_WINDOW || c->eod;
  }
  // Only the packet that ends a window is a request, since its response carries how far the
  // receiver got. The others are plain messages, acknowledged when the transfer is authenticated.
  TavroMsgOut* m = last ? TavroInitReqOut(c->rec.node, nullptr, len + 1, -1, c->priority, c->auth, FT_MSG_CODE)
                        : TavroInitMsgOut(c->rec.node, nullptr, len + 1, -1, c->priority, c->auth, FT_MSG_CODE,
                                          c->auth ? TAVRO_SVC_ACKD : TAVRO_SVC_UNACKD);
  if (m == nullptr) {
    DBG(c, "failed to send packet\n");
    return FB_EOS;
  }
  std::memcpy(m->dest, c->dest, sizeof c->dest);
  uint8_t* d = TavroGetDataPointer(m);
  // The first byte holds the window in its upper half and the slot in its lower half: slot 3 of
  // the second window is 0x13.
  d[0] = uint8_t(c->window_seq | slot);
  std::memcpy(d + 1, c->buf[slot], len);
  if (TavroSendPacket(m) != 0) {
    TavroFree(m);
    DBG(c, "failed to send packet\n");
    return FB_EOS;
  }
  TavroFlushPackets();
  c->outstanding = m;
  c->last_of_window = last;
  c->resp_seen = false;
  // The slot advances only after the stack has taken the packet; a response with a lower count
  // moves it back.
  c->pkt = uint8_t(slot + 1);
  return 0;
}

// Works in two stages. A plain status is published first and starts the closing wait, with the
// file still open; a close bit, or a second call during that wait, closes the file and publishes
// the result.
void stop(TavroFtClient* c, uint8_t s) {
  TRC(c, "stop transfer\n");
  // The stack still holds a message of this transfer. The status is parked and
  // TavroFtClientMsgCompl calls again with it; nothing is published until then.
  if (c->outstanding != nullptr) {
    TRC(c, "delaying close\n");
    c->pending = s;
    return;
  }
  bool fresh = false;
  // A held status takes precedence over the new one. After FS_XFER_OK, for example, pending is
  // FT_CLOSE; when the wait runs out, FS_TIMEOUT_ERR comes in, s becomes FT_CLOSE and the file is
  // closed. fresh then replaces the old result with an empty status that carries only the file
  // count.
  if ((s & FT_CLOSE_BITS) == 0 && c->pending != 0) {
    fresh = s == FS_TIMEOUT_ERR && c->pending == FT_CLOSE;
    s = c->pending;
    c->pending = 0;
  }
  if ((s & FT_CLOSE_BITS) != 0) {
    TRC(c, "final close\n");
    int kept = 0;
    if (c->file != nullptr) {
      // A written file that an error ended is abandoned, not kept.
      const int discard = (s & FT_CLOSE_DELETE) != 0 || (c->failed && receiver(c->mode)) ? 1 : 0;
      kept = c->rec.close(c->file, discard, c->rec.file_user);
      // The result of an abandoned file is of no interest; only a failed keep turns the final
      // status into FS_IO_ERR.
      if (discard) kept = 0;
      TRC(c, "closed\n");
    }
    c->file = nullptr;
    c->mode = FT_RQ_NONE;
    c->outstanding = nullptr;
    c->pending = 0;
    _OssiTimerCancel(c->timer);
    // Without this the next request for the same file with the same fields would be dropped as a
    // duplicate.
    c->req = {};
    c->req.request = FT_RQ_NONE;
    c->pos = {};
    c->status.status = kept != 0 ? FS_IO_ERR : uint8_t(s & ~FT_CLOSE_BITS);
    if (fresh) {
      c->status = {};
      c->status.num_files = file_count(c);
    }
  } else {
    TRC(c, "delayed close\n");
    // Remembered until the final close, which then discards a file being written even if the
    // initiator asks for a plain close.
    if (s != FS_XFER_OK && s != FS_SEEK_WAIT) c->failed = true;
    c->pending = FT_CLOSE;
    arm(c, FT_CLOSE_WAIT_MS);
    c->status.status = s;
  }
  send_status(c);
}

void handle_request(TavroFtClient* c, const uint8_t* net, uint8_t addr_byte, uint8_t subnet, uint8_t node,
                    bool local) {
  SNVT_file_req r{};
  SNVT_file_req_ntoh(&r, net, 12);
  TRC(c, "nviFileRequest update received, nviFileRequest is %d\n", r.request);
  // r was zeroed before it was filled, and the stored request is a copy of such a record, which is
  // what allows the comparison byte by byte.
  if (std::memcmp(&r, &c->req, sizeof r) == 0) {
    DBG(c, "Duplicate update -> discard\n");
    return;
  }
  // While a file is open, a different request is dropped without any status, and the stored
  // request keeps the open file's index for this comparison.
  if (c->file != nullptr &&
      !((r.request == FT_RQ_CLOSE || r.request == FT_RQ_DELETE) && r.file_index == c->req.file_index)) {
    DBG(c, "RQ denies due to open file -> only accept close for this file\n");
    return;
  }
  c->req = r;
  c->status.file_index = r.file_index;
  c->status.num_files = file_count(c);
  switch (r.request) {
    case FT_RQ_CLOSE:
      DBG(c, "Received request to close file %d\n", r.file_index);
      stop(c, FT_CLOSE);
      return;
    case FT_RQ_DELETE:
      DBG(c, "Received request to close and delete file %d\n", r.file_index);
      stop(c, FT_CLOSE_DELETE);
      return;
    case FT_RQ_LOOKUP: {
      DBG(c, "Received directory lookup request for file %d\n", r.file_index);
      const TavroFtFileInfo* info = c->rec.lookup(c, r.file_index, c->rec.file_user);
      if (info != nullptr) {
        DBG(c, "Lookup OK\n");
        c->status.status = FS_LOOKUP_OK;
        std::memcpy(c->status.dir_entry, info->name, 16);
        c->status.size = info->size;
        c->status.type = info->type;
      } else {
        DBG(c, "File does not exist\n");
        c->status.status = FS_LOOKUP_ERR;
        fill_address(c, addr_byte, subnet, node, local);
      }
      break;
    }
    case FT_RQ_READ:
    case FT_RQ_WRITE:
    case FT_RQ_RA_READ:
    case FT_RQ_RA_WRITE: {
      DBG(c, "Received request to open file %d\n", r.file_index);
      fill_address(c, addr_byte, subnet, node, local);
      const bool ra = r.request == FT_RQ_RA_READ || r.request == FT_RQ_RA_WRITE;
      if (ra && c->rec.seek == nullptr) {
        DBG(c, "Seek not supported\n");
        c->status.status = FS_ACCESS_UNAVAIL;
        break;
      }
      clear_transfer(c);
      const bool group = (r.rcv.type & 0x80) != 0;
      // A sender needs a receiver address of type 1 or one with the group bit 0x80. A receiver
      // needs none, as data comes to it.
      if (sender(r.request) && r.rcv.type != 1 && !group) {
        // Nowhere to send the data: refused before anything is opened.
        DBG(c, "Could not open client file\n");
        c->status.status = FS_OPEN_FAIL;
        break;
      }
      c->file = c->rec.open(c, r.file_index, r.request, c->rec.file_user);
      if (c->file == nullptr) {
        DBG(c, "Could not open client file\n");
        c->status.status = FS_OPEN_FAIL;
        break;
      }
      TRC(c, "opened\n");
      c->mode = r.request;
      c->auth = r.authenticate != 0;
      // Only a receiver is timed while data is due; a sender learns of trouble from the completion
      // of its own messages.
      if (receiver(r.request)) {
        arm(c, r.timeout);
      } else {
        std::memset(c->dest, 0, sizeof c->dest);
        if (group) {
          c->dest[0] = 0x80;
          c->dest[1] = uint8_t(r.rcv.domain & 1);
          c->dest[5] = uint8_t(r.rcv.type & 0x7F);
        } else {
          c->dest[0] = 1;
          // The domain index is bit 0 and the member the seven bits above it: domain 1 and member
          // 5 give 0x0B.
          c->dest[1] = uint8_t((r.rcv.domain & 1) | (r.rcv.member & 0x7F) << 1);
        }
        c->dest[2] = uint8_t((r.rcv.retry & 0x0F) << 4);
        c->dest[3] = uint8_t((r.rcv.tx_timer & 0x0F) << 4);
        c->dest[4] = r.rcv.subnet;
        c->priority = r.priority != 0 ? 1 : 0;
        // The first packet waits for the completion of the status update below, so the initiator
        // is told of the transfer before data flows. A random access read also waits for a
        // position.
        c->start_sending = r.request == FT_RQ_READ;
      }
      c->status.status = ra ? FS_SEEK_WAIT : FS_XFER_UNDERWAY;
      break;
    }
    default:
      DBG(c, "Unknown request\n");
      return;
  }
  send_status(c);
}

void handle_position(TavroFtClient* c, const uint8_t* net) {
  SNVT_file_pos p{};
  SNVT_file_pos_ntoh(&p, net, 6);
  TRC(c, "nviFilePos update received (pos=%d, len=%d)\n", int(p.position), int(p.length));
  const bool same = p.position == c->pos.position && p.length == c->pos.length;
  c->pos = p;
  // A position is taken when the client waits for one or the last chunk has reached its end. In
  // the middle of a chunk a repeated position is ignored and a different one stops the transfer.
  if (c->file != nullptr && (c->status.status == FS_SEEK_WAIT || c->eod)) {
    if (c->rec.seek != nullptr && c->rec.seek(c->file, p.position, c->rec.file_user) == 0) {
      c->status.status = FS_XFER_UNDERWAY;
      c->bytes_left = p.length;
      // The sender starts again from the status completion. The receiver keeps eod set, because
      // that is what lets receive accept the next window after a short one.
      if (sender(c->mode)) {
        c->start_sending = true;
        c->eod = false;
      } else {
        arm(c, c->req.timeout);
      }
      send_status(c);
      return;
    }
    c->bytes_left = 0;
    c->start_sending = false;
    stop(c, FS_SEEK_INVALID);
    return;
  }
  if (same) {
    DBG(c, "Duplicate update -> discard\n");
    return;
  }
  stop(c, FS_SEEK_INVALID);
}

// The source of a received packet: domain index, subnet, node.
void source_of(const TavroMsgIn* in, uint8_t* domain, uint8_t* subnet, uint8_t* node) {
  *domain = in->addr_byte & TAVRO_AB_DOMAIN;
  *subnet = in->src_subnet;
  *node = uint8_t(in->src_node >> 1);
}

// Takes one data packet in file order. Every path has to confirm the packet exactly once, and
// in->data must not be used after that.
void receive(TavroFtClient* c, TavroMsgIn* in) {
  TRC(c, "MSG received\n");
  arm(c, c->req.timeout);
  if (in->length < 1) {
    TavroConfirmPacket(in);
    return;
  }
  const uint8_t seq = in->data[0] & 0xF0;
  const uint8_t num = in->data[0] & 0x0F;
  if (seq != c->window_seq) {
    // The next window is accepted only when the current one is full or ended short. The sum wraps
    // in eight bits, so 0xF0 is followed by 0x00. Until then repeats of the current window still
    // match and are answered again.
    if (seq == uint8_t(c->window_seq + 16) && (c->pkt >= FT_WINDOW || c->eod)) {
      c->window_seq = seq;
      c->pkt = 0;
      c->eod = false;
    } else {
      TavroConfirmPacket(in);
      stop(c, FS_WINDOW_ERR);
      return;
    }
  }
  if (c->auth && !in->authenticated) {
    DBG(c, "authentication error\n");
    TavroConfirmPacket(in);
    stop(c, FS_IO_ERR);
    return;
  }
  // The first packet that passes the window and authentication checks fixes the source, and
  // TavroFtClientMsgClaim then refuses data from other nodes.
  if (!c->src_known) {
    c->src_known = true;
    source_of(in, &c->src_domain, &c->src_subnet, &c->src_node);
  }
  bool chunk_end = false;
  // Only the expected slot is written, so a repeat or a packet behind a gap never reaches the
  // file. The second test keeps a seventh packet out of a full window.
  if (num == c->pkt && c->pkt < FT_WINDOW) {
    const int n = int(in->length) - 1;
    TRC(c, "process packet (size=%d)\n", n);
    if (n > 0) {
      if (c->mode == FT_RQ_RA_WRITE) {
        // A packet may not pass the end of the chunk: of 40 bytes the first packet leaves 8, and a
        // following one with more than 8 stops the transfer.
        if (uint32_t(n) > c->bytes_left) {
          DBG(c, "written too far\n");
          TavroConfirmPacket(in);
          stop(c, FS_IO_ERR);
          return;
        }
        c->bytes_left -= uint32_t(n);
        DBG(c, "bytesLeft=%d\n", int(c->bytes_left));
      }
      const int w = c->rec.write(c->file, in->data + 1, n, c->rec.file_user);
      if (w < n) {
        DBG(c, "unable to write file (%d/%d)\n", w, n);
        TavroConfirmPacket(in);
        stop(c, FS_IO_ERR);
        return;
      }
    }
    if (n < int(FT_PACKET_DATA)) {
      DBG(c, "end of exchange detected\n");
      // A plain write stays in FS_XFER_UNDERWAY here and is ended by the initiator's close
      // request; a random access write goes back to waiting for a position.
      c->eod = true;
      if (c->mode == FT_RQ_RA_WRITE) {
        c->status.status = FS_SEEK_WAIT;
        chunk_end = true;
      }
    }
    ++c->pkt;
  } else {
    DBG(c, "out-of-sequence packet rcv exp=%u is=%u\n", unsigned(c->pkt), unsigned(num));
  }
  if (in->service == TAVRO_SVC_REQUEST) {
    TRC(c, "send end of window response %u\n", unsigned(c->pkt));
    // The response code is the next slot expected, which equals the number of packets held in
    // order: 6 for a full window, 3 when slot 3 was lost.
    if (TavroAllocRespOut(in, 0, c->pkt) == nullptr) {
      DBG(c, "failed to allocate response packet\n");
      TavroConfirmPacket(in);
      return;
    }
  }
  TavroConfirmPacket(in);
  // Published after the response, so the sender's window is answered before the initiator hears
  // that the chunk is done.
  if (chunk_end) send_status(c);
}

// Compares pointers without reading through c, so it can be asked about a client that has been
// freed.
bool is_client(const TavroFtClient* c) {
  for (const TavroFtClient* p = g_clients; p != nullptr; p = p->next) {
    if (p == c) return true;
  }
  return false;
}

}  // namespace

void TavroFtClientSetDiag(FILE* stream, bool trace, bool debug) {
  g_diag = stream;
  g_trace = trace;
  g_debug = debug;
}

TavroFtClient* TavroFtClientOpen(const TavroFtClientOpenRec* rec) {
  if (rec == nullptr || rec->timer_fn == nullptr || rec->status_fn == nullptr || rec->open == nullptr ||
      rec->close == nullptr || rec->read == nullptr || rec->write == nullptr || rec->lookup == nullptr) {
    return nullptr;
  }
  auto* c = static_cast<TavroFtClient*>(std::calloc(1, sizeof(TavroFtClient)));
  if (c == nullptr) return nullptr;
  c->rec = *rec;
  // The zeroed record would otherwise read as FT_RQ_READ, whose code is 0.
  c->mode = FT_RQ_NONE;
  c->req.request = FT_RQ_NONE;
  c->status.num_files = file_count(c);
  if (_OssiTimerCreate(&c->timer) != OSSI_OK) {
    std::free(c);
    return nullptr;
  }
  {
    // The search for the same peer and the insertion form one step; otherwise two tasks could both
    // find no match and add a client for the same peer. Clients without a bound peer are not
    // compared.
    FbNoDispatch guard;
    for (TavroFtClient* p = g_clients; rec->peer_bound && p != nullptr; p = p->next) {
      if (p->rec.peer_bound && p->rec.peer_domain == rec->peer_domain && p->rec.peer_subnet == rec->peer_subnet &&
          p->rec.peer_node == rec->peer_node) {
        _OssiTimerDelete(c->timer);
        std::free(c);
        return nullptr;
      }
    }
    c->next = g_clients;
    g_clients = c;
  }
  return c;
}

int TavroFtClientClose(TavroFtClient* c) {
  if (c == nullptr) return FB_EINVAL;
  {
    // The client leaves the list before it is freed, so an expiry already on its way to the owner
    // thread finds no such client in TavroFtClientTimerExp.
    FbNoDispatch guard;
    for (TavroFtClient** p = &g_clients; *p != nullptr; p = &(*p)->next) {
      if (*p == c) {
        *p = c->next;
        break;
      }
    }
  }
  if (c->file != nullptr) c->rec.close(c->file, 1, c->rec.file_user);
  _OssiTimerDelete(c->timer);
  std::free(c);
  return 0;
}

// Carries on after a failed close or cancel, so the client is idle in any case and the return
// value only reports the failure. No status is sent.
int TavroFtClientReset(TavroFtClient* c) {
  if (c == nullptr) return FB_EINVAL;
  int r = 0;
  if (c->file != nullptr && c->rec.close(c->file, 1, c->rec.file_user) != 0) r = FB_EOS;
  if (_OssiTimerCancel(c->timer) != OSSI_OK) r = FB_EOS;
  c->file = nullptr;
  c->mode = FT_RQ_NONE;
  clear_transfer(c);
  c->status = {};
  c->status.num_files = file_count(c);
  c->req = {};
  c->req.request = FT_RQ_NONE;
  TRC(c, "resetted\n");
  return r;
}

// Uses the packet's data without confirming it; the packet stays with the caller, as in
// TavroFtClientNvPosUpd.
int TavroFtClientNvReqUpd(TavroFtClient* c, void* packet) {
  auto* in = static_cast<TavroMsgIn*>(packet);
  if (c == nullptr || in == nullptr || in->length != 12) return FB_EINVAL;
  // A request of the node to itself (a turnaround) names the node itself.
  const bool local = (in->addr_byte & TAVRO_AB_LOCAL) != 0;
  handle_request(c, in->data, in->addr_byte, in->src_subnet, uint8_t(in->src_node >> 1), local);
  return 0;
}

int TavroFtClientNvReqUpdLocal(TavroFtClient* c, const uint8_t* request, uint32_t length) {
  if (c == nullptr || request == nullptr || length != 12) return FB_EINVAL;
  handle_request(c, request, TAVRO_AB_LOCAL, 0, 0, true);
  return 0;
}

// Answers with the request last accepted, or FT_RQ_NONE after a final close. FB_EOS means that no
// response could be had.
int TavroFtClientNvReqPoll(TavroFtClient* c, void* poll) {
  if (c == nullptr || poll == nullptr) return FB_EINVAL;
  TRC(c, "nviFileRequest poll received\n");
  uint8_t net[12];
  SNVT_hton(SNVT_FILE_REQ, &c->req, net);
  TavroRespOut* r = TavroAllocNvRespOut(static_cast<TavroMsgIn*>(poll), 12);
  if (r == nullptr) return FB_EOS;
  std::memcpy(TavroGetDataPointer(r), net, 12);
  return 0;
}

int TavroFtClientNvStatPoll(TavroFtClient* c, void* poll) {
  if (c == nullptr || poll == nullptr) return FB_EINVAL;
  TRC(c, "nviFileStatus poll received\n");
  uint8_t net[27];
  SNVT_hton(SNVT_FILE_STATUS, &c->status, net);
  TavroRespOut* r = TavroAllocNvRespOut(static_cast<TavroMsgIn*>(poll), 27);
  if (r == nullptr) return FB_EOS;
  std::memcpy(TavroGetDataPointer(r), net, 27);
  return 0;
}

int TavroFtClientNvPosPoll(TavroFtClient* c, void* poll) {
  if (c == nullptr || poll == nullptr) return FB_EINVAL;
  TRC(c, "nviFilePos poll received\n");
  uint8_t net[6];
  SNVT_hton(SNVT_FILE_POS, &c->pos, net);
  TavroRespOut* r = TavroAllocNvRespOut(static_cast<TavroMsgIn*>(poll), 6);
  if (r == nullptr) return FB_EOS;
  std::memcpy(TavroGetDataPointer(r), net, 6);
  return 0;
}

int TavroFtClientNvStatCompl(TavroFtClient* c, void*) {
  if (c == nullptr) return FB_EINVAL;
  TRC(c, "nvoFileStatus update completes\n");
  // start_sending is cleared before sending, so completions of later status updates do not start
  // the transfer again.
  if (c->start_sending && c->outstanding == nullptr && c->file != nullptr) {
    DBG(c, "nvoFileStatus update completes -> start sending\n");
    TRC(c, "start transfer\n");
    c->start_sending = false;
    return send_next(c);
  }
  return 0;
}

int TavroFtClientNvPosUpd(TavroFtClient* c, void* packet) {
  auto* in = static_cast<TavroMsgIn*>(packet);
  if (c == nullptr || in == nullptr || in->length != 6) return FB_EINVAL;
  handle_position(c, in->data);
  return 0;
}

int TavroFtClientNvPosUpdLocal(TavroFtClient* c, const uint8_t* position, uint32_t length) {
  if (c == nullptr || position == nullptr || length != 6) return FB_EINVAL;
  handle_position(c, position);
  return 0;
}

// The first byte of a packet tells its kind. Outgoing messages and responses are matched by the
// outstanding message, incoming data by the open file, its direction and its source.
int TavroFtClientMsgClaim(TavroFtClient* c, void* packet) {
  if (c == nullptr || packet == nullptr) return 0;
  const uint8_t kind = *static_cast<uint8_t*>(packet);
  switch (kind) {
    case TAVRO_PK_MSG_OUT:
    case TAVRO_PK_REQ_OUT: {
      auto* m = static_cast<TavroMsgOut*>(packet);
      return m == c->outstanding && m->code == FT_MSG_CODE ? 1 : 0;
    }
    case TAVRO_PK_RESP_IN: {
      auto* in = static_cast<TavroMsgIn*>(packet);
      return in->request != nullptr && in->request == c->outstanding && in->request->code == FT_MSG_CODE ? 1 : 0;
    }
    case TAVRO_PK_MSG_IN:
    case TAVRO_PK_REQ_IN: {
      auto* in = static_cast<TavroMsgIn*>(packet);
      if (in->code != FT_MSG_CODE) return 0;
      uint8_t domain = 0, subnet = 0, node = 0;
      source_of(in, &domain, &subnet, &node);
      bool ok = c->file != nullptr && receiver(c->mode);
      if (ok && c->rec.peer_bound) {
        ok = domain == c->rec.peer_domain && subnet == c->rec.peer_subnet && node == c->rec.peer_node;
      }
      // An open write takes data only from the node that sent its first packet.
      if (ok && c->src_known) ok = domain == c->src_domain && subnet == c->src_subnet && node == c->src_node;
      if (!ok) DBG(c, "Msg not claimed due to src node mismatch or no file open\n");
      return ok ? 1 : 0;
    }
    default:
      return 0;
  }
}

// Does not check the source itself, so the caller has to ask TavroFtClientMsgClaim first.
int TavroFtClientMsgIn(TavroFtClient* c, void* packet) {
  auto* in = static_cast<TavroMsgIn*>(packet);
  if (c == nullptr || in == nullptr) return FB_EINVAL;
  if (c->file == nullptr || !receiver(c->mode)) {
    TavroConfirmPacket(in);
    return 0;
  }
  receive(c, in);
  return 0;
}

// Must run before the completion of the same message, which treats the end of a window without a
// response as a failure.
int TavroFtClientRespIn(TavroFtClient* c, void* packet) {
  auto* in = static_cast<TavroMsgIn*>(packet);
  if (c == nullptr || in == nullptr) return FB_EINVAL;
  TRC(c, "RESP arrives (respCode is 0x%2x)\n", in->code);
  if (in->request == c->outstanding) {
    c->resp_seen = true;
    // A count above what was sent is cut to n_read. With four packets buffered, an answer of 2
    // sets pkt back to 2 and slots 2 and 3 are repeated.
    c->resp_code = in->code > c->n_read ? c->n_read : in->code;
    if (c->resp_code < c->pkt) c->pkt = c->resp_code;
  }
  TavroConfirmPacket(in);
  return 0;
}

int TavroFtClientMsgCompl(TavroFtClient* c, void* packet) {
  auto* m = static_cast<TavroMsgOut*>(packet);
  if (c == nullptr || m == nullptr) return FB_EINVAL;
  if (m != c->outstanding) {
    TavroConfirmPacket(m);
    return 0;
  }
  const bool ok = m->status == TAVRO_ST_SUCCEEDED;
  const bool was_last = c->last_of_window;
  const bool all_seen = c->resp_seen && c->resp_code >= c->n_read;
  const bool answered = c->resp_seen;
  // Cleared before any call of stop or send_next: stop would otherwise only park its status again,
  // with no further completion to pick it up.
  c->outstanding = nullptr;
  TavroConfirmPacket(m);
  if (!ok || (was_last && !answered)) {
    DBG(c, "MSG fails\n");
    stop(c, FS_TIMEOUT_ERR);
    return 0;
  }
  TRC(c, "MSG succeeds\n");
  // A stop that came while the message was out is carried out now, before another packet can be
  // sent.
  if (c->pending != 0) {
    TRC(c, "abort transfer, calling stop transfer with pending state\n\n");
    const uint8_t s = c->pending;
    c->pending = 0;
    stop(c, s);
    return 0;
  }
  // The receiver has the whole window, so the buffers are free for the next one. If it reported
  // fewer packets, this is skipped and send_next resumes at the slot set back by the response.
  if (was_last && all_seen) {
    c->pkt = 0;
    c->n_read = 0;
    c->window_seq = uint8_t(c->window_seq + 16);
    if (c->eod) {
      if (c->mode == FT_RQ_READ) {
        stop(c, FS_XFER_OK);
      } else {
        // The end of a random access chunk leaves the file open for the next position.
        c->status.status = FS_SEEK_WAIT;
        send_status(c);
      }
      return 0;
    }
  }
  if (c->status.status == FS_XFER_UNDERWAY) return send_next(c);
  return 0;
}

int TavroFtClientTimerExp(TavroFtClient* c) {
  if (c == nullptr || !is_client(c)) return FB_EINVAL;
  DBG(c, "Timeout occured\n");
  // Other expiries are ignored, such as one that reaches a receiver waiting for a position.
  if (c->pending == FT_CLOSE || (c->file != nullptr && receiver(c->mode) && c->status.status == FS_XFER_UNDERWAY)) {
    DBG(c, "Initiator close timeout or waiting for data timeout occured\n");
    stop(c, FS_TIMEOUT_ERR);
  }
  return 0;
}

// Points into the client itself, so it follows later changes and is valid only until the client is
// closed.
const SNVT_file_status* TavroFtClientStatus(const TavroFtClient* c) { return c != nullptr ? &c->status : nullptr; }

namespace {
// Puts the list, the stream and the switches back to their initial values, so that no client
// pointer of an earlier run is left.
void ftclient_reset() {
  while (g_clients != nullptr) {  // the run before's clients (their timers went with the executive)
    TavroFtClient* c = g_clients;
    g_clients = c->next;
    std::free(c);
  }
  g_diag = nullptr;
  g_trace = g_debug = false;
}
}  // namespace

BSP_STARTUP_ENTRY(lonmark_ftclient, "ftclient", 80, nullptr, ftclient_reset);
