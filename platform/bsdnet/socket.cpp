// The socket side of the board's network stack over host sockets.
//
// Every board socket is a non-blocking host socket bound to the board's
// host address, behind a descriptor of the runtime library.  A call that
// must wait blocks its task on a counting semaphore of the executive while
// the CPU watches the host socket (cpu::watch_fd, not an input: fast mode
// still jumps the clock); the watch callback releases the semaphore at the
// CPU's next scheduling point.  Because a jump of the clock does not look
// at the host, the stack looks by itself after every send, connect,
// shutdown and close: what a task of this board sent to a socket of this
// board wakes its reader before simulated time moves on.
//
// A multicast group joined on a socket is received through a second host
// socket bound to the group and port (a socket bound to a unicast address
// does not get the group's datagrams on the host); the board socket reads
// from both.  Sends to multicast groups leave through the loopback
// interface when the host address is in 127/8.
//
// Board addresses become host addresses here (socket.h tells which), and
// host errno values become the board stack's.
//
// A board behind a NAT router (bsdnet_set_nat) sends its datagrams to
// other hosts through a mapping: a second host socket per board socket,
// bound to the NAT router's public host address and a port of its own (or
// the public port of a forwarding entry), which the board socket reads
// besides its own.  A mapping takes in only what comes from the hosts and
// ports it sent to; a forwarding entry's takes everything, from the moment
// the board socket binds its port.  The board's own LAN address is not in
// the LAN's directory then: the router's public address is.
#include "platform/bsdnet/socket.h"

#include "platform/bsdnet/socket_model.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/executive/board_note.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/media/landir.h"

