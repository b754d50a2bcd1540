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

#include "platform/executive/cpu_model.h"
#include "platform/media/cea709.h"
#include "tests/support/exec_fixture.h"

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

std::string temp_dir() {
  char tmpl[] = "/tmp/cea709-test-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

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
  // Far more than the peer's socket holds, while it reads nothing.
  g_left = 0;
  send_numbered(local, 100);
  EXPECT_LT(g_left.load(), 100) << "the sender does not feel the full socket";
  std::vector<uint8_t> got;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(ch::wire_recv(&other, &got, 2000)) << "frame " << i << " lost";
    EXPECT_EQ(got[4], uint8_t(i));
  }
  EXPECT_TRUE(within_a_second([] { return g_left.load() == 100; }));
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
  for (int i = 0; i < 3000 && !all_left; ++i) {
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
      if (e->d_name[0] != '.' && p != but) found = p;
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

}  // namespace
