// The boundary-tag allocator: block sizes, split rule, free-list order,
// merging, zeroing and resizing, breach-of-contract stops, and a long random
// run that checks every payload and every invariant along the way.
#include "pool/bget.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "pool_walk.h"

namespace {

using pool_test::expect_invariants;
using pool_test::free_offsets;
using pool_test::free_sizes;
using pool_test::header_of;

constexpr bool kNarrow = sizeof(void*) == 4;  // the 32-bit board

struct Stats {
  bufsize curalloc, totfree, maxfree;
  int32_t nget, nrel;
  bool operator==(const Stats&) const = default;
};

Stats stats() {
  Stats s{};
  bstats(&s.curalloc, &s.totfree, &s.maxfree, &s.nget, &s.nrel);
  return s;
}

class BgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    region_ = static_cast<char*>(std::malloc(kPoolRegionSize));
    ASSERT_NE(region_, nullptr);
    bget_reset();
    bpool(region_, kPoolLength);
  }
  void TearDown() override {
    bget_reset();
    std::free(region_);
  }
  int32_t offset_of(void* payload) const {
    return static_cast<int32_t>(reinterpret_cast<char*>(header_of(payload)) - region_);
  }
  static int32_t block_size(void* payload) { return -header_of(payload)->bsize; }

  char* region_ = nullptr;
};

TEST_F(BgetTest, FreshPoolIsOneFreeBlockAndTheEndMarker) {
  if constexpr (kNarrow) {
    EXPECT_EQ(kPoolFreshBlock, 131064);
    EXPECT_EQ(kPoolLargestRequest, 131056);
    EXPECT_EQ(kPoolLeastBlock, 16);
  }
  EXPECT_EQ(kPoolFreshBlock, 131064);  // the header is 8 bytes on every target
  EXPECT_EQ(stats(), (Stats{0, kPoolFreshBlock, kPoolFreshBlock, 0, 0}));
  EXPECT_EQ(free_offsets(region_), std::vector<int32_t>{0});
  const bhead* end = pool_test::header_at(region_, kPoolLength - kPoolHeaderSize);
  EXPECT_EQ(end->prevfree, kPoolFreshBlock);
  EXPECT_EQ(static_cast<uint32_t>(end->bsize), 0x80000000u);
  EXPECT_EQ(bpoolv(region_), 1);
  expect_invariants(region_, kPoolLength);
}

// Block taken for a request, on the 32-bit board and where pointers are
// 64 bits (least payload 16, quantum 8).
struct SizeCase {
  bufsize request;
  int32_t block32;
  int32_t block64;
};

TEST_F(BgetTest, RequestSizesRoundToTheLeastPayloadAndQuantum) {
  const SizeCase cases[] = {
      {1, 16, 24},  {2, 16, 24},  {7, 16, 24},  {8, 16, 24},  {9, 20, 24},  {12, 20, 24},
      {13, 24, 24}, {16, 24, 24}, {17, 28, 32}, {24, 32, 32}, {25, 36, 40}, {100, 108, 112},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.request);
    bget_reset();
    bpool(region_, kPoolLength);
    void* p = bget(c.request);
    ASSERT_NE(p, nullptr);
    const int32_t expected = kNarrow ? c.block32 : c.block64;
    EXPECT_EQ(block_size(p), expected);
    // Cut from the high end: the block ends right at the end marker.
    EXPECT_EQ(offset_of(p), kPoolFreshBlock - expected);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPoolSizeQuantum, 0u);
    EXPECT_EQ(stats(), (Stats{expected, kPoolFreshBlock - expected, kPoolFreshBlock - expected, 1, 0}));
    expect_invariants(region_, kPoolLength);
  }
}

// Requests against the whole fresh block: handed out whole when at most the
// split threshold would remain, split when more would.
struct WholeCase {
  bufsize request;
  bool granted;
  int32_t free_left;  // bytes still free afterwards
};

std::vector<WholeCase> whole_cases() {
  if constexpr (kNarrow) {
    return {{131056, true, 0}, {131057, false, 131064}, {131040, true, 0}, {131036, true, 20}};
  }
  const bufsize whole_limit = kPoolFreshBlock - kPoolHeaderSize - kPoolSplitThreshold;
  return {{kPoolLargestRequest, true, 0},
          {kPoolLargestRequest + 1, false, kPoolFreshBlock},
          {whole_limit, true, 0},
          {whole_limit - kPoolSizeQuantum, true, kPoolSplitThreshold + kPoolSizeQuantum}};
}

