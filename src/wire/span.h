// Checked reader and writer over byte spans.
//
// A WireReader walks a received datagram; every read checks the length
// first. A read that would pass the end yields zero bytes, leaves the
// position where it was and clears ok() for good, so a parser may read a
// whole fixed layout and test ok() once at the end. A WireWriter builds a
// datagram in a buffer of known capacity the same way: a write that does not
// fit writes nothing and clears ok(). Neither owns its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t length) : data_(data), length_(data == nullptr ? 0 : length) {}
  // Over a datagram whose length comes as an int, the way the handlers get
  // it: a negative length reads as an empty span.
  static WireReader over(const uint8_t* data, int length) {
    return WireReader(data, length < 0 ? 0 : static_cast<size_t>(length));
  }

  uint8_t u8();
  uint16_t be16();
  uint32_t be32();
  // Copies n bytes to out (nothing when they are not all there).
  bool bytes(void* out, size_t n);
  // Moves on by n bytes, or to the end and !ok() when fewer remain.
  bool skip(size_t n);
  // Moves to an absolute position within the span.
  bool seek(size_t position);
  // Fixed fields at an absolute position; the position does not move.
  uint16_t be16_at(size_t position);
  uint8_t u8_at(size_t position);

  bool ok() const { return ok_; }
  size_t position() const { return position_; }
  size_t length() const { return length_; }
  size_t remaining() const { return length_ - position_; }
  // The unread rest, for a nested reader or an item search.
  const uint8_t* here() const { return data_ + position_; }

 private:
  bool has(size_t n);
  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  WireWriter(uint8_t* buffer, size_t capacity, size_t position = 0)
      : buffer_(buffer), capacity_(buffer == nullptr ? 0 : capacity), position_(position) {
    if (position_ > capacity_) { position_ = capacity_; ok_ = false; }
  }

  void u8(uint8_t value);
  void be16(uint16_t value);
  void be32(uint32_t value);
  void bytes(const void* data, size_t n);
  // Writes zero bytes.
  void zeros(size_t n);
  // One item: tag, length, value (length bytes of value; value may be null
  // only when length is 0).
  void item(uint8_t tag, const void* value, uint8_t length);
  void item_be16(uint8_t tag, uint16_t value);
  // The end item that closes an item list.
  void end_items();
  // Fixed fields at an absolute position; the position does not move.
  void be16_at(size_t position, uint16_t value);

  bool ok() const { return ok_; }
  size_t size() const { return position_; }
  int length() const { return static_cast<int>(position_); }

 private:
  bool room(size_t n);
  uint8_t* buffer_;
  size_t capacity_;
  size_t position_;
  bool ok_ = true;
};
