// Text encodings used around the web client: URL encoding and base64.
//
// url_encode and base64_encode return new NUL-terminated texts from the
// system heap (the caller frees them), or null for null input or no memory.
// base64_decode is lenient: it skips characters outside the alphabet, stops
// at the first "=" and turns a final group of two characters into two bytes,
// which callers of the decoded text rely on.
#pragma once

#include <cstddef>

// Letters, digits, "-", ".", "_", "~" kept; space to "+"; every other byte
// to "%" and two lower-case hex digits.
char* url_encode(const char* text);

// RFC 4648 base64 with "=" padding of count bytes (count 0: the length of the
// NUL-terminated text at bytes).
char* base64_encode(const void* bytes, size_t count);

// Decodes text into out and terminates it: the number of bytes, not counting
// the terminator. out must hold strlen(text) * 3 / 4 + 2 bytes.
int base64_decode(void* out, const char* text);

// The same into a buffer of out_size bytes: -1 (and out emptied when it has
// room for that) when the bytes and their terminator do not fit.
int base64_decode_bounded(void* out, size_t out_size, const char* text);