TEST_F(BgetTest, WholeBlockRequestsAndTheSplitThreshold) {
  for (const WholeCase& c : whole_cases()) {
    SCOPED_TRACE(c.request);
    bget_reset();
    bpool(region_, kPoolLength);
    void* p = bget(c.request);
    EXPECT_EQ(p != nullptr, c.granted);
    const Stats s = stats();
    EXPECT_EQ(s.totfree, c.free_left);
    EXPECT_EQ(s.curalloc + s.totfree, kPoolFreshBlock);
    EXPECT_EQ(s.nget, c.granted ? 1 : 0);
    if (c.free_left == 0) {
      EXPECT_TRUE(free_offsets(region_).empty());
      EXPECT_EQ(s.maxfree, -1);
      EXPECT_EQ(offset_of(p), 0);
      EXPECT_EQ(bget_usable_size(p), kPoolLargestRequest);
    }
    expect_invariants(region_, kPoolLength);
    EXPECT_EQ(bpoolv(region_), 1);
  }
}

TEST_F(BgetTest, HugeRequestsFailWithoutTouchingThePool) {
  const Stats before = stats();
  for (bufsize request : {INT32_MAX, INT32_MAX - 7, kPoolLargestRequest + kPoolSizeQuantum}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(bget(request), nullptr);
    EXPECT_EQ(bgetz(request), nullptr);
  }
  EXPECT_EQ(stats(), before);
  expect_invariants(region_, kPoolLength);
}

class BgetPairTest : public BgetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BgetPairTest, TwoBlocksStackFromTheTopAndMergeBackInEitherOrder) {
  void* first = bget(40);
  void* second = bget(100);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(offset_of(first) + block_size(first), kPoolFreshBlock);
  EXPECT_EQ(offset_of(second) + block_size(second), offset_of(first));
  if (GetParam()) {
    brel(first);
    expect_invariants(region_, kPoolLength);
    brel(second);
  } else {
    brel(second);
    expect_invariants(region_, kPoolLength);
    brel(first);
  }
  EXPECT_EQ(stats(), (Stats{0, kPoolFreshBlock, kPoolFreshBlock, 2, 2}));
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
  expect_invariants(region_, kPoolLength);
}

INSTANTIATE_TEST_SUITE_P(ReleaseOrder, BgetPairTest, ::testing::Bool());

// Five blocks a1 (highest) .. a5 (lowest) above the remaining free block F.
// Each step releases one block and states the free list that must follow,
// as (offset, size) pairs in list order.
TEST_F(BgetTest, ReleaseOrderOnTheFreeList) {
  void* a[6] = {};
  for (int i = 1; i <= 5; ++i) {
    a[i] = bget(20 * i);
    ASSERT_NE(a[i], nullptr);
  }
  int32_t offsets[6] = {};
  int32_t sizes[6] = {};
  for (int i = 1; i <= 5; ++i) {
    offsets[i] = offset_of(a[i]);
    sizes[i] = block_size(a[i]);
  }
  auto off = [&](int i) { return offsets[i]; };
  auto size = [&](int i) { return sizes[i]; };
  const int32_t f_size = off(5);
  ASSERT_EQ(free_offsets(region_), std::vector<int32_t>{0});

  // Lower neighbour a5 allocated: a4 goes to the tail.
  brel(a[4]);
  EXPECT_EQ(free_offsets(region_), (std::vector<int32_t>{0, off(4)}));
  // Lower neighbour a2 allocated, upper neighbour the end marker: tail again.
  brel(a[1]);
  EXPECT_EQ(free_offsets(region_), (std::vector<int32_t>{0, off(4), off(1)}));
  // Lower neighbour a4 free: a4 grows over a3 and stays second on the list.
  const int32_t a4_grown = size(4) + size(3);
  brel(a[3]);
  EXPECT_EQ(free_offsets(region_), (std::vector<int32_t>{0, off(4), off(1)}));
  EXPECT_EQ(free_sizes(), (std::vector<int32_t>{f_size, a4_grown, size(1)}));
  expect_invariants(region_, kPoolLength);
  // Both neighbours free: a4 grows over a2 and absorbs a1, which leaves the list.
  const int32_t a4_all = a4_grown + size(2) + size(1);
  brel(a[2]);
  EXPECT_EQ(free_offsets(region_), (std::vector<int32_t>{0, off(4)}));
  EXPECT_EQ(free_sizes(), (std::vector<int32_t>{f_size, a4_all}));
  expect_invariants(region_, kPoolLength);
  // F grows over a5 and absorbs the a4 run: one block again.
  brel(a[5]);
  EXPECT_EQ(free_offsets(region_), std::vector<int32_t>{0});
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
  expect_invariants(region_, kPoolLength);
}

