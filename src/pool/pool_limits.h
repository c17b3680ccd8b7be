// Layout figures of the memory pool, all in one place.
//
// Every size here is in bytes. The header is two 32-bit fields on every
// target; the least payload is the room of the two free-list links, so it
// doubles where pointers are 64 bits, and the size quantum follows it so
// that payloads stay 8-aligned there. On the 32-bit board the figures are
// the classic ones: least block 16, split only when more than 16 bytes
// would remain, a fresh pool of one 131,064-byte free block.
#pragma once

#include <cstdint>
#include <limits>

// Size of a block header (`bhead`: prevfree and bsize, 32 bits each), bytes.
inline constexpr int32_t kPoolHeaderSize = 8;
// Least payload of any block: room for the flink and blink pointers, bytes.
inline constexpr int32_t kPoolLeastPayload = static_cast<int32_t>(2 * sizeof(void*));
// Every block size is a multiple of this, bytes (4 with 32-bit pointers,
// 8 with wider ones so that payloads keep 8-byte alignment).
inline constexpr int32_t kPoolSizeQuantum = sizeof(void*) > 4 ? 8 : 4;
// Smallest block the allocator ever hands out or keeps free, bytes.
inline constexpr int32_t kPoolLeastBlock = kPoolHeaderSize + kPoolLeastPayload;
// A free block is split only when more than this many bytes would remain.
inline constexpr int32_t kPoolSplitThreshold = kPoolLeastPayload + kPoolHeaderSize;
// Bytes handed to bpool by pool_create.
inline constexpr int32_t kPoolLength = 131072;
// Bytes taken from the system heap by pool_create; the last 64 are never used.
inline constexpr int32_t kPoolRegionSize = 131136;
// bsize of the end marker that closes every pool (0x80000000).
inline constexpr int32_t kPoolEndMarker = std::numeric_limits<int32_t>::min();
// Size of the one free block of a fresh pool, header included, bytes.
inline constexpr int32_t kPoolFreshBlock = kPoolLength - kPoolHeaderSize;
// Largest payload a fresh pool can give in one request, bytes.
inline constexpr int32_t kPoolLargestRequest = kPoolFreshBlock - kPoolHeaderSize;

static_assert(kPoolLength % kPoolSizeQuantum == 0, "pool length is a whole number of quanta");
static_assert(kPoolLargestRequest % kPoolSizeQuantum == 0, "the fresh block is handed out whole");
static_assert(kPoolRegionSize - kPoolLength == 64, "the region keeps 64 spare bytes");
static_assert(sizeof(void*) != 4 || (kPoolLeastBlock == 16 && kPoolSplitThreshold == 16 &&
                                     kPoolSizeQuantum == 4),
              "32-bit layout of the pool");
