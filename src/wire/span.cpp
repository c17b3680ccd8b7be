// The checked reader and writer: every access tests the span first.
#include "wire/span.h"

#include <cstring>

#include "wire/bytes.h"
#include "wire/protocol.h"

bool WireReader::has(size_t n) {
  if (ok_ && n <= length_ - position_) return true;
  ok_ = false;
  return false;
}

uint8_t WireReader::u8() {
  if (!has(1)) return 0;
  return data_[position_++];
}

uint16_t WireReader::be16() {
  if (!has(2)) return 0;
  const uint16_t v = get_be16(data_ + position_);
  position_ += 2;
  return v;
}

uint32_t WireReader::be32() {
  if (!has(4)) return 0;
  const uint32_t v = get_be32(data_ + position_);
  position_ += 4;
  return v;
}

bool WireReader::bytes(void* out, size_t n) {
  if (!has(n)) return false;
  if (n > 0) std::memcpy(out, data_ + position_, n);
  position_ += n;
  return true;
}

bool WireReader::skip(size_t n) {
  if (!has(n)) {
    position_ = length_;
    return false;
  }
  position_ += n;
  return true;
}

bool WireReader::seek(size_t position) {
  if (!ok_ || position > length_) {
    ok_ = false;
    return false;
  }
  position_ = position;
  return true;
}

uint16_t WireReader::be16_at(size_t position) {
  if (!ok_ || position > length_ || length_ - position < 2) {
    ok_ = false;
    return 0;
  }
  return get_be16(data_ + position);
}

uint8_t WireReader::u8_at(size_t position) {
  if (!ok_ || position >= length_) {
    ok_ = false;
    return 0;
  }
  return data_[position];
}

bool WireWriter::room(size_t n) {
  if (ok_ && n <= capacity_ - position_) return true;
  ok_ = false;
  return false;
}

void WireWriter::u8(uint8_t value) {
  if (!room(1)) return;
  buffer_[position_++] = value;
}

void WireWriter::be16(uint16_t value) {
  if (!room(2)) return;
  put_be16(buffer_ + position_, value);
  position_ += 2;
}

void WireWriter::be32(uint32_t value) {
  if (!room(4)) return;
  put_be32(buffer_ + position_, value);
  position_ += 4;
}

void WireWriter::bytes(const void* data, size_t n) {
  if (!room(n)) return;
  if (n > 0) std::memcpy(buffer_ + position_, data, n);
  position_ += n;
}

void WireWriter::zeros(size_t n) {
  if (!room(n)) return;
  if (n > 0) std::memset(buffer_ + position_, 0, n);
  position_ += n;
}

void WireWriter::item(uint8_t tag, const void* value, uint8_t length) {
  if (length > 0 && value == nullptr) {
    ok_ = false;
    return;
  }
  if (!room(2 + static_cast<size_t>(length))) return;
  buffer_[position_] = tag;
  buffer_[position_ + 1] = length;
  if (length > 0) std::memcpy(buffer_ + position_ + 2, value, length);
  position_ += 2 + static_cast<size_t>(length);
}

void WireWriter::item_be16(uint8_t tag, uint16_t value) {
  uint8_t field[2];
  put_be16(field, value);
  item(tag, field, 2);
}

void WireWriter::end_items() {
  if (!room(2)) return;
  buffer_[position_] = ITEM_END;
  buffer_[position_ + 1] = 0;
  position_ += 2;
}

void WireWriter::be16_at(size_t position, uint16_t value) {
  if (!ok_ || position > capacity_ || capacity_ - position < 2) {
    ok_ = false;
    return;
  }
  put_be16(buffer_ + position, value);
}
