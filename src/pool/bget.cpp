// Boundary-tag allocator: first fit over one circular free list, splitting
// from the high end, merging both ways on release (unit bget).
//
// Headers sit at multiples of the size quantum inside a region that is
// aligned for freehead, so they are reached through typed pointers. Every
// consistency check names unit "bget" and the operation; none of them can be
// tripped by outside input, only by a caller's breach of contract or a
// damaged region. The end marker's size is never negated.
#include "pool/bget.h"

#include <cstring>
#include <limits>

#include "base/check.h"
#include "base/log.h"

freehead freelist = {{0, 0}, {&freelist, &freelist}};
bufsize totalloc = 0;
int32_t getcount = 0;
int32_t relcount = 0;

namespace {

bhead* header_at(void* base, bufsize offset) {
  return reinterpret_cast<bhead*>(static_cast<char*>(base) + offset);
}

freehead* as_free(bhead* b) { return reinterpret_cast<freehead*>(b); }

bhead* header_of(void* payload) {
  return reinterpret_cast<bhead*>(static_cast<char*>(payload) - kPoolHeaderSize);
}

void* payload_of(bhead* b) { return reinterpret_cast<char*>(b) + kPoolHeaderSize; }

void unlink_free(freehead* b) {
  b->ql.blink->ql.flink = b->ql.flink;
  b->ql.flink->ql.blink = b->ql.blink;
}

void append_free(freehead* b) {
  b->ql.flink = &freelist;
  b->ql.blink = freelist.ql.blink;
  freelist.ql.blink->ql.flink = b;
  freelist.ql.blink = b;
}

// Requests above this would overflow the size arithmetic; no pool that fits
// a bufsize can hold them anyway.
constexpr bufsize kLargestSizable =
    std::numeric_limits<bufsize>::max() - kPoolHeaderSize - (kPoolSizeQuantum - 1);

}  // namespace

void bpool(void* buf, bufsize len) {
  TAVRIN_CHECK(buf != nullptr, "bget", "bpool");
  TAVRIN_CHECK(reinterpret_cast<uintptr_t>(buf) % alignof(freehead) == 0, "bget", "bpool");
  len &= ~(kPoolSizeQuantum - 1);
  // The free block must hold its links and the end marker must follow it.
  TAVRIN_CHECK(len - kPoolHeaderSize >= kPoolLeastBlock, "bget", "bpool");

  freehead* b = static_cast<freehead*>(buf);
  b->bh.prevfree = 0;
  TAVRIN_CHECK(freelist.ql.blink->ql.flink == &freelist, "bget", "bpool");
  TAVRIN_CHECK(freelist.ql.flink->ql.blink == &freelist, "bget", "bpool");
  append_free(b);
  b->bh.bsize = len - kPoolHeaderSize;

  bhead* end = header_at(buf, len - kPoolHeaderSize);
  end->prevfree = len - kPoolHeaderSize;
  end->bsize = kPoolEndMarker;
}

void* bget(bufsize requested_size) {
  TAVRIN_CHECK(requested_size > 0, "bget", "bget");
  if (requested_size > kLargestSizable) return nullptr;

  bufsize size = requested_size < kPoolLeastPayload ? kPoolLeastPayload : requested_size;
  size = (size + (kPoolSizeQuantum - 1)) & ~(kPoolSizeQuantum - 1);
  size += kPoolHeaderSize;

  for (freehead* b = freelist.ql.flink; b != &freelist; b = b->ql.flink) {
    if (b->bh.bsize < size) continue;

    bhead* after = header_at(b, b->bh.bsize);
    TAVRIN_CHECK(after->prevfree == b->bh.bsize, "bget", "bget");
    bhead* handed;
    if (b->bh.bsize - size > kPoolSplitThreshold) {
      // Cut from the high end: b keeps its place on the list.
      b->bh.bsize -= size;
      handed = header_at(b, b->bh.bsize);
      handed->prevfree = b->bh.bsize;
      handed->bsize = -size;
      after->prevfree = 0;
    } else {
      TAVRIN_CHECK(b->ql.blink->ql.flink == b, "bget", "bget");
      TAVRIN_CHECK(b->ql.flink->ql.blink == b, "bget", "bget");
      unlink_free(b);
      size = b->bh.bsize;
      b->bh.bsize = -size;
      after->prevfree = 0;
      handed = &b->bh;
    }
    totalloc += size;
    getcount++;
    return payload_of(handed);
  }
  return nullptr;
}

bufsize bget_usable_size(const void* buf) {
  TAVRIN_CHECK(buf != nullptr, "bget", "bget_usable_size");
  const bhead* b = header_of(const_cast<void*>(buf));
  TAVRIN_CHECK(b->bsize < 0 && b->bsize != kPoolEndMarker, "bget", "bget_usable_size");
  return -b->bsize - kPoolHeaderSize;
}

