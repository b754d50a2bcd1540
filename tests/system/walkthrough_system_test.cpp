// The README's walk-through, typed as it stands: the test reads the section
// "From a fresh clone to two routers passing a frame" of README.md and does
// what its code lines say, so a README that no longer works fails here.
//
// The lines it acts on (indented code lines of that section):
//   $ scripts/run-board ARGS     a board, named by its --state board-state/NAME
//                                ("a" is A); it waits for the board's menu
//   $ ninja ...                  nothing: this build has the tools
//   $ build/release/cea709-tap --send HEX CHANNEL
//                                a frame sent; a "sent to ..." line after it
//                                is what the tap must print
//   $ build/release/cea709-tap CHANNEL
//                                a watch, which runs until the next one
//   #N FRAME                     what the watch must show (the frame sent is
//                                sent again while it does not, as the README
//                                tells a reader to)
//   A> TYPED "TEXT" ["TEXT"...]  TYPED and RETURN at A's console; A answers
//                                each TEXT in turn
// On this machine each board gets a loopback address of the test's own for
// every address the README names, a fresh state directory, and channels in
// a directory of the test's own; the boards run in fast time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/board_process.h"

namespace {

constexpr const char* kSection = "## From a fresh clone to two routers passing a frame";
constexpr int kBoot = 60000;   // the board's ms for a start
constexpr int kAnswer = 30000; // the board's ms for an answer
constexpr int kFrame = 1500;   // a watch's wait for a frame (a tool: ten times this of wall time)
constexpr int kSends = 5;      // a frame sent at most this often

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The section's code lines, in order.
std::vector<std::string> walkthrough_lines() {
  std::ifstream f(README_PATH);
  std::vector<std::string> out;
  bool in = false;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("## ", 0) == 0) {
      in = line == kSection;
      continue;
    }
    static const std::regex code("^    +(\\S.*)$");
    std::smatch m;
    if (in && std::regex_match(line, m, code)) out.push_back(m[1]);
  }
  return out;
}

struct Walk {
  std::map<std::string, std::unique_ptr<testenv::BoardProcess>> boards;  // by letter
  std::map<std::string, std::string> addresses;                          // README's -> ours
  std::unique_ptr<testenv::BoardProcess> watch;
  std::string watched;                       // the watch's channel
  std::vector<std::string> last_send;        // the last send's arguments
  std::string sent_on;                       // its channel
  std::unique_ptr<testenv::BoardProcess> sent;
  std::set<std::pair<std::string, std::string>> crossed;  // (from, to) channels
  std::string media;

  ~Walk() {
    if (watch) watch->stop(SIGINT, 2000);
    for (auto& [name, b] : boards) b->kill_hard();
  }

  testenv::BoardProcess* board(const std::string& letter) {
    auto it = boards.find(letter);
    return it == boards.end() ? nullptr : it->second.get();
  }

