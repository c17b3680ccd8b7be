// Test helpers that look at a pool from outside: the free list in order, and
// an independent check of the tiling and boundary-tag invariants.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "pool/bget.h"

namespace pool_test {

inline bhead* header_of(void* payload) {
  return reinterpret_cast<bhead*>(static_cast<char*>(payload) - kPoolHeaderSize);
}

inline bhead* header_at(void* base, int32_t offset) {
  return reinterpret_cast<bhead*>(static_cast<char*>(base) + offset);
}

// Offsets from the region start of the free blocks, in list order.
inline std::vector<int32_t> free_offsets(void* region) {
  std::vector<int32_t> out;
  for (freehead* b = freelist.ql.flink; b != &freelist && out.size() < 100000; b = b->ql.flink) {
    out.push_back(static_cast<int32_t>(reinterpret_cast<char*>(b) - static_cast<char*>(region)));
  }
  return out;
}

inline std::vector<int32_t> free_sizes() {
  std::vector<int32_t> out;
  for (freehead* b = freelist.ql.flink; b != &freelist && out.size() < 100000; b = b->ql.flink) {
    out.push_back(b->bh.bsize);
  }
  return out;
}

// Walks the region block by block and checks every invariant the allocator
// promises between calls: tiling up to the end marker at len - header,
// prevfree agreement, no two free neighbours, and a free list that holds
// exactly the free blocks, each with consistent links.
inline void expect_invariants(void* region, int32_t len) {
  std::set<const void*> free_in_memory;
  int32_t offset = 0;
  int32_t previous_free = 0;  // size of the block below if free, else 0
  bool previous_was_free = false;
  while (true) {
    ASSERT_GE(offset, 0);
    ASSERT_LE(offset, len - kPoolHeaderSize);
    bhead* b = header_at(region, offset);
    ASSERT_EQ(b->prevfree, previous_free) << "at offset " << offset;
    if (b->bsize == kPoolEndMarker) {
      ASSERT_EQ(offset, len - kPoolHeaderSize);
      break;
    }
    ASSERT_NE(b->bsize, 0) << "at offset " << offset;
    const bool is_free = b->bsize > 0;
    const int32_t size = is_free ? b->bsize : -b->bsize;
    ASSERT_GE(size, kPoolLeastBlock);
    ASSERT_EQ(size % kPoolSizeQuantum, 0);
    if (is_free) {
      ASSERT_FALSE(previous_was_free) << "free neighbours at offset " << offset;
      free_in_memory.insert(b);
    }
    previous_was_free = is_free;
    previous_free = is_free ? size : 0;
    offset += size;
  }
  std::set<const void*> on_list;
  for (freehead* f = freelist.ql.flink; f != &freelist; f = f->ql.flink) {
    ASSERT_EQ(f->ql.flink->ql.blink, f);
    ASSERT_EQ(f->ql.blink->ql.flink, f);
    ASSERT_TRUE(on_list.insert(f).second) << "block twice on the free list";
    ASSERT_LE(on_list.size(), free_in_memory.size());
  }
  ASSERT_EQ(on_list, free_in_memory);
}

}  // namespace pool_test
