// The shell command runner, on the fake clock so that waits take no time.
#include "base/command.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"

namespace {

class RunCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_fake_start(1'000'000ull * 1000000u); }
  void TearDown() override { clock_fake_stop(); }
};

TEST_F(RunCommandLineTest, SilentCommandGivesUpAfterSixSleeps) {
  int wait = 5;
  char* line = run_command_line("true", &wait);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(wait, -1);
  EXPECT_EQ(clock_fake_sleep_calls(), 6u);
  EXPECT_EQ(clock_fake_slept_micros(), 6'000'000u);
}

TEST_F(RunCommandLineTest, ZeroWaitStillSleepsOnce) {
  int wait = 0;
  EXPECT_EQ(run_command_line("true", &wait), nullptr);
  EXPECT_EQ(wait, -1);
  EXPECT_EQ(clock_fake_sleep_calls(), 1u);
}

struct LineCase {
  const char* command;
  std::string want;
};

TEST_F(RunCommandLineTest, ReturnsTheFirstLineWithItsLineEnd) {
  // The fake sleeps are instant, so a large count only bounds the spin while
  // the shell starts; the command finishes long before it is used up.
  const LineCase cases[] = {
      {"echo hello; echo second", "hello\n"},
      {"printf 'no line end'", "no line end"},
      {"printf 'part'; sleep 0.2; echo ' rest'", "part rest\n"},
      {"head -c 3000 /dev/zero | tr '\\0' x", std::string(2047, 'x')},
  };
  for (const auto& c : cases) {
    int wait = 100'000'000;
    char* line = run_command_line(c.command, &wait);
    ASSERT_NE(line, nullptr) << c.command;
    EXPECT_EQ(std::string(line), c.want) << c.command;
    EXPECT_GE(wait, 0);
    EXPECT_EQ(static_cast<uint32_t>(wait), clock_fake_sleep_calls()) << c.command;
    std::free(line);
    clock_fake_start(1'000'000ull * 1000000u);
  }
}

TEST_F(RunCommandLineTest, NullCommandCannotStart) {
  int wait = 5;
  EXPECT_EQ(run_command_line(nullptr, &wait), nullptr);
  EXPECT_EQ(wait, -2);
  EXPECT_EQ(clock_fake_sleep_calls(), 0u);
}

// Without free descriptors popen cannot make its pipe. Runs in a child so
// the limit does not stay on the test process.
[[noreturn]] void run_without_descriptors() {
  rlimit none{};
  none.rlim_cur = 3;
  none.rlim_max = 3;
  setrlimit(RLIMIT_NOFILE, &none);
  int wait = 5;
  char* line = run_command_line("echo hi", &wait);
  std::_Exit(line == nullptr && wait == -2 ? 0 : 1);
}

TEST(RunCommandLineDeathTest, PopenFailureGivesMinusTwo) {
  EXPECT_EXIT(run_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
