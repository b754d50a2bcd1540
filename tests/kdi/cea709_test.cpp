// CEA-709 channels: pacing by the bit rate in simulated time, disconnected
// endpoints, channels shared with other processes, and the channel tap.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/media/cea709.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ch = media::cea709;

struct Heard {
  std::vector<uint64_t> at;
  std::vector<std::vector<uint8_t>> frames;
};
void heard(void* ctx, const uint8_t* f, size_t n) {
  auto* h = static_cast<Heard*>(ctx);
  h->at.push_back(cpu::now_ns());
  h->frames.emplace_back(f, f + n);
}
int g_done;
void done(void*) { ++g_done; }

class Cea709 : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu::reset_state();
    cpu::set_pace(cpu::Pace::Fast);
    ch::reset();
  }
  void TearDown() override { ch::reset(); }
};

TEST_F(Cea709, APacedFrameOccupiesTheChannelForItsBits) {
  Heard h;
  ch::Endpoint* a = ch::attach("line", nullptr, nullptr, "a");
  ch::Endpoint* b = ch::attach("line", heard, &h, "b");
  ch::set_bit_rate("line", 78125);
  std::vector<uint8_t> f(100, 0x55);
  uint64_t t0 = cpu::now_ns();
  g_done = 0;
  ASSERT_TRUE(ch::send(a, f.data(), f.size(), done, nullptr));
  ASSERT_TRUE(ch::send(a, f.data(), 50, done, nullptr));  // waits for the first
  const uint64_t d100 = 100ull * 8 * 1000000000 / 78125;   // 10.24 ms
  const uint64_t d50 = 50ull * 8 * 1000000000 / 78125;
  cpu::advance_ns(d100 - 1);
  EXPECT_TRUE(h.at.empty());
  cpu::advance_ns(1 + d50);
  ASSERT_EQ(h.at.size(), 2u);
  EXPECT_EQ(h.at[0] - t0, d100);
  EXPECT_EQ(h.at[1] - t0, d100 + d50);
  EXPECT_EQ(g_done, 2);
  EXPECT_EQ(ch::frames_carried("line"), 2u);
  EXPECT_EQ(h.frames[1].size(), 50u);
  // Unpaced: at the next moment, never inside the sender's call.
  ch::set_bit_rate("line", 0);
  ASSERT_TRUE(ch::send(a, f.data(), 10, nullptr, nullptr));
  EXPECT_EQ(h.frames.size(), 2u);
  cpu::advance_ns(1);
  EXPECT_EQ(h.frames.size(), 3u);
  EXPECT_FALSE(ch::send(a, f.data(), 0, nullptr, nullptr));
  std::vector<uint8_t> huge(ch::kMaxFrame + 1);
  EXPECT_FALSE(ch::send(a, huge.data(), huge.size(), nullptr, nullptr));
  ch::detach(b);
  ch::detach(a);
}

TEST_F(Cea709, ADisconnectedEndpointNeitherHearsNorReaches) {
  Heard ha, hb;
  ch::Endpoint* a = ch::attach("line", heard, &ha, "a");
  ch::Endpoint* b = ch::attach("line", heard, &hb, "b");
  uint8_t f[4] = {1, 2, 3, 4};
  ch::set_connected(b, false);
  g_done = 0;
  ch::send(a, f, 4, done, nullptr);
  ch::send(b, f, 4, done, nullptr);
  cpu::advance_ns(1);
  EXPECT_TRUE(ha.frames.empty());
  EXPECT_TRUE(hb.frames.empty());
  EXPECT_EQ(g_done, 2);  // both frames left their senders
  ch::set_connected(b, true);
  ch::send(a, f, 4, nullptr, nullptr);
  cpu::advance_ns(1);
  EXPECT_EQ(hb.frames.size(), 1u);
  EXPECT_FALSE(ch::valid_name("../x"));
  EXPECT_FALSE(ch::valid_name(".hidden"));
  EXPECT_EQ(ch::attach("a/b", nullptr, nullptr, "x"), nullptr);
  ch::detach(a);
  ch::detach(b);
}

std::string temp_dir() { return testenv::temp_dir("cea709-test"); }

