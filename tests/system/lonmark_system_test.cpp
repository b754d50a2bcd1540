// LonMark objects on the node of running board processes (the test board
// program tests/system/lonmark_board.cpp): cea709-tap polls and updates
// the NVs of a node object with every option and a test block; a file
// moves from one board to the other by LonMark file transfer, driven by
// the second board's initiator, in windows of six with a resend from the
// receiver's count; the alarm log keeps, across a kill -9, every alarm
// posted more than 60 s before.  The boards follow the wall clock while
// they wait; every wait is bounded by a generous wall limit and reports
// what the board said.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/cea709.h"
#include "tests/support/board_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Board {
  testenv::BoardProcess p;
  std::string dir;
};

std::string channel() { return "lonmark-" + std::to_string(getpid()); }

bool start(Board* b, const std::string& name, const char* mac, bool fresh = true) {
  if (fresh) b->dir = testenv::fresh_state_dir("lonmark-" + name);
  std::vector<std::string> args = {"--state", b->dir, "--set", std::string("mac=") + mac, "--set",
                                   "port1_channel=" + channel(), "--set", "port2_channel=" + channel() + "-" + name};
  return b->p.start(LONMARK_BOARD, args) && b->p.expect("Node is up", 60000);
}

// Sends a line and waits for the board's answer: the first line after it
// that starts with `wait` (the echo of the line is one before it).
std::string run(Board* b, const std::string& line, const std::string& wait = "ok", int ms = 10000) {
  const std::string answer = b->p.expect_line(wait, uint32_t(ms), b->p.say(line));
  return answer.empty() ? "(no \"" + wait + "\" after \"" + line + "\")" : answer;
}

// A request from the tap (1/20) to the node 1/1 of domain 4B, and the
// answer's APDU as cea709-tap shows it.  The tap waits (wall time) for
// the answer: generously, since an answer that comes ends the wait, and
// the paced boards fall behind the wall clock on a loaded host.
std::string ask(const std::string& apdu) {
  static int tid = 0;
  tid = tid % 15 + 1;
  char t[4];
  std::snprintf(t, sizeof t, "%02X", tid);
  const std::string cmd = std::string(CEA709_TAP) + " --wait-answer --timeout 30000 --send \"01 19 01 94 01 81 4B " +
                          t + " " + apdu + "\" " + channel() + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  const size_t at = out.find("answer ");
  if (at == std::string::npos) return out;
  return out.substr(at + 7, out.find('\n', at) - at - 7);
}