TEST_F(BgetTest, ReleaseWithOnlyTheUpperNeighbourFreeAbsorbsIt) {
  void* high = bget(64);
  void* mid = bget(64);
  void* low = bget(64);
  ASSERT_NE(low, nullptr);
  brel(high);  // tail: [F, high]
  const int32_t mid_offset = offset_of(mid);
  brel(mid);   // lower neighbour `low` allocated: appended, then absorbs `high`
  EXPECT_EQ(free_offsets(region_), (std::vector<int32_t>{0, mid_offset}));
  EXPECT_EQ(free_sizes()[1], kPoolFreshBlock - mid_offset);
  expect_invariants(region_, kPoolLength);
}

TEST_F(BgetTest, FirstFitTakesTheFirstLargeEnoughBlockOnTheList) {
  void* a = bget(200);
  void* sep1 = bget(8);
  void* b = bget(400);
  void* sep2 = bget(8);
  ASSERT_NE(sep2, nullptr);
  (void)sep1;
  // Use up F so that only released holes are left to choose from.
  void* rest = bget(stats().maxfree - kPoolHeaderSize);
  ASSERT_NE(rest, nullptr);
  ASSERT_TRUE(free_offsets(region_).empty());
  const int32_t a_offset = offset_of(a);
  const int32_t b_offset = offset_of(b);
  brel(b);
  brel(a);  // list: [b, a]
  ASSERT_EQ(free_offsets(region_), (std::vector<int32_t>{b_offset, a_offset}));
  void* p = bget(100);  // fits both; b comes first and is cut from its top
  EXPECT_EQ(offset_of(p) + block_size(p), b_offset + 400 + kPoolHeaderSize);
  expect_invariants(region_, kPoolLength);
}

TEST_F(BgetTest, BgetzClearsTheWholeUsableSize) {
  // Dirty the whole region first, through a block that spans it.
  void* all = bget(kPoolLargestRequest);
  ASSERT_NE(all, nullptr);
  std::memset(all, 0xA5, static_cast<size_t>(kPoolLargestRequest));
  brel(all);
  // This request takes the block whole, so its usable size exceeds it by
  // the split threshold; every one of those bytes must be zero too.
  const bufsize request = kPoolFreshBlock - kPoolHeaderSize - kPoolSplitThreshold;
  auto* z = static_cast<unsigned char*>(bgetz(request));
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(bget_usable_size(z), request + kPoolSplitThreshold);
  for (bufsize i = 0; i < bget_usable_size(z); ++i) {
    ASSERT_EQ(z[i], 0) << "byte " << i;
  }
  brel(z);
  // A small one from a dirty split block: payload zero up to its usable size.
  all = bget(kPoolLargestRequest);
  std::memset(all, 0x5A, static_cast<size_t>(kPoolLargestRequest));
  brel(all);
  auto* small = static_cast<unsigned char*>(bgetz(9));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(bget_usable_size(small), kNarrow ? 12 : 16);
  for (bufsize i = 0; i < bget_usable_size(small); ++i) EXPECT_EQ(small[i], 0) << "byte " << i;
}

TEST_F(BgetTest, BgetrOnNullIsAPlainAllocation) {
  void* p = bgetr(nullptr, 30);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(bget_usable_size(p), 30);
  const Stats s = stats();
  EXPECT_EQ(s.nget, 1);
  EXPECT_EQ(s.nrel, 0);
  EXPECT_EQ(s.curalloc, block_size(p));
}

struct ResizeCase {
  bufsize from;
  bufsize to;
};

TEST_F(BgetTest, BgetrKeepsTheLeadingBytesAndReleasesTheOldBlock) {
  const ResizeCase cases[] = {{10, 100}, {100, 10}, {64, 64}, {1, 1}, {500, 3000}};
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    bget_reset();
    bpool(region_, kPoolLength);
    auto* old = static_cast<unsigned char*>(bget(c.from));
    ASSERT_NE(old, nullptr);
    const bufsize old_usable = bget_usable_size(old);
    for (bufsize i = 0; i < old_usable; ++i) old[i] = static_cast<unsigned char>(i * 7 + 3);
    auto* now = static_cast<unsigned char*>(bgetr(old, c.to));
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_GE(bget_usable_size(now), c.to);
    const bufsize kept = old_usable < c.to ? old_usable : c.to;
    for (bufsize i = 0; i < kept; ++i) ASSERT_EQ(now[i], static_cast<unsigned char>(i * 7 + 3));
    const Stats s = stats();
    EXPECT_EQ(s.nget, 2);
    EXPECT_EQ(s.nrel, 1);
    EXPECT_EQ(s.curalloc, block_size(now));
    expect_invariants(region_, kPoolLength);
  }
}

