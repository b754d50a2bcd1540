#include "platform/media/cea709.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/executive/cpu_model.h"
#include "platform/hw/quenel.h"

namespace media::cea709 {
namespace {

constexpr uint8_t kMagic[4] = {'C', '7', '0', '9'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 8;

struct Channel;

struct Flight {
  Channel* ch = nullptr;
  Endpoint* sender = nullptr;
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
  std::unique_ptr<Wire> wire;  // when shared with other processes
};

}  // namespace

struct Endpoint {
  Channel* ch = nullptr;
  RxFn rx = nullptr;
  void* ctx = nullptr;
  std::string name;
  bool connected = true;
};

namespace {

// All of the above is guarded by the platform lock.
std::map<std::string, std::unique_ptr<Channel>> g_channels;
std::string g_runtime_dir;
std::atomic<uint64_t> g_lost{0};
uint32_t g_socket_seq = 0;

// The receive thread of shared channels.
std::mutex g_share_mutex;
std::vector<Wire*> g_shared;  // guarded by g_share_mutex
std::thread g_rx_thread;
int g_wake[2] = {-1, -1};
std::atomic<bool> g_rx_run{false};
bool g_atexit = false;

Channel* channel_locked(const std::string& name) {
  auto it = g_channels.find(name);
  if (it != g_channels.end()) return it->second.get();
  auto ch = std::make_unique<Channel>();
  ch->name = name;
  Channel* p = ch.get();
  g_channels.emplace(name, std::move(ch));
  return p;
}

void deliver_locked(Channel* ch, const Endpoint* from, const uint8_t* data, size_t len) {
  std::vector<Endpoint*> eps = ch->endpoints;
  for (Endpoint* ep : eps) {
    if (ep == from || !ep->connected || ep->rx == nullptr) continue;
    ep->rx(ep->ctx, data, len);
  }
}

void flight_done(void* ctx, uint64_t) {
  auto* f = static_cast<Flight*>(ctx);
  Channel* ch = f->ch;
  ++ch->frames;
  const bool heard = f->sender == nullptr || f->sender->connected;
  if (heard) {
    deliver_locked(ch, f->sender, f->data.data(), f->data.size());
    if (ch->wire) wire_send(ch->wire.get(), f->data.data(), f->data.size());
  }
  DoneFn done = f->done;
  void* done_ctx = f->done_ctx;
  auto it = std::find_if(ch->flights.begin(), ch->flights.end(), [&](auto& p) { return p.get() == f; });
  if (it != ch->flights.end()) ch->flights.erase(it);
  if (done != nullptr) done(done_ctx);
}

bool deliver_datagram(Wire* w, const uint8_t* buf, size_t n) {
  if (n < kHeader || std::memcmp(buf, kMagic, 4) != 0 || buf[4] != kVersion) return false;
  size_t len = size_t(buf[6]) << 8 | buf[7];
  if (len == 0 || len > kMaxFrame || kHeader + len != n) return false;
  cpu::Guard g(cpu::platform_mutex());
  auto it = g_channels.find(w->channel);
  if (it == g_channels.end()) return true;
  deliver_locked(it->second.get(), nullptr, buf + kHeader, len);
  return true;
}

void rx_thread_main() {
  std::vector<uint8_t> buf(kHeader + kMaxFrame + 16);
  while (g_rx_run.load()) {
    std::vector<pollfd> fds;
    std::vector<Wire*> wires;
    {
      std::lock_guard<std::mutex> lk(g_share_mutex);
      wires = g_shared;
    }
    fds.push_back(pollfd{g_wake[0], POLLIN, 0});
    for (Wire* w : wires) fds.push_back(pollfd{w->fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      char c[64];
      while (::read(g_wake[0], c, sizeof c) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        ssize_t n = ::recv(wires[i - 1]->fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        deliver_datagram(wires[i - 1], buf.data(), size_t(n));
      }
    }
  }
}

void wake_rx_thread() {
  if (g_wake[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(g_wake[1], &c, 1);
    (void)ignored;
  }
}

void stop_sharing() {
  if (g_rx_run.exchange(false)) {
    wake_rx_thread();
    if (g_rx_thread.joinable()) g_rx_thread.join();
  }
  std::vector<Wire*> wires;
  {
    std::lock_guard<std::mutex> lk(g_share_mutex);
    wires.swap(g_shared);
  }
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void at_exit_stop() { stop_sharing(); }

// Quenel ports connected to channels (platform lock).
std::map<int, Endpoint*> g_quenel;

void quenel_rx(void* ctx, const uint8_t* frame, size_t length) {
  hw::quenel::receive(int(reinterpret_cast<intptr_t>(ctx)), frame, length);
}

bool quenel_send(void* line, const uint8_t* frame, size_t length, hw::quenel::LineDoneFn done, void* done_ctx) {
  return send(static_cast<Endpoint*>(line), frame, length, done, done_ctx);
}

int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void rescan_peers(Wire* w) {
  int64_t m = mtime_ns(w->dir);
  if (m == w->dir_mtime_ns && m >= 0) return;
  w->dir_mtime_ns = m;
  w->peers.clear();
  DIR* d = ::opendir(w->dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 6 || n.compare(n.size() - 5, 5, ".sock") != 0) continue;
    std::string p = w->dir + "/" + n;
    if (p != w->path) w->peers.push_back(p);
  }
  ::closedir(d);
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
  if (channel == nullptr || !valid_name(channel)) return nullptr;
  cpu::Guard g(cpu::platform_mutex());
  auto* ep = new Endpoint;
  ep->ch = channel_locked(channel);
  ep->rx = rx;
  ep->ctx = ctx;
  ep->name = name != nullptr ? name : "";
  ep->ch->endpoints.push_back(ep);
  return ep;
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
  delete ep;
}

void reset() {
  stop_sharing();
  cpu::Guard g(cpu::platform_mutex());
  for (auto& [port, ep] : g_quenel) hw::quenel::set_line(port, nullptr, nullptr);
  g_quenel.clear();
  for (auto& [name, ch] : g_channels) {
    for (auto& f : ch->flights) cpu::event_cancel(f->event);
    for (Endpoint* ep : ch->endpoints) delete ep;
    if (ch->wire) wire_close(ch->wire.get());
  }
  g_channels.clear();
  g_lost = 0;
}

bool send(Endpoint* ep, const uint8_t* frame, size_t length, DoneFn done, void* done_ctx) {
  if (ep == nullptr || frame == nullptr || length == 0 || length > kMaxFrame) return false;
  cpu::Guard g(cpu::platform_mutex());
  Channel* ch = ep->ch;
  auto f = std::make_unique<Flight>();
  f->ch = ch;
  f->sender = ep;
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
  ::setsockopt(w->fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  ::unlink(w->path.c_str());
  if (::bind(w->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + w->path + ": " + std::strerror(errno));
  }
  w->dir_mtime_ns = -1;
  return true;
}

void wire_close(Wire* w) {
  if (w->fd >= 0) {
    ::close(w->fd);
    ::unlink(w->path.c_str());
  }
  w->fd = -1;
  w->peers.clear();
}

int wire_send(Wire* w, const uint8_t* frame, size_t length) {
  if (w->fd < 0 || length == 0 || length > kMaxFrame) return 0;
  uint8_t buf[kHeader + kMaxFrame];
  std::memcpy(buf, kMagic, 4);
  buf[4] = kVersion;
  buf[5] = 0;
  buf[6] = uint8_t(length >> 8);
  buf[7] = uint8_t(length);
  std::memcpy(buf + kHeader, frame, length);
  rescan_peers(w);
  int reached = 0;
  for (size_t i = 0; i < w->peers.size();) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = w->peers[i];
    if (p.size() >= sizeof addr.sun_path) {
      ++i;
      continue;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ssize_t n = ::sendto(w->fd, buf, kHeader + length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n >= 0) {
      ++reached;
      ++i;
      continue;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) {
      // Nobody is bound there any more (a process that ended).
      if (errno == ECONNREFUSED) ::unlink(p.c_str());
      w->peers.erase(w->peers.begin() + long(i));
      continue;
    }
    ++g_lost;
    ++i;
  }
  return reached;
}

bool wire_recv(Wire* w, std::vector<uint8_t>* out, int timeout_ms) {
  if (w->fd < 0) return false;
  uint8_t buf[kHeader + kMaxFrame + 16];
  for (;;) {
    pollfd p{w->fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(w->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) continue;
    size_t len = n >= ssize_t(kHeader) ? (size_t(buf[6]) << 8 | buf[7]) : 0;
    if (size_t(n) < kHeader || std::memcmp(buf, kMagic, 4) != 0 || buf[4] != kVersion || len == 0 ||
        kHeader + len != size_t(n)) {
      continue;  // not one of ours
    }
    out->assign(buf + kHeader, buf + kHeader + len);
    return true;
  }
}

bool share(const char* channel, std::string* error) {
  if (channel == nullptr || !valid_name(channel)) {
    if (error != nullptr) *error = "bad channel name";
    return false;
  }
  Wire* w = nullptr;
  {
    cpu::Guard g(cpu::platform_mutex());
    Channel* ch = channel_locked(channel);
    if (ch->wire) return true;
    ch->wire = std::make_unique<Wire>();
    w = ch->wire.get();
  }
  if (!wire_open(w, channel, error)) {
    cpu::Guard g(cpu::platform_mutex());
    channel_locked(channel)->wire.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(g_share_mutex);
    g_shared.push_back(w);
  }
  if (!g_rx_run.load()) {
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      if (error != nullptr) *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    if (!g_atexit) {
      std::atexit(at_exit_stop);
      g_atexit = true;
    }
    g_rx_run = true;
    g_rx_thread = std::thread(rx_thread_main);
  } else {
    wake_rx_thread();
  }
  return true;
}

uint64_t frames_lost_between_processes() { return g_lost.load(); }

// ---- Quenel ports ------------------------------------------------------------------------------

Endpoint* connect_quenel(int port, const char* channel) {
  disconnect_quenel(port);
  std::string name = "quenel" + std::to_string(port);
  Endpoint* ep = attach(channel, quenel_rx, reinterpret_cast<void*>(intptr_t(port)), name.c_str());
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

}  // namespace media::cea709
