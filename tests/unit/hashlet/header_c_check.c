/*
 * Built as C, not C++: keeps the hashlet header usable from C programs
 * (extern "C" guards, the C form of the size check) and gives the unit test
 * a digest computed through a C caller.
 */
#include "hashlet.h"

void hashlet_digest_from_c(const uint8_t *input, uint32_t length, uint8_t output[32]);

void hashlet_digest_from_c(const uint8_t *input, uint32_t length, uint8_t output[32])
{
    sha2_context ctx;
    sha2_starts(&ctx);
    sha2_update(&ctx, input, length);
    sha2_finish(&ctx, output);
}