void* bgetz(bufsize size) {
  void* buf = bget(size);
  if (buf == nullptr) return nullptr;
  bufsize usable = -header_of(buf)->bsize - kPoolHeaderSize;
  TAVRIN_CHECK(usable >= size, "bget", "bgetz");
  std::memset(buf, 0, static_cast<size_t>(usable));
  return buf;
}

void* bgetr(void* buf, bufsize size) {
  void* nbuf = bget(size);
  if (nbuf == nullptr) return nullptr;
  if (buf == nullptr) return nbuf;

  const bhead* old = header_of(buf);
  TAVRIN_CHECK(old->bsize < 0 && old->bsize != kPoolEndMarker, "bget", "bgetr");
  bufsize old_usable = -old->bsize - kPoolHeaderSize;
  TAVRIN_CHECK(old_usable > 0, "bget", "bgetr");
  std::memcpy(nbuf, buf, static_cast<size_t>(old_usable < size ? old_usable : size));
  brel(buf);
  return nbuf;
}

void brel(void* buf) {
  relcount++;
  TAVRIN_CHECK(buf != nullptr, "bget", "brel");
  bhead* released = header_of(buf);
  TAVRIN_CHECK(released->bsize < 0, "bget", "brel");
  TAVRIN_CHECK(released->bsize != kPoolEndMarker, "bget", "brel");
  const bufsize size = -released->bsize;
  TAVRIN_CHECK(header_at(released, size)->prevfree == 0, "bget", "brel");

  totalloc -= size;
  TAVRIN_CHECK(totalloc >= 0, "bget", "brel");

  freehead* b;
  if (released->prevfree != 0) {
    // The lower neighbour is free: it grows over us and keeps its list place.
    b = as_free(header_at(released, -released->prevfree));
    TAVRIN_CHECK(b->bh.bsize == released->prevfree, "bget", "brel");
    b->bh.bsize += size;
  } else {
    TAVRIN_CHECK(freelist.ql.blink->ql.flink == &freelist, "bget", "brel");
    TAVRIN_CHECK(freelist.ql.flink->ql.blink == &freelist, "bget", "brel");
    b = as_free(released);
    append_free(b);
    b->bh.bsize = size;
  }

  bhead* next = header_at(b, b->bh.bsize);
  if (next->bsize > 0) {
    freehead* upper = as_free(next);
    TAVRIN_CHECK(header_at(upper, upper->bh.bsize)->prevfree == upper->bh.bsize, "bget", "brel");
    TAVRIN_CHECK(upper->ql.blink->ql.flink == upper, "bget", "brel");
    TAVRIN_CHECK(upper->ql.flink->ql.blink == upper, "bget", "brel");
    unlink_free(upper);
    b->bh.bsize += upper->bh.bsize;
    next = header_at(b, b->bh.bsize);
  }
  TAVRIN_CHECK(next->bsize < 0, "bget", "brel");
  next->prevfree = b->bh.bsize;
}

bufsize bget_in_use() { return totalloc; }

void bstats(bufsize* curalloc, bufsize* totfree, bufsize* maxfree, int32_t* nget, int32_t* nrel) {
  *curalloc = totalloc;
  *nget = getcount;
  *nrel = relcount;
  *totfree = 0;
  *maxfree = -1;
  for (freehead* b = freelist.ql.flink; b != &freelist; b = b->ql.flink) {
    TAVRIN_CHECK(b->bh.bsize > 0, "bget", "bstats");
    *totfree += b->bh.bsize;
    if (b->bh.bsize > *maxfree) *maxfree = b->bh.bsize;
  }
}

int bpoolv(void* buf) {
  if (buf == nullptr) return 0;
  bhead* b = static_cast<bhead*>(buf);
  while (b->bsize != kPoolEndMarker) {
    bufsize bs = b->bsize;
    if (bs < 0) {
      bs = -bs;
    } else {
      if (bs == 0) return 0;
      freehead* fb = as_free(b);
      if (fb->ql.blink->ql.flink != fb || fb->ql.flink->ql.blink != fb) {
        log_printf("Free block: size %6ld bytes.  (Bad free list links)\n", static_cast<long>(bs));
        return 0;
      }
    }
    b = header_at(b, bs);
  }
  return 1;
}

void bget_drop_pools() {
  freelist.ql.flink = &freelist;
  freelist.ql.blink = &freelist;
}

void bget_reset() {
  freelist = {{0, 0}, {&freelist, &freelist}};
  totalloc = 0;
  getcount = 0;
  relcount = 0;
}