TEST_F(BgetTest, BgetrFailureLeavesTheOldBlockAlone) {
  auto* old = static_cast<unsigned char*>(bget(1000));
  ASSERT_NE(old, nullptr);
  std::memset(old, 0x3C, 1000);
  const bhead header_before = *header_of(old);
  const Stats before = stats();
  EXPECT_EQ(bgetr(old, kPoolLargestRequest), nullptr);  // the old block is in the way
  EXPECT_EQ(stats(), before);
  EXPECT_EQ(header_of(old)->bsize, header_before.bsize);
  EXPECT_EQ(header_of(old)->prevfree, header_before.prevfree);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(old[i], 0x3C);
  brel(old);
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
}

TEST_F(BgetTest, StatsOverSeveralFreeBlocks) {
  void* a = bget(100);
  void* b = bget(8);
  void* c = bget(300);
  void* d = bget(8);
  ASSERT_NE(d, nullptr);
  (void)b;
  brel(a);
  brel(c);
  const Stats s = stats();
  EXPECT_EQ(s.curalloc, block_size(b) + block_size(d));
  EXPECT_EQ(s.curalloc + s.totfree, kPoolFreshBlock);
  EXPECT_EQ(s.maxfree, free_sizes()[0]);
  EXPECT_EQ(s.nget, 4);
  EXPECT_EQ(s.nrel, 2);
}

TEST_F(BgetTest, BpoolvReportsBadFreeListLinks) {
  // A 16-byte request takes a 24-byte block on every target.
  void* a1 = bget(16);
  void* a2 = bget(16);
  void* a3 = bget(16);
  ASSERT_NE(a3, nullptr);
  (void)a1;
  brel(a2);  // a free 24-byte block between two allocated ones
  auto* hole = reinterpret_cast<freehead*>(header_of(a2));
  ASSERT_EQ(hole->bh.bsize, 24);
  freehead* saved = hole->ql.flink;
  hole->ql.flink = hole;
  {
    LogCapture cap;
    EXPECT_EQ(bpoolv(region_), 0);
    EXPECT_EQ(cap.out, "Free block: size     24 bytes.  (Bad free list links)\n");
  }
  hole->ql.flink = saved;
  LogCapture cap;
  EXPECT_EQ(bpoolv(region_), 1);
  EXPECT_EQ(cap.out, "");
}

TEST_F(BgetTest, BpoolvRejectsAZeroSizedBlockWithoutAWord) {
  void* a = bget(16);
  ASSERT_NE(a, nullptr);
  header_of(a)->bsize = 0;
  LogCapture cap;
  EXPECT_EQ(bpoolv(region_), 0);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(bpoolv(nullptr), 0);
}

using BgetDeathTest = BgetTest;

TEST_F(BgetDeathTest, BreachesOfContractStopWithADiagnostic) {
  EXPECT_DEATH(bget(0), "consistency check failed: bget: bget: requested_size > 0");
  EXPECT_DEATH(bget(-5), "consistency check failed: bget: bget: ");
  EXPECT_DEATH(brel(nullptr), "consistency check failed: bget: brel: buf != nullptr");

  void* high = bget(40);  // the first block sits at the top
  void* mid = bget(40);
  void* low = bget(40);
  ASSERT_NE(low, nullptr);
  // Released twice with both neighbours allocated: the block is free already.
  EXPECT_DEATH(
      {
        brel(mid);
        brel(mid);
      },
      "consistency check failed: bget: brel: released->bsize < 0");
  // Released twice after merging into its free lower neighbour.
  EXPECT_DEATH(
      {
        brel(low);
        brel(mid);
        brel(mid);
      },
      "consistency check failed: bget: brel: ");
  // An address inside a zeroed payload is not a block.
  std::memset(mid, 0, 40);
  EXPECT_DEATH(brel(static_cast<char*>(mid) + 16), "consistency check failed: bget: brel: ");
  // The end marker is never a block to release.
  EXPECT_DEATH(brel(region_ + kPoolLength), "consistency check failed: bget: brel: ");
  // Writing past a payload into the next header is caught on release.
  EXPECT_DEATH(
      {
        header_of(high)->prevfree = 12345;
        brel(mid);
      },
      "consistency check failed: bget: brel: ");
  EXPECT_DEATH(bgetr(static_cast<char*>(mid) + 16, 8), "consistency check failed: bget: bgetr: ");
  EXPECT_DEATH(bpool(region_ + 1, 1024), "consistency check failed: bget: bpool: ");
  EXPECT_DEATH(bpool(region_, kPoolHeaderSize + 8), "consistency check failed: bget: bpool: ");
}

