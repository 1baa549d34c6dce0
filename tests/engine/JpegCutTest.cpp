#include "engine/JpegCut.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LoopbackCameraServer.h"

namespace {

ByteBuffer Buffer(const std::string& text) { return ByteBuffer(text.data(), static_cast<u32>(text.size())); }

std::string Text(const ByteBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(JpegCutTest, CutsThePictureAndDropsWhatCameBeforeIt) {
  const std::string a = SyntheticJpeg(1);
  const std::string b = SyntheticJpeg(2);
  const std::string thumbed = SyntheticJpegWithThumbnail(3);
  // A broken segment length ahead of the scan: the first FF D9 ends it.
  const std::string odd = std::string("\xFF\xD8\xFF\xE0\x00\x01junk\xFF\xD9", 12);
  struct Case {
    std::string bytes;
    JpegCut cut;
    std::string picture;
    std::string rest;
  };
  const Case cases[] = {
      {MultipartPart(a) + MultipartPart(b), JpegCut::kPicture, a, "\r\n" + MultipartPart(b)},
      {"3fa\r\n" + a + "\r\n", JpegCut::kPicture, a, "\r\n"},  // a chunk-size line goes with it
      {"\xFF\xD8\xFF\xD9tail", JpegCut::kPicture, "\xFF\xD8\xFF\xD9", "tail"},
      {"\xFF\xD8\xD9\xFF\xD9", JpegCut::kPicture, "\xFF\xD8\xD9\xFF\xD9", ""},
      {MultipartPart(thumbed), JpegCut::kPicture, thumbed, "\r\n"},
      {odd + "x", JpegCut::kPicture, odd, "x"},
      {a.substr(0, a.size() - 1), JpegCut::kIncomplete, "", a.substr(0, a.size() - 1)},
      {"--b\r\n\xFF", JpegCut::kIncomplete, "", "--b\r\n\xFF"},  // a start marker may be half here
      // Inside the thumbnail's segment nothing ends the picture yet.
      {thumbed.substr(0, thumbed.size() - 50), JpegCut::kIncomplete, "", thumbed.substr(0, thumbed.size() - 50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 24));
    ByteBuffer buffer = Buffer(c.bytes);
    ByteBuffer picture;
    EXPECT_EQ(CutJpegPicture(buffer, picture), c.cut);
    EXPECT_EQ(Text(picture), c.picture);
    EXPECT_EQ(Text(buffer), c.rest);
  }
}

TEST(JpegCutTest, LimitsWhatIsHeldWithoutAPicture) {
  struct Case {
    std::string bytes;
    JpegCut cut;
  };
  const std::string started = "\xFF\xD8" + std::string(kMaxJpegBufferBytes - 2, 'x');
  const Case cases[] = {
      {std::string(kMaxBytesWithoutJpegStart, 'x'), JpegCut::kIncomplete},
      {std::string(kMaxBytesWithoutJpegStart + 1, 'x'), JpegCut::kNoJpegStart},
      {started, JpegCut::kIncomplete},
      {started + "x", JpegCut::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ByteBuffer buffer = Buffer(c.bytes);
    ByteBuffer picture;
    EXPECT_EQ(CutJpegPicture(buffer, picture), c.cut);
    EXPECT_EQ(buffer.Size(), c.bytes.size());
  }
}

}  // namespace
