#include "platform/media/cea709.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>

#include "platform/executive/cpu_model.h"
#include "platform/hw/quenel.h"
#include "platform/hw/trace.h"

namespace media::cea709 {

// The breaks of a ring (the layout of the ring file, see cea709.h).
struct RingBits {
  char magic[4];
  uint8_t version;
  uint8_t zero[3];
  uint32_t count;
  uint32_t zero2;
  uint64_t bits[(kRingEnd + 63) / 64];
};
static_assert(sizeof(RingBits) == 528, "the ring file's layout");

namespace {

constexpr uint8_t kMagic[4] = {'C', '7', '0', '9'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kVersionBatch = 2;
// A peer that takes nothing for this long is deaf (wall-clock time).
constexpr int64_t kDeafNs = 1000000000;

struct Channel;

struct Flight {
  Channel* ch = nullptr;
  Endpoint* sender = nullptr;
  uint16_t position = kNoPosition;  // the sender's
  std::vector<uint8_t> data;
  DoneFn done = nullptr;
  void* done_ctx = nullptr;
  uint64_t event = 0;
};

struct Channel {
  std::string name;
  uint32_t bit_rate = 0;
  uint64_t busy_until = 0;
  uint64_t frames = 0;
  std::vector<Endpoint*> endpoints;
  std::vector<std::unique_ptr<Flight>> flights;
  std::vector<std::unique_ptr<Flight>> spare;  // landed, kept for the next frames
  std::unique_ptr<Wire> wire;  // when shared with other processes
  // The ring's breaks: kept here, or in the mapped file of a shared channel.
  RingBits local_ring{};
  RingBits* ring = &local_ring;
};

// ---- the ring ----

constexpr uint8_t kRecordAt = 0x01;  // record flag: the sender's position follows the length

bool ring_set(RingBits* r, uint16_t after, bool broken) {
  if (after >= kRingEnd) return false;
  std::atomic_ref<uint64_t> word(r->bits[after / 64]);
  const uint64_t m = uint64_t(1) << (after % 64);
  const uint64_t old = broken ? word.fetch_or(m) : word.fetch_and(~m);
  if (((old & m) != 0) != broken) std::atomic_ref<uint32_t>(r->count).fetch_add(broken ? 1u : ~0u);
  return true;
}

// Whether a break lies between positions p and q.
bool separated(RingBits* r, uint16_t p, uint16_t q) {
  if (r == nullptr || p == kNoPosition || q == kNoPosition || p == q) return false;
  if (std::atomic_ref<uint32_t>(r->count).load(std::memory_order_relaxed) == 0) return false;
  uint32_t lo = std::min(p, q);
  const uint32_t hi = std::max(p, q);  // the cuts after lo .. hi - 1
  while (lo < hi) {
    const uint32_t w = lo / 64;
    const uint32_t end = std::min(hi, (w + 1) * 64);
    uint64_t m = ~uint64_t(0) << (lo % 64);
    if (end % 64 != 0) m &= (uint64_t(1) << (end % 64)) - 1;
    if (std::atomic_ref<uint64_t>(r->bits[w]).load(std::memory_order_relaxed) & m) return true;
    lo = end;
  }
  return false;
}

std::vector<uint16_t> breaks_of(RingBits* r) {
  std::vector<uint16_t> out;
  if (r == nullptr) return out;
  for (uint32_t w = 0; w < (kRingEnd + 63) / 64; ++w) {
    const uint64_t v = std::atomic_ref<uint64_t>(r->bits[w]).load(std::memory_order_relaxed);
    for (uint32_t b = 0; b < 64; ++b) {
      if (v & (uint64_t(1) << b)) out.push_back(uint16_t(w * 64 + b));
    }
  }
  return out;
}

// Maps the ring file of a channel directory, making it when it is new.
RingBits* map_ring(const std::string& dir, std::string* error) {
  const std::string path = dir + "/ring";
  auto fail = [&](const std::string& why) -> RingBits* {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  ::flock(fd, LOCK_EX);
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && size_t(st.st_size) < sizeof(RingBits)) {
    RingBits fresh{};
    std::memcpy(fresh.magic, "RING", 4);
    fresh.version = 1;
    ok = ::pwrite(fd, &fresh, sizeof fresh, 0) == ssize_t(sizeof fresh);
  } else if (ok) {
    char head[5] = {};
    ok = ::pread(fd, head, 5, 0) == 5 && std::memcmp(head, "RING", 4) == 0 && head[4] == 1;
    if (!ok) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return fail(path + " is not a ring file");
    }
  }
  ::flock(fd, LOCK_UN);
  void* m = ok ? ::mmap(nullptr, sizeof(RingBits), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  const int saved = errno;
  ::close(fd);
  if (m == MAP_FAILED) return fail("cannot map " + path + ": " + std::strerror(saved));
  return static_cast<RingBits*>(m);
}

void unmap_ring(RingBits* r) {
  if (r != nullptr) ::munmap(r, sizeof(RingBits));
}

}  // namespace

// A sender that waits until every peer has its frame: the datagrams that
// carry it and are not everywhere yet.
struct WireHold {
  Endpoint* ep;
  DoneFn done;
  void* ctx;
  uint32_t left = 0;
};

// A datagram for the peers: frames in version 2 records (version 1 when it
// holds one), and the senders that wait for it.
struct WireDatagram {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  uint32_t waiting = 0;  // peers that do not have it yet
  int64_t opened_ns = 0;  // a burst's batch: when its first frame joined it (monotonic)
  std::vector<std::shared_ptr<WireHold>> holds;
};

// Datagrams read from the socket in one call and how far their frames
// were taken.
struct WireInbox {
  static constexpr size_t kSlots = 16;
  // kSlots datagrams of up to kMaxDatagram bytes; not cleared, so that only
  // what datagrams fill is ever touched.
  std::unique_ptr<uint8_t[]> buf;
  // The read's message headers, one per slot, made once.
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  size_t count = 0;  // datagrams read
  size_t slot = 0;   // the one whose frames are being taken
  size_t pos = 0;    // in it; 0 until it was found to be one of ours
  size_t len(size_t i) const { return msgs[i].msg_len; }
  // Frames of the datagrams read may be left: the slot's records are not
  // all taken, or a slot after it was read.  (Its records fill a datagram
  // of ours exactly, so a position short of its end has one more.)
  bool pending() const { return slot < count && (pos == 0 || pos < len(slot) || slot + 1 < count); }
};

struct Endpoint {
  Channel* ch = nullptr;
  RxFn rx = nullptr;
  void* ctx = nullptr;
  std::string name;
  bool connected = true;
  uint16_t position = kNoPosition;
};

namespace {

// All of the above is guarded by the platform lock.
std::map<std::string, std::unique_ptr<Channel>> g_channels;
std::string g_runtime_dir;
std::atomic<uint64_t> g_runtime_dir_set{0};
std::atomic<uint64_t> g_lost{0};
uint32_t g_socket_seq = 0;

Channel* channel_locked(const std::string& name) {
  auto it = g_channels.find(name);
  if (it != g_channels.end()) return it->second.get();
  auto ch = std::make_unique<Channel>();
  ch->name = name;
  Channel* p = ch.get();
  g_channels.emplace(name, std::move(ch));
  return p;
}

// A frame from `from` (null: from another process), sent at position at.
void deliver_locked(Channel* ch, const Endpoint* from, uint16_t at, const uint8_t* data, size_t len) {
  // A receiver may attach or detach endpoints: the list as it was.
  Endpoint* few[8];
  std::vector<Endpoint*> many;
  Endpoint** eps = few;
  size_t n = ch->endpoints.size();
  if (n > 8) {
    many = ch->endpoints;
    eps = many.data();
  } else {
    std::copy(ch->endpoints.begin(), ch->endpoints.end(), few);
  }
  for (size_t i = 0; i < n; ++i) {
    Endpoint* ep = eps[i];
    if (ep == from || !ep->connected || ep->rx == nullptr || separated(ch->ring, at, ep->position)) continue;
    ep->rx(ep->ctx, data, len);
  }
}

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr size_t kRecord = 3;              // flags, length high, length low
constexpr size_t kBatchBytes = 16384;      // a datagram gathers frames up to this size
constexpr size_t kMaxDatagram = 5 + kRecord + kMaxFrame > kBatchBytes ? 5 + kRecord + kMaxFrame : kBatchBytes;

void start_datagram(WireDatagram* d) {
  d->bytes.assign(kMagic, kMagic + 4);
  d->bytes.push_back(kVersion);
  d->frames = 0;
}

size_t record_size(size_t length, uint16_t at) { return kRecord + (at != kNoPosition ? 2 : 0) + length; }

void add_record(WireDatagram* d, const uint8_t* frame, size_t length, uint16_t at) {
  const size_t start = d->bytes.size();
  d->bytes.resize(start + record_size(length, at));
  uint8_t* p = d->bytes.data() + start;
  *p++ = at != kNoPosition ? kRecordAt : 0;
  *p++ = uint8_t(length >> 8);
  *p++ = uint8_t(length);
  if (at != kNoPosition) {
    *p++ = uint8_t(at >> 8);
    *p++ = uint8_t(at);
  }
  std::memcpy(p, frame, length);
  ++d->frames;
  d->bytes[4] = d->frames > 1 ? kVersionBatch : kVersion;
}

// A datagram of one frame (version 1), made in place: what start_datagram
// and one add_record make.
void single_datagram(WireDatagram* d, const uint8_t* frame, size_t length, uint16_t at) {
  const size_t extra = at != kNoPosition ? 2 : 0;
  d->bytes.resize(5 + kRecord + extra + length);
  uint8_t* p = d->bytes.data();
  std::memcpy(p, kMagic, 4);
  p[4] = kVersion;
  p[5] = extra != 0 ? kRecordAt : 0;
  p[6] = uint8_t(length >> 8);
  p[7] = uint8_t(length);
  if (extra != 0) {
    p[8] = uint8_t(at >> 8);
    p[9] = uint8_t(at);
  }
  std::memcpy(p + 5 + kRecord + extra, frame, length);
  d->frames = 1;
}

// The next frame of a datagram of ours from *pos, and its sender's
// position; null at its end or when it is not one.
const uint8_t* next_record(const uint8_t* buf, size_t n, size_t* pos, size_t* len, uint16_t* at) {
  if (*pos + kRecord > n) return nullptr;
  const uint8_t flags = buf[*pos];
  if ((flags & ~kRecordAt) != 0) return nullptr;
  const size_t extra = (flags & kRecordAt) ? 2 : 0;
  size_t l = size_t(buf[*pos + 1]) << 8 | buf[*pos + 2];
  if (l == 0 || l > kMaxFrame || *pos + kRecord + extra + l > n) return nullptr;
  *at = extra != 0 ? uint16_t(buf[*pos + 3] << 8 | buf[*pos + 4]) : kNoPosition;
  if (*at != kNoPosition && *at > kRingEnd) return nullptr;
  const uint8_t* f = buf + *pos + kRecord + extra;
  *pos += kRecord + extra + l;
  *len = l;
  return f;
}

// Whether a datagram is one of ours: the magic, a version, and records that
// fill it exactly (one in version 1).
bool valid_datagram(const uint8_t* buf, size_t n) {
  if (n < 5 || std::memcmp(buf, kMagic, 4) != 0 || (buf[4] != kVersion && buf[4] != kVersionBatch)) return false;
  size_t pos = 5;
  size_t len = 0;
  uint16_t at = kNoPosition;
  unsigned records = 0;
  while (pos < n) {
    if (next_record(buf, n, &pos, &len, &at) == nullptr) return false;
    ++records;
  }
  return records == 1 || (records > 1 && buf[4] == kVersionBatch);
}

// The next frame of the inbox and its sender's position, reading the
// datagrams that wait (up to kSlots in one call) when it is empty (with
// wait, up to timeout_ms for one); null when none is waiting.
const uint8_t* take_frame_from(Wire* w, bool wait, int timeout_ms, size_t* len, uint16_t* at) {
  WireInbox& in = *w->inbox;
  for (;;) {
    while (in.slot < in.count) {
      const uint8_t* d = in.buf.get() + in.slot * kMaxDatagram;
      const size_t n = in.len(in.slot);
      if (in.pos == 0 && valid_datagram(d, n)) in.pos = 5;  // else not one of ours
      const uint8_t* f = in.pos != 0 ? next_record(d, n, &in.pos, len, at) : nullptr;
      if (f != nullptr) return f;
      ++in.slot;
      in.pos = 0;
    }
    in.slot = in.count = 0;
    if (wait) {
      pollfd p{w->fd, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return nullptr;
    }
    int got = ::recvmmsg(w->fd, in.msgs.data(), unsigned(in.msgs.size()), MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!wait || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return nullptr;
      continue;
    }
    in.count = size_t(got);
  }
}

// ---- peers ----

// The sockets of the channel directory other than this one's.
std::vector<std::string> list_peers(const Wire* w) {
  std::vector<std::string> out;
  DIR* d = ::opendir(w->dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 6 || n.compare(n.size() - 5, 5, ".sock") != 0) continue;
    std::string p = w->dir + "/" + n;
    if (p != w->path) out.push_back(p);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A socket connected to the peer's; -1 when nobody is bound there (a
// process that ended leaves its socket file, which goes).
int connect_peer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// 1 sent, 0 the peer's socket is full, -1 the peer is gone, -2 it failed.
int peer_send(const WirePeer& p, const std::vector<uint8_t>& dgram) {
  for (;;) {
    ssize_t n = ::send(p.fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTCONN || errno == ECONNRESET) return -1;
    return -2;
  }
}

// Senders whose frames every peer has now.  Their done callbacks run once
// the peers are left alone (a callback may send again).
std::vector<std::pair<DoneFn, void*>> g_dones;

// Every peer has the datagram: its senders no longer wait for it.
void release_holds_locked(WireDatagram* d) {
  for (auto& h : d->holds) {
    if (--h->left == 0 && h->done != nullptr) g_dones.emplace_back(h->done, h->ctx);
  }
  d->holds.clear();
}

// A peer has the datagram (or no longer wants it).
void datagram_arrived_locked(Wire* w, const std::shared_ptr<WireDatagram>& d) {
  if (d->waiting == 0 || --d->waiting != 0) return;
  if (w->tail == d) w->tail.reset();
  release_holds_locked(d.get());
}

// The list the last round of done calls left empty, with its room.
std::vector<std::pair<DoneFn, void*>> g_spare_dones;

void run_dones_locked() {
  while (!g_dones.empty()) {
    std::vector<std::pair<DoneFn, void*>> dones;
    dones.swap(g_spare_dones);
    dones.swap(g_dones);
    for (auto& [fn, ctx] : dones) fn(ctx);
    dones.clear();
    if (dones.capacity() > g_spare_dones.capacity()) g_spare_dones.swap(dones);
  }
}

bool shared_locked(const Wire* w) { return w->timer_fd >= 0; }

// A shared channel is a way in from outside only while another process is
// on it: alone, a board in fast mode may jump over its idle time.
void note_peers_locked(Wire* w) {
  if (shared_locked(w)) cpu::watch_input(w->fd, !w->peers.empty());
}

bool behind(const WirePeer& p) { return p.backlog.size() > p.sent; }
bool on_peer_ready(void* ctx, int fd, uint32_t events);

// The CPU is told when a peer's full socket has room again, and only while
// something waits for it: a watch on a socket with room would wake it for
// every datagram the peer takes.  Edge-triggered: the watch, made after a
// send found the socket full, reports room that came meanwhile at once.
void follow_peer_locked(Wire* w, WirePeer& p) {
  const bool want = shared_locked(w) && p.fd >= 0 && behind(p);
  if (want == p.watched) return;
  p.watched = want;
  if (want) {
    cpu::watch_fd(p.fd, EPOLLOUT | EPOLLET, on_peer_ready, w, false);
  } else {
    cpu::unwatch_fd(p.fd);
  }
}

// What waits for a peer that is gone or deaf no longer waits.
void drop_backlog_locked(Wire* w, WirePeer& p, bool lost) {
  std::vector<std::shared_ptr<WireDatagram>> left(p.backlog.begin() + long(p.sent), p.backlog.end());
  p.backlog.clear();
  p.sent = 0;
  p.queued = 0;
  follow_peer_locked(w, p);
  for (auto& d : left) {
    if (lost) g_lost += d->frames;
    datagram_arrived_locked(w, d);
  }
}

void close_peer_locked(Wire*, WirePeer& p) {
  if (p.watched) cpu::unwatch_fd(p.fd);
  p.watched = false;
  ::close(p.fd);
  p.fd = -1;
}

void drain_notify(Wire* w) {
  if (w->notify_fd < 0) {
    w->stale = true;
    return;
  }
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(w->notify_fd, buf, sizeof buf);
    if (n <= 0) break;
    w->stale = true;
  }
}

// Peers as the directory has them now.
void rescan_locked(Wire* w) {
  if (!w->stale) return;
  w->stale = false;
  std::vector<std::string> now = list_peers(w);
  for (auto it = w->peers.begin(); it != w->peers.end();) {
    if (!std::binary_search(now.begin(), now.end(), it->path)) {
      drop_backlog_locked(w, *it, false);
      close_peer_locked(w, *it);
      it = w->peers.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& path : now) {
    bool known = std::any_of(w->peers.begin(), w->peers.end(), [&](const WirePeer& p) { return p.path == path; });
    if (known) continue;
    int fd = connect_peer(path);
    if (fd < 0) continue;
    WirePeer p;
    p.path = path;
    p.fd = fd;
    w->peers.push_back(std::move(p));
  }
  note_peers_locked(w);
}

void arm_timer(Wire* w, int64_t in_ns) {
  if (w->timer_fd < 0) return;
  itimerspec its{};
  if (in_ns < 1) in_ns = 1;
  its.it_value.tv_sec = time_t(in_ns / 1000000000);
  its.it_value.tv_nsec = long(in_ns % 1000000000);
  timerfd_settime(w->timer_fd, 0, &its, nullptr);
  w->timer_armed = true;
}

// Sends what waits for the peer while it has room; false when it is gone.
bool flush_peer_locked(Wire* w, WirePeer& p) {
  while (p.sent < p.backlog.size()) {
    auto d = p.backlog[p.sent];
    if (w->tail == d) w->tail.reset();  // on its way: no more frames join it
    int r = peer_send(p, d->bytes);
    if (r == 0) break;
    if (r == -1) return false;
    if (r == -2) g_lost += d->frames;
    ++p.sent;
    p.queued -= std::min<size_t>(p.queued, d->frames);
    p.since_ns = mono_ns();
    datagram_arrived_locked(w, d);
  }
  if (p.sent == p.backlog.size()) {
    p.backlog.clear();
    p.sent = 0;
  } else if (p.sent > 64) {
    p.backlog.erase(p.backlog.begin(), p.backlog.begin() + long(p.sent));
    p.sent = 0;
  }
  follow_peer_locked(w, p);
  return true;
}

bool on_peer_ready(void* ctx, int fd, uint32_t) {
  auto* w = static_cast<Wire*>(ctx);
  for (auto it = w->peers.begin(); it != w->peers.end(); ++it) {
    if (it->fd != fd) continue;
    it->deaf = false;  // it reads again
    if (!flush_peer_locked(w, *it)) {
      drop_backlog_locked(w, *it, false);
      close_peer_locked(w, *it);
      w->peers.erase(it);
      note_peers_locked(w);
    }
    break;
  }
  run_dones_locked();
  return false;
}

// A backlog that has not moved for a second: its peer is deaf.
bool on_timer(void* ctx, int fd, uint32_t) {
  auto* w = static_cast<Wire*>(ctx);
  uint64_t n = 0;
  ssize_t r = ::read(fd, &n, sizeof n);
  (void)r;
  w->timer_armed = false;
  int64_t now = mono_ns();
  int64_t next = 0;
  for (WirePeer& p : w->peers) {
    if (p.backlog.size() == p.sent) continue;
    int64_t waited = now - p.since_ns;
    if (waited >= kDeafNs) {
      drop_backlog_locked(w, p, true);
      p.deaf = true;
    } else if (next == 0 || kDeafNs - waited < next) {
      next = kDeafNs - waited;
    }
  }
  if (next != 0) arm_timer(w, next);
  run_dones_locked();
  return false;
}

bool on_notify(void* ctx, int, uint32_t) {
  auto* w = static_cast<Wire*>(ctx);
  drain_notify(w);
  rescan_locked(w);
  return false;
}

// One frame per call: the board takes each frame before the next one
// arrives.  The CPU calls again while the datagram read has frames left.
bool on_wire_readable(void* ctx, int, uint32_t) {
  auto* ch = static_cast<Channel*>(ctx);
  Wire* w = ch->wire.get();
  if (w == nullptr) return false;
  size_t len = 0;
  uint16_t at = kNoPosition;
  const uint8_t* frame = take_frame_from(w, false, 0, &len, &at);
  if (frame == nullptr) return false;
  deliver_locked(ch, nullptr, at, frame, len);
  return w->inbox->pending();
}

// Sends a datagram to every peer: at the end of the backlog of those that
// wait, at once to the others.  False when every peer has it at once.
bool send_datagram_locked(Wire* w, const std::shared_ptr<WireDatagram>& d) {
  bool arm = false;
  for (auto it = w->peers.begin(); it != w->peers.end();) {
    WirePeer& p = *it;
    if (behind(p)) {
      p.backlog.push_back(d);
      p.queued += d->frames;
      ++d->waiting;
      ++it;
      continue;
    }
    int r = peer_send(p, d->bytes);
    if (r == -1) {
      close_peer_locked(w, p);
      it = w->peers.erase(it);
      note_peers_locked(w);
      continue;
    }
    if (r == -2 || (r == 0 && p.deaf)) g_lost += d->frames;
    if (r == 0 && !p.deaf) {
      p.backlog.push_back(d);
      p.queued += d->frames;
      ++d->waiting;
      p.since_ns = mono_ns();
      follow_peer_locked(w, p);
      arm = true;
    }
    ++it;
  }
  if (arm && !w->timer_armed) arm_timer(w, kDeafNs);
  return d->waiting > 0;
}

// While the CPU stays busy, a burst's batch leaves at a look around once it
// holds this many frames or its first frame has waited this long (wall
// time; far below what one frame takes on a real channel), so that a busy
// stream costs a datagram per many frames, not one per look.
constexpr uint32_t kBusyBatchFrames = 8;
constexpr int64_t kBusyBatchNs = 200000;

bool batch_due(const WireDatagram& d, int64_t& now) {
  if (d.frames >= kBusyBatchFrames) return true;
  if (now == 0) now = mono_ns();
  return now - d.opened_ns >= kBusyBatchNs;
}

// Wires that sent or gathered in this burst of the CPU (lock held), and
// the list a flush left empty, with its room.
std::vector<Wire*> g_bursting;
std::vector<Wire*> g_spare_bursting;
bool g_flush_added = false;

// The CPU waits, or looks around while busy: what was gathered goes (while
// busy, once it is due).  The burst ends when the CPU waits: its next frame
// is the first of a new one.  While it stays busy, what it sends on gathers
// again.
bool flush_all(void*, bool waiting) {
  if (g_bursting.empty()) return false;
  std::vector<Wire*> wires;
  wires.swap(g_bursting);
  // The next burst's list gets the room of the last round's: a frame costs
  // no allocation.
  g_bursting.swap(g_spare_bursting);
  bool any = false;
  int64_t now = 0;
  for (Wire* w : wires) {
    if (waiting) {
      w->sent_in_stretch = false;
    } else {
      g_bursting.push_back(w);
    }
    if (!w->batch || (!waiting && !batch_due(*w->batch, now))) continue;
    std::shared_ptr<WireDatagram> d = std::move(w->batch);
    w->batch.reset();
    if (!send_datagram_locked(w, d)) release_holds_locked(d.get());
    any = true;
  }
  wires.clear();
  if (wires.capacity() > g_spare_bursting.capacity()) g_spare_bursting.swap(wires);
  run_dones_locked();
  return any;
}

// Puts a frame on a shared channel's datagram wire.  Peers with room get it
// at once; for the others it joins the open datagram at the end of their
// backlogs.  True when `done` is to wait until every peer has it.
bool send_shared_locked(Wire* w, Endpoint* sender, uint16_t at, const uint8_t* frame, size_t length, DoneFn done,
                        void* done_ctx) {
  rescan_locked(w);
  if (w->peers.empty()) return false;
  std::shared_ptr<WireHold> hold;  // made when the sender has to wait
  auto wait_for = [&](WireDatagram* d) {
    if (!hold) hold = std::make_shared<WireHold>(WireHold{sender, done, done_ctx, 0});
    d->holds.push_back(hold);
    ++hold->left;
  };
  const bool any_behind = std::any_of(w->peers.begin(), w->peers.end(), behind);
  // The sender waits for a peer that is far behind.
  const bool far_behind =
      any_behind && std::any_of(w->peers.begin(), w->peers.end(), [](const WirePeer& p) { return p.queued >= kPeerSlack; });
  // After the first frame of a burst: gathered (and its sender waits only
  // when some peer is far behind already).
  if (cpu::on_cpu_thread() && (w->batch || w->sent_in_stretch)) {
    if (w->batch && w->batch->bytes.size() + record_size(length, at) > kBatchBytes) {
      std::shared_ptr<WireDatagram> full = std::move(w->batch);
      w->batch.reset();
      if (!send_datagram_locked(w, full)) release_holds_locked(full.get());
    }
    if (!w->batch) {
      w->batch = std::make_shared<WireDatagram>();
      start_datagram(w->batch.get());
      w->batch->opened_ns = mono_ns();
    }
    add_record(w->batch.get(), frame, length, at);
    if (far_behind) wait_for(w->batch.get());
    return hold != nullptr;
  }
  if (cpu::on_cpu_thread()) {
    w->sent_in_stretch = true;
    g_bursting.push_back(w);
  }
  // The frame for those that wait already: in the open datagram at the end
  // of their backlogs.
  if (any_behind) {
    bool open = w->tail && w->tail->bytes.size() + record_size(length, at) <= kBatchBytes;
    for (WirePeer& p : w->peers) open = open && (!behind(p) || p.backlog.back() == w->tail);
    if (!open) {
      w->tail = std::make_shared<WireDatagram>();
      start_datagram(w->tail.get());
      for (WirePeer& p : w->peers) {
        if (!behind(p)) continue;
        p.backlog.push_back(w->tail);
        ++w->tail->waiting;
      }
    }
    add_record(w->tail.get(), frame, length, at);
    for (WirePeer& p : w->peers) {
      if (behind(p) && p.backlog.back() == w->tail) ++p.queued;
    }
    if (far_behind) wait_for(w->tail.get());
  }
  // The frame at once for the others (in a datagram kept for this, so that
  // a frame costs no allocation).
  static WireDatagram now;
  single_datagram(&now, frame, length, at);
  std::shared_ptr<WireDatagram> later;  // for those that turn out full
  bool arm = false;
  for (auto it = w->peers.begin(); it != w->peers.end();) {
    WirePeer& p = *it;
    if (any_behind && behind(p) && p.backlog.back() == w->tail) {
      ++it;
      continue;
    }
    int r = peer_send(p, now.bytes);
    if (r == -1) {
      close_peer_locked(w, p);
      it = w->peers.erase(it);
      note_peers_locked(w);
      continue;
    }
    if (r == -2 || (r == 0 && p.deaf)) ++g_lost;
    if (r == 0 && !p.deaf) {
      // No room now: it waits, and so does the sender.
      if (!later) {
        later = std::make_shared<WireDatagram>();
        later->bytes = now.bytes;
        later->frames = 1;
        if (far_behind) wait_for(later.get());
      }
      ++later->waiting;
      p.backlog.push_back(later);
      p.queued += 1;
      p.since_ns = mono_ns();
      follow_peer_locked(w, p);
      arm = true;
    }
    ++it;
  }
  if (arm && !w->timer_armed) arm_timer(w, kDeafNs);
  return hold != nullptr;
}

void flight_done(void* ctx, uint64_t) {
  auto* f = static_cast<Flight*>(ctx);
  Channel* ch = f->ch;
  ++ch->frames;
  const bool heard = f->sender == nullptr || f->sender->connected;
  DoneFn done = f->done;
  void* done_ctx = f->done_ctx;
  bool held = false;
  if (heard) {
    deliver_locked(ch, f->sender, f->position, f->data.data(), f->data.size());
    if (ch->wire) {
      held = send_shared_locked(ch->wire.get(), f->sender, f->position, f->data.data(), f->data.size(), done,
                                done_ctx);
    }
  }
  auto it = std::find_if(ch->flights.begin(), ch->flights.end(), [&](auto& p) { return p.get() == f; });
  if (it != ch->flights.end()) {
    if (ch->spare.size() < 16) ch->spare.push_back(std::move(*it));
    ch->flights.erase(it);
  }
  if (done != nullptr && !held) g_dones.emplace_back(done, done_ctx);
  run_dones_locked();
}

// Stops carrying the channel to other processes (lock held); what was
// gathered goes first.
void unshare_locked(Channel* ch) {
  if (!ch->wire) return;
  Wire* w = ch->wire.get();
  if (w->batch) {
    std::shared_ptr<WireDatagram> d = std::move(w->batch);
    w->batch.reset();
    send_datagram_locked(w, d);
  }
  g_bursting.erase(std::remove(g_bursting.begin(), g_bursting.end(), w), g_bursting.end());
  w->tail.reset();
  if (shared_locked(w)) {
    cpu::unwatch_fd(w->fd);
    cpu::unwatch_fd(w->notify_fd);
    cpu::unwatch_fd(w->timer_fd);
    for (WirePeer& p : w->peers) cpu::unwatch_fd(p.fd);
    ::close(w->timer_fd);
    w->timer_fd = -1;
  }
  ch->ring = &ch->local_ring;
  wire_close(w);
  ch->wire.reset();
}

// A shared channel whose ring matters keeps its breaks in the directory's
// file: the breaks made here so far join those there.  Lock held.
bool map_ring_locked(Channel* ch) {
  if (!ch->wire || ch->ring != &ch->local_ring) return true;
  Wire* w = ch->wire.get();
  if (w->ring == nullptr) w->ring = map_ring(w->dir, nullptr);
  if (w->ring == nullptr) return false;
  for (uint16_t at : breaks_of(&ch->local_ring)) ring_set(w->ring, at, true);
  ch->ring = w->ring;
  return true;
}

bool has_positions_locked(const Channel* ch) {
  return std::any_of(ch->endpoints.begin(), ch->endpoints.end(),
                     [](const Endpoint* ep) { return ep->position != kNoPosition; });
}

// Quenel ports connected to channels (platform lock).
std::map<int, Endpoint*> g_quenel;

void quenel_rx(void* ctx, const uint8_t* frame, size_t length) {
  hw::quenel::receive(int(reinterpret_cast<intptr_t>(ctx)), frame, length);
}

bool quenel_send(void* line, const uint8_t* frame, size_t length, hw::quenel::LineDoneFn done, void* done_ctx) {
  return send(static_cast<Endpoint*>(line), frame, length, done, done_ctx);
}

bool make_dirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

// ---- CRC ---------------------------------------------------------------------------

uint16_t crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint16_t(data[i]) << 8;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return uint16_t(~crc);
}

std::vector<uint8_t> with_crc(const uint8_t* frame, size_t length) {
  std::vector<uint8_t> v(frame, frame + length);
  uint16_t c = crc16(frame, length);
  v.push_back(uint8_t(c >> 8));
  v.push_back(uint8_t(c));
  return v;
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- channels in this process -----------------------------------------------------------

Endpoint* attach(const char* channel, RxFn rx, void* ctx, const char* name) {
  return attach_at(channel, kNoPosition, rx, ctx, name);
}

Endpoint* attach_at(const char* channel, uint16_t position, RxFn rx, void* ctx, const char* name) {
  if (channel == nullptr || !valid_name(channel)) return nullptr;
  if (position != kNoPosition && position > kRingEnd) return nullptr;
  cpu::Guard g(cpu::platform_mutex());
  auto* ep = new Endpoint;
  ep->ch = channel_locked(channel);
  ep->rx = rx;
  ep->ctx = ctx;
  ep->name = name != nullptr ? name : "";
  ep->position = position;
  ep->ch->endpoints.push_back(ep);
  // Without the file the endpoint still hears all (the breaks made here).
  if (position != kNoPosition) map_ring_locked(ep->ch);
  return ep;
}

bool ring_break(const char* channel, uint16_t after) {
  if (channel == nullptr || !valid_name(channel) || after >= kRingEnd) return false;
  cpu::Guard g(cpu::platform_mutex());
  Channel* ch = channel_locked(channel);
  if (!map_ring_locked(ch)) return false;
  return ring_set(ch->ring, after, true);
}

bool ring_mend(const char* channel, uint16_t after) {
  if (channel == nullptr || !valid_name(channel) || after >= kRingEnd) return false;
  cpu::Guard g(cpu::platform_mutex());
  Channel* ch = channel_locked(channel);
  if (!map_ring_locked(ch)) return false;
  return ring_set(ch->ring, after, false);
}

std::vector<uint16_t> ring_breaks(const char* channel) {
  cpu::Guard g(cpu::platform_mutex());
  auto it = g_channels.find(channel != nullptr ? channel : "");
  return it == g_channels.end() ? std::vector<uint16_t>{} : breaks_of(it->second->ring);
}

void detach(Endpoint* ep) {
  if (ep == nullptr) return;
  cpu::Guard g(cpu::platform_mutex());
  Channel* ch = ep->ch;
  ch->endpoints.erase(std::remove(ch->endpoints.begin(), ch->endpoints.end(), ep), ch->endpoints.end());
  for (auto& f : ch->flights) {
    if (f->sender == ep) {
      // Still on the wire: it reaches the others, but nobody is told.
      f->sender = nullptr;
      f->done = nullptr;
      f->done_ctx = nullptr;
    }
  }
  if (ch->wire) {
    auto forget = [&](WireDatagram* d) {
      for (auto& h : d->holds) {
        if (h->ep == ep) h->done = nullptr;
      }
    };
    if (ch->wire->batch) forget(ch->wire->batch.get());
    for (WirePeer& p : ch->wire->peers) {
      for (auto& d : p.backlog) forget(d.get());
    }
  }
  delete ep;
}

void reset() {
  cpu::Guard g(cpu::platform_mutex());
  for (auto& [port, ep] : g_quenel) hw::quenel::set_line(port, nullptr, nullptr);
  g_quenel.clear();
  for (auto& [name, ch] : g_channels) {
    for (auto& f : ch->flights) cpu::event_cancel(f->event);
    for (Endpoint* ep : ch->endpoints) delete ep;
    unshare_locked(ch.get());
  }
  g_channels.clear();
  g_dones.clear();
  g_bursting.clear();
  g_lost = 0;
}

bool send(Endpoint* ep, const uint8_t* frame, size_t length, DoneFn done, void* done_ctx) {
  if (ep == nullptr || frame == nullptr || length == 0 || length > kMaxFrame) return false;
  cpu::Guard g(cpu::platform_mutex());
  Channel* ch = ep->ch;
  std::unique_ptr<Flight> f;
  if (!ch->spare.empty()) {
    f = std::move(ch->spare.back());
    ch->spare.pop_back();
  } else {
    f = std::make_unique<Flight>();
  }
  f->ch = ch;
  f->sender = ep;
  f->position = ep->position;
  f->data.assign(frame, frame + length);
  f->done = done;
  f->done_ctx = done_ctx;
  uint64_t now = cpu::now_ns();
  uint64_t at = now;
  if (ch->bit_rate != 0) {
    uint64_t start = std::max(now, ch->busy_until);
    at = start + (uint64_t(length) * 8 * 1000000000ull + ch->bit_rate - 1) / ch->bit_rate;
    ch->busy_until = at;
  }
  Flight* p = f.get();
  ch->flights.push_back(std::move(f));
  p->event = cpu::event_at(at, flight_done, p);
  return true;
}

void set_connected(Endpoint* ep, bool connected) {
  if (ep == nullptr) return;
  cpu::Guard g(cpu::platform_mutex());
  ep->connected = connected;
}

void set_bit_rate(const char* channel, uint32_t bps) {
  if (channel == nullptr || !valid_name(channel)) return;
  cpu::Guard g(cpu::platform_mutex());
  channel_locked(channel)->bit_rate = bps;
}

uint32_t bit_rate(const char* channel) {
  cpu::Guard g(cpu::platform_mutex());
  auto it = g_channels.find(channel != nullptr ? channel : "");
  return it == g_channels.end() ? 0 : it->second->bit_rate;
}

uint64_t frames_carried(const char* channel) {
  cpu::Guard g(cpu::platform_mutex());
  auto it = g_channels.find(channel != nullptr ? channel : "");
  return it == g_channels.end() ? 0 : it->second->frames;
}

uint64_t busy_until_ns(const char* channel) {
  cpu::Guard g(cpu::platform_mutex());
  auto it = g_channels.find(channel != nullptr ? channel : "");
  return it == g_channels.end() ? 0 : it->second->busy_until;
}

// ---- between processes --------------------------------------------------------------------

std::string runtime_dir() {
  {
    cpu::Guard g(cpu::platform_mutex());
    if (!g_runtime_dir.empty()) return g_runtime_dir;
  }
  if (const char* d = std::getenv("BRISA_CEA709_DIR"); d != nullptr && d[0] != '\0') return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] != '\0') {
    return std::string(x) + "/brisa-cea709";
  }
  return "/tmp/brisa-cea709-" + std::to_string(::getuid());
}

void set_runtime_dir(const std::string& dir) {
  cpu::Guard g(cpu::platform_mutex());
  g_runtime_dir = dir;
  ++g_runtime_dir_set;
}

RuntimeDirStamp runtime_dir_stamp() {
  RuntimeDirStamp s;
  s.set = g_runtime_dir_set.load();
  s.env[0] = std::getenv("BRISA_CEA709_DIR");
  if (s.env[0] == nullptr || s.env[0][0] == '\0') s.env[1] = std::getenv("XDG_RUNTIME_DIR");
  return s;
}

bool wire_open(Wire* w, const std::string& channel, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    wire_close(w);
    return false;
  };
  if (!valid_name(channel)) return fail("bad channel name \"" + channel + "\"");
  w->channel = channel;
  w->dir = runtime_dir() + "/" + channel;
  if (!make_dirs(w->dir)) return fail("cannot make " + w->dir + ": " + std::strerror(errno));
  uint32_t seq = 0;
  {
    cpu::Guard g(cpu::platform_mutex());
    seq = g_socket_seq++;
  }
  w->path = w->dir + "/" + std::to_string(::getpid()) + "." + std::to_string(seq) + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (w->path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + w->path);
  std::memcpy(addr.sun_path, w->path.c_str(), w->path.size() + 1);
  w->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (w->fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  int sz = 4 << 20;
  ::setsockopt(w->fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  ::unlink(w->path.c_str());
  if (::bind(w->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + w->path + ": " + std::strerror(errno));
  }
  // Peers come and go with their socket files.
  w->notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->notify_fd >= 0 &&
      ::inotify_add_watch(w->notify_fd, w->dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    ::close(w->notify_fd);
    w->notify_fd = -1;
  }
  w->stale = true;
  w->inbox = std::make_shared<WireInbox>();
  WireInbox& in = *w->inbox;
  in.buf.reset(new uint8_t[WireInbox::kSlots * kMaxDatagram]);
  for (size_t i = 0; i < WireInbox::kSlots; ++i) {
    in.iov[i] = {in.buf.get() + i * kMaxDatagram, kMaxDatagram};
    in.msgs[i].msg_hdr.msg_iov = &in.iov[i];
    in.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  return true;
}

void wire_close(Wire* w) {
  unmap_ring(w->ring);
  w->ring = nullptr;
  for (WirePeer& p : w->peers) {
    if (p.fd >= 0) ::close(p.fd);
  }
  w->peers.clear();
  if (w->notify_fd >= 0) ::close(w->notify_fd);
  w->notify_fd = -1;
  if (w->fd >= 0) {
    ::close(w->fd);
    ::unlink(w->path.c_str());
  }
  w->fd = -1;
}

bool wire_at(Wire* w, uint16_t position, std::string* error) {
  if (position > kRingEnd) {
    if (error != nullptr) *error = "a position is 0 to " + std::to_string(kRingEnd);
    return false;
  }
  if (w->ring == nullptr) w->ring = map_ring(w->dir, error);
  if (w->ring == nullptr) return false;
  w->position = position;
  return true;
}

bool wire_ring_set(Wire* w, uint16_t after, bool broken, std::string* error) {
  if (after >= kRingEnd) {
    if (error != nullptr) *error = "a break is after a position 0 to " + std::to_string(kRingEnd - 1);
    return false;
  }
  if (w->ring == nullptr) w->ring = map_ring(w->dir, error);
  return w->ring != nullptr && ring_set(w->ring, after, broken);
}

std::vector<uint16_t> wire_ring_breaks(Wire* w) {
  if (w->ring == nullptr) w->ring = map_ring(w->dir, nullptr);
  return breaks_of(w->ring);
}

namespace {

int64_t wire_now(Wire* w) { return w->wait.now_ns != nullptr ? w->wait.now_ns(w->wait.ctx) : mono_ns(); }

void wire_wait_room(Wire* w, int fd, int64_t timeout_ns) {
  if (w->wait.room != nullptr) {
    w->wait.room(w->wait.ctx, fd, timeout_ns);
    return;
  }
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, int((timeout_ns + 999999) / 1000000));
}

}  // namespace

int wire_send(Wire* w, const uint8_t* frame, size_t length) {
  if (w->fd < 0 || length == 0 || length > kMaxFrame) return 0;
  WireDatagram d;
  start_datagram(&d);
  add_record(&d, frame, length, w->position);
  drain_notify(w);
  rescan_locked(w);
  int reached = 0;
  for (auto it = w->peers.begin(); it != w->peers.end();) {
    int r = peer_send(*it, d.bytes);
    // A full socket: wait for room, as a sender on the wire would, but not
    // for a peer that has taken nothing for so long already.
    if (r == 0 && !it->deaf) {
      const int64_t until = wire_now(w) + kPeerWaitNs;
      for (int64_t left = kPeerWaitNs; r == 0 && left > 0; left = until - wire_now(w)) {
        wire_wait_room(w, it->fd, left);
        r = peer_send(*it, d.bytes);
      }
      if (r == 0) it->deaf = true;
    }
    if (r == -1) {
      ::close(it->fd);
      it = w->peers.erase(it);
      continue;
    }
    if (r == 1) {
      it->deaf = false;
      ++reached;
    } else {
      ++w->lost;
      ++g_lost;
    }
    ++it;
  }
  return reached;
}

bool wire_recv(Wire* w, std::vector<uint8_t>* out, int timeout_ms) {
  if (w->fd < 0 || !w->inbox) return false;
  for (;;) {
    size_t len = 0;
    uint16_t at = kNoPosition;
    const uint8_t* f = take_frame_from(w, true, timeout_ms, &len, &at);
    if (f == nullptr) return false;
    if (separated(w->ring, at, w->position)) continue;  // beyond a break
    out->assign(f, f + len);
    return true;
  }
}

namespace {

// What the shared channels could not give other processes, for the board's
// counters.
void lost_counters(char* out, unsigned size) {
  std::snprintf(out, size, "cea709 shared_lost=%llu", static_cast<unsigned long long>(g_lost.load()));
}

}  // namespace

bool share(const char* channel, std::string* error) {
  hw::trace::add_counters(lost_counters);
  if (channel == nullptr || !valid_name(channel)) {
    if (error != nullptr) *error = "bad channel name";
    return false;
  }
  auto w = std::make_unique<Wire>();
  {
    cpu::Guard g(cpu::platform_mutex());
    if (channel_locked(channel)->wire) return true;
  }
  if (!wire_open(w.get(), channel, error)) return false;
  w->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (w->timer_fd < 0) {
    if (error != nullptr) *error = std::string("timerfd: ") + std::strerror(errno);
    wire_close(w.get());
    return false;
  }
  cpu::Guard g(cpu::platform_mutex());
  Channel* ch = channel_locked(channel);
  if (ch->wire) {  // shared meanwhile
    ::close(w->timer_fd);
    wire_close(w.get());
    return true;
  }
  Wire* p = w.get();
  ch->wire = std::move(w);
  if (!g_flush_added) {
    cpu::add_flush(flush_all, nullptr);
    g_flush_added = true;
  }
  cpu::watch_fd(p->fd, EPOLLIN, on_wire_readable, ch, false);
  if (p->notify_fd >= 0) cpu::watch_fd(p->notify_fd, EPOLLIN, on_notify, p, false);
  cpu::watch_fd(p->timer_fd, EPOLLIN, on_timer, p, false);
  rescan_locked(p);
  if (has_positions_locked(ch) || ch->local_ring.count != 0) map_ring_locked(ch);
  return true;
}

uint64_t frames_lost_between_processes() { return g_lost.load(); }

// ---- Quenel ports ------------------------------------------------------------------------------

Endpoint* connect_quenel(int port, const char* channel) { return connect_quenel_at(port, channel, kNoPosition); }

Endpoint* connect_quenel_at(int port, const char* channel, uint16_t position) {
  disconnect_quenel(port);
  std::string name = "quenel" + std::to_string(port);
  Endpoint* ep = attach_at(channel, position, quenel_rx, reinterpret_cast<void*>(intptr_t(port)), name.c_str());
  if (ep == nullptr) return nullptr;
  cpu::Guard g(cpu::platform_mutex());
  hw::quenel::set_line(port, quenel_send, ep);
  g_quenel[port] = ep;
  return ep;
}

void disconnect_quenel(int port) {
  cpu::Guard g(cpu::platform_mutex());
  auto it = g_quenel.find(port);
  if (it == g_quenel.end()) return;
  hw::quenel::set_line(port, nullptr, nullptr);
  detach(it->second);
  g_quenel.erase(it);
}

// ---- taps ------------------------------------------------------------------------------------

namespace {
void tap_rx(void* ctx, const uint8_t* frame, size_t length) {
  static_cast<Tap*>(ctx)->frames.emplace_back(frame, frame + length);
}
}  // namespace

void tap_attach(Tap* tap, const char* channel, const char* name) { tap->ep = attach(channel, tap_rx, tap, name); }

void tap_attach_at(Tap* tap, const char* channel, uint16_t position, const char* name) {
  tap->ep = attach_at(channel, position, tap_rx, tap, name);
}

void tap_detach(Tap* tap) {
  detach(tap->ep);
  tap->ep = nullptr;
}

std::vector<std::vector<uint8_t>> tap_frames(Tap* tap) {
  cpu::Guard g(cpu::platform_mutex());
  return tap->frames;
}

void tap_clear(Tap* tap) {
  cpu::Guard g(cpu::platform_mutex());
  tap->frames.clear();
}

bool tap_send(Tap* tap, const std::vector<uint8_t>& frame, bool add_crc) {
  if (add_crc) {
    std::vector<uint8_t> v = with_crc(frame.data(), frame.size());
    return send(tap->ep, v.data(), v.size(), nullptr, nullptr);
  }
  return send(tap->ep, frame.data(), frame.size(), nullptr, nullptr);
}

bool station_answer(const uint8_t* frame, size_t length, std::vector<uint8_t>* answer) {
  if (length < 6 + 2 || ((frame[1] >> 2) & 3) != 2 || frame[4] != 0x01 || frame[5] != 0xFF) return false;
  std::vector<uint8_t> f(frame, frame + length - 2);
  std::swap(f[2], f[4]);
  std::swap(f[3], f[5]);
  *answer = with_crc(f.data(), f.size());
  return true;
}

namespace {

void station_rx(void* ctx, const uint8_t* frame, size_t length) {
  auto* st = static_cast<Station*>(ctx);
  std::vector<uint8_t> answer;
  if (st->silent || !station_answer(frame, length, &answer)) return;
  ++st->answered;
  send(st->ep, answer.data(), answer.size(), nullptr, nullptr);
}

}  // namespace

void station_attach(Station* station, const char* channel) {
  station->ep = attach(channel, station_rx, station, "station");
}

void station_detach(Station* station) {
  detach(station->ep);
  station->ep = nullptr;
}

}  // namespace media::cea709
