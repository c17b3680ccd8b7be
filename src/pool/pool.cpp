// Wrapper layer over the allocator (unit alloc): the one region, the count
// of blocks handed out, and the reports for the console and shutdown.
//
// pool_region is null while no pool exists. blocks_out never goes below 0,
// even when a caller releases more than it took. When the region goes back
// to the system heap the free list is emptied with it, so a late pool_alloc
// gets null instead of memory that is no longer ours; the allocator's
// counters are kept, as the leak report relies on them only for display.
#include "pool/pool.h"

#include <cstdlib>

#include "base/check.h"
#include "base/log.h"
#include "pool/bget.h"

namespace {
void* pool_region = nullptr;
int32_t blocks_out = 0;
bool status_lines = false;
PoolHeapTake heap_take = nullptr;
}  // namespace

int pool_create() {
  log_printf("alloc pool\n");
  void* region = heap_take != nullptr ? heap_take(kPoolRegionSize) : std::malloc(kPoolRegionSize);
  if (region == nullptr) {
    log_printf("darn no alloc \r\n");
    return -3;
  }
  pool_region = region;
  bpool(pool_region, kPoolLength);
  return 0;
}

void pool_destroy() {
  if (pool_region == nullptr) return;
  if (status_lines) {
    log_printf("Leaked Memory blocks ");
    pool_report_blocks();
  }
  log_printf("Static Pool Free \n");
  bget_drop_pools();
  std::free(pool_region);
  pool_region = nullptr;
}

void* pool_alloc(const char* /*file*/, int /*line*/, int32_t size) {
  void* buf = bget(size);
  if (buf != nullptr) blocks_out++;
  return buf;
}

void pool_free(void* buf) {
  brel(buf);
  if (blocks_out > 0) blocks_out--;
}

void pool_report_blocks() { log_printf("blocks out %d\n", blocks_out); }

void pool_report_valid(void* buf) {
  if (bpoolv(buf) == 1) {
    log_printf("pool valid\n");
  } else {
    log_printf("pool not valid\n");
  }
}

void alloc_pool_assert(void* buf) {
  const int valid = bpoolv(buf);
  if (valid == 1) return;
  log_printf("pool %x not valid\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)));
  TAVRIN_CHECK(valid == 1, "alloc", "alloc_pool_assert");
}

void* pool_region_get() { return pool_region; }
int32_t pool_blocks_out() { return blocks_out; }
int32_t pool_bytes_free() { return pool_region == nullptr ? 0 : kPoolLength - bget_in_use(); }
void pool_set_status_lines(bool on) { status_lines = on; }
void pool_set_heap_take(PoolHeapTake take) { heap_take = take; }

void pool_reset() {
  std::free(pool_region);
  pool_region = nullptr;
  bget_reset();
  blocks_out = 0;
  status_lines = false;
  heap_take = nullptr;
}
