/*
 * hashlet: SHA-256 (FIPS 180-4) as a stand-alone relocatable object module.
 *
 * Programs on the board link hashlet.o and include this header from C or C++.
 * The module keeps no global state: everything lives in the sha2_context the
 * caller owns (usually on its stack), so any number of digests can run side
 * by side. Its only outside reference is memcpy from the C library.
 *
 * Use: sha2_starts, any number of sha2_update, then sha2_finish. sha2_finish
 * leaves the context as it was after the last block (it does not wipe it);
 * start it again before reusing it. Lengths are 32-bit per call; the running
 * total is 64-bit.
 */
#ifndef HASHLET_H
#define HASHLET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Context record, 104 bytes in this order. total counts message bytes fed so
 * far; on the board (little-endian) its low 32-bit word comes first. */
typedef struct sha2_context {
    uint32_t state[8];   /* working hash values H0..H7 */
    uint8_t buffer[64];  /* bytes of the current block not yet compressed */
    uint64_t total;      /* message bytes fed so far */
} sha2_context;

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(sha2_context) == 104, "sha2_context must be 104 bytes");
static_assert(offsetof(sha2_context, total) == 96, "sha2_context.total must sit at byte 96");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(sha2_context) == 104, "sha2_context must be 104 bytes");
_Static_assert(offsetof(sha2_context, total) == 96, "sha2_context.total must sit at byte 96");
#else
/* Older C and C++: an array of negative size stops the build instead. */
typedef char sha2_context_size_check[(sizeof(sha2_context) == 104) ? 1 : -1];
typedef char sha2_context_total_check[(offsetof(sha2_context, total) == 96) ? 1 : -1];
#endif

/* The 64 SHA-256 round constants. */
extern const uint32_t K[64];

/* Sets the state to the SHA-256 initial values and the total to 0. */
void sha2_starts(sha2_context *ctx);

/* Feeds length bytes of input; a length of 0 changes nothing. */
void sha2_update(sha2_context *ctx, const uint8_t *input, uint32_t length);

/* Pads, compresses the last block(s) and writes the 32-byte digest. */
void sha2_finish(sha2_context *ctx, uint8_t output[32]);

/* One call: digest of length bytes of input into the 32-byte output. */
void sha_256(const uint8_t *input, uint32_t length, uint8_t output[32]);

#ifdef __cplusplus
}
#endif

#endif /* HASHLET_H */