  void run_board(std::vector<std::string> args) {
    std::string letter;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--state") {
        const std::string name = args[i + 1].substr(args[i + 1].rfind('/') + 1);
        for (char c : name) letter += char(std::toupper(static_cast<unsigned char>(c)));
        args[i + 1] = testenv::fresh_state_dir("walkthrough-" + name);
      } else if (args[i] == "--set" && args[i + 1].rfind("ip=", 0) == 0) {
        std::string& ours = addresses[args[i + 1].substr(3)];
        if (ours.empty()) ours = testenv::own_address();
        args[i + 1] = "ip=" + ours;
      }
    }
    ASSERT_FALSE(letter.empty()) << "a board without --state board-state/NAME";
    args.push_back("--fast");
    auto b = std::make_unique<testenv::BoardProcess>();
    ASSERT_TRUE(b->start_board(args));
    ASSERT_TRUE(b->expect("Please choose: ", kBoot)) << b->seen();
    boards[letter] = std::move(b);
  }

  void send() {
    sent = std::make_unique<testenv::BoardProcess>();
    ASSERT_TRUE(sent->start(CEA709_TAP, last_send, testenv::tool_options()));
    ASSERT_EQ(sent->wait_exit(kAnswer), 0) << sent->seen();
  }

  void tap(const std::vector<std::string>& args) {
    ASSERT_FALSE(args.empty());
    bool sending = false;
    for (const std::string& a : args) sending = sending || a == "--send";
    if (sending) {
      last_send = args;
      sent_on = args.back();
      send();
      return;
    }
    if (watch) watch->stop(SIGINT, 5000);  // "stop the watch (Ctrl-C)"
    watch = std::make_unique<testenv::BoardProcess>();
    watched = args.back();
    ASSERT_TRUE(watch->start(CEA709_TAP, args, testenv::tool_options()));
    ASSERT_TRUE(watch->attached(media + "/" + watched, 5000)) << watch->seen();
  }

  void command(const std::string& line) {
    std::vector<std::string> w = words(line);
    ASSERT_FALSE(w.empty());
    const std::string program = w[0];
    w.erase(w.begin());
    if (program == "scripts/run-board") return run_board(w);
    if (program == "ninja") return;
    if (program == "build/release/cea709-tap") return tap(w);
    FAIL() << "the walk-through runs " << program << ", which this test does not know";
  }

  // Typed at a board's console; each text answered in turn.
  void type(const std::string& letter, const std::string& typed, const std::vector<std::string>& answers) {
    testenv::BoardProcess* b = board(letter);
    ASSERT_NE(b, nullptr) << "board " << letter << " was not started before it is typed at";
    ASSERT_FALSE(answers.empty()) << letter << "> " << typed << ": no answer given";
    const testenv::Mark typed_at = b->send(typed + "\r");
    testenv::Mark at = typed_at;
    for (const std::string& text : answers) {
      at = b->expect(text, kAnswer, at);
      ASSERT_TRUE(at) << letter << "> " << typed << ": \"" << text << "\" did not come; the board showed:\n"
                      << b->since(typed_at);
    }
  }

  // The frame that the watch shows: its line without the count in front.
  void watch_shows(const std::string& line) {
    ASSERT_TRUE(watch) << "no watch runs for: " << line;
    ASSERT_FALSE(last_send.empty()) << "nothing was sent for: " << line;
    const std::string frame = line.substr(line.find(' ') + 1);
    bool seen = false;
    for (int i = 0; i < kSends && !seen; ++i) {
      if (i > 0) send();  // "send again"
      seen = bool(watch->expect(frame, kFrame));
    }
    ASSERT_TRUE(seen) << watched << " never showed: " << frame << "\nit showed:\n" << watch->output();
    crossed.insert({sent_on, watched});
  }

  void sent_says(const std::string& line) {
    ASSERT_TRUE(sent) << "nothing was sent for: " << line;
    EXPECT_NE(sent->output().find(line), std::string::npos) << sent->output();
  }
};

TEST(Walkthrough, TheReadmeTakesTwoNewBoardsToAFrameBothWays) {
  const std::vector<std::string> lines = walkthrough_lines();
  ASSERT_FALSE(lines.empty()) << "no walk-through in " << README_PATH;
  Walk walk;
  walk.media = testenv::fresh_state_dir("walkthrough-media");
  setenv("BRISA_CEA709_DIR", walk.media.c_str(), 1);
  static const std::regex console("^([A-Z])>(.*)$");
  static const std::regex quoted("\"([^\"]*)\"");
  static const std::regex frame("^#[0-9]+ .*");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (line.rfind("$ ", 0) == 0) {
      walk.command(line.substr(2));
    } else if (std::regex_match(line, m, console)) {
      // What is typed comes before the first quote, the answers after it.
      const std::string rest = m[2];
      const size_t q = std::min(rest.find('"'), rest.size());
      std::string typed = rest.substr(0, q);
      typed.erase(0, std::min(typed.find_first_not_of(' '), typed.size()));
      typed.erase(typed.find_last_not_of(' ') + 1);
      std::vector<std::string> answers;
      const std::string tail = rest.substr(q);
      for (auto it = std::sregex_iterator(tail.begin(), tail.end(), quoted); it != std::sregex_iterator(); ++it) {
        answers.push_back((*it)[1]);
      }
      walk.type(m[1], typed, answers);
    } else if (line.rfind("sent to ", 0) == 0) {
      walk.sent_says(line);
    } else if (std::regex_match(line, frame)) {
      walk.watch_shows(line);
    } else {
      FAIL() << "a code line of the walk-through the test cannot do: " << line;
    }
    if (HasFatalFailure()) return;
  }
  // What the walk-through promises: two boards, a frame each way.
  EXPECT_EQ(walk.boards.size(), 2u);
  std::set<std::pair<std::string, std::string>> back;
  for (const auto& [from, to] : walk.crossed) back.insert({to, from});
  bool both_ways = false;
  for (const auto& c : walk.crossed) both_ways = both_ways || back.count(c) != 0;
  EXPECT_TRUE(both_ways) << "no frame crossed both ways";
}

}  // namespace