// An unacknowledged NV update from the tap to the node 1/1.
void tell(const std::string& apdu) {
  const std::string cmd =
      std::string(CEA709_TAP) + " --send \"01 39 01 94 01 81 4B " + apdu + "\" " + channel() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(LonMarkSystem, TheTapPollsAndUpdatesTheNodeObjectOfARunningBoard) {
  Board a;
  ASSERT_TRUE(start(&a, "a", "00:0c:4a:00:41:00")) << a.p.output();
  for (const char* line : {"node 1 1 4B", "addr 0 0128300001000000", "clock 1700000000", "log", "object red 100",
                           "block 1"}) {
    ASSERT_EQ(run(&a, line).substr(0, 2), "ok") << line << a.p.output();
  }
  // NVs from selector 0x100: nviRequest 0x100, nvoStatus 0x101, ...
  EXPECT_EQ(ask("C1 01"), "81 01 FF FF FF FF FF FF");  // no request yet
  EXPECT_EQ(ask("73 0B"), "33 0B 02");                 // the major version (NV 11), fetched
  struct Step {
    const char* request;  // object index, request
    const char* block;    // what the test block was asked, or ""
    const char* status;
  };
  const Step steps[] = {
      {"00 00 01", "block 1 request 1", "81 01 00 00 20 00 00 00"},  // object 0 disabled: every block too
      {"00 00 00", "block 1 request 0", "81 01 00 00 00 00 00 00"},
      {"00 01 05", "block 1 request 5", "81 01 00 01 20 00 50 00"},  // the block's mask
      {"00 05 02", "", "81 01 00 05 80 00 00 00"},                   // nobody's object: invalid id only
  };
  for (const Step& s : steps) {
    const testenv::Mark from = a.p.before([&] { tell(std::string("81 00 ") + s.request); });
    if (s.block[0] != '\0') {
      EXPECT_TRUE(a.p.expect(s.block, 5000, from)) << s.request << a.p.since(from);
    }
    EXPECT_EQ(ask("C1 01"), s.status) << s.request;
  }
  // An alarm of the log reaches the node object's alarm outputs.
  ASSERT_EQ(run(&a, "post 1"), "ok post 0");
  const std::string alarm2 = ask("C1 06");
  EXPECT_EQ(alarm2.substr(0, 12), "81 06 1F 01 ") << alarm2;
  EXPECT_NE(alarm2.find("52 69 6E 67 20 6F 70 65 6E 00"), std::string::npos) << alarm2;  // "Ring open"
  const std::string alarm = ask("C1 07");
  EXPECT_EQ(alarm.substr(3 * (2 + 6), 3 * 10 - 1), "00 00 1F 01 FF FF 00 00 00 01") << alarm;
  // A lookup of the "Alarm Log" written by the tap, its status polled.
  tell("81 03 04 00 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(ask("C1 04"),
            "81 04 01 00 02 00 04 41 6C 61 72 6D 20 4C 6F 67 00 00 00 00 00 00 00 00 00 22 00 00 83");
  EXPECT_EQ(a.p.stop(SIGINT, 5000), 0);
}

// A data packet of the file transfer on the channel.
struct DataPacket {
  uint8_t header;
  bool request;
  uint8_t tid;
  size_t bytes;
};

std::vector<DataPacket> data_from(const std::vector<Bytes>& frames, uint8_t node) {
  static const size_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  std::vector<DataPacket> out;
  for (const Bytes& r : frames) {
    if (r.size() < 4 || (r[3] & 0x7F) != node) continue;
    size_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    const unsigned pdu = (r[1] >> 4) & 3;
    DataPacket p{};
    if (pdu == 1 || pdu == 0) {
      if (r.size() <= off || (r[off] >> 4 & 7) != 0) continue;
      p.request = pdu == 1;
      p.tid = r[off] & 0x0F;
      ++off;
    } else if (pdu != 3) {
      continue;
    }
    if (r.size() < off + 2 || r[off] != 0x3E) continue;
    p.header = r[off + 1];
    p.bytes = r.size() - off - 2;
    // A retry of the transport is the same packet again.
    if (!out.empty() && out.back().request && p.request && out.back().tid == p.tid && out.back().header == p.header) {
      continue;
    }
    out.push_back(p);
  }
  return out;
}

TEST(LonMarkSystem, TheAlarmLogMovesToAnotherBoardInWindowsWithAResendFromTheReceiversCount) {
  Board a, b;
  ASSERT_TRUE(start(&a, "a", "00:0c:4a:00:42:00")) << a.p.output();
  ASSERT_TRUE(start(&b, "b", "00:0c:4a:00:43:00")) << b.p.output();
  // A (1/1): the diagnostic node's files, its outputs to B.  B (1/2): memory
  // files, and an initiator whose client 0 is A's node object.
  for (const char* line : {"node 1 1 4B", "addr 0 0104300001000000", "clock 1700000000", "log", "object red 100",
                           "post 1", "post 8 Pump"}) {
    ASSERT_EQ(run(&a, line).substr(0, 2), "ok") << line << a.p.output();
  }
  for (const char* line : {"node 1 2 4B", "addr 0 0128300001000000", "object mem 200", "initiator 1 1 100"}) {
    ASSERT_EQ(run(&b, line).substr(0, 2), "ok") << line << b.p.output();
  }
  EXPECT_EQ(run(&b, "lookup 4", "fti done"), "fti done 0 name=Alarm Log size=8704 type=0x83") << b.p.output();

  media::cea709::Wire tap;
  std::string error;
  ASSERT_TRUE(media::cea709::wire_open(&tap, channel(), &error)) << error;
  // Packet 4 of the first window is lost on its way into B.
  ASSERT_EQ(run(&b, "drop 04 1"), "ok drop");
  // The tap is read on a thread of its own, so that a loaded host that
  // holds this one up does not leave it full (a peer that takes nothing
  // for a second loses what waits for it).
  std::vector<Bytes> frames;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    Bytes f;
    while (reading.load()) {
      while (media::cea709::wire_recv(&tap, &f, 20)) {
        if (f.size() >= 2) f.resize(f.size() - 2);
        frames.push_back(f);
      }
    }
  });
  const testenv::Mark from = b.p.say("copy 4 0");
  const std::string done = b.p.expect_line("fti done", 120000, from);
  reading = false;
  reader.join();
  media::cea709::wire_close(&tap);
  ASSERT_NE(done, "") << b.p.since(from);
  const std::string said = b.p.since(from);
  ASSERT_NE(said.find("fti done 0"), std::string::npos) << said;
  EXPECT_NE(said.find("dropped 04"), std::string::npos) << said;
  EXPECT_NE(said.find("closed 0 kept"), std::string::npos) << said;
  std::vector<std::string> events;
  for (size_t at = said.find("fti "); at != std::string::npos; at = said.find("fti ", at + 1)) {
    events.push_back(said.substr(at, said.find_first_of("\r\n", at) - at));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"fti event 18", "fti event 19", "fti event 20", "fti done 0"}));

  // Windows of six, the sixth a request; B answered 4, so 4 and 5 again.
  std::vector<DataPacket> sent = data_from(frames, 1);
  ASSERT_GE(sent.size(), 10u);
  const uint8_t start[10] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x04, 0x05, 0x10, 0x11};
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(sent[k].header, start[k]) << k;
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].request, (sent[k].header & 0x0F) == 5 || k + 1 == sent.size()) << k;
  }
  // 8704 bytes: 272 full packets and an empty one that ends the file, two resent.
  EXPECT_EQ(sent.size(), 272u + 1 + 2);
  EXPECT_EQ(sent.back().bytes, 0u);

  // The copy is the file: size, hash and the first records (Log Cleared,
  // Ring open, Pump error).
  const std::string original = run(&a, "filehex 4", "file 4 ");
  const std::string copy = run(&b, "filehex 0", "file 0 ");
  EXPECT_EQ(copy.substr(copy.find(' ', 5)), original.substr(original.find(' ', 5))) << original << "\n" << copy;
  EXPECT_EQ(copy.substr(0, 12), "file 0 8704 ") << copy;
  for (const char* text : {"4C6F6720436C6561726564", "52696E67206F70656E", "50756D70206572726F72"}) {
    EXPECT_NE(copy.find(text), std::string::npos) << text << " in " << copy;
  }
}

