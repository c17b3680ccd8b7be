// The item codec: lists of tag, length, value that follow the 12-byte header
// of service and peer messages and close with an end item (tag 0).
//
// wire_item_find reads only within the span it is given: a list that is cut
// short, an item that runs past the end or a missing end item read as "not
// found". Lists are written with WireWriter::item (wire/span.h), which checks
// the capacity.
#pragma once

#include <cstdint>

// Value length after copying it to out; -1 not found before the end item or
// the end of the body; -2 value longer than capacity (nothing copied).
int wire_item_find(const uint8_t* body, int body_length, uint8_t tag, uint8_t* out, int capacity);