namespace {

constexpr uint32_t kLoopbackNet = 0x7F000000;  // 127/8, host order
constexpr int kDatagramRoom = 1 << 20;          // the host's receive buffer of a datagram socket

struct Group {
  uint32_t addr = 0;  // network order
  int host = -1;      // the host socket bound to group:port, -1 until bound
  // A NAT mapping instead of a group: the host socket bound to the public
  // side, the peers (host address and port) it sent to, and whether it is
  // a forwarding entry's (open to every sender).
  bool nat = false;
  bool open = false;
  std::vector<std::pair<uint32_t, uint16_t>> peers;
  bool watched = false;
};

struct Sock {
  int fd = -1;    // board descriptor
  int host = -1;  // host socket
  int type = 0;   // BSD_SOCK_*
  bool bound = false;
  uint32_t board_addr = 0;  // what the board bound, network order
  uint32_t local = 0;       // host address and port (host order) bound
  uint16_t local_port = 0;
  uint32_t peer = 0;  // stream peer, host address and port
  uint16_t peer_port = 0;
  bool listening = false;
  bool connecting = false;
  bool connected = false;
  bool shut_rd = false;
  bool shut_wr = false;
  bool closed = false;
  bool reuse = false;
  bool broadcast = false;
  bool mcast_if = false;  // the sending interface for groups is set
  std::vector<Group> groups;
  rtems_id rd_sem = 0;
  rtems_id wr_sem = 0;
  uint32_t rd_waiters = 0;
  uint32_t wr_waiters = 0;
  bool rd_watch = false;        // a task has waited to read: watched for reading until closed
  bool rd_news = false;         // the host said it is readable while nobody waited
  uint32_t watch_events = 0;    // of the host socket's watch (0: not watched)
  bool watched = false;         // some host socket of it is watched
  int refs = 1;  // the descriptor's, and one per call under way
};

struct Stack {
  uint32_t host_addr = 0;  // network order; 0: 127.0.0.2
  uint32_t if_addr = 0;    // the interface's address
  bool if_registered = false;
  uint32_t nat_public = 0;  // the NAT router's public LAN address, 0 = no NAT
  uint32_t nat_host = 0;    // the host address of its public side
  bool nat_registered = false;
  std::vector<bsdnet_nat_forward> forwards;
  std::vector<Sock*> socks;
  int inject_errno = 0;
  uint32_t inject_count = 0;
  bsdnet_stats stats{};
};
Stack g;

int close_sock(void* object);
long read_sock(void* object, void* buf, size_t count, uint32_t flags);
long write_sock(void* object, const void* buf, size_t count, uint32_t flags);
const libio_kind kSocketKind = {close_sock, read_sock, write_sock};

uint32_t host_addr() { return g.host_addr != 0 ? g.host_addr : htonl(0x7F000002); }
bool in_loopback(uint32_t addr_net) { return (ntohl(addr_net) & 0xFF000000u) == kLoopbackNet; }
bool is_multicast(uint32_t addr_net) { return (ntohl(addr_net) & 0xF0000000u) == 0xE0000000u; }

int fail(int bsd_errno) {
  errno = bsd_errno;
  return -1;
}

// The board's number for a host errno.
int board_errno(int e) {
  switch (e) {
    case EPERM: return BSD_EPERM;
    case EINTR: return BSD_EINTR;
    case EBADF: return BSD_EBADF;
    case EAGAIN: return BSD_EAGAIN;
    case ENOMEM: return BSD_ENOMEM;
    case EACCES: return BSD_EACCES;
    case EFAULT: return BSD_EFAULT;
    case EINVAL: return BSD_EINVAL;
    case ENFILE: return BSD_ENFILE;
    case EMFILE: return BSD_EMFILE;
    case EPIPE: return BSD_EPIPE;
    case EOPNOTSUPP: return BSD_EOPNOTSUPP;
    case ECONNRESET: return BSD_ECONNRESET;
    case ENOBUFS: return BSD_ENOBUFS;
    case EAFNOSUPPORT: return BSD_EAFNOSUPPORT;
    case EPROTOTYPE: return BSD_EPROTOTYPE;
    case ENOTSOCK: return BSD_ENOTSOCK;
    case ENOPROTOOPT: return BSD_ENOPROTOOPT;
    case ECONNREFUSED: return BSD_ECONNREFUSED;
    case EADDRINUSE: return BSD_EADDRINUSE;
    case ECONNABORTED: return BSD_ECONNABORTED;
    case ENETUNREACH: return BSD_ENETUNREACH;
    case ENETDOWN: return BSD_ENETDOWN;
    case ETIMEDOUT: return BSD_ETIMEDOUT;
    case EHOSTUNREACH: return BSD_EHOSTUNREACH;
    case EINPROGRESS: return BSD_EINPROGRESS;
    case EALREADY: return BSD_EALREADY;
    case EDESTADDRREQ: return BSD_EDESTADDRREQ;
    case EMSGSIZE: return BSD_EMSGSIZE;
    case EPROTONOSUPPORT: return BSD_EPROTONOSUPPORT;
    case EADDRNOTAVAIL: return BSD_EADDRNOTAVAIL;
    case EISCONN: return BSD_EISCONN;
    case ENOTCONN: return BSD_ENOTCONN;
    default: return BSD_EIO;
  }
}

int fail_host() { return fail(board_errno(errno)); }

// ---- addresses ----

// The host address a board socket binds for an address the board names;
// false when the board has no such address.
bool bind_addr_of(uint32_t board_net, uint32_t* host_net) {
  if (board_net == 0 || board_net == htonl(BSD_INADDR_LOOPBACK) || board_net == host_addr() ||
      (g.if_addr != 0 && board_net == g.if_addr)) {
    *host_net = host_addr();
    return true;
  }
  if (in_loopback(board_net)) {
    *host_net = board_net;
    return true;
  }
  return false;
}

enum class Reach { Host, Multicast, Unreachable };

// Where a send to a board address goes on the host.
Reach dest_of(uint32_t board_net, uint32_t* host_net) {
  if (board_net == 0 || board_net == htonl(BSD_INADDR_LOOPBACK) || (g.if_addr != 0 && board_net == g.if_addr)) {
    *host_net = host_addr();
    return Reach::Host;
  }
  if (in_loopback(board_net)) {
    *host_net = board_net;
    return Reach::Host;
  }
  if (is_multicast(board_net)) {
    *host_net = board_net;
    return Reach::Multicast;
  }
  if (board_net == host_addr()) {
    *host_net = board_net;
    return Reach::Host;
  }
  uint32_t h = 0;
  if (media::landir::host_of(board_net, &h)) {
    *host_net = h;
    return Reach::Host;
  }
  return Reach::Unreachable;
}

// The address the board sees for a host address: a board's LAN address
// when it registered one.
uint32_t board_view(uint32_t host_net) {
  if (host_net == host_addr()) return g.if_addr != 0 && !in_loopback(g.if_addr) ? g.if_addr : host_net;
  uint32_t lan = 0;
  if (media::landir::lan_of(host_net, &lan)) return lan;
  return host_net;
}

bool read_board_addr(const bsd_sockaddr* sa, bsd_socklen_t len, uint32_t* addr_net, uint16_t* port) {
  if (sa == nullptr || len < sizeof(bsd_sockaddr_in)) return false;
  bsd_sockaddr_in in;
  std::memcpy(&in, sa, sizeof in);
  if (in.sin_family != BSD_AF_INET) return false;
  *addr_net = in.sin_addr.s_addr;
  *port = ntohs(in.sin_port);
  return true;
}

void write_board_addr(bsd_sockaddr* sa, bsd_socklen_t* len, uint32_t addr_net, uint16_t port) {
  if (sa == nullptr || len == nullptr) return;
  bsd_sockaddr_in in{};
  in.sin_len = sizeof in;
  in.sin_family = BSD_AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = addr_net;
  size_t n = std::min<size_t>(*len, sizeof in);
  std::memcpy(sa, &in, n);
  *len = sizeof in;
}

sockaddr_in host_sa(uint32_t addr_net, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_net;
  sa.sin_port = htons(port);
  return sa;
}

// ---- the table ----

Sock* acquire(int fd) {
  auto* s = static_cast<Sock*>(libio_object(fd, &kSocketKind));
  if (s == nullptr || s->closed) return nullptr;
  ++s->refs;
  return s;
}

void destroy(Sock* s) {
  if (s->rd_sem != 0) rtems_semaphore_delete(s->rd_sem);
  if (s->wr_sem != 0) rtems_semaphore_delete(s->wr_sem);
  delete s;
}

void unref(Sock* s) {
  if (--s->refs == 0) destroy(s);
}

// The call's reference goes when the call returns.
struct Ref {
  Sock* s;
  explicit Ref(Sock* p) : s(p) {}
  ~Ref() {
    if (s != nullptr) unref(s);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

bool nonblocking(const Sock* s, int flags) {
  int f = libio_get_flags(s->fd);
  return (flags & BSD_MSG_DONTWAIT) != 0 || (f >= 0 && (f & LIBIO_O_NONBLOCK) != 0);
}

// ---- waiting ----
//
// The host sockets of a socket are watched for reading from the first time
// a task waits to read it until it closes, edge-triggered: the CPU hears of
// each arrival once, and no watch is made or taken back per datagram.  What
// the CPU hears while nobody waits is kept (rd_news), so that the next task
// to wait reads again instead.  A writer's wait adds the writable edge for
// as long as a writer waits.

bool on_ready(void* ctx, int fd, uint32_t events);

// The semaphores of waiters to release, in place while they are few.
struct Sems {
  std::array<rtems_id, 8> few{};
  size_t n = 0;
  std::vector<rtems_id> more;
  void add(rtems_id id) {
    if (n < few.size()) {
      few[n++] = id;
    } else {
      more.push_back(id);
    }
  }
  template <typename F>
  void each(F f) const {
    for (size_t i = 0; i < n; ++i) f(few[i]);
    for (rtems_id id : more) f(id);
  }
};

// Watches the host sockets for what the waiting tasks need.
void update_watch(Sock* s) {
  if (s->closed) {
    if (s->watched) {
      if (s->watch_events != 0) cpu::unwatch_fd(s->host);
      for (Group& gr : s->groups) {
        if (gr.watched) cpu::unwatch_fd(gr.host);
        gr.watched = false;
      }
    }
    s->watch_events = 0;
    s->watched = false;
    return;
  }
  const uint32_t ev = (s->rd_watch ? uint32_t(EPOLLIN) : 0u) | (s->wr_waiters != 0 ? uint32_t(EPOLLOUT) : 0u);
  if (ev != s->watch_events) {
    if (ev == 0) {
      cpu::unwatch_fd(s->host);
    } else {
      cpu::watch_fd(s->host, ev | EPOLLET, on_ready, s, false);
    }
    s->watch_events = ev;
  }
  bool any = ev != 0;
  for (Group& gr : s->groups) {
    if (gr.host >= 0 && s->rd_watch && !gr.watched) {
      cpu::watch_fd(gr.host, EPOLLIN | EPOLLET, on_ready, s, false);
      gr.watched = true;
    }
    any = any || gr.watched;
  }
  s->watched = any;
}

// Semaphores to release for the waiters of a socket ready as `events`
// says; the counts drop to 0.
void take_waiters(Sock* s, uint32_t events, Sems* out) {
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
    if (s->rd_waiters == 0) s->rd_news = true;
    for (; s->rd_waiters > 0; --s->rd_waiters) out->add(s->rd_sem);
  }
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    for (; s->wr_waiters > 0; --s->wr_waiters) out->add(s->wr_sem);
  }
}

// The CPU found a host socket ready (platform lock held).
bool on_ready(void* ctx, int, uint32_t events) {
  auto* s = static_cast<Sock*>(ctx);
  Sems sems;
  take_waiters(s, events, &sems);
  update_watch(s);
  sems.each([](rtems_id id) { cpu::release_later(id); });
  return false;
}

void wake_all_now(Sock* s) {
  Sems sems;
  take_waiters(s, EPOLLIN | EPOLLOUT | EPOLLHUP, &sems);
  update_watch(s);
  if (rtems_task_self() == 0) return;  // no executive: nobody waits
  sems.each([](rtems_id id) { rtems_semaphore_release(id); });
}

// Blocks the calling task until the socket may be readable (rd) or
// writable; false when the socket was closed meanwhile or no task can wait.
// A reader the host had news for while nobody waited does not block: it
// reads again.
bool wait_for(Sock* s, bool rd) {
  if (rd && s->rd_news) {
    s->rd_news = false;
    return !s->closed;
  }
  rtems_id& sem = rd ? s->rd_sem : s->wr_sem;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sem == 0 && rtems_semaphore_create(rtems_build_name('B', 'S', 'D', rd ? 'r' : 'w'), 0,
                                           RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0, &sem) != RTEMS_SUCCESSFUL) {
      return false;
    }
    ++(rd ? s->rd_waiters : s->wr_waiters);
    if (rd) s->rd_watch = true;
    update_watch(s);
    rtems_status_code st = rtems_semaphore_obtain(sem, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
    if (st == RTEMS_SUCCESSFUL) return !s->closed;
    // A semaphore of an executive that has gone: make a new one.
    uint32_t& n = rd ? s->rd_waiters : s->wr_waiters;
    if (n > 0) --n;
    update_watch(s);
    if (st != RTEMS_INVALID_ID) return false;
    sem = 0;
  }
  return false;
}

