/*
 * Checks Base64Encode and Base64Decode against fixed pairs both ways, then checks that decoding
 * keeps what it read before the first '=' or non-alphabet character.
 */
#include "engine/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Text(const ByteBuffer& buffer) {
  // An empty buffer yields an empty string without reading Data().
  return buffer.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"admin:secret", "YWUkaM59x0YpbvG0"},  {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain.data(), static_cast<u32>(plain.size())), encoded);
    EXPECT_EQ(Text(Base64Decode(encoded)), plain);
  }
  // A null source encodes to an empty string even when a nonzero length is given.
  EXPECT_EQ(Base64Encode(nullptr, 5), "");
}

TEST(Base64Test, DecodingStopsAtPaddingOrAForeignCharacter) {
  // Unpadded input still decodes: "Zm9vYg" gives "foob".
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v=YmFy", "foo"}, {"Zm9v!YmFy", "foo"}, {"Zm9v\nYmFy", "foo"}, {"Zm9vYg", "foob"}, {"=", ""},
  };
  for (const auto& [text, plain] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Text(Base64Decode(text)), plain);
  }
}

}  // namespace
