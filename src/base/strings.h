// String utilities of the daemon.
//
// text_copy is the one way fixed-size text fields are filled: it truncates
// and always terminates. replace_all allocates from the system heap; the
// caller frees the result. ascii_to_utf16le writes no terminator of its own:
// hand it a zero-filled buffer.
#pragma once

#include <cstddef>

// Copies at most size - 1 characters of src into dst and terminates it.
// Returns the number of characters copied. size 0 writes nothing.
size_t text_copy(char* dst, size_t size, const char* src);

// Removes trailing, then leading white space in place.
void trim_spaces(char* s);

// A new string with every non-overlapping occurrence of pattern replaced, or
// nullptr when an argument is missing, src or pattern is empty, or memory
// runs out.
char* replace_all(const char* src, const char* pattern, const char* replacement);

// Appends each character of text as a UTF-16LE code unit (the character,
// then a zero byte) at the first zero byte of dst; returns the position after
// the last unit written. dst must have room for 2 * strlen(text) bytes past
// its first zero byte.
char* ascii_to_utf16le(char* dst, const char* text);
// The same within dst[0..dst_size): stops before a unit that would not fit
// (and returns dst + dst_size when dst holds no zero byte at all).
char* ascii_to_utf16le(char* dst, size_t dst_size, const char* text);

// Room for a masked credential: at most four characters, "..." and the
// terminator.
constexpr size_t kMaskedCredentialSize = 8;

// The form in which a credential may be shown: its first four characters
// (fewer when it is shorter) followed by "...". A null text shows as "...".
void mask_credential(char* dst, size_t size, const char* text);
