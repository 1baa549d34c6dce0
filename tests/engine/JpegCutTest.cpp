#include "engine/JpegCut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/LoopbackCameraServer.h"

namespace {

ByteBuffer Buffer(const std::string& text) { return ByteBuffer(text.data(), static_cast<u32>(text.size())); }

std::string Text(const ByteBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(JpegCutTest, CutsTheNewestPictureAndDropsWhatCameBeforeIt) {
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
      // Several whole pictures: the newest alone comes out, nothing whole stays.
      {MultipartPart(a) + MultipartPart(b), JpegCut::kPicture, b, "\r\n"},
      {MultipartPart(a) + MultipartPart(thumbed) + MultipartPart(b).substr(0, 60), JpegCut::kPicture, thumbed,
       "\r\n" + MultipartPart(b).substr(0, 60)},
      {"\xFF\xD8\xFF\xD9\xFF\xD8\x01\xFF\xD9\xFF", JpegCut::kPicture, "\xFF\xD8\x01\xFF\xD9", "\xFF"},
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
    EXPECT_EQ(CutNewestJpegPicture(buffer, picture), c.cut);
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
    EXPECT_EQ(CutNewestJpegPicture(buffer, picture), c.cut);
    EXPECT_EQ(buffer.Size(), c.bytes.size());
  }
}

// However the bytes are split into reads, as long as no read ends more than
// one picture, each picture comes out once, whole and in order: a split
// inside a part header, between the two bytes of a marker, inside an
// embedded thumbnail or right at an end.
TEST(JpegCutTest, AStreamSplitAnywhereGivesEachPictureOnce) {
  std::vector<std::string> pictures;
  std::string stream = "HTTP/1.1 200 OK\r\n\r\n";
  std::vector<size_t> ends;
  size_t thumbnail_end = 0;  // just past the thumbnail's own FF D9
  for (u32 i = 0; i < 4; ++i) {
    pictures.push_back(i == 2 ? SyntheticJpegWithThumbnail(i) : SyntheticJpeg(i, 100 + 300 * i));
    const std::string part = MultipartPart(pictures.back());
    const size_t picture_at = stream.size() + part.find(pictures.back());
    if (i == 2) thumbnail_end = picture_at + pictures.back().find("\xFF\xD9") + 2;
    stream += part;
    ends.push_back(picture_at + pictures.back().size());
  }
  // Each read ends this many bytes from a picture's end (negative: before it).
  const long shifts[] = {-60, -2, -1, 0, 1, 2, 30};
  for (const long shift : shifts) {
    for (const long inside_thumbnail : {0L, -1L, 1L}) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << ", thumbnail " << inside_thumbnail);
      std::vector<size_t> splits;
      for (const size_t end : ends) splits.push_back(static_cast<size_t>(static_cast<long>(end) + shift));
      // A read that ends inside the picture with the thumbnail, short of its end.
      if (inside_thumbnail != 0) splits.push_back(static_cast<size_t>(static_cast<long>(thumbnail_end) + inside_thumbnail));
      splits.push_back(stream.size());
      std::sort(splits.begin(), splits.end());
      ByteBuffer buffer;
      std::vector<std::string> cut;
      size_t from = 0;
      for (const size_t split : splits) {
        const size_t to = std::min(split, stream.size());
        if (to > from) buffer.Append(stream.data() + from, static_cast<u32>(to - from));
        from = std::max(from, to);
        ByteBuffer picture;
        const JpegCut result = CutNewestJpegPicture(buffer, picture);
        ASSERT_TRUE(result == JpegCut::kPicture || result == JpegCut::kIncomplete);
        if (result == JpegCut::kPicture) cut.push_back(Text(picture));
      }
      EXPECT_EQ(cut, pictures);
      ByteBuffer picture;
      EXPECT_EQ(CutNewestJpegPicture(buffer, picture), JpegCut::kIncomplete);
    }
  }
}

}  // namespace
