// The item codec's search: one pass over the list, each step checked
// against the body length before anything is read.
#include "wire/items.h"

#include <cstring>

#include "wire/protocol.h"

int wire_item_find(const uint8_t* body, int body_length, uint8_t tag, uint8_t* out, int capacity) {
  if (body == nullptr || body_length <= 0) return -1;
  int pos = 0;
  while (pos < body_length) {
    uint8_t item_tag = body[pos];
    if (item_tag == ITEM_END) return -1;
    if (pos + 2 > body_length) return -1;  // no room for the length byte
    int length = body[pos + 1];
    if (pos + 2 + length > body_length) return -1;  // value runs past the body
    if (item_tag == tag) {
      if (length > capacity) return -2;
      if (length > 0) std::memcpy(out, body + pos + 2, static_cast<size_t>(length));
      return length;
    }
    pos += 2 + length;
  }
  return -1;
}

