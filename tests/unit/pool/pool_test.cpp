// The wrapper layer: exact log lines of create, destroy and the reports,
// the blocks_out count and its floor, the heap refusal, the region going
// away, and the stop of alloc_pool_assert.
#include "pool/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "pool/bget.h"
#include "pool_walk.h"

namespace {

using pool_test::free_sizes;
using pool_test::header_of;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_reset(); }
  void TearDown() override { pool_reset(); }

  // Creates a pool without keeping its log line.
  static void create_quietly() {
    LogCapture cap;
    ASSERT_EQ(pool_create(), 0);
  }
};

TEST_F(PoolTest, CreateLogsAndSetsUpOneFreshPool) {
  LogCapture cap;
  EXPECT_EQ(pool_create(), 0);
  EXPECT_EQ(cap.out, "alloc pool\n");
  ASSERT_NE(pool_region_get(), nullptr);
  EXPECT_EQ(bpoolv(pool_region_get()), 1);
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
  EXPECT_EQ(pool_blocks_out(), 0);
  pool_test::expect_invariants(pool_region_get(), kPoolLength);
}

void* refuse(size_t) { return nullptr; }

size_t g_asked = 0;
void* record_size(size_t n) {
  g_asked = n;
  return std::malloc(n);
}

TEST_F(PoolTest, CreateTakesTheWholeRegionFromTheHeap) {
  pool_set_heap_take(record_size);
  create_quietly();
  EXPECT_EQ(g_asked, 131136u);
  const bhead* end = pool_test::header_at(pool_region_get(), 131072 - kPoolHeaderSize);
  EXPECT_EQ(static_cast<uint32_t>(end->bsize), 0x80000000u);
}

TEST_F(PoolTest, HeapRefusalLeavesNoPool) {
  pool_set_heap_take(refuse);
  LogCapture cap;
  EXPECT_EQ(pool_create(), -3);
  EXPECT_EQ(cap.out, "alloc pool\ndarn no alloc \r\n");
  EXPECT_EQ(pool_region_get(), nullptr);
  EXPECT_EQ(pool_alloc("test", __LINE__, 16), nullptr);
  EXPECT_EQ(pool_blocks_out(), 0);
  pool_destroy();
  EXPECT_EQ(cap.out, "alloc pool\ndarn no alloc \r\n");
}

struct DestroyCase {
  bool status_lines;
  int blocks;
  const char* expected;
};

TEST_F(PoolTest, DestroyReportsLeaksOnlyWithStatusLines) {
  const DestroyCase cases[] = {
      {false, 0, "Static Pool Free \n"},
      {false, 3, "Static Pool Free \n"},
      {true, 0, "Leaked Memory blocks blocks out 0\nStatic Pool Free \n"},
      {true, 2, "Leaked Memory blocks blocks out 2\nStatic Pool Free \n"},
  };
  for (const DestroyCase& c : cases) {
    SCOPED_TRACE(c.expected);
    pool_reset();
    pool_set_status_lines(c.status_lines);
    create_quietly();
    for (int i = 0; i < c.blocks; ++i) ASSERT_NE(pool_alloc("test", __LINE__, 32), nullptr);
    LogCapture cap;
    pool_destroy();
    EXPECT_EQ(cap.out, c.expected);
    EXPECT_EQ(pool_region_get(), nullptr);
    pool_destroy();  // no pool: nothing at all
    EXPECT_EQ(cap.out, c.expected);
  }
}

TEST_F(PoolTest, NothingIsHandedOutFromAGivenBackRegion) {
  create_quietly();
  ASSERT_NE(pool_alloc("test", __LINE__, 100), nullptr);
  {
    LogCapture cap;
    pool_destroy();
  }
  EXPECT_EQ(pool_alloc("test", __LINE__, 16), nullptr);
  EXPECT_TRUE(free_sizes().empty());
  // A later pool starts with one fresh block only.
  create_quietly();
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
  EXPECT_NE(pool_alloc("test", __LINE__, 16), nullptr);
}

TEST_F(PoolTest, BlocksOutCountsSuccessesAndNeverGoesBelowZero) {
  create_quietly();
  void* a = pool_alloc("test", __LINE__, 24);
  void* b = pool_alloc("test", __LINE__, 24);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool_blocks_out(), 2);
  EXPECT_EQ(pool_alloc("test", __LINE__, kPoolLength), nullptr);  // a failure is not counted
  EXPECT_EQ(pool_blocks_out(), 2);
  void* uncounted = bget(24);  // taken behind the wrapper's back
  ASSERT_NE(uncounted, nullptr);
  pool_free(a);
  pool_free(b);
  EXPECT_EQ(pool_blocks_out(), 0);
  pool_free(uncounted);  // one release more than pool_alloc gave
  EXPECT_EQ(pool_blocks_out(), 0);
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});  // still really released

  LogCapture cap;
  pool_report_blocks();
  ASSERT_NE(pool_alloc("test", __LINE__, 1), nullptr);
  pool_report_blocks();
  EXPECT_EQ(cap.out, "blocks out 0\nblocks out 1\n");
}

struct Record {
  uint32_t id;
  char name[20];
  void* next;
};

TEST_F(PoolTest, TypedRecordsAreZeroFilledAndGivenBack) {
  create_quietly();
  void* dirty = pool_alloc("test", __LINE__, sizeof(Record));
  std::memset(dirty, 0xEE, sizeof(Record));
  pool_free(dirty);
  Record* r = pool_new<Record>("test");
  ASSERT_EQ(static_cast<void*>(r), dirty);  // same block again
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(r->name[19], 0);
  EXPECT_EQ(r->next, nullptr);
  EXPECT_EQ(pool_blocks_out(), 1);
  pool_delete(r);
  pool_delete<Record>(nullptr);
  EXPECT_EQ(pool_blocks_out(), 0);
  EXPECT_EQ(free_sizes(), std::vector<int32_t>{kPoolFreshBlock});
}

// Breaks the links of a 24-byte free block that sits between two allocated
// ones; the walk meets it before any other free block with bad links.
freehead* damage_free_list() {
  (void)pool_alloc("test", __LINE__, 16);
  void* hole = pool_alloc("test", __LINE__, 16);
  (void)pool_alloc("test", __LINE__, 16);
  pool_free(hole);
  auto* f = reinterpret_cast<freehead*>(header_of(hole));
  f->ql.flink = f;
  return f;
}

TEST_F(PoolTest, ValidityReport) {
  create_quietly();
  LogCapture cap;
  pool_report_valid(pool_region_get());
  alloc_pool_assert(pool_region_get());  // a valid pool: silent, returns
  EXPECT_EQ(cap.out, "pool valid\n");
  cap.out.clear();
  freehead* f = damage_free_list();
  pool_report_valid(pool_region_get());
  EXPECT_EQ(cap.out, "Free block: size     24 bytes.  (Bad free list links)\npool not valid\n");
  f->ql.flink = &freelist;  // it was the tail
  cap.out.clear();
  pool_report_valid(pool_region_get());
  EXPECT_EQ(cap.out, "pool valid\n");
}

TEST_F(PoolTest, AssertOnADamagedPoolStopsWithTheRegionAddress) {
  create_quietly();
  damage_free_list();
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(pool_region_get())));
  const std::string expected = std::string("Bad free list links\\)\npool ") + hex +
                               " not valid\n.*consistency check failed: alloc: "
                               "alloc_pool_assert: valid == 1";
  // Standard output joins standard error in the child so the log line can be matched too.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        alloc_pool_assert(pool_region_get());
      },
      expected);
}

}  // namespace
