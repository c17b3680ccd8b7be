// Boundary-tag allocator over fixed regions (unit bget).
//
// Each block starts with a bhead: the size of the free block just below it
// (or 0) and its own size, positive when free, negative when allocated. Free
// blocks also carry the links of one circular free list headed by `freelist`.
// Allocation is first fit from the head, cutting from the high end of the
// block found; release merges at once with free neighbours on both sides, so
// no two free blocks ever touch. Each region ends in a marker block of size
// 0x80000000 that counts as allocated. A breach of contract (double release,
// a foreign address, a damaged region) stops the program through TAVRIN_CHECK.
// Single-threaded; the free list and counters are process globals.
#pragma once

#include <cstdint>

#include "pool/pool_limits.h"

using bufsize = int32_t;

struct bhead {
  bufsize prevfree;  // size of the free block just below, else 0
  bufsize bsize;     // > 0 free, < 0 allocated (minus the size)
};

struct freehead;

struct qlinks {
  freehead* flink;  // next free block, or &freelist
  freehead* blink;  // previous free block, or &freelist
};

struct freehead {
  bhead bh;
  qlinks ql;
};

static_assert(sizeof(bhead) == kPoolHeaderSize, "block header is two 32-bit fields");
static_assert(sizeof(freehead) == kPoolLeastBlock, "free header is the least block");
static_assert(alignof(freehead) <= kPoolSizeQuantum, "headers at quantum multiples are aligned");

extern freehead freelist;  // head of the free list; its own sizes are 0
extern bufsize totalloc;   // bytes in allocated blocks, headers included
extern int32_t getcount;   // successful allocations
extern int32_t relcount;   // release calls

// Turns buf[0, len) into one free block plus the end marker and appends the
// block to the free list. buf must be aligned for freehead.
void bpool(void* buf, bufsize len);

// Payload of at least size bytes (size >= 1), or nullptr when no free block
// is large enough.
void* bget(bufsize size);

// As bget, with the whole usable payload set to zero.
void* bgetz(bufsize size);

// A new block of at least size bytes holding the first min(old usable, size)
// bytes of buf, which is then released. nullptr (buf untouched) when no new
// block can be had; a null buf makes it a plain bget.
void* bgetr(void* buf, bufsize size);

// Releases a payload from bget, bgetz or bgetr.
void brel(void* buf);

// Allocated bytes, free bytes, largest free block (-1 when none), counts of
// allocations and releases.
// Bytes handed out now, headers included; O(1), unlike bstats.
bufsize bget_in_use();
void bstats(bufsize* curalloc, bufsize* totfree, bufsize* maxfree, int32_t* nget, int32_t* nrel);

// 1 when the blocks of the region at buf tile it up to its end marker and
// every free block is properly linked, else 0. Never stops the program.
int bpoolv(void* buf);

// Usable payload bytes of an allocated block (its size less the header).
bufsize bget_usable_size(const void* buf);

// Empties the free list without touching the counters, so that nothing in a
// region given back to the system heap can be handed out again.
void bget_drop_pools();

// Back to the start state: empty free list, all counters 0. For tests.
void bget_reset();