template <typename Pred>
bool within_a_second(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(Cea709, ASharedChannelCarriesFramesToAndFromOtherProcesses) {
  ch::set_runtime_dir(temp_dir());
  ch::Tap tap;
  ch::tap_attach(&tap, "shared");
  std::string error;
  ASSERT_TRUE(ch::share("shared", &error)) << error;
  // Another process's socket on the same channel.
  ch::Wire other;
  ASSERT_TRUE(ch::wire_open(&other, "shared", &error)) << error;
  auto f = ch::with_crc(std::vector<uint8_t>{0x00, 0x00, 1, 0x81, 0}.data(), 5);
  EXPECT_EQ(ch::wire_send(&other, f.data(), f.size()), 1);
  EXPECT_TRUE(within_a_second([&] { return ch::tap_frames(&tap).size() == 1; }));
  EXPECT_EQ(ch::tap_frames(&tap)[0], f);
  // And the other way: what is put on the wire here reaches the other.
  ch::Endpoint* local = ch::attach("shared", nullptr, nullptr, "local");
  ch::send(local, f.data(), f.size(), nullptr, nullptr);
  cpu::advance_ns(1);
  std::vector<uint8_t> got;
  ASSERT_TRUE(ch::wire_recv(&other, &got, 1000));
  EXPECT_EQ(got, f);
  // A process that went away leaves no trouble behind.
  ch::Wire gone;
  ASSERT_TRUE(ch::wire_open(&gone, "shared", &error)) << error;
  std::string gone_path = gone.path;
  ::close(gone.fd);  // as if killed: its socket file stays
  gone.fd = -1;
  EXPECT_EQ(ch::wire_send(&other, f.data(), f.size()), 1);
  EXPECT_NE(::access(gone_path.c_str(), F_OK), 0);
  ch::wire_close(&other);
  ch::detach(local);
  ch::tap_detach(&tap);
}

// In fast time a board alone on its shared channel jumps over idle time;
// while another process is on the channel, idle time follows the wall
// clock (the CPU sleeps in the host), and alone again it jumps again.
TEST_F(Cea709, FastTimeJumpsWhileNoOtherProcessSharesTheChannel) {
  ch::set_runtime_dir(temp_dir());
  uint64_t alone = 0, accompanied = 0, left_alone = 0;
  testenv::run_in_executive([&] {
    std::string error;
    ASSERT_TRUE(ch::share("solo", &error)) << error;
    auto sleeps_over = [](uint32_t ticks) {
      const uint64_t s0 = cpu::idle_sleeps();
      rtems_task_wake_after(ticks);
      return cpu::idle_sleeps() - s0;
    };
    // The board hears of a process coming or going within a few of its
    // turns (a generous wall limit in case it does not).
    auto within = [](auto pred) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!pred() && std::chrono::steady_clock::now() < end) {
      }
    };
    alone = sleeps_over(5000);
    ch::Wire other;
    ASSERT_TRUE(ch::wire_open(&other, "solo", &error)) << error;
    within([&] { return (accompanied = sleeps_over(1)) != 0; });
    ch::wire_close(&other);
    within([&] { return sleeps_over(1000) == 0; });
    left_alone = sleeps_over(5000);
    ch::reset();
  });
  EXPECT_EQ(alone, 0u);
  EXPECT_GE(accompanied, 1u);
  EXPECT_EQ(left_alone, 0u);
}

std::atomic<int> g_left{0};
void left(void*) { ++g_left; }

// Sends n numbered frames from the endpoint, each put on the wire at once.
void send_numbered(ch::Endpoint* ep, int n) {
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f = ch::with_crc(std::vector<uint8_t>{0x00, 0x00, 1, 0x81, uint8_t(i)}.data(), 5);
    ASSERT_TRUE(ch::send(ep, f.data(), f.size(), left, nullptr));
    cpu::advance_ns(1);
  }
}

TEST_F(Cea709, AFullPeerGetsEveryFrameLaterAndTheSenderWaitsForIt) {
  ch::set_runtime_dir(temp_dir());
  std::string error;
  ch::Wire other;
  ASSERT_TRUE(ch::wire_open(&other, "busy", &error)) << error;
  ASSERT_TRUE(ch::share("busy", &error)) << error;
  ch::Endpoint* local = ch::attach("busy", nullptr, nullptr, "local");
  // Far more than the peer's socket holds, while it reads nothing: the
  // sender goes on while the peer is less than kPeerSlack frames behind,
  // and waits for it beyond.
  const int n = int(ch::kPeerSlack) + 100;
  g_left = 0;
  send_numbered(local, n);
  EXPECT_LT(g_left.load(), n) << "the sender does not feel the full socket";
  EXPECT_GE(g_left.load(), int(ch::kPeerSlack)) << "a peer a little behind holds the sender";
  std::vector<uint8_t> got;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(ch::wire_recv(&other, &got, 2000)) << "frame " << i << " lost";
    EXPECT_EQ(got[4], uint8_t(i));
  }
  EXPECT_TRUE(within_a_second([&] { return g_left.load() == n; }));
  EXPECT_EQ(ch::frames_lost_between_processes(), 0u);
  ch::detach(local);
  ch::wire_close(&other);
}