// A long random run of every operation. Each payload carries a pattern that
// is checked when the block is resized or released, so overlapping blocks
// cannot go unnoticed; the pool is validated and the books balanced after
// every step, and the whole layout checked now and then.
struct Live {
  unsigned char* p;
  bufsize size;
  uint32_t tag;
};

unsigned char pattern(uint32_t tag, bufsize i) {
  return static_cast<unsigned char>((tag * 2654435761u + static_cast<uint32_t>(i) * 40503u) >> 13);
}

void fill(const Live& b) {
  for (bufsize i = 0; i < b.size; ++i) b.p[i] = pattern(b.tag, i);
}

bool intact(const Live& b) {
  for (bufsize i = 0; i < b.size; ++i) {
    if (b.p[i] != pattern(b.tag, i)) return false;
  }
  return true;
}

bufsize random_size() {
  const int kind = random_upto(100);
  if (kind <= 70) return random_upto(64);
  if (kind <= 95) return random_upto(2048);
  return random_upto(40000);
}

TEST_F(BgetTest, LongRandomRunKeepsEveryBlockIntactAndThePoolValid) {
  constexpr int kSteps = 200000;
  random_seed_exact(20240611u);
  std::vector<Live> live;
  uint32_t next_tag = 1;
  int32_t gets = 0;
  int32_t rels = 0;
  int32_t nulls = 0;

  for (int step = 0; step < kSteps; ++step) {
    const int op = random_upto(100);
    const bool grow = live.size() < 40 || (live.size() < 400 && op <= 45);
    if (grow) {
      Live b{nullptr, random_size(), next_tag++};
      const bool zeroed = random_upto(4) == 1;
      b.p = static_cast<unsigned char*>(zeroed ? bgetz(b.size) : bget(b.size));
      if (b.p == nullptr) {
        ++nulls;
      } else {
        ++gets;
        ASSERT_GE(bget_usable_size(b.p), b.size);
        if (zeroed) {
          for (bufsize i = 0; i < bget_usable_size(b.p); ++i) ASSERT_EQ(b.p[i], 0) << "step " << step;
        }
        fill(b);
        live.push_back(b);
      }
    } else if (op <= 80) {
      const size_t k = static_cast<size_t>(random_upto(static_cast<int>(live.size())) - 1);
      ASSERT_TRUE(intact(live[k])) << "step " << step;
      brel(live[k].p);
      ++rels;
      live[k] = live.back();
      live.pop_back();
    } else {
      const size_t k = static_cast<size_t>(random_upto(static_cast<int>(live.size())) - 1);
      Live& b = live[k];
      ASSERT_TRUE(intact(b)) << "step " << step;
      const bufsize new_size = random_size();
      auto* q = static_cast<unsigned char*>(bgetr(b.p, new_size));
      if (q == nullptr) {
        ++nulls;
        ASSERT_TRUE(intact(b)) << "step " << step;
      } else {
        ++gets;
        ++rels;
        const bufsize kept = b.size < new_size ? b.size : new_size;
        Live moved{q, kept, b.tag};
        ASSERT_TRUE(intact(moved)) << "step " << step;
        b = Live{q, new_size, next_tag++};
        fill(b);
      }
    }

    ASSERT_EQ(bpoolv(region_), 1) << "step " << step;
    const Stats s = stats();
    ASSERT_EQ(s.curalloc + s.totfree, kPoolLength - kPoolHeaderSize) << "step " << step;
    bufsize held = 0;
    for (const Live& b : live) held += -header_of(b.p)->bsize;
    ASSERT_EQ(s.curalloc, held) << "step " << step;
    ASSERT_EQ(s.nget, gets);
    ASSERT_EQ(s.nrel, rels);
    if (step % 997 == 0) {
      expect_invariants(region_, kPoolLength);
      if (HasFatalFailure()) FAIL() << "step " << step;
    }
  }
  EXPECT_GT(nulls, 0) << "the run never filled the pool";

  while (!live.empty()) {
    const size_t k = static_cast<size_t>(random_upto(static_cast<int>(live.size())) - 1);
    ASSERT_TRUE(intact(live[k]));
    brel(live[k].p);
    live[k] = live.back();
    live.pop_back();
  }
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
  EXPECT_EQ(stats().curalloc, 0);
  expect_invariants(region_, kPoolLength);
}

}  // namespace
