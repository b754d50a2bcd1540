// The temporary directories of a test program: removed when the program
// ends, and left alone by a forked child (a board, a test's child) that
// ends before it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/board_process.h"
#include "tests/support/temp_dir.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Run by the test below in a program of its own: makes a directory with a
// file in it and a path, and says where.
TEST(TempDirs, DISABLED_Maker) {
  const std::string dir = testenv::temp_dir("temp-dir-test");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/state.bin") << "x";
  const std::string file = testenv::temp_path("temp-dir-test-" + std::to_string(::getpid()));
  std::ofstream(file) << "y";
  std::printf("made %s %s\n", dir.c_str(), file.c_str());
  std::fflush(stdout);
}

TEST(TempDirs, AChildThatEndsLeavesThemAndTheProgramRemovesThemAtItsEnd) {
  const std::string dir = testenv::temp_dir("temp-dir-test");
  ASSERT_FALSE(dir.empty());
  const pid_t child = ::fork();
  if (child == 0) std::exit(0);  // ends as a program does, static objects and all
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(exists(dir));

  testenv::BoardProcess p;
  ASSERT_TRUE(p.start("/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=TempDirs.DISABLED_Maker"},
                      testenv::tool_options(testenv::ProcessOptions::Io::Pipes)));
  ASSERT_EQ(p.wait_exit(30000), 0) << p.seen();
  const size_t at = p.output().find("made ");
  ASSERT_NE(at, std::string::npos) << p.output();
  const size_t space = p.output().find(' ', at + 5);
  const std::string made_dir = p.output().substr(at + 5, space - at - 5);
  const std::string made_file = p.output().substr(space + 1, p.output().find('\n', space) - space - 1);
  EXPECT_EQ(made_dir.rfind(testenv::temp_root() + "/temp-dir-test-", 0), 0u) << made_dir;
  EXPECT_FALSE(exists(made_dir)) << made_dir;
  EXPECT_FALSE(exists(made_file)) << made_file;
}

}  // namespace
