// The checked reader and writer: fields land big-endian, items as tag,
// length, value, and nothing is read or written past the span; a failed
// access leaves the position alone and the object failed for good.
#include "wire/span.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WireWriterTest, WritesFieldsAndItemsBigEndianAndClosesTheList) {
  uint8_t buf[24];
  std::memset(buf, 0xEE, sizeof buf);
  WireWriter w(buf, sizeof buf);
  w.be16(0x0102);
  w.be32(0x03040506);
  w.u8(7);
  const uint8_t value[3] = {1, 2, 3};
  w.item(ITEM_STATUS, value, 3);
  w.item_be16(ITEM_CIPHER, 0x0A0B);
  w.end_items();
  w.be16_at(0, 0xCAFE);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.size(), 18u);
  EXPECT_EQ(Bytes(buf, buf + 21), (Bytes{0xCA, 0xFE, 3, 4, 5, 6, 7, ITEM_STATUS, 3, 1, 2, 3,
                                         ITEM_CIPHER, 2, 0x0A, 0x0B, 0, 0, 0xEE, 0xEE, 0xEE}));
}

// Each write that does not fit in what is left writes nothing and fails the
// writer; later writes that would fit are refused too.
struct OverflowCase {
  const char* name;
  size_t capacity;
  void (*write)(WireWriter&);
};

TEST(WireWriterTest, AWriteThatDoesNotFitWritesNothing) {
  const uint8_t value[4] = {9, 9, 9, 9};
  static const uint8_t* kValue = value;
  const OverflowCase cases[] = {
      {"u8_into_nothing", 0, [](WireWriter& w) { w.u8(1); }},
      {"be16_into_one_byte", 1, [](WireWriter& w) { w.be16(1); }},
      {"be32_into_three", 3, [](WireWriter& w) { w.be32(1); }},
      {"item_value_cut", 5, [](WireWriter& w) { w.item(ITEM_UID, kValue, 4); }},
      {"end_item_into_one_byte", 1, [](WireWriter& w) { w.end_items(); }},
      {"fixed_field_past_the_end", 4, [](WireWriter& w) { w.be16_at(3, 1); }},
      {"value_missing", 8, [](WireWriter& w) { w.item(ITEM_UID, nullptr, 4); }},
  };
  for (const OverflowCase& c : cases) {
    uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    WireWriter w(buf, c.capacity);
    c.write(w);
    EXPECT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.size(), 0u) << c.name;
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0xEE)) << c.name;
    w.u8(1);  // the writer stays failed
    EXPECT_EQ(buf[0], 0xEE) << c.name;
  }
}

TEST(WireWriterTest, AStartPastTheCapacityFails) {
  uint8_t buf[4];
  WireWriter w(buf, sizeof buf, 12);
  EXPECT_FALSE(w.ok());
  WireWriter none(nullptr, 100);
  none.u8(1);
  EXPECT_FALSE(none.ok());
}

TEST(WireReaderTest, ReadsFieldsInOrderAndFailsAtTheEndWithoutMoving) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  WireReader r(data, sizeof data);
  EXPECT_EQ(r.be16(), 0x0102);
  EXPECT_EQ(r.be32(), 0x03040506u);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.be16_at(0), 0x0102);  // fixed fields do not move the position
  EXPECT_EQ(r.position(), 7u);
  EXPECT_EQ(r.remaining(), 2u);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.be32(), 0u);  // two bytes left: nothing read
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 7u);
  EXPECT_EQ(r.u8(), 0);  // failed for good
}

struct ReadFailCase {
  const char* name;
  size_t length;
  bool (*read)(WireReader&);
};

TEST(WireReaderTest, EveryAccessIsCheckedAgainstTheLength) {
  const ReadFailCase cases[] = {
      {"u8_of_nothing", 0, [](WireReader& r) { r.u8(); return r.ok(); }},
      {"be16_of_one_byte", 1, [](WireReader& r) { r.be16(); return r.ok(); }},
      {"bytes_past_the_end", 3, [](WireReader& r) { uint8_t out[4]; return r.bytes(out, 4); }},
      {"skip_past_the_end", 3, [](WireReader& r) { return r.skip(4); }},
      {"seek_past_the_end", 3, [](WireReader& r) { return r.seek(4); }},
      {"fixed_field_past_the_end", 3, [](WireReader& r) { r.be16_at(2); return r.ok(); }},
      {"u8_at_the_end", 3, [](WireReader& r) { r.u8_at(3); return r.ok(); }},
  };
  const uint8_t data[4] = {1, 2, 3, 4};
  for (const ReadFailCase& c : cases) {
    WireReader r(data, c.length);
    EXPECT_FALSE(c.read(r)) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
  }
  WireReader whole(data, 3);
  EXPECT_TRUE(whole.seek(3));  // the end itself is a valid position
  EXPECT_EQ(whole.remaining(), 0u);
}

// The handlers get their lengths as int: a negative one must not turn into
// a huge span, and a null datagram reads as nothing at all.
TEST(WireReaderTest, AReaderOverAnIntLengthTakesNegativeAsEmpty) {
  const uint8_t data[4] = {1, 2, 3, 4};
  struct OverCase {
    const char* name;
    const uint8_t* data;
    int length;
    size_t expected_length;
  } const cases[] = {
      {"whole", data, 4, 4},
      {"cut_short", data, 2, 2},
      {"empty", data, 0, 0},
      {"negative", data, -1, 0},
      {"most_negative", data, -2147483647 - 1, 0},
      {"null", nullptr, 4, 0},
  };
  for (const OverCase& c : cases) {
    WireReader r = WireReader::over(c.data, c.length);
    EXPECT_EQ(r.length(), c.expected_length) << c.name;
    EXPECT_EQ(r.be16_at(0), c.expected_length >= 2 ? 0x0102 : 0) << c.name;
    EXPECT_EQ(r.ok(), c.expected_length >= 2) << c.name;
  }
}

}  // namespace