TEST(LonMarkSystem, EveryAlarmPostedAMinuteBeforeAKillIsThereAfterTheRestart) {
  Board a;
  ASSERT_TRUE(start(&a, "log", "00:0c:4a:00:44:00")) << a.p.output();
  for (const char* line : {"clock 1700000000", "log", "post 1", "post 8 Pump"}) {
    ASSERT_EQ(run(&a, line).substr(0, 2), "ok") << line << a.p.output();
  }
  ASSERT_EQ(run(&a, "sleep 2000", "slept", 60000).substr(0, 5), "slept") << a.p.output();
  ASSERT_EQ(run(&a, "post 2").substr(0, 2), "ok");
  ASSERT_EQ(run(&a, "clear 8 Pump").substr(0, 2), "ok");
  ASSERT_EQ(run(&a, "post 8 Valve").substr(0, 2), "ok");
  // The last of them a minute and a bit behind: then the power goes.
  ASSERT_EQ(run(&a, "sleep 61000", "slept", 180000).substr(0, 5), "slept") << a.p.output();
  a.p.stop(SIGKILL, 5000);

  Board again;
  again.dir = a.dir;
  ASSERT_TRUE(start(&again, "log", "00:0c:4a:00:44:00", false)) << again.p.output();
  for (const char* line : {"clock 1700001000", "log"}) {
    ASSERT_EQ(run(&again, line).substr(0, 2), "ok") << line << again.p.output();
  }
  const testenv::Mark from = again.p.say("logshow");
  ASSERT_EQ(again.p.expect_line("log end", 10000, from), "log end 5") << again.p.since(from);
  const std::string log = again.p.since(from);
  struct Entry {
    int code;
    const char* text;
    bool closed_at_restart;
  };
  const Entry want[] = {{-1, "Log Cleared", false},
                        {1, "Ring open", true},
                        {8, "Pump error", false},
                        {2, "Twin error EIA709", true},
                        {8, "Valve error", true}};
  size_t at = 0;
  for (const Entry& e : want) {
    at = log.find("log ", at);
    ASSERT_NE(at, std::string::npos) << log;
    int code = 0;
    unsigned set = 0, clear = 0;
    char text[32] = {};
    ASSERT_EQ(std::sscanf(log.c_str() + at, "log %d %u %u %31[^\r\n]", &code, &set, &clear, text), 4) << log;
    EXPECT_EQ(code, e.code) << log;
    EXPECT_STREQ(text, e.text) << log;
    EXPECT_GE(set, 1700000000u) << log;
    EXPECT_LT(set, 1700000100u) << log;  // posted before the kill
    if (e.closed_at_restart) {
      EXPECT_GE(clear, 1700001000u) << log;  // open at the kill: closed by the restart
    } else {
      EXPECT_NE(clear, 0u) << log;
      EXPECT_LT(clear, 1700000100u) << log;
    }
    at += 4;
  }
  EXPECT_EQ(again.p.stop(SIGINT, 5000), 0);
}

}  // namespace
