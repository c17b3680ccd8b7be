// Readers for the two reply formats of the web side: one named member of a
// flat JSON object and the text of one named XML element.
//
// Plain functions over NUL-terminated text; they allocate nothing and never
// write past the size they are given. Nested objects, arrays, escapes,
// attributes and entities are not understood: the replies they serve are
// flat and small.
#pragma once

#include <cstddef>

// Value of the member "name" of a flat JSON text, quotes left out, in out
// (out_size bytes including the terminator). 1 when found with a value, else
// 0; out is always terminated (empty on 0). A value that does not fit in
// out_size - 1 characters is not cut: the result is 0 with an empty out.
int json_value(const char* text, const char* name, char* out, size_t out_size);

// Text of the first non-empty element <name> (no attributes) of an XML text:
// at most size characters copied to out, terminated when fewer than size were
// copied (so out needs size + 1 bytes for a terminated text in every case).
// The number copied, 0 when not found, -1 for bad arguments.
int xml_value(const char* text, const char* name, char* out, int size);