TEST_F(Cea709, APeerThatTakesNothingForASecondLosesWhatWaitsForItAndItIsCounted) {
  ch::set_runtime_dir(temp_dir());
  std::string error;
  ch::Wire deaf;
  ASSERT_TRUE(ch::wire_open(&deaf, "deaf", &error)) << error;
  ASSERT_TRUE(ch::share("deaf", &error)) << error;
  ch::Endpoint* local = ch::attach("deaf", nullptr, nullptr, "local");
  g_left = 0;
  send_numbered(local, 40);
  // The sender is not held for ever; what the peer could not take is lost
  // and counted.
  bool all_left = false;
  for (int i = 0; i < 3000 && !(all_left && ch::frames_lost_between_processes() > 0); ++i) {
    all_left = g_left.load() == 40;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(all_left);
  uint64_t lost = ch::frames_lost_between_processes();
  EXPECT_GT(lost, 0u);
  uint64_t kept = 0;
  std::vector<uint8_t> got;
  while (ch::wire_recv(&deaf, &got, 0)) ++kept;
  EXPECT_EQ(kept + lost, 40u);
  ch::detach(local);
  ch::wire_close(&deaf);
}

// One datagram out of a wire's socket (wire_recv reads all that wait).
bool take_one(ch::Wire* w) {
  uint8_t buf[ch::kMaxFrame + 16];
  return ::recv(w->fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
}

// The clock of a tool's wire under test: a wait for room moves it on by
// what was asked, unless `reader` takes a frame of the full peer first
// (after `reads_after` of simulated waiting).
struct FakeWait {
  int64_t now = 0;
  int waits = 0;
  ch::Wire* reader = nullptr;
  int64_t reads_after = 0;
  static int64_t clock(void* ctx) { return static_cast<FakeWait*>(ctx)->now; }
  static void room(void* ctx, int, int64_t timeout_ns) {
    auto* f = static_cast<FakeWait*>(ctx);
    ++f->waits;
    if (f->reader != nullptr && f->reads_after <= timeout_ns && take_one(f->reader)) {
      f->now += f->reads_after;
      f->reader = nullptr;
      return;
    }
    f->now += timeout_ns;
  }
};

// A tool's frames to a peer whose socket is full: it waits for room for a
// second at most, then loses the frame and counts it; frames to that deaf
// peer are lost at once until it takes one again; the others get theirs.
TEST_F(Cea709, AToolWaitsForAFullPeerBoundedlyAndCountsWhatItLoses) {
  ch::set_runtime_dir(temp_dir());
  std::string error;
  ch::Wire tool, full, reading;
  ASSERT_TRUE(ch::wire_open(&full, "short", &error)) << error;
  ASSERT_TRUE(ch::wire_open(&reading, "short", &error)) << error;
  ASSERT_TRUE(ch::wire_open(&tool, "short", &error)) << error;
  FakeWait fw;
  tool.wait = ch::WireWait{FakeWait::clock, FakeWait::room, &fw};
  auto f = ch::with_crc(std::vector<uint8_t>{0x00, 0x00, 1, 0x81, 0}.data(), 5);
  std::vector<uint8_t> got;
  // Frames go to both until the socket that nobody reads is full; the
  // first that finds it full waits for room one second, all of it.
  int sent = 0;
  while (fw.waits == 0 && sent < 10000) {
    const int reached = ch::wire_send(&tool, f.data(), f.size());
    ++sent;
    ASSERT_TRUE(ch::wire_recv(&reading, &got, 0));
    ASSERT_EQ(reached, fw.waits == 0 ? 2 : 1);
  }
  ASSERT_EQ(fw.waits, 1);
  EXPECT_EQ(fw.now, ch::kPeerWaitNs);
  EXPECT_EQ(tool.lost, 1u);
  EXPECT_EQ(ch::frames_lost_between_processes(), 1u);
  // Deaf now: lost at once, no more waiting.
  EXPECT_EQ(ch::wire_send(&tool, f.data(), f.size()), 1);
  EXPECT_EQ(fw.waits, 1);
  EXPECT_EQ(fw.now, ch::kPeerWaitNs);
  EXPECT_EQ(tool.lost, 2u);
  EXPECT_EQ(ch::frames_lost_between_processes(), 2u);
  ASSERT_TRUE(ch::wire_recv(&reading, &got, 0));
  // It takes a frame: the next fits, and it is waited for again.
  ASSERT_TRUE(take_one(&full));
  EXPECT_EQ(ch::wire_send(&tool, f.data(), f.size()), 2);
  fw.reader = &full;
  fw.reads_after = 300000000;
  EXPECT_EQ(ch::wire_send(&tool, f.data(), f.size()), 2);
  EXPECT_EQ(fw.waits, 2);
  EXPECT_EQ(fw.now, ch::kPeerWaitNs + 300000000);
  EXPECT_EQ(tool.lost, 2u);
  EXPECT_EQ(ch::frames_lost_between_processes(), 2u);
  ch::wire_close(&tool);
  ch::wire_close(&full);
  ch::wire_close(&reading);
}

// A socket of the channel's directory that reads and writes raw datagrams.
struct RawPeer {
  int fd = -1;
  std::string path;
  RawPeer(const std::string& dir, const char* channel) {
    path = dir + "/" + channel + "/raw.sock";
    ::mkdir((dir + "/" + channel).c_str(), 0700);
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawPeer() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::vector<uint8_t> take(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    uint8_t buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0));
  }
  void give(const std::vector<uint8_t>& d, const std::string& to) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", to.c_str());
    EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(d.size()));
  }
};