// Wakes the waiters of every socket the host has news for.  A socket of
// this board that was just sent to gets a short while for the host to
// deliver, so that its reader wakes before simulated time moves on.  The
// lists are in place while they are short (this runs after every send).
void look(const std::vector<Sock*>& sent_to = {}) {
  constexpr size_t kFew = 32;
  std::array<pollfd, kFew> few_fds;
  std::array<Sock*, kFew> few_owners;
  std::vector<pollfd> many_fds;
  std::vector<Sock*> many_owners;
  size_t n = 0;
  auto add = [&](pollfd p, Sock* owner) {
    if (n < kFew) {
      few_fds[n] = p;
      few_owners[n] = owner;
    } else {
      if (many_fds.empty()) {
        many_fds.assign(few_fds.begin(), few_fds.end());
        many_owners.assign(few_owners.begin(), few_owners.end());
      }
      many_fds.push_back(p);
      many_owners.push_back(owner);
    }
    ++n;
  };
  for (Sock* s : g.socks) {
    if (s->closed || (s->rd_waiters == 0 && s->wr_waiters == 0)) continue;
    short ev = short((s->rd_waiters != 0 ? POLLIN : 0) | (s->wr_waiters != 0 ? POLLOUT : 0));
    add(pollfd{s->host, ev, 0}, s);
    for (const Group& gr : s->groups) {
      if (gr.host >= 0 && s->rd_waiters != 0) add(pollfd{gr.host, POLLIN, 0}, s);
    }
  }
  if (n == 0) return;
  pollfd* fds = many_fds.empty() ? few_fds.data() : many_fds.data();
  Sock** owners = many_owners.empty() ? few_owners.data() : many_owners.data();
  ::poll(fds, n, 0);
  for (Sock* d : sent_to) {
    if (d->rd_waiters == 0) continue;
    bool ready = false;
    for (size_t i = 0; i < n; ++i) ready = ready || (owners[i] == d && (fds[i].revents & POLLIN) != 0);
    if (ready) continue;
    std::vector<pollfd> mine;
    std::vector<size_t> at;
    for (size_t i = 0; i < n; ++i) {
      if (owners[i] == d) {
        mine.push_back(fds[i]);
        at.push_back(i);
      }
    }
    if (::poll(mine.data(), mine.size(), 20) > 0) {
      for (size_t k = 0; k < mine.size(); ++k) fds[at[k]].revents = mine[k].revents;
    }
  }
  Sems sems;
  for (size_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    uint32_t ev = 0;
    if (fds[i].revents & POLLIN) ev |= EPOLLIN;
    if (fds[i].revents & POLLOUT) ev |= EPOLLOUT;
    if (fds[i].revents & POLLHUP) ev |= EPOLLHUP;
    if (fds[i].revents & POLLERR) ev |= EPOLLERR;
    take_waiters(owners[i], ev, &sems);
    update_watch(owners[i]);
  }
  sems.each([](rtems_id id) { rtems_semaphore_release(id); });
}

// Sockets of this board that a datagram to the host address and port
// reaches.
std::vector<Sock*> local_receivers(uint32_t host_net, uint16_t port, bool multicast) {
  std::vector<Sock*> out;
  for (Sock* s : g.socks) {
    if (s->closed || s->type != BSD_SOCK_DGRAM || s->local_port != port) continue;
    if (multicast) {
      for (const Group& gr : s->groups) {
        if (gr.addr == host_net) out.push_back(s);
      }
    } else if (s->local == host_net) {
      out.push_back(s);
    }
  }
  return out;
}

// The other end of a stream connection, when it is a socket of this board;
// while it has not been accepted, its listener.  A connect wakes only a
// listener: it sends no data to an accepted socket.
std::vector<Sock*> local_peer(const Sock* s, bool listener_only = false) {
  std::vector<Sock*> out;
  for (Sock* o : g.socks) {
    if (!listener_only && o != s && !o->closed && o->type == BSD_SOCK_STREAM && o->local == s->peer &&
        o->local_port == s->peer_port && o->peer == s->local && o->peer_port == s->local_port) {
      out.push_back(o);
    }
  }
  if (!out.empty()) return out;
  for (Sock* o : g.socks) {
    if (o != s && !o->closed && o->listening && o->local == s->peer && o->local_port == s->peer_port) {
      out.push_back(o);
    }
  }
  return out;
}

