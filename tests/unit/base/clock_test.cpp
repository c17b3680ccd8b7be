// Clock, sleep and random helpers, driven by the fake clock.
#include "base/clock.h"

#include <gtest/gtest.h>

namespace {

class FakeClockTest : public ::testing::Test {
 protected:
  void TearDown() override { clock_fake_stop(); }
};

TEST_F(FakeClockTest, TicksAreTenthsOfOneReading) {
  clock_fake_start(1'700'000'000ull * 1000000u + 250'000u);
  EXPECT_EQ(now_seconds(), 1'700'000'000u);
  EXPECT_EQ(now_micros(), 250'000u);
  EXPECT_EQ(now_ticks(), static_cast<uint16_t>(1'700'000'000ull * 10 + 2));
}

TEST_F(FakeClockTest, ElapsedTicksSurviveTheWrap) {
  // Start three tenths before a multiple of 65536 ticks.
  uint64_t wrap_ticks = 65536ull * 300000;
  clock_fake_start((wrap_ticks - 3) * 100000);
  uint16_t before = now_ticks();
  EXPECT_EQ(before, 65533);
  clock_fake_advance(500000);
  uint16_t after = now_ticks();
  EXPECT_EQ(after, 2);
  EXPECT_EQ(static_cast<uint16_t>(after - before), 5);
}

TEST_F(FakeClockTest, SleepsAreInstantAndMoveTheClock) {
  clock_fake_start(1000ull * 1000000);
  sleep_seconds(3);
  sleep_micros(20000);
  EXPECT_EQ(now_seconds(), 1003u);
  EXPECT_EQ(now_micros(), 20000u);
  EXPECT_EQ(clock_fake_sleep_calls(), 2u);
  EXPECT_EQ(clock_fake_slept_micros(), 3'020'000u);
}

TEST(RandomTest, UptoStaysInOneToN) {
  random_seed_exact(12345);
  bool saw_one = false, saw_max = false;
  for (int k = 0; k < 200000; ++k) {
    int v = random_upto(255);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 255);
    saw_one |= v == 1;
    saw_max |= v == 255;
  }
  EXPECT_TRUE(saw_one);
  EXPECT_TRUE(saw_max);
}

TEST(RandomTest, SameSeedSameSequence) {
  random_seed_exact(7);
  int a = random_upto(1000), b = random_upto(1000);
  random_seed_exact(7);
  EXPECT_EQ(random_upto(1000), a);
  EXPECT_EQ(random_upto(1000), b);
}

}  // namespace
