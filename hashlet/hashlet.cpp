// hashlet: SHA-256 (FIPS 180-4) for other programs on the board, shipped as
// one relocatable object. The exported names have C linkage; everything else
// here has internal linkage, so the object defines exactly sha2_starts,
// sha2_update, sha2_finish, sha_256 and K, and needs only memcpy. It is
// built without exceptions, RTTI, unwind tables, stack protector or
// sanitizers so that no runtime symbol creeps in.
// No global state: the caller owns the context. Bytes are turned into words
// one by one (most significant first), so input may sit at any alignment.
// Whole 64-byte blocks are compressed straight from the caller's data; only a
// partial block is kept in the context buffer. Nothing is allocated.
#include "hashlet.h"

#include <string.h>

extern "C" const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The module's own local names stay unmangled, though local, so that the
// object's symbol table reads as it would from a C build (the tables through
// asm labels, the functions through the extern "C" block further down).
static const uint32_t initial_state[8] __asm__("initial_state") = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static const uint8_t padding[64] __asm__("padding") = {0x80};

static inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
static inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
static inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
static inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
static inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
static inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
static inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// One round without moving the eight working variables: the caller rotates
// the names instead, so the new e lands in d and the new a lands in h.
static inline void sha256_round(uint32_t a, uint32_t b, uint32_t c, uint32_t &d, uint32_t e,
                                uint32_t f, uint32_t g, uint32_t &h, uint32_t w, uint32_t k)
{
    const uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + k + w;
    const uint32_t t2 = big_sigma0(a) + maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

static inline void load_words(const uint8_t *p, uint32_t words[16])
{
    for (int i = 0; i < 16; ++i, p += 4)
        words[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

extern "C" {

static void SHA256_Init(sha2_context *ctx)
{
    for (int i = 0; i < 8; ++i)
        ctx->state[i] = initial_state[i];
}

static void SHA256_Transform(sha2_context *ctx, const uint32_t data[16])
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = data[i];
    for (int i = 16; i < 64; ++i)
        w[i] = small_sigma1(w[i - 2]) + w[i - 7] + small_sigma0(w[i - 15]) + w[i - 16];

    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];

    // Eight rounds per pass: after eight the names are back where they began.
    for (int i = 0; i < 64; i += 8) {
        sha256_round(a, b, c, d, e, f, g, h, w[i + 0], K[i + 0]);
        sha256_round(h, a, b, c, d, e, f, g, w[i + 1], K[i + 1]);
        sha256_round(g, h, a, b, c, d, e, f, w[i + 2], K[i + 2]);
        sha256_round(f, g, h, a, b, c, d, e, w[i + 3], K[i + 3]);
        sha256_round(e, f, g, h, a, b, c, d, w[i + 4], K[i + 4]);
        sha256_round(d, e, f, g, h, a, b, c, w[i + 5], K[i + 5]);
        sha256_round(c, d, e, f, g, h, a, b, w[i + 6], K[i + 6]);
        sha256_round(b, c, d, e, f, g, h, a, w[i + 7], K[i + 7]);
    }

    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

}  // extern "C"

extern "C" void sha2_starts(sha2_context *ctx)
{
    SHA256_Init(ctx);
    ctx->total = 0;
}

extern "C" void sha2_update(sha2_context *ctx, const uint8_t *input, uint32_t length)
{
    if (length == 0)
        return;

    uint32_t fill = (uint32_t)(ctx->total & 63);
    const uint32_t free_space = 64 - fill;
    ctx->total += length;

    uint32_t words[16];
    if (fill != 0 && length >= free_space) {
        memcpy(ctx->buffer + fill, input, free_space);
        load_words(ctx->buffer, words);
        SHA256_Transform(ctx, words);
        input += free_space;
        length -= free_space;
        fill = 0;
    }

    while (length >= 64) {
        load_words(input, words);
        SHA256_Transform(ctx, words);
        input += 64;
        length -= 64;
    }

    if (length > 0)
        memcpy(ctx->buffer + fill, input, length);
}

extern "C" void sha2_finish(sha2_context *ctx, uint8_t output[32])
{
    const uint64_t bits = ctx->total << 3;
    uint8_t length_bytes[8];
    for (int i = 0; i < 8; ++i)
        length_bytes[i] = (uint8_t)(bits >> (56 - 8 * i));

    const uint32_t last = (uint32_t)(ctx->total & 63);
    const uint32_t pad = last < 56 ? 56 - last : 120 - last;
    sha2_update(ctx, padding, pad);
    sha2_update(ctx, length_bytes, 8);

    for (int i = 0; i < 8; ++i) {
        output[4 * i + 0] = (uint8_t)(ctx->state[i] >> 24);
        output[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
        output[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
        output[4 * i + 3] = (uint8_t)ctx->state[i];
    }
}

extern "C" void sha_256(const uint8_t *input, uint32_t length, uint8_t output[32])
{
    sha2_context ctx;
    sha2_starts(&ctx);
    sha2_update(&ctx, input, length);
    sha2_finish(&ctx, output);
}