std::string only_socket(const std::string& dir, const char* channel, const std::string& but) {
  std::string found;
  std::string d = dir + "/" + channel;
  if (DIR* dd = ::opendir(d.c_str())) {
    while (dirent* e = ::readdir(dd)) {
      std::string p = d + "/" + e->d_name;
      if (p.size() > 5 && p.compare(p.size() - 5, 5, ".sock") == 0 && p != but) found = p;
    }
    ::closedir(dd);
  }
  return found;
}

// The datagrams between processes, byte by byte: the first frame of a
// burst in version 1; the frames after it, and those that wait for a peer
// whose socket was full, gathered in version 2.  Both kinds are taken apart
// into their frames on the way in.
TEST_F(Cea709, DatagramsBetweenProcessesAreVersionOneOrGatheredInVersionTwo) {
  std::string dir = temp_dir();
  ch::set_runtime_dir(dir);
  RawPeer raw(dir, "fmt");
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::vector<uint8_t>> heard;
  testenv::run_in_executive([&] {
    std::string error;
    ASSERT_TRUE(ch::share("fmt", &error)) << error;
    ch::Tap tap;
    ch::tap_attach(&tap, "fmt");
    // Twenty frames in a burst while the peer reads nothing.
    for (uint8_t i = 0; i < 20; ++i) {
      const uint8_t f[5] = {0x00, 0x00, 1, 0x81, i};
      ch::send(tap.ep, f, 5, nullptr, nullptr);
      cpu::sched_point();
    }
    size_t frames = 0;
    for (int turn = 0; turn < 200 && frames < 20; ++turn) {
      std::vector<uint8_t> d = raw.take(0);
      if (d.empty()) {
        rtems_task_wake_after(1);  // the CPU sends what waits when the peer has room
        continue;
      }
      frames += d.size() > 4 && d[4] == 2 ? (d.size() - 5) / 8 : 1;
      out.push_back(d);
    }
    // The other way: two frames in one datagram, a lone one, and one that
    // is not ours.
    std::string board = only_socket(dir, "fmt", raw.path);
    raw.give({'C', '7', '0', '9', 2, 0, 0, 3, 0x10, 0x20, 0x30, 0, 0, 2, 0xAA, 0xBB}, board);
    raw.give({'C', '7', '0', '9', 1, 0, 0, 1, 0xCC}, board);
    raw.give({'C', '7', '0', '9', 1, 0, 0, 1, 0xDD, 0xEE}, board);
    for (int i = 0; i < 100 && ch::tap_frames(&tap).size() < 3; ++i) rtems_task_wake_after(1);
    heard = ch::tap_frames(&tap);
    ch::tap_detach(&tap);
    ch::reset();
  });
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{'C', '7', '0', '9', 1, 0, 0, 5, 0x00, 0x00, 1, 0x81, 0}));
  // Every frame once, in order; the ones that waited shared datagrams.
  std::vector<uint8_t> order;
  bool gathered = false;
  for (const auto& d : out) {
    ASSERT_GE(d.size(), 13u);
    ASSERT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 4), (std::vector<uint8_t>{'C', '7', '0', '9'}));
    if (d[4] == 2) {
      gathered = true;
      ASSERT_EQ((d.size() - 5) % 8, 0u);
      for (size_t at = 5; at < d.size(); at += 8) {
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + long(at), d.begin() + long(at) + 7),
                  (std::vector<uint8_t>{0, 0, 5, 0x00, 0x00, 1, 0x81}));
        order.push_back(d[at + 7]);
      }
    } else {
      EXPECT_EQ(d[4], 1);
      ASSERT_EQ(d.size(), 13u);
      order.push_back(d[12]);
    }
  }
  EXPECT_TRUE(gathered);
  ASSERT_EQ(order.size(), 20u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], (std::vector<uint8_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(heard[1], (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(heard[2], (std::vector<uint8_t>{0xCC}));
}

// A CPU that stays busy sends what it gathered every few scheduling points
// and goes on gathering: of a busy stretch only the first frame leaves
// alone (the last may be alone in its datagram when the CPU waits).
TEST_F(Cea709, ABusyCpuKeepsGatheringAfterItSendsWhatItGathered) {
  constexpr uint8_t kFrames = 16;
  std::string dir = temp_dir();
  ch::set_runtime_dir(dir);
  RawPeer raw(dir, "busy");
  std::vector<std::vector<uint8_t>> out;
  testenv::run_in_executive([&] {
    std::string error;
    ASSERT_TRUE(ch::share("busy", &error)) << error;
    ch::Tap tap;
    ch::tap_attach(&tap, "busy");
    // Ten scheduling points a frame: the CPU looks around (and sends what
    // was gathered) after every few frames, without waiting.
    for (uint8_t i = 0; i < kFrames; ++i) {
      const uint8_t f[5] = {0x00, 0x00, 1, 0x81, i};
      ch::send(tap.ep, f, 5, nullptr, nullptr);
      for (int k = 0; k < 10; ++k) cpu::sched_point();
    }
    size_t frames = 0;
    for (int turn = 0; turn < 200 && frames < kFrames; ++turn) {
      std::vector<uint8_t> d = raw.take(0);
      if (d.empty()) {
        rtems_task_wake_after(1);
        continue;
      }
      frames += d.size() > 4 && d[4] == 2 ? (d.size() - 5) / 8 : 1;
      out.push_back(d);
    }
    ch::tap_detach(&tap);
    ch::reset();
  });
  ASSERT_GE(out.size(), 3u) << "sent while busy, not only when the CPU waits";
  std::vector<uint8_t> order;
  for (size_t n = 0; n < out.size(); ++n) {
    const auto& d = out[n];
    ASSERT_GE(d.size(), 13u);
    if (n != 0 && n + 1 != out.size()) {
      EXPECT_EQ(d[4], 2) << "datagram " << n << " of " << out.size();
    }
    for (size_t at = 5; at + 8 <= d.size(); at += 8) order.push_back(d[at + 7]);
  }
  EXPECT_EQ(out[0], (std::vector<uint8_t>{'C', '7', '0', '9', 1, 0, 0, 5, 0x00, 0x00, 1, 0x81, 0}));
  ASSERT_EQ(order.size(), kFrames);
  for (uint8_t i = 0; i < kFrames; ++i) EXPECT_EQ(order[i], i);
}

// Datagrams that came together are read in one go, and what the board
// sends on while it takes their frames leaves together: eight frames in
// eight datagrams (fewer than a Unix datagram socket queues by default),
// relayed to another channel, leave the first at once and the others
// gathered (in one datagram on a quiet host; a loaded one may let the CPU
// flush between two of them).
ch::Endpoint* g_relay_out = nullptr;
void relay(void*, const uint8_t* f, size_t n) { ch::send(g_relay_out, f, n, nullptr, nullptr); }

TEST_F(Cea709, FramesThatCameTogetherLeaveTogether) {
  constexpr uint8_t kFrames = 8;
  std::string dir = temp_dir();
  ch::set_runtime_dir(dir);
  RawPeer from(dir, "relay-in"), to(dir, "relay-out");
  std::vector<std::vector<uint8_t>> out;
  testenv::run_in_executive([&] {
    std::string error;
    ASSERT_TRUE(ch::share("relay-in", &error)) << error;
    ASSERT_TRUE(ch::share("relay-out", &error)) << error;
    ch::Endpoint* in = ch::attach("relay-in", relay, nullptr, "relay");
    g_relay_out = ch::attach("relay-out", nullptr, nullptr, "relay-out");
    // Sent while the board's task runs: all of them wait in its socket.
    const std::string board = only_socket(dir, "relay-in", from.path);
    for (uint8_t i = 0; i < kFrames; ++i) from.give({'C', '7', '0', '9', 1, 0, 0, 2, 0x40, i}, board);
    for (int turn = 0; turn < 200; ++turn) {
      std::vector<uint8_t> d = to.take(0);
      if (!d.empty()) {
        out.push_back(d);
      } else {
        rtems_task_wake_after(1);
      }
      size_t frames = 0;
      for (const auto& x : out) frames += (x.size() - 5) / 5;
      if (frames >= kFrames) break;
    }
    ch::detach(in);
    ch::detach(g_relay_out);
    ch::reset();
  });
  ASSERT_GE(out.size(), 2u);
  EXPECT_LE(out.size(), 3u) << "the frames after the first leave gathered";
  EXPECT_EQ(out[0], (std::vector<uint8_t>{'C', '7', '0', '9', 1, 0, 0, 2, 0x40, 0}));
  std::vector<uint8_t> rest;
  for (size_t d = 1; d < out.size(); ++d) {
    ASSERT_GE(out[d].size(), 10u);
    EXPECT_EQ(out[d][4], out[d].size() > 10 ? 2 : 1) << d;
    rest.insert(rest.end(), out[d].begin() + 5, out[d].end());
  }
  ASSERT_EQ(rest.size(), (kFrames - 1) * 5u);
  for (uint8_t i = 1; i < kFrames; ++i) {
    EXPECT_EQ(std::vector<uint8_t>(rest.begin() + 5 * (i - 1), rest.begin() + 5 * i),
              (std::vector<uint8_t>{0, 0, 2, 0x40, i}));
  }
}

TEST_F(Cea709, TheTapShowsFramesDecoded) {
  std::string dir = temp_dir();
  std::string cmd = std::string(CEA709_TAP) + " --dir " + dir + " --count 2 --timeout 5000 tapline";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  ch::set_runtime_dir(dir);
  ch::Wire w;
  std::string error;
  ASSERT_TRUE(ch::wire_open(&w, "tapline", &error)) << error;
  // Subnet/node 1/1 to 5/7 in domain 0x11, then a frame with a bad CRC.
  std::vector<uint8_t> f = {0x80, 0x09, 1, 0x81, 5, 0x87, 0x11, 0x3D};
  auto good = ch::with_crc(f.data(), f.size());
  auto bad = good;
  bad.back() ^= 1;
  ASSERT_TRUE(within_a_second([&] { return ch::wire_send(&w, good.data(), good.size()) == 1; }));
  ch::wire_send(&w, bad.data(), bad.size());
  char line[512];
  std::string out;
  while (std::fgets(line, sizeof line, p) != nullptr) out += line;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(out.find("#1 len 8 crc ok | prio 1 path 0 backlog 0 | ver 0 TPDU | src 1/1 -> 5/7 | domain [11] | 3D"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("#2 len 8 crc BAD"), std::string::npos) << out;
  ch::wire_close(&w);
}


// Who heard a frame sent from each of the endpoints at 0, 10, 30 and the
// ring's far end, and from a probe attached without a position.
struct RingLine {
  Heard h[5];
  ch::Endpoint* ep[5] = {};
  explicit RingLine(const char* name) {
    const uint16_t at[4] = {0, 10, 30, ch::kRingEnd};
    for (int i = 0; i < 4; ++i) ep[i] = ch::attach_at(name, at[i], heard, &h[i], "ep");
    ep[4] = ch::attach(name, heard, &h[4], "probe");
  }
  ~RingLine() {
    for (ch::Endpoint* e : ep) ch::detach(e);
  }
  // "heard by" strings for a frame from endpoint i: one digit per listener.
  std::string from(int i) {
    for (Heard& x : h) x.frames.clear();
    uint8_t f[3] = {uint8_t(i), 2, 3};
    ch::send(ep[i], f, 3, nullptr, nullptr);
    cpu::advance_ns(1);
    std::string s;
    for (int k = 0; k < 5; ++k) {
      if (!h[k].frames.empty()) s += char('0' + k);
    }
    return s;
  }
};

TEST_F(Cea709, ABreakSplitsTheRingIntoSegmentsAndMendingJoinsThem) {
  RingLine r("ring");
  EXPECT_EQ(r.from(0), "1234");  // closed: one medium, end to end
  EXPECT_EQ(r.from(3), "0124");
  ASSERT_TRUE(ch::ring_break("ring", 20));
  EXPECT_EQ(r.from(0), "14");
  EXPECT_EQ(r.from(1), "04");
  EXPECT_EQ(r.from(2), "34");
  EXPECT_EQ(r.from(3), "24");
  EXPECT_EQ(r.from(4), "0123");  // the probe is on every segment
  // A cut after 10 is beyond the endpoint at 10; one after 9 leaves it on
  // a segment of its own.
  ASSERT_TRUE(ch::ring_break("ring", 10));
  EXPECT_EQ(r.from(1), "04");
  ASSERT_TRUE(ch::ring_break("ring", 9));
  EXPECT_EQ(r.from(1), "4");
  EXPECT_EQ(r.from(0), "4");
  EXPECT_EQ(ch::ring_breaks("ring"), (std::vector<uint16_t>{9, 10, 20}));
  ASSERT_TRUE(ch::ring_mend("ring", 20));
  ASSERT_TRUE(ch::ring_mend("ring", 20));  // mending twice changes nothing
  ASSERT_TRUE(ch::ring_mend("ring", 10));
  ASSERT_TRUE(ch::ring_mend("ring", 9));
  EXPECT_EQ(r.from(0), "1234");
  EXPECT_TRUE(ch::ring_breaks("ring").empty());
  // Positions beyond the wire.
  EXPECT_FALSE(ch::ring_break("ring", ch::kRingEnd));
  EXPECT_FALSE(ch::ring_break("../x", 1));
  EXPECT_TRUE(ch::ring_break("ring", ch::kRingEnd - 1));
  EXPECT_EQ(r.from(3), "4");
  EXPECT_EQ(ch::attach_at("ring", ch::kRingEnd + 1, nullptr, nullptr, "x"), nullptr);
}

// Between processes: a frame's record carries its sender's position, the
// breaks live in the channel directory's file, and either side's break
// holds for the other.
TEST_F(Cea709, TheRingAndItsBreaksHoldBetweenProcesses) {
  std::string dir = temp_dir();
  ch::set_runtime_dir(dir);
  RawPeer raw(dir, "rg");
  Heard near, far;
  std::vector<uint8_t> from_board;
  testenv::run_in_executive([&] {
    std::string error;
    ASSERT_TRUE(ch::share("rg", &error)) << error;
    ch::Endpoint* a = ch::attach_at("rg", 0, heard, &near, "a");
    ch::Endpoint* b = ch::attach_at("rg", ch::kRingEnd, heard, &far, "b");
    const std::string board = only_socket(dir, "rg", raw.path);
    const uint8_t f[3] = {0x11, 0x22, 0x33};
    ch::send(b, f, 3, nullptr, nullptr);
    for (int i = 0; i < 100 && from_board.empty(); ++i) {
      from_board = raw.take(0);
      rtems_task_wake_after(1);
    }
    near.frames.clear();
    // Another process cuts the ring after 100 (its file is where the
    // board keeps its breaks), then sends from position 50.
    ch::Wire other;
    ASSERT_TRUE(ch::wire_open(&other, "rg", &error)) << error;
    ASSERT_TRUE(ch::wire_ring_set(&other, 100, true, &error)) << error;
    EXPECT_EQ(ch::ring_breaks("rg"), (std::vector<uint16_t>{100}));
    raw.give({'C', '7', '0', '9', 1, 1, 0, 1, 0, 50, 0xAB}, board);
    for (int i = 0; i < 100 && near.frames.empty(); ++i) rtems_task_wake_after(1);
    for (int i = 0; i < 10; ++i) rtems_task_wake_after(1);
    EXPECT_EQ(near.frames.size(), 1u);
    EXPECT_TRUE(far.frames.empty());
    // A break made here holds for the other process's wire at 50: it no
    // longer hears b, still hears a.
    ASSERT_TRUE(ch::wire_at(&other, 50, &error)) << error;
    ASSERT_TRUE(ch::ring_mend("rg", 100));
    ASSERT_TRUE(ch::ring_break("rg", 60));
    EXPECT_EQ(ch::wire_ring_breaks(&other), (std::vector<uint16_t>{60}));
    ch::send(b, f, 3, nullptr, nullptr);
    const uint8_t g[3] = {0x44, 0x55, 0x66};
    ch::send(a, g, 3, nullptr, nullptr);
    rtems_task_wake_after(2);
    std::vector<uint8_t> got;
    ASSERT_TRUE(ch::wire_recv(&other, &got, 1000));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x44, 0x55, 0x66}));
    EXPECT_FALSE(ch::wire_recv(&other, &got, 50));
    ch::wire_close(&other);
    ch::detach(a);
    ch::detach(b);
    ch::reset();
  });
  // The record of a positioned sender: flags 1, the length, the position.
  EXPECT_EQ(from_board, (std::vector<uint8_t>{'C', '7', '0', '9', 1, 1, 0, 3, 0x0F, 0xFF, 0x11, 0x22, 0x33}));
  // The ring file, byte by byte: the header, one break (after 60: byte
  // 16 + 7, bit 4).
  FILE* rf = std::fopen((dir + "/rg/ring").c_str(), "rb");
  ASSERT_NE(rf, nullptr);
  std::vector<uint8_t> file(600);
  file.resize(std::fread(file.data(), 1, file.size(), rf));
  std::fclose(rf);
  ASSERT_EQ(file.size(), 528u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 16),
            (std::vector<uint8_t>{'R', 'I', 'N', 'G', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  for (size_t i = 16; i < file.size(); ++i) EXPECT_EQ(file[i], i == 23 ? 0x10 : 0) << i;
}

// A channel that is shared but has no endpoint on its wire keeps no ring
// file (its directory holds only sockets).
TEST_F(Cea709, OnlyARingLeavesItsFileInTheChannelDirectory) {
  std::string dir = temp_dir();
  ch::set_runtime_dir(dir);
  std::string error;
  ASSERT_TRUE(ch::share("plain", &error)) << error;
  ch::Tap tap;
  ch::tap_attach(&tap, "plain");
  EXPECT_NE(::access((dir + "/plain/ring").c_str(), F_OK), 0);
  ch::Tap on_ring;
  ch::tap_attach_at(&on_ring, "plain", 7);
  EXPECT_EQ(::access((dir + "/plain/ring").c_str(), F_OK), 0);
  ch::tap_detach(&on_ring);
  ch::tap_detach(&tap);
}

TEST_F(Cea709, TheTapAttachesOnTheRingAndBreaksAndMendsIt) {
  std::string dir = temp_dir();
  const std::string tap = std::string(CEA709_TAP) + " --dir " + dir + " ";
  auto run = [&](const std::string& args, int* status) {
    FILE* p = ::popen((tap + args).c_str(), "r");
    std::string out;
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) out += line;
    *status = p != nullptr ? ::pclose(p) : -1;
    return out;
  };
  int st = -1;
  EXPECT_EQ(run("--break 20 --break 3000 tapring", &st), "ring tapring: broken after 20, 3000\n");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(run("--mend 3000 tapring", &st), "ring tapring: broken after 20\n");
  EXPECT_NE(run("--break 4095 tapring 2>&1", &st).find("--break takes a position 0 to 4094"), std::string::npos);
  EXPECT_NE(st, 0);
  EXPECT_NE(run("--at x tapring 2>&1", &st).find("--at takes a position 0 to 4095"), std::string::npos);
  // A tap listening at 30, beyond the break after 20 from 10: it hears the
  // frame from 25 only.
  FILE* p = ::popen((tap + "--at 30 --count 1 --timeout 3000 tapring").c_str(), "r");
  ASSERT_NE(p, nullptr);
  ch::set_runtime_dir(dir);
  ch::Wire w;
  std::string error;
  ASSERT_TRUE(ch::wire_open(&w, "tapring", &error)) << error;
  auto f10 = ch::with_crc(std::vector<uint8_t>{0x00, 0x00, 1, 0x81, 10}.data(), 5);
  auto f25 = ch::with_crc(std::vector<uint8_t>{0x00, 0x00, 1, 0x81, 25}.data(), 5);
  ASSERT_TRUE(ch::wire_at(&w, 10, &error)) << error;
  ASSERT_TRUE(within_a_second([&] { return ch::wire_send(&w, f10.data(), f10.size()) == 1; }));
  ASSERT_TRUE(ch::wire_at(&w, 25, &error)) << error;
  EXPECT_EQ(ch::wire_send(&w, f25.data(), f25.size()), 1);
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) out += line;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(out.find("#1 len 5 crc ok"), std::string::npos) << out;
  EXPECT_NE(out.find("-> broadcast subnet 25"), std::string::npos) << out;
  EXPECT_EQ(out.find("#2"), std::string::npos) << out;
  EXPECT_EQ(run("--mend 20 tapring", &st), "ring tapring: closed\n");
  ch::wire_close(&w);
}

}  // namespace