// ---- host sockets ----

bool learn_names(Sock* s) {
  sockaddr_in sa{};
  socklen_t l = sizeof sa;
  if (::getsockname(s->host, reinterpret_cast<sockaddr*>(&sa), &l) != 0) return false;
  s->local = sa.sin_addr.s_addr;
  s->local_port = ntohs(sa.sin_port);
  if (s->type == BSD_SOCK_STREAM) {
    l = sizeof sa;
    if (::getpeername(s->host, reinterpret_cast<sockaddr*>(&sa), &l) == 0) {
      s->peer = sa.sin_addr.s_addr;
      s->peer_port = ntohs(sa.sin_port);
    }
  }
  return true;
}

// The host socket of a group membership: bound to the group and the port,
// joined on the loopback interface (or the host address off loopback).
int open_group_socket(uint32_t group_net, uint16_t port) {
  int h = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (h < 0) return -1;
  int one = 1, zero = 0;
  ::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(h, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in sa = host_sa(group_net, port);
  ip_mreqn mr{};
  mr.imr_multiaddr.s_addr = group_net;
  if (in_loopback(host_addr())) {
    mr.imr_ifindex = int(if_nametoindex("lo"));
  } else {
    mr.imr_address.s_addr = host_addr();
  }
  if (::bind(h, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::setsockopt(h, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    int e = errno;
    ::close(h);
    errno = e;
    return -1;
  }
  return h;
}

// The NAT mapping of a datagram socket (made when missing), or null.
Group* nat_mapping(Sock* s) {
  for (Group& gr : s->groups) {
    if (gr.nat) return &gr;
  }
  uint16_t pub = 0;
  bool open = false;
  for (const bsdnet_nat_forward& f : g.forwards) {
    if (f.board_port == s->local_port) {
      pub = f.public_port;
      open = true;
    }
  }
  int h = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (h < 0) return nullptr;
  sockaddr_in sa = host_sa(g.nat_host, pub);
  if (::bind(h, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(h);
    return nullptr;
  }
  Group gr;
  gr.nat = true;
  gr.open = open;
  gr.host = h;
  s->groups.push_back(gr);
  if (s->watched) update_watch(s);
  return &s->groups.back();
}

int do_bind(Sock* s, uint32_t board_net, uint16_t port) {
  uint32_t h = 0;
  if (!bind_addr_of(board_net, &h)) return fail(BSD_EADDRNOTAVAIL);
  sockaddr_in sa = host_sa(h, port);
  if (::bind(s->host, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail_host();
  s->bound = true;
  s->board_addr = board_net;
  learn_names(s);
  for (Group& gr : s->groups) {
    if (!gr.nat && gr.host < 0) gr.host = open_group_socket(gr.addr, s->local_port);
  }
  if (s->type == BSD_SOCK_DGRAM && g.nat_public != 0) {
    for (const bsdnet_nat_forward& f : g.forwards) {
      if (f.board_port == s->local_port) nat_mapping(s);
    }
  }
  return 0;
}

// A socket that sends or connects unbound gets the board's address.
int ensure_bound(Sock* s) { return s->bound ? 0 : do_bind(s, 0, 0); }

bool set_mcast_if(Sock* s) {
  if (s->mcast_if) return true;
  ip_mreqn mr{};
  if (in_loopback(host_addr())) {
    mr.imr_ifindex = int(if_nametoindex("lo"));
  } else {
    mr.imr_address.s_addr = host_addr();
  }
  if (::setsockopt(s->host, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr) != 0) return false;
  s->mcast_if = true;
  return true;
}

int close_sock(void* object) {
  auto* s = static_cast<Sock*>(object);
  if (s->closed) return 0;
  s->closed = true;
  wake_all_now(s);
  for (Group& gr : s->groups) {
    if (gr.host >= 0) {
      cpu::unwatch_fd(gr.host);
      ::close(gr.host);
    }
  }
  s->groups.clear();
  cpu::unwatch_fd(s->host);
  ::close(s->host);
  s->host = -1;
  g.socks.erase(std::remove(g.socks.begin(), g.socks.end(), s), g.socks.end());
  if (rtems_task_self() != 0) look();
  unref(s);
  return 0;
}

long do_recv(Sock* s, void* buf, size_t len, int flags, bsd_sockaddr* from, bsd_socklen_t* fromlen);
long do_send(Sock* s, const void* buf, size_t len, int flags, const bsd_sockaddr* to, bsd_socklen_t tolen);

long read_sock(void* object, void* buf, size_t count, uint32_t) {
  auto* s = static_cast<Sock*>(object);
  if (s->closed) return fail(BSD_EBADF);
  ++s->refs;
  Ref r(s);
  return do_recv(s, buf, count, 0, nullptr, nullptr);
}

long write_sock(void* object, const void* buf, size_t count, uint32_t) {
  auto* s = static_cast<Sock*>(object);
  if (s->closed) return fail(BSD_EBADF);
  ++s->refs;
  Ref r(s);
  return do_send(s, buf, count, 0, nullptr, 0);
}

// ---- receive and send ----

long do_recv(Sock* s, void* buf, size_t len, int flags, bsd_sockaddr* from, bsd_socklen_t* fromlen) {
  if (buf == nullptr && len != 0) return fail(BSD_EFAULT);
  int hf = MSG_DONTWAIT | ((flags & BSD_MSG_PEEK) != 0 ? MSG_PEEK : 0);
  for (;;) {
    if (s->closed) return fail(BSD_EBADF);
    if (s->listening) return fail(BSD_ENOTCONN);
    int err = EAGAIN;
    // The socket's own host socket, then its groups' and mappings'.
    for (size_t k = 0; k <= s->groups.size(); ++k) {
      const Group* gr = k == 0 ? nullptr : &s->groups[k - 1];
      const int h = gr == nullptr ? s->host : gr->host;
      if (h < 0) continue;
      sockaddr_in sa{};
      socklen_t sl = sizeof sa;
      ssize_t n = ::recvfrom(h, buf, len, hf, reinterpret_cast<sockaddr*>(&sa), &sl);
      // What is not an answer to a mapping the NAT router drops (a peek
      // takes it away all the same).
      while (n >= 0 && gr != nullptr && gr->nat && !gr->open &&
             std::find(gr->peers.begin(), gr->peers.end(),
                       std::make_pair(sa.sin_addr.s_addr, ntohs(sa.sin_port))) == gr->peers.end()) {
        if ((hf & MSG_PEEK) != 0) ::recvfrom(h, buf, len, MSG_DONTWAIT, nullptr, nullptr);
        sl = sizeof sa;
        n = ::recvfrom(h, buf, len, hf, reinterpret_cast<sockaddr*>(&sa), &sl);
      }
      if (n >= 0) {
        if (s->type == BSD_SOCK_DGRAM) {
          ++g.stats.udp_received;
          write_board_addr(from, fromlen, board_view(sa.sin_addr.s_addr), ntohs(sa.sin_port));
        } else {
          g.stats.tcp_received += uint32_t(n);
          if (n > 0) ++g.stats.tcp_received_segments;
          write_board_addr(from, fromlen, board_view(s->peer), s->peer_port);
        }
        return long(n);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        err = errno;
        break;
      }
    }
    if (err != EAGAIN) {
      if (err == ECONNRESET) ++g.stats.tcp_resets;
      return fail(board_errno(err));
    }
    if (s->shut_rd) return 0;
    if (nonblocking(s, flags)) return fail(BSD_EAGAIN);
    if (!wait_for(s, true)) return fail(BSD_EBADF);
  }
}

bool take_injected_error() {
  if (g.inject_count == 0) return false;
  --g.inject_count;
  ++g.stats.udp_send_errors;
  errno = g.inject_errno;
  return true;
}

// A limited broadcast: one datagram to each host address of the LAN's
// directory at the port (boards and tools there, this one too when it is
// listed), never a broadcast of the host.  Behind a NAT router it reaches
// nobody.
long send_broadcast(Sock* s, const void* buf, size_t len, uint16_t port) {
  if (!s->broadcast) return fail(BSD_EACCES);
  if (ensure_bound(s) != 0) return -1;
  if (s->shut_wr) return fail(BSD_EPIPE);
  std::vector<uint32_t> hosts;
  if (g.nat_public == 0) {
    for (const auto& e : media::landir::entries()) {
      if (std::find(hosts.begin(), hosts.end(), e.second) == hosts.end()) hosts.push_back(e.second);
    }
  }
  std::vector<Sock*> receivers;
  for (uint32_t h : hosts) {
    sockaddr_in dest = host_sa(h, port);
    if (::sendto(s->host, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest), sizeof dest) <
        0) {
      ++g.stats.udp_send_errors;
      continue;
    }
    std::vector<Sock*> r = local_receivers(h, port, false);
    receivers.insert(receivers.end(), r.begin(), r.end());
  }
  ++g.stats.udp_sent;
  look(receivers);
  return long(len);
}

long do_send(Sock* s, const void* buf, size_t len, int flags, const bsd_sockaddr* to, bsd_socklen_t tolen) {
  if (buf == nullptr && len != 0) return fail(BSD_EFAULT);
  if (take_injected_error()) return -1;
  if (s->shut_wr) return fail(BSD_EPIPE);
  sockaddr_in dest{};
  bool with_dest = false;
  std::vector<Sock*> receivers;
  int via = -1;  // the NAT mapping's host socket the datagram leaves from
  if (s->type == BSD_SOCK_DGRAM && to != nullptr) {
    uint32_t a = 0;
    uint16_t port = 0;
    if (read_board_addr(to, tolen, &a, &port) && a == BSD_INADDR_BROADCAST) return send_broadcast(s, buf, len, port);
  }
  if (s->type == BSD_SOCK_DGRAM && to != nullptr) {
    uint32_t a = 0, h = 0;
    uint16_t port = 0;
    if (!read_board_addr(to, tolen, &a, &port)) return fail(BSD_EINVAL);
    Reach r = dest_of(a, &h);
    if (r == Reach::Unreachable) {
      ++g.stats.ip_unreachable;
      return fail(BSD_EHOSTUNREACH);
    }
    if (a == BSD_INADDR_BROADCAST && !s->broadcast) return fail(BSD_EACCES);
    if (ensure_bound(s) != 0) return -1;
    if (r == Reach::Multicast && !set_mcast_if(s)) return fail_host();
    dest = host_sa(h, port);
    with_dest = true;
    receivers = local_receivers(h, port, r == Reach::Multicast);
    if (g.nat_public != 0 && r == Reach::Host && h != host_addr()) {
      Group* m = nat_mapping(s);
      if (m == nullptr) return fail_host();
      auto peer = std::make_pair(h, port);
      if (std::find(m->peers.begin(), m->peers.end(), peer) == m->peers.end()) m->peers.push_back(peer);
      via = m->host;
    }
    if (r == Reach::Multicast) ++g.stats.ip_multicast_sent;
  } else if (s->type == BSD_SOCK_DGRAM && !s->connected) {
    return fail(BSD_EDESTADDRREQ);
  } else if (s->type == BSD_SOCK_STREAM && !s->connected) {
    return fail(BSD_ENOTCONN);
  }
  if (s->type == BSD_SOCK_STREAM) receivers = local_peer(s);
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  for (;;) {
    if (s->closed) return fail(BSD_EBADF);
    ssize_t n = with_dest ? ::sendto(via >= 0 ? via : s->host, p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL,
                                     reinterpret_cast<sockaddr*>(&dest), sizeof dest)
                          : ::send(s->host, p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
      if (s->type == BSD_SOCK_DGRAM) {
        ++g.stats.udp_sent;
        look(receivers);
        return long(n);
      }
      g.stats.tcp_sent += uint32_t(n);
      if (n > 0) ++g.stats.tcp_sent_segments;
      if (done == len || nonblocking(s, flags)) {
        look(receivers);
        return long(done);
      }
      look(receivers);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (s->type == BSD_SOCK_DGRAM) ++g.stats.udp_send_errors;
      if (errno == ECONNRESET || errno == EPIPE) ++g.stats.tcp_resets;
      int e = board_errno(errno);
      look(receivers);
      if (done > 0) return long(done);
      return fail(e);
    }
    if (nonblocking(s, flags)) {
      if (done > 0) return long(done);
      return fail(BSD_EAGAIN);
    }
    if (!wait_for(s, false)) return fail(BSD_EBADF);
  }
}

}  // namespace

// ---- controls -------------------------------------------------------------------------

void bsdnet_set_host_address(uint32_t addr_net) { g.host_addr = addr_net; }
uint32_t bsdnet_host_address() { return host_addr(); }

void bsdnet_interface_address(uint32_t addr_net) {
  if (addr_net == g.if_addr) return;
  if (g.if_registered) media::landir::remove(g.if_addr);
  g.if_registered = false;
  g.if_addr = addr_net;
  // Behind a NAT router the board's own address is not reachable.
  if (addr_net == 0 || in_loopback(addr_net) || g.nat_public != 0) return;
  uint32_t holder = 0;
  if (media::landir::add(addr_net, host_addr(), &holder)) {
    g.if_registered = true;
    return;
  }
  char mine[INET_ADDRSTRLEN] = {}, other[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr_net;
  inet_ntop(AF_INET, &a, mine, sizeof mine);
  a.s_addr = holder;
  inet_ntop(AF_INET, &a, other, sizeof other);
  board_note::line("bsdnet: IP address %s is used by the board at %s; this board cannot be reached under it", mine,
                   other);
  // The holder hears of the station that took its address, as its ARP would.
  if (const ifnet* ifp = ifunit("eth0"); ifp != nullptr) {
    media::landir::note_conflict(addr_net, reinterpret_cast<const arpcom*>(ifp)->ac_enaddr);
  }
}

void bsdnet_lan_leave() {
  if (g.if_registered) media::landir::remove(g.if_addr);
  g.if_registered = false;
  if (g.nat_registered) media::landir::remove(g.nat_public);
  g.nat_registered = false;
}

void bsdnet_set_nat(uint32_t public_lan_net, uint32_t public_host_net, const bsdnet_nat_forward* forwards,
                    size_t count) {
  if (g.nat_registered) media::landir::remove(g.nat_public);
  g.nat_registered = false;
  g.nat_public = public_lan_net;
  g.nat_host = public_host_net;
  g.forwards.assign(forwards, forwards + (forwards != nullptr ? count : 0));
  if (public_lan_net == 0) return;
  uint32_t holder = 0;
  g.nat_registered = media::landir::add(public_lan_net, public_host_net, &holder);
  if (!g.nat_registered) {
    in_addr a{};
    a.s_addr = public_lan_net;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    board_note::line("bsdnet: the NAT router's address %s is used by another board", text);
  }
}

bool bsdnet_parse_nat_forwards(const char* text, std::vector<bsdnet_nat_forward>* out) {
  out->clear();
  if (text == nullptr) return false;
  std::string t(text);
  if (t == "none") return true;
  size_t at = 0;
  while (at <= t.size()) {
    size_t end = t.find(',', at);
    std::string item = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    unsigned pub = 0, board = 0;
    char tail = 0;
    if (std::sscanf(item.c_str(), "%u:%u%c", &pub, &board, &tail) != 2 || pub == 0 || pub > 65535 || board == 0 ||
        board > 65535) {
      out->clear();
      return false;
    }
    out->push_back(bsdnet_nat_forward{uint16_t(pub), uint16_t(board)});
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return !out->empty();
}

void bsdnet_inject_send_error(int bsd_errno, uint32_t count) {
  g.inject_errno = bsd_errno;
  g.inject_count = count;
}

void bsdnet_socket_look() { look(); }

uint32_t bsdnet_sockets_open() { return uint32_t(g.socks.size()); }

const bsdnet_stats& bsdnet_stats_get() { return g.stats; }

void rtems_bsdnet_proto_counters(bsd_proto_counters* out) {
  if (out == nullptr) return;
  *out = bsd_proto_counters{g.stats.tcp_received_segments, g.stats.tcp_sent_segments, g.stats.udp_received,
                            g.stats.udp_sent};
}
void rtems_bsdnet_ip_counters(bsd_ip_counters* out) {
  if (out == nullptr) return;
  const bsdnet_stats& s = g.stats;
  *out = bsd_ip_counters{
      .ip_received = s.udp_received + s.tcp_received_segments,
      .ip_sent_local = s.udp_sent + s.tcp_sent_segments,
      .tcp_sent = s.tcp_sent_segments,
      .tcp_sent_data = s.tcp_sent_segments,
      .tcp_sent_bytes = s.tcp_sent,
      .tcp_received = s.tcp_received_segments,
      .udp_received = s.udp_received,
      .udp_sent = s.udp_sent,
  };
}
void bsdnet_stats_clear() { g.stats = bsdnet_stats{}; }
void bsdnet_stats_echo(bool reply) { ++(reply ? g.stats.icmp_echo_replies : g.stats.icmp_echo_sent); }

void bsdnet_sockets_reset() {
  std::vector<Sock*> all = g.socks;
  for (Sock* s : all) {
    int fd = s->fd;
    if (libio_object(fd, &kSocketKind) == s) {
      libio_close(fd);
    } else {
      close_sock(s);
    }
  }
  g.inject_count = 0;
  g.inject_errno = 0;
}

// ---- addresses ------------------------------------------------------------------------

bsd_sockaddr_in bsd_sockaddr_in_of(uint32_t ip, uint16_t port) {
  bsd_sockaddr_in in{};
  in.sin_len = sizeof in;
  in.sin_family = BSD_AF_INET;
  in.sin_port = bsd_htons(port);
  in.sin_addr.s_addr = bsd_htonl(ip);
  return in;
}

// ---- sockets -----------------------------------------------------------------------------

int bsd_socket(int domain, int type, int protocol) {
  if (domain != BSD_AF_INET) return fail(BSD_EAFNOSUPPORT);
  int host_type = 0;
  if (type == BSD_SOCK_DGRAM && (protocol == 0 || protocol == BSD_IPPROTO_UDP)) {
    host_type = SOCK_DGRAM;
  } else if (type == BSD_SOCK_STREAM && (protocol == 0 || protocol == BSD_IPPROTO_TCP)) {
    host_type = SOCK_STREAM;
  } else if (type == BSD_SOCK_DGRAM || type == BSD_SOCK_STREAM) {
    return fail(BSD_EPROTONOSUPPORT);
  } else {
    return fail(BSD_EPROTOTYPE);
  }
  int h = ::socket(AF_INET, host_type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (h < 0) return fail_host();
  if (host_type == SOCK_DGRAM) {
    // What the host holds for a board that it does not run for a while
    // (a loaded host): its default, 208 KB, is some 270 small datagrams,
    // 27 ms of a stream of 10,000 a second.  The board asks for less
    // itself where it wants less.
    int room = kDatagramRoom;
    ::setsockopt(h, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  if (host_type == SOCK_STREAM) {
    // A board that restarts binds its ports again at once; what a task
    // sends leaves at once, not when the host's acknowledgement timers say,
    // so that a reader on this board sees it at the tick of the send.
    int one = 1;
    ::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto* s = new Sock;
  s->host = h;
  s->type = type;
  int fd = libio_open_object(&kSocketKind, s, LIBIO_O_RDWR);
  if (fd < 0) {
    ::close(h);
    delete s;
    return fail(BSD_EMFILE);
  }
  s->fd = fd;
  g.socks.push_back(s);
  return fd;
}

int bsd_bind(int fd, const bsd_sockaddr* name, bsd_socklen_t namelen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  uint32_t a = 0;
  uint16_t port = 0;
  if (!read_board_addr(name, namelen, &a, &port)) return fail(BSD_EINVAL);
  if (s->bound) return fail(BSD_EINVAL);
  return do_bind(s, a, port);
}

int bsd_getsockname(int fd, bsd_sockaddr* name, bsd_socklen_t* namelen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  if (name == nullptr || namelen == nullptr) return fail(BSD_EFAULT);
  write_board_addr(name, namelen, s->bound ? s->board_addr : 0, s->local_port);
  return 0;
}

int bsd_getpeername(int fd, bsd_sockaddr* name, bsd_socklen_t* namelen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  if (name == nullptr || namelen == nullptr) return fail(BSD_EFAULT);
  if (!s->connected) return fail(BSD_ENOTCONN);
  write_board_addr(name, namelen, board_view(s->peer), s->peer_port);
  return 0;
}

int bsd_setsockopt(int fd, int level, int name, const void* value, bsd_socklen_t len) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  if (value == nullptr) return fail(BSD_EFAULT);
  int v = 0;
  if (len >= sizeof(int)) std::memcpy(&v, value, sizeof v);
  if (level == BSD_SOL_SOCKET) {
    if (len < sizeof(int)) return fail(BSD_EINVAL);
    switch (name) {
      case BSD_SO_REUSEADDR:
        // Each board has a host address of its own, so what the board's
        // stack would allow binds on the host without the option.
        s->reuse = v != 0;
        return 0;
      case BSD_SO_BROADCAST:
        s->broadcast = v != 0;
        return ::setsockopt(s->host, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : fail_host();
      case BSD_SO_SNDBUF:
        return ::setsockopt(s->host, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) == 0 ? 0 : fail_host();
      case BSD_SO_RCVBUF:
        return ::setsockopt(s->host, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0 ? 0 : fail_host();
      case BSD_SO_KEEPALIVE:
        return ::setsockopt(s->host, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0 ? 0 : fail_host();
      default:
        return fail(BSD_ENOPROTOOPT);
    }
  }
  if (level == BSD_IPPROTO_IP) {
    switch (name) {
      case BSD_IP_ADD_MEMBERSHIP:
      case BSD_IP_DROP_MEMBERSHIP: {
        if (s->type != BSD_SOCK_DGRAM) return fail(BSD_EOPNOTSUPP);
        if (len < sizeof(bsd_ip_mreq)) return fail(BSD_EINVAL);
        bsd_ip_mreq mr;
        std::memcpy(&mr, value, sizeof mr);
        uint32_t group = mr.imr_multiaddr.s_addr, iface = 0;
        if (!is_multicast(group)) return fail(BSD_EINVAL);
        if (!bind_addr_of(mr.imr_interface.s_addr, &iface) || iface != host_addr()) return fail(BSD_EADDRNOTAVAIL);
        auto it = std::find_if(s->groups.begin(), s->groups.end(), [&](const Group& x) { return x.addr == group; });
        if (name == BSD_IP_DROP_MEMBERSHIP) {
          if (it == s->groups.end()) return fail(BSD_EADDRNOTAVAIL);
          if (it->host >= 0) {
            cpu::unwatch_fd(it->host);
            ::close(it->host);
          }
          s->groups.erase(it);
          return 0;
        }
        if (it != s->groups.end()) return fail(BSD_EADDRINUSE);
        Group gr;
        gr.addr = group;
        if (s->bound) {
          gr.host = open_group_socket(group, s->local_port);
          if (gr.host < 0) return fail_host();
        }
        s->groups.push_back(gr);
        if (s->watched) update_watch(s);
        return 0;
      }
      case BSD_IP_MULTICAST_IF: {
        if (len < sizeof(bsd_in_addr)) return fail(BSD_EINVAL);
        bsd_in_addr ia;
        std::memcpy(&ia, value, sizeof ia);
        uint32_t h = 0;
        if (!bind_addr_of(ia.s_addr, &h) || h != host_addr()) return fail(BSD_EADDRNOTAVAIL);
        return set_mcast_if(s) ? 0 : fail_host();
      }
      case BSD_IP_MULTICAST_TTL:
      case BSD_IP_MULTICAST_LOOP: {
        unsigned char c = 0;
        if (len >= 1) std::memcpy(&c, value, 1);
        if (len >= sizeof(int)) c = uint8_t(v);
        int hn = name == BSD_IP_MULTICAST_TTL ? IP_MULTICAST_TTL : IP_MULTICAST_LOOP;
        return ::setsockopt(s->host, IPPROTO_IP, hn, &c, sizeof c) == 0 ? 0 : fail_host();
      }
      default:
        return fail(BSD_ENOPROTOOPT);
    }
  }
  if (level == BSD_IPPROTO_TCP && name == BSD_TCP_NODELAY) {
    if (s->type != BSD_SOCK_STREAM || len < sizeof(int)) return fail(BSD_EINVAL);
    return ::setsockopt(s->host, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : fail_host();
  }
  return fail(BSD_ENOPROTOOPT);
}

int bsd_getsockopt(int fd, int level, int name, void* value, bsd_socklen_t* len) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  if (value == nullptr || len == nullptr || *len < sizeof(int)) return fail(BSD_EFAULT);
  if (level != BSD_SOL_SOCKET) return fail(BSD_ENOPROTOOPT);
  int v = 0;
  socklen_t hl = sizeof v;
  switch (name) {
    case BSD_SO_REUSEADDR:
      v = s->reuse ? 1 : 0;
      break;
    case BSD_SO_BROADCAST:
      v = s->broadcast ? 1 : 0;
      break;
    case BSD_SO_TYPE:
      v = s->type;
      break;
    case BSD_SO_ERROR:
      if (::getsockopt(s->host, SOL_SOCKET, SO_ERROR, &v, &hl) != 0) return fail_host();
      if (v != 0) v = board_errno(v);
      break;
    case BSD_SO_SNDBUF:
    case BSD_SO_RCVBUF:
      if (::getsockopt(s->host, SOL_SOCKET, name == BSD_SO_SNDBUF ? SO_SNDBUF : SO_RCVBUF, &v, &hl) != 0)
        return fail_host();
      break;
    default:
      return fail(BSD_ENOPROTOOPT);
  }
  std::memcpy(value, &v, sizeof v);
  *len = sizeof v;
  return 0;
}

int bsd_listen(int fd, int backlog) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  if (s->type != BSD_SOCK_STREAM) return fail(BSD_EOPNOTSUPP);
  if (ensure_bound(s) != 0) return -1;
  if (::listen(s->host, backlog) != 0) return fail_host();
  s->listening = true;
  return 0;
}

int bsd_accept(int fd, bsd_sockaddr* addr, bsd_socklen_t* addrlen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  if (!s->listening) return fail(BSD_EINVAL);
  for (;;) {
    if (s->closed) return fail(BSD_EBADF);
    if (s->shut_rd) return fail(BSD_EINVAL);
    int h = ::accept4(s->host, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (h >= 0) {
      int one = 1;
      ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Sock;
      c->host = h;
      c->type = BSD_SOCK_STREAM;
      c->bound = true;
      c->board_addr = s->board_addr;
      c->connected = true;
      learn_names(c);
      int cfd = libio_open_object(&kSocketKind, c, LIBIO_O_RDWR);
      if (cfd < 0) {
        ::close(h);
        delete c;
        return fail(BSD_EMFILE);
      }
      c->fd = cfd;
      g.socks.push_back(c);
      ++g.stats.tcp_accepts;
      write_board_addr(addr, addrlen, board_view(c->peer), c->peer_port);
      return cfd;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_host();
    if (nonblocking(s, 0)) return fail(BSD_EAGAIN);
    if (!wait_for(s, true)) return fail(BSD_EBADF);
  }
}

int bsd_connect(int fd, const bsd_sockaddr* name, bsd_socklen_t namelen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  uint32_t a = 0, h = 0;
  uint16_t port = 0;
  if (!read_board_addr(name, namelen, &a, &port)) return fail(BSD_EINVAL);
  Reach reach = dest_of(a, &h);
  if (reach == Reach::Unreachable) {
    ++g.stats.ip_unreachable;
    return fail(BSD_EHOSTUNREACH);
  }
  if (s->listening) return fail(BSD_EOPNOTSUPP);
  if (ensure_bound(s) != 0) return -1;
  sockaddr_in sa = host_sa(h, port);
  // Only the call that starts the connection has news for a listener of
  // this board.
  bool first = !s->connecting;
  for (;;) {
    if (s->closed) return fail(BSD_EBADF);
    int rc = ::connect(s->host, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int e = rc == 0 ? 0 : errno;
    if (e == EISCONN && s->connecting) e = 0;  // it was under way and has come through
    if (e == 0) {
      bool was = s->connected;
      s->connected = true;
      s->connecting = false;
      learn_names(s);
      if (s->type == BSD_SOCK_STREAM && !was) ++g.stats.tcp_connects;
      look(first && s->type == BSD_SOCK_STREAM ? local_peer(s, true) : std::vector<Sock*>{});
      return 0;
    }
    if (e != EINPROGRESS && e != EALREADY) {
      s->connecting = false;
      return fail(board_errno(e));
    }
    if (first) {
      s->peer = h;
      s->peer_port = port;
      learn_names(s);
      look(local_peer(s, true));
      first = false;
    }
    s->connecting = true;
    if (nonblocking(s, 0)) return fail(board_errno(e));
    if (!wait_for(s, false)) return fail(BSD_EBADF);
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(s->host, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      s->connecting = false;
      return fail(board_errno(err));
    }
  }
}

int bsd_shutdown(int fd, int how) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  int hh = how == BSD_SHUT_RD ? SHUT_RD : how == BSD_SHUT_WR ? SHUT_WR : how == BSD_SHUT_RDWR ? SHUT_RDWR : -1;
  if (hh < 0) return fail(BSD_EINVAL);
  std::vector<Sock*> peers = s->type == BSD_SOCK_STREAM && s->connected ? local_peer(s) : std::vector<Sock*>{};
  int rc = ::shutdown(s->host, hh);
  int e = rc == 0 ? 0 : errno;
  // An unconnected datagram socket is shut down all the same; a listening
  // one stops accepting.
  if (e == ENOTCONN && (s->type == BSD_SOCK_DGRAM || s->listening)) e = 0;
  if (e == 0 || e == ENOTCONN) {
    if (how != BSD_SHUT_WR) s->shut_rd = true;
    if (how != BSD_SHUT_RD) s->shut_wr = true;
  }
  wake_all_now(s);
  look(peers);
  return e == 0 ? 0 : fail(board_errno(e));
}

long bsd_sendto(int fd, const void* buf, size_t len, int flags, const bsd_sockaddr* to, bsd_socklen_t tolen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  return do_send(s, buf, len, flags, to, tolen);
}

long bsd_recvfrom(int fd, void* buf, size_t len, int flags, bsd_sockaddr* from, bsd_socklen_t* fromlen) {
  Ref r(acquire(fd));
  Sock* s = r.s;
  if (s == nullptr) return fail(BSD_EBADF);
  return do_recv(s, buf, len, flags, from, fromlen);
}

// ---- numeric addresses -------------------------------------------------------------------

int bsd_inet_aton(const char* text, bsd_in_addr* addr) {
  in_addr ia{};
  if (text == nullptr || inet_pton(AF_INET, text, &ia) != 1) return 0;
  if (addr != nullptr) addr->s_addr = ia.s_addr;
  return 1;
}

char* bsd_inet_ntoa_r(bsd_in_addr addr, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  in_addr ia{};
  ia.s_addr = addr.s_addr;
  if (inet_ntop(AF_INET, &ia, buf, socklen_t(size)) == nullptr) buf[0] = '\0';
  return buf;
}

bool bsdnet_host_of(uint32_t board_net, uint32_t* host_net) {
  uint32_t h = 0;
  if (host_net == nullptr || dest_of(board_net, &h) != Reach::Host) return false;
  *host_net = h;
  return true;
}

int bsdnet_resolve(const char* name, bsd_in_addr* addr) {
  if (name == nullptr || addr == nullptr) return -1;
  if (bsd_inet_aton(name, addr) == 1) return 0;
  uint32_t a = 0;
  if (!media::landir::addr_of_name(name, &a)) return -1;
  addr->s_addr = a;
  return 0;
}
