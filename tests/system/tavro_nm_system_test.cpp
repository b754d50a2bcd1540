// Managing running boards from the channel with cea709-tap, as a tool does:
// the board's port 1 node is found by a broadcast Query ID, configured by
// its unique id, and answers as before after a kill and a restart; a
// proxy sent to one board is forwarded to the other and its answer
// relayed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

namespace {

struct Board {
  testenv::BoardProcess p;
  std::string dir;
};

std::string channel() { return "tavro-nm-" + std::to_string(getpid()); }

bool start(Board* b, const std::string& name, const char* mac, bool fresh = true) {
  if (fresh) b->dir = testenv::fresh_state_dir(name);
  std::vector<std::string> args = {"--state", b->dir, "--set", std::string("mac=") + mac, "--set",
                                   "port1_channel=" + channel(), "--set", "port2_channel=" + channel() + "-" + name};
  return b->p.start_board(args) && b->p.expect("System has passed self-test and is active ...", 60000);
}

// Sends the request with the tool and gives its answer ("answer ..."), or
// what the tool said.  The tool waits (wall time) for the answer up to the
// timeout: generous, since an answer that comes ends the wait.
std::string ask(const std::string& frame, int timeout_ms = 20000) {
  std::string cmd = std::string(CEA709_TAP) + " --wait-answer --timeout " + std::to_string(timeout_ms) + " --send \"" +
                    frame + "\" " + channel() + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  size_t at = out.find("answer ");
  if (at == std::string::npos) return out;
  size_t end = out.find('\n', at);
  return out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// The 14 bytes of a Query ID answer: the unique id (hex with blanks) first.
std::string unique_id(const std::string& answer) { return answer.substr(3, 17); }

// A request from the tool (1/20) by unique id in the zero-length domain.
std::string by_id(const std::string& id, int tid, const std::string& apdu) {
  char t[4];
  std::snprintf(t, sizeof t, "%02X", tid);
  return "01 1C 01 94 00 " + id + " " + t + " " + apdu;
}

TEST(TavroNmSystem, AToolConfiguresARunningBoardWhichKeepsItAcrossAKill) {
  Board b;
  ASSERT_TRUE(start(&b, "n", "00:0c:4a:00:03:00")) << b.p.output();
  // The unconfigured node answers a broadcast Query ID 0.
  std::string found = ask("0F 10 01 94 00 01 61 00");
  ASSERT_EQ(found.substr(0, 2), "21") << found;
  const std::string id = unique_id(found);
  EXPECT_EQ(ask(by_id(id, 2, "63 00 4B 00 00 00 00 00 01 82 01 00 00 00 00 00 00")), "23");
  EXPECT_EQ(ask(by_id(id, 3, "66 00 01 83 35 B6 09")), "26");
  // The port node's NV table holds the application's five static NVs
  // (nvoSystemTemp first): a tool can define none of its own there.
  EXPECT_EQ(ask(by_id(id, 4, "70 02 00 00 00 01 02 04 20 05")), "10");
  EXPECT_EQ(ask(by_id(id, 15, "70 04 00 00 00")).substr(0, 14), "30 11 10 00 27");
  EXPECT_EQ(ask(by_id(id, 5, "6B 00 40 77 21")), "2B");
  EXPECT_EQ(ask(by_id(id, 6, "6C 03 04")), "2C");
  const std::string domain = "2A 4B 00 00 00 00 00 01 82 01 00 00 00 00 00 00";
  EXPECT_EQ(ask(by_id(id, 7, "6A 00")), domain);
  EXPECT_EQ(ask(by_id(id, 8, "67 00")), "27 01 83 35 B6 09");
  EXPECT_EQ(ask(by_id(id, 9, "68 00")), "28 40 77 21");
  // Configured now: a Query ID 0 is not answered.
  EXPECT_EQ(ask("0F 10 01 94 00 0A 61 00", 500).find("no answer") != std::string::npos, true);
  b.p.stop(SIGKILL, 5000);
  Board again;
  again.dir = b.dir;
  ASSERT_TRUE(start(&again, "n", "00:0c:4a:00:03:00", false)) << again.p.output();
  EXPECT_EQ(ask(by_id(id, 11, "6A 00")), domain);
  EXPECT_EQ(ask(by_id(id, 12, "67 00")), "27 01 83 35 B6 09");
  EXPECT_EQ(ask(by_id(id, 13, "68 00")), "28 40 77 21");
  // Its status: configured, the reset cause of a power-on, version 128, model 130.
  std::string status = ask(by_id(id, 14, "51"));
  EXPECT_EQ(status.substr(0, 2), "31") << status;
  EXPECT_EQ(status.substr(status.size() - 14), "01 04 80 00 82") << status;
  EXPECT_EQ(again.p.stop(SIGINT, 5000), 0);
}

TEST(TavroNmSystem, AProxyIsForwardedFromOneBoardToTheOther) {
  // Each board found while it is the only unconfigured node, then made
  // node 1/1 (A) and 1/2 (B) of domain 4B.
  Board a, b;
  ASSERT_TRUE(start(&a, "a", "00:0c:4a:00:04:00")) << a.p.output();
  const std::string ida = unique_id(ask("0F 10 01 94 00 01 61 00"));
  EXPECT_EQ(ask(by_id(ida, 1, "63 00 4B 00 00 00 00 00 01 81 01 00 00 00 00 00 00")), "23");
  EXPECT_EQ(ask(by_id(ida, 2, "6C 03 04")), "2C");
  ASSERT_TRUE(start(&b, "b", "00:0c:4a:00:05:00")) << b.p.output();
  const std::string idb = unique_id(ask("0F 10 01 94 00 03 61 00"));
  ASSERT_NE(ida, idb);
  EXPECT_EQ(ask(by_id(idb, 4, "63 00 4B 00 00 00 00 00 01 82 01 00 00 00 00 00 00")), "23");
  EXPECT_EQ(ask(by_id(idb, 5, "6C 03 04")), "2C");
  // To A (1/1): a proxy query status of B, three retries of 768 ms.
  std::string relayed = ask("01 19 01 94 01 81 4B 06 52 01 02 03 0B 01 " + idb, 5000);
  ASSERT_EQ(relayed.substr(0, 2), "32") << relayed;
  EXPECT_EQ(relayed.size(), std::string("32").size() + 16 * 3) << relayed;
  EXPECT_NE(relayed.find("04"), std::string::npos);
  // A target that does not answer: the proxy fails.
  EXPECT_EQ(ask("01 19 01 94 01 81 4B 07 52 01 02 01 00 01 00 0C 4A 00 06 01", 5000), "12");
}

}  // namespace
