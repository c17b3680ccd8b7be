// Hexadecimal conversions.
//
// Writers produce upper-case digits. The readers never fail: a character
// that is no digit counts as 255 in hex_to_bytes and as a separator in
// hex_pairs_to_bytes. Every writer is told the size of its destination by
// its contract (see each function).
#pragma once

#include <cstddef>
#include <cstdint>

char hex_digit(unsigned value);       // 0..15 -> '0'..'9','A'..'F'; larger -> '0'
uint8_t hex_value(char c);            // digit of either case -> 0..15; else 255

// 2n upper-case digits and a terminator; dst holds 2n + 1 bytes.
void bytes_to_hex(const uint8_t* src, char* dst, int n);
// n bytes as upper-case pairs joined by colons; dst holds 3n bytes (1 if n is 0).
void bytes_to_hex_colon(const uint8_t* src, char* dst, int n);
// Clears dst[0..n) and reads text from its end, two digits per byte.
void hex_to_bytes(const char* text, uint8_t* dst, int n);
// Collects digit pairs from text into at most n bytes; -1 when dst is null.
int hex_pairs_to_bytes(uint8_t* dst, int n, const char* text);
