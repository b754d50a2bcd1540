// Two board processes whose chip ports 1 share a channel, each running a
// node through the test board program: acknowledged messages, their
// retries when the other board is gone, authentication with equal and
// unequal keys, a bound NV update and a request with its response.  A tap
// on the channel sees the frames.  The boards run paced by the wall clock,
// whose simulated time may lag it by some 100 ms before it catches up:
// the transmit timers are 768 ms, so that no retry comes early.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/media/cea709.h"
#include "tests/support/board_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Board {
  testenv::BoardProcess p;
  std::string dir;
};

std::string channel() { return "tavro-nodes-" + std::to_string(getpid()); }

bool start(Board* b, const char* name, const char* mac) {
  b->dir = testenv::fresh_state_dir(name);
  std::vector<std::string> args = {"--state", b->dir, "--set", std::string("mac=") + mac,
                                   "--set", "port1_channel=" + channel(), "--set",
                                   "port2_channel=" + channel() + "-" + name};
  return b->p.start(TAVRO_BOARD, args) && b->p.expect("Node is up", 60000);
}

// Sends a command and waits for the line that tells it was done.
bool run(Board* b, const std::string& line, const std::string& wait, int ms = 5000) {
  return bool(b->p.expect(wait, uint32_t(ms), b->p.send(line + "\n")));
}

// Every frame the tap receives until none came for ms of the board's time
// (without their CRC), in the order of their bytes: frames of two
// processes may overtake each other.
std::vector<std::vector<uint8_t>> frames(media::cea709::Wire* w, Board& by, int ms);

Bytes hex(const std::string& t) {
  Bytes v;
  std::string d;
  for (char c : t) {
    if (std::isxdigit(static_cast<unsigned char>(c))) d.push_back(c);
  }
  for (size_t i = 0; i + 1 < d.size(); i += 2) v.push_back(uint8_t(std::stoul(d.substr(i, 2), nullptr, 16)));
  return v;
}

std::vector<Bytes> frames(media::cea709::Wire* w, Board& by, int ms) {
  std::vector<Bytes> out;
  Bytes f;
  for (;;) {
    if (!by.p.poll_until([&] { return media::cea709::wire_recv(w, &f, 0); }, uint32_t(ms), 5)) break;
    if (f.size() >= 2) f.resize(f.size() - 2);
    out.push_back(f);
  }
  // In byte order, compared byte by byte.
  std::sort(out.begin(), out.end(), [](const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](uint8_t x, uint8_t y) { return x < y; });
  });
  return out;
}

TEST(TavroNodesSystem, AcknowledgedMessagesNvUpdatesAndRequestsBetweenTwoBoards) {
  Board a, b;
  ASSERT_TRUE(start(&a, "a", "00:0c:4a:00:01:00")) << a.p.output();
  ASSERT_TRUE(start(&b, "b", "00:0c:4a:00:02:00")) << b.p.output();
  media::cea709::Wire tap;
  std::string error;
  ASSERT_TRUE(media::cea709::wire_open(&tap, channel(), &error)) << error;
  ASSERT_TRUE(run(&a, "node 1 1 4B 112233445566", "ok node")) << a.p.output();
  ASSERT_TRUE(run(&b, "node 1 2 4B 112233445566", "ok node")) << b.p.output();
  frames(&tap, a, 200);

  // Delivered once, acknowledged, completed with 9.
  ASSERT_TRUE(run(&a, "msg 1 ackd 1 2 10 A1 3 11 0", "done 1 status=9")) << a.p.output();
  EXPECT_TRUE(b.p.expect("rx msg code=10 auth=0 data=A1", 2000)) << b.p.output();
  EXPECT_EQ(frames(&tap, a, 300),
            (std::vector<Bytes>{hex("00 09 01 82 01 81 4B 20"), hex("01 09 01 81 01 82 4B 00 10 A1")}));

  // Equal keys: authenticated.
  ASSERT_TRUE(run(&a, "msg 2 ackd 1 2 10 A2 3 11 1", "done 2 status=9")) << a.p.output();
  EXPECT_TRUE(b.p.expect("rx msg code=10 auth=1 data=A2", 2000)) << b.p.output();
  EXPECT_EQ(frames(&tap, a, 300).size(), 4u);  // message, challenge, reply, acknowledgement

  // A bound NV update.
  ASSERT_TRUE(run(&b, "nv in 123 1 0 -1", "ok nv 0")) << b.p.output();
  ASSERT_TRUE(run(&a, "addr 0 010430B001000000", "ok addr")) << a.p.output();
  ASSERT_TRUE(run(&a, "nv out 123 1 0 0", "ok nv 0")) << a.p.output();
  ASSERT_TRUE(run(&a, "update 3 0 55", "done 3 status=9")) << a.p.output();
  EXPECT_TRUE(b.p.expect("rx nv 0 data=55", 2000)) << b.p.output();
  EXPECT_EQ(frames(&tap, a, 300),
            (std::vector<Bytes>{hex("00 09 01 82 01 81 4B 22"), hex("01 09 01 81 01 82 4B 02 81 23 55")}));

  // A request and its response.
  ASSERT_TRUE(run(&b, "answer 21 5A", "ok answer")) << b.p.output();
  ASSERT_TRUE(run(&a, "req 4 1 2 20 01 3 11", "done 4 status=9")) << a.p.output();
  EXPECT_TRUE(a.p.expect("rx resp code=21 data=5A", 2000)) << a.p.output();
  EXPECT_TRUE(b.p.expect("rx req code=20 data=01", 2000)) << b.p.output();
  EXPECT_EQ(frames(&tap, a, 300),
            (std::vector<Bytes>{hex("00 19 01 82 01 81 4B 23 21 5A"), hex("01 19 01 81 01 82 4B 03 20 01")}));

  // Unequal keys: delivered unauthenticated.  The keys differ in every
  // byte: keys one bit apart give the same reply to one random challenge
  // in 256, which the transform allows.
  ASSERT_TRUE(run(&b, "node 1 2 4B EEDDCCBBAA99", "ok node")) << b.p.output();
  ASSERT_TRUE(run(&a, "msg 5 ackd 1 2 10 A5 3 11 1", "done 5 status=9")) << a.p.output();
  EXPECT_TRUE(b.p.expect("rx msg code=10 auth=0 data=A5", 2000)) << b.p.output();
  frames(&tap, a, 300);

  // Without B: the message and its three retries, then 8.
  b.p.stop(SIGKILL, 5000);
  ASSERT_TRUE(run(&a, "msg 6 ackd 1 2 10 A6 3 11 0", "done 6 status=8")) << a.p.output();
  std::vector<Bytes> f = frames(&tap, a, 300);
  EXPECT_EQ(f, (std::vector<Bytes>{hex("01 09 01 81 01 82 4B 05 10 A6"), hex("01 09 01 81 01 82 4B 05 10 A6"),
                                    hex("41 09 01 81 01 82 4B 05 10 A6"), hex("41 09 01 81 01 82 4B 05 10 A6")}));
  media::cea709::wire_close(&tap);
}

}  // namespace
