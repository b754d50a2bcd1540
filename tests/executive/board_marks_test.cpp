// The board process harness's marks: a wait from the mark an action gave
// finds what the action caused, also once another wait has taken it in
// (where a place taken after the action misses it); a line wait from a
// mark in the middle of a line starts with the next line; a mark of
// another start is refused.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/board_process.h"

namespace {

// Answers every line read with "answer LINE"; "part" leaves the start of
// a line unfinished, and the next line finishes it and answers.
int answerer() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    if (std::strcmp(line, "part") == 0) {
      std::printf("the start of a line, ");
    } else {
      std::printf("%s\nanswer %s\n", line, line);
    }
    std::fflush(stdout);
  }
  return 0;
}

// A process without a clock: its waits are of wall time (ten times ms).
bool start(testenv::BoardProcess* b) { return b->fork(answerer, true, false); }

TEST(BoardMarks, AWaitFromTheActionsMarkFindsWhatAnotherWaitTookIn) {
  testenv::BoardProcess b;
  ASSERT_TRUE(start(&b));
  const testenv::Mark asked = b.say("one");
  ASSERT_TRUE(b.expect("answer one", 3000)) << b.seen();
  // Looked for from where the output ends now, the answer is not there.
  EXPECT_TRUE(b.expect("answer one", 3000, asked)) << b.seen();
  EXPECT_EQ(b.since(asked), "one\nanswer one\n");
  // The mark of a later action lies behind it; a wait from a mark behind
  // the text finds the next one only.
  const testenv::Mark behind = b.expect("answer", 3000, b.say("two"));
  ASSERT_TRUE(behind);
  EXPECT_EQ(b.since(behind), " two\n");
  EXPECT_FALSE(b.expect("answer one", 100, behind));
  EXPECT_NE(b.seen().find("\"answer one\": not within"), std::string::npos) << b.seen();
  // A wait from the none mark of a wait that failed fails at once.
  EXPECT_FALSE(b.expect("answer two", 3000, testenv::Mark()));
  EXPECT_EQ(b.stop(SIGTERM, 3000), 128 + SIGTERM);
}

TEST(BoardMarks, ALineWaitFromTheMiddleOfALineStartsWithTheNextOne) {
  testenv::BoardProcess b;
  ASSERT_TRUE(start(&b));
  ASSERT_TRUE(b.expect("start of a line, ", 3000, b.say("part")));
  const testenv::Mark mid = b.say("answer that is not one");
  testenv::Mark behind;
  EXPECT_EQ(b.expect_line("answer", 3000, mid, &behind), "answer answer that is not one");
  EXPECT_EQ(b.since(behind), "");
  EXPECT_EQ(b.expect_line("", 100, behind), "");
  EXPECT_EQ(b.stop(SIGTERM, 3000), 128 + SIGTERM);
}

TEST(BoardMarks, AMarkOfAnotherStartOrProcessIsRefused) {
  testenv::BoardProcess b, other;
  ASSERT_TRUE(start(&b));
  ASSERT_TRUE(start(&other));
  const testenv::Mark first = b.say("one");
  ASSERT_TRUE(b.expect("answer one", 3000, first));
  EXPECT_NONFATAL_FAILURE(other.expect("answer one", 100, first), "a mark of another process or of an earlier start");
  b.kill_hard();
  ASSERT_TRUE(start(&b));
  b.say("one");
  EXPECT_NONFATAL_FAILURE(b.expect("answer one", 100, first), "a mark of another process or of an earlier start");
  EXPECT_TRUE(b.expect("answer one", 3000, b.origin()));
  EXPECT_EQ(b.since(first), "");
}

}  // namespace
