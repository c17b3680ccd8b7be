// The daemon's memory pool: one fixed region from the system heap, carved
// by the boundary-tag allocator (bget.h), wrapped with a count of blocks out
// and the leak and validity reports.
//
// Every record whose life is not bounded by one function comes from here.
// Callers release each block exactly once. Payloads are aligned to the size
// quantum (4 bytes on the 32-bit board, 8 where pointers are 64 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "pool/pool_limits.h"

int pool_create();                 // 0, or -3 when the system heap refuses
void pool_destroy();
void* pool_alloc(const char* file, int line, int32_t size);  // nullptr when exhausted
void pool_free(void* buf);
void pool_report_blocks();
void pool_report_valid(void* buf);
void alloc_pool_assert(void* buf);
void* pool_region_get();           // the region, or nullptr while no pool exists
int32_t pool_blocks_out();
// The pool's length less the bytes handed out (0 while no pool exists).
// Layers that can hold much of the pool (queued tunnel data) stop taking
// more below a reserve, so that messages can still be built and received.
int32_t pool_bytes_free();

// With the daemon's "!!" status lines on, pool_destroy first reports the
// blocks still out. Off by default.
void pool_set_status_lines(bool on);

// For tests: where pool_create takes its region (nullptr: the system heap),
// so that a refusal can be staged.
using PoolHeapTake = void* (*)(size_t);
void pool_set_heap_take(PoolHeapTake take);

// For tests: gives back any region without a word, and puts the allocator,
// blocks_out, the status-line flag and the heap hook back to the start state.
void pool_reset();

// A zero-filled record of type T from the pool, or nullptr.
template <typename T>
T* pool_new(const char* tag) {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_default_constructible_v<T>,
                "pool records are plain structs");
  static_assert(alignof(T) <= static_cast<size_t>(kPoolSizeQuantum),
                "pool payloads are aligned only to the size quantum: keep 64-bit fields out of "
                "pool records on the 32-bit board");
  void* p = pool_alloc(tag, __LINE__, static_cast<int32_t>(sizeof(T)));
  if (p == nullptr) return nullptr;
  return new (p) T{};
}

template <typename T>
void pool_delete(T* record) {
  if (record != nullptr) pool_free(record);
}
