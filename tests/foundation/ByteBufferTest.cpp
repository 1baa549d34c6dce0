#include "foundation/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

ByteBuffer Text(const char* text) { return ByteBuffer(text, static_cast<u32>(std::strlen(text))); }

std::string Contents(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(ByteBufferTest, EmptyStatesAndTrailingZero) {
  const ByteBuffer empty;
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.Tag(), 0u);
  EXPECT_EQ(empty.ToHex(), "");

  const ByteBuffer zeros(nullptr, 5);
  ASSERT_NE(zeros.Data(), nullptr);
  EXPECT_EQ(zeros.Size(), 5u);
  for (u32 i = 0; i <= 5; ++i) EXPECT_EQ(zeros.Data()[i], 0) << i;

  // A copy of an empty buffer holds a one-byte array and still compares equal.
  const ByteBuffer copy(empty);
  ASSERT_NE(copy.Data(), nullptr);
  EXPECT_EQ(copy.Size(), 0u);
  EXPECT_EQ(copy.Data()[0], 0);
  EXPECT_TRUE(copy == empty);
  EXPECT_EQ(copy.ToHex(), "");
}

TEST(ByteBufferTest, CopiesOwnTheirBytes) {
  ByteBuffer original = Text("abc");
  ByteBuffer copy(original);
  ByteBuffer assigned;
  assigned = original;
  original.SetByte('z', 0);
  EXPECT_EQ(Contents(copy), "abc");
  EXPECT_EQ(Contents(assigned), "abc");
  EXPECT_FALSE(copy == original);

  assigned = assigned;  // self-assignment keeps the contents
  EXPECT_EQ(Contents(assigned), "abc");

  ByteBuffer moved(std::move(copy));
  EXPECT_EQ(Contents(moved), "abc");
  EXPECT_EQ(copy.Data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is empty

  original.Clear();
  EXPECT_EQ(original.Data(), nullptr);
  EXPECT_EQ(original.Size(), 0u);
}

TEST(ByteBufferTest, AppendKeepsOrderAndTerminator) {
  ByteBuffer buffer;
  buffer.Append("abc", 3);
  EXPECT_EQ(buffer.Size(), 3u);
  buffer.Append(Text("de"));
  EXPECT_EQ(Contents(buffer), "abcde");
  EXPECT_EQ(buffer.Data()[5], 0);

  buffer.Append(buffer);  // appending to itself doubles the contents
  EXPECT_EQ(Contents(buffer), "abcdeabcde");
  buffer.Append(nullptr, 0);
  EXPECT_EQ(buffer.Size(), 10u);
}

TEST(ByteBufferTest, EraseFront) {
  ByteBuffer buffer = Text("abcde");
  buffer.EraseFront(2);
  EXPECT_EQ(Contents(buffer), "cde");
  EXPECT_EQ(buffer.Data()[3], 0);
  buffer.EraseFront(7);
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.EraseFront(1);  // nothing held: nothing happens
  EXPECT_EQ(buffer.Data(), nullptr);
}

TEST(ByteBufferTest, ReadAndWriteWithLengthZeroMeanToTheEnd) {
  ByteBuffer buffer = Text("0123456789");
  char out[16] = {};
  EXPECT_EQ(buffer.Read(out, 0, 3), 7u);
  EXPECT_STREQ(out, "3456789");
  EXPECT_EQ(buffer.Read(out, 0, 10), 0u);
  EXPECT_EQ(buffer.Read(out, 4, 2), 4u);
  EXPECT_EQ(std::string(out, 4), "2345");

  EXPECT_EQ(buffer.Write("xyzxyzxyz", 0, 7), 3u);  // never grows the buffer
  EXPECT_EQ(Contents(buffer), "0123456xyz");
  EXPECT_EQ(buffer.Write("AB", 2, 0), 2u);
  EXPECT_EQ(Contents(buffer), "AB23456xyz");

  // Ranges past the end are cut rather than running off the array.
  EXPECT_EQ(buffer.Read(out, 8, 6), 4u);
  EXPECT_EQ(buffer.Read(out, 1, 11), 0u);
  EXPECT_EQ(buffer.Write("12345678", 8, 6), 4u);
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer.GetU32(7), 0u);
}

TEST(ByteBufferTest, SourceInsideTheBufferItself) {
  // Keeping a part of a buffer: the old array must not be freed before the
  // part is copied out of it.
  ByteBuffer kept = Text("abcdef");
  kept.Set(kept.Data() + 2, 3);
  EXPECT_EQ(Contents(kept), "cde");
  EXPECT_EQ(kept.Data()[3], 0);

  // Overlapping moves within one buffer, either way.
  ByteBuffer shifted = Text("abcdef");
  EXPECT_EQ(shifted.Write(shifted.Data(), 4, 2), 4u);
  EXPECT_EQ(Contents(shifted), "ababcd");
  EXPECT_EQ(shifted.Read(shifted.Data(), 0, 1), 5u);
  EXPECT_EQ(Contents(shifted), "babcdd");
}

TEST(ByteBufferTest, WriteU32IsLittleEndian) {
  ByteBuffer buffer(6);
  EXPECT_EQ(buffer.WriteU32(0x01020304, 1), 4u);
  const u8 expected[] = {0, 4, 3, 2, 1, 0};
  EXPECT_EQ(0, std::memcmp(buffer.Data(), expected, 6));
  EXPECT_EQ(buffer.GetU32(1), 0x01020304u);
  EXPECT_EQ(buffer.WriteU32(1, 3), 0u);  // would not fit
}

TEST(ByteBufferTest, SetResetsTagOnlyWhenAnArrayWasHeld) {
  // Nothing in the system sets a tag, so only the zero tag can be observed;
  // Set on an empty and a full buffer must both leave usable contents.
  ByteBuffer buffer;
  buffer.Set("hi", 2);
  EXPECT_EQ(Contents(buffer), "hi");
  buffer.Set(nullptr, 3);
  EXPECT_EQ(buffer.Size(), 3u);
  EXPECT_EQ(buffer.GetByte(0), 0);
  EXPECT_EQ(buffer.Tag(), 0u);
  EXPECT_EQ(buffer.GetByte(3), 0);  // out of range reads 0
}

TEST(ByteBufferTest, FromHexFollowsStrtoul) {
  struct Case {
    const char* text;
    std::vector<u8> bytes;
  };
  const Case cases[] = {
      {"0aFf1", {0x0a, 0xff}},      // odd last character ignored, case-insensitive
      {"7gg7", {0x07, 0x00}},       // reading stops at the first non-hex digit
      {"", {}},
      {"f", {}},
      {" 7", {0x07}},               // strtoul skips leading blanks
      {"-1", {0xff}},               // and takes a sign
      {"0x", {0x00}},
  };
  for (const auto& c : cases) {
    const ByteBuffer decoded = ByteBuffer::FromHex(c.text);
    ASSERT_EQ(decoded.Size(), c.bytes.size()) << c.text;
    EXPECT_EQ(std::vector<u8>(decoded.Data(), decoded.Data() + decoded.Size()), c.bytes) << c.text;
  }
  EXPECT_EQ(ByteBuffer::FromHex("00ff10").ToHex(), "00ff10");
}

}  // namespace
