// The lab's rate limits: a bucket refills by whole seconds up to its burst,
// each source spends only its own allowance, and a full table never takes
// allowance from the sources it already holds.
#include "udp/lab_limits.h"

#include <gtest/gtest.h>

namespace {

int taken(LabSourceLimits& limits, uint32_t ip, uint32_t now, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limits.take(ip, now) ? 1 : 0;
  return n;
}

TEST(LabBucket, RefillsByTheSecondUpToItsBurst) {
  const LabRate rate{2, 5};
  LabBucket bucket = LabBucket::full(rate, 100);
  int n = 0;
  while (bucket.take(rate, 100)) ++n;
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(bucket.take(rate, 101));
  EXPECT_TRUE(bucket.take(rate, 101));
  EXPECT_FALSE(bucket.take(rate, 101));
  EXPECT_FALSE(bucket.full_at(rate, 103));
  EXPECT_TRUE(bucket.full_at(rate, 104));
  // A long pause refills to the burst, never beyond it.
  n = 0;
  while (bucket.take(rate, 10000)) ++n;
  EXPECT_EQ(n, 5);
}

TEST(LabBucket, ClockSteppingBackRefillsNothing) {
  const LabRate rate{1, 1};
  LabBucket bucket = LabBucket::full(rate, 1000);
  EXPECT_TRUE(bucket.take(rate, 1000));
  EXPECT_FALSE(bucket.take(rate, 10));
  EXPECT_TRUE(bucket.take(rate, 1001));
}

TEST(LabSourceLimits, OneSourceSpendsOnlyItsOwnAllowance) {
  LabSourceLimits limits(LabRate{1, 3});
  EXPECT_EQ(taken(limits, 1, 50, 100), 3);
  EXPECT_EQ(taken(limits, 2, 50, 100), 3);
  EXPECT_EQ(taken(limits, 1, 51, 100), 1);
}

TEST(LabSourceLimits, FullTableSharesOneBucketAmongNewSourcesOnly) {
  LabSourceLimits limits(LabRate{1, 2}, 4);
  for (uint32_t ip = 1; ip <= 4; ++ip) EXPECT_TRUE(limits.take(ip, 10));
  // New sources while the table is full and nothing in it has refilled:
  // one shared bucket of the same rate.
  EXPECT_EQ(taken(limits, 100, 10, 5) + taken(limits, 101, 10, 5), 2);
  EXPECT_EQ(limits.sources(), 4u);
  // The known ones keep what they had.
  for (uint32_t ip = 1; ip <= 4; ++ip) EXPECT_EQ(taken(limits, ip, 10, 5), 1);
  // Once their buckets are full again they make room for new sources.
  EXPECT_TRUE(limits.take(200, 20));
  EXPECT_EQ(limits.sources(), 1u);
}

}  // namespace
