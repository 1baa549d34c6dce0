/*
 * Tests JPEG encoding and decoding, the size limits of decoded and allocated images, cropped views
 * that share their parent's pixels, the clipping of a video frame's clean rectangle, and scaling
 * and pixel-order conversion. WithAnnouncedSize edits a real JPEG header so that decoding can be
 * tried against sizes far larger than its data, and ExpectNear compares colour bytes with a
 * tolerance, because JPEG is lossy and scaling filters round.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/Image.h"
#include "platform/ImageOps.h"
#include "platform/JpegCodec.h"
#include "platform/VideoFrame.h"
#include "tests/support/TestPictures.h"

namespace {

// Rewrites the size in the first start-of-frame marker of a JPEG.
std::vector<u8> WithAnnouncedSize(std::vector<u8> jpeg, int width, int height) {
  // The bound i + 9 < size keeps the last written byte, at i + 8, inside the buffer.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // A baseline or progressive start-of-frame marker holds a two-byte length and a precision
    // byte, then the height and width as big-endian 16-bit values at offsets 5 to 8.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<u8>(height >> 8);
      jpeg[i + 6] = static_cast<u8>(height);
      jpeg[i + 7] = static_cast<u8>(width >> 8);
      jpeg[i + 8] = static_cast<u8>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no start-of-frame marker";
  return jpeg;
}

// Compares channel by channel and names the failing byte index, so a colour swap shows up as a
// large difference in bytes 0 and 2.
void ExpectNear(const std::vector<int>& got, const std::vector<int>& want, int tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "byte " << i;
}

TEST(JpegCodecTest, RoundTripKeepsColoursInEitherOrder) {
  // Left half red, right half blue, written as BGRX.
  Image picture = MakeSolidImage(64, 48, 0, 0, 255);
  FillRect(picture, PixelRect{32, 0, 32, 48}, 255, 0, 0);
  const std::vector<u8> jpeg = EncodeJpeg(picture, 0.9f);
  ASSERT_FALSE(jpeg.empty());
  i32 w = 0, h = 0;
  ASSERT_TRUE(ReadJpegSize(jpeg.data(), jpeg.size(), &w, &h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);

  struct Case {
    PixelOrder order;
    std::vector<int> left, right;
  };
  for (const Case& c : {Case{PixelOrder::kBGRX, {0, 0, 255}, {255, 0, 0}},
                        Case{PixelOrder::kRGBX, {255, 0, 0}, {0, 0, 255}}}) {
    // The same encoded data decodes to either order, and only the byte positions change: red is
    // {0,0,255} in BGRX and {255,0,0} in RGBX.
    const Image decoded = DecodeJpeg(jpeg.data(), jpeg.size(), c.order);
    ASSERT_TRUE(decoded.IsValid());
    EXPECT_EQ(decoded.Width(), 64);
    EXPECT_EQ(decoded.Height(), 48);
    EXPECT_EQ(decoded.Order(), c.order);
    ExpectNear(PixelAt(decoded, 8, 24), c.left, 12);
    ExpectNear(PixelAt(decoded, 56, 24), c.right, 12);
  }

  // An RGBX picture encodes to the same colours as its BGRX twin.
  const Image rgb = ConvertImage(picture, PixelOrder::kRGBX);
  const std::vector<u8> rgb_jpeg = EncodeJpeg(rgb, 0.9f);
  // With no order given, the red half comes back as the BGRX bytes, so encoding an RGBX picture
  // kept its colours.
  const Image back = DecodeJpeg(rgb_jpeg.data(), rgb_jpeg.size());
  ASSERT_TRUE(back.IsValid());
  ExpectNear(PixelAt(back, 8, 24), {0, 0, 255}, 12);
}

TEST(JpegCodecTest, QualityRisesWithTheFactorAndZeroIsTheSmallest) {
  struct Case {
    float factor;
    int quality;
  };
  // The factor is scaled by 100 and clamped to 1..100: 0.004 gives 0.4 and lands on 1, values
  // below 0 and NaN give 1, and values above 1 give 100.
  for (const Case& c : {Case{0.0f, 1}, Case{0.004f, 1}, Case{0.5f, 50}, Case{1.0f, 100},
                        Case{-2.0f, 1}, Case{7.0f, 100},
                        Case{std::numeric_limits<float>::quiet_NaN(), 1}}) {
    EXPECT_EQ(JpegQualityFromFactor(c.factor), c.quality) << c.factor;
  }
  // Each of the 101 steps from 0.00 to 1.00 must give a quality no lower than the step before it.
  for (int i = 1; i <= 100; ++i) {
    EXPECT_GE(JpegQualityFromFactor(i / 100.0f), JpegQualityFromFactor((i - 1) / 100.0f));
  }

  // A textured picture makes the file size depend on quality, where a solid colour would compress
  // to almost the same size at every factor.
  const Image picture = MakeTexturedImage(160, 120);
  const size_t smallest = EncodeJpeg(picture, 0.0f).size();
  const size_t middle = EncodeJpeg(picture, 0.5f).size();
  const size_t best = EncodeJpeg(picture, 1.0f).size();
  EXPECT_GT(smallest, 0u);
  EXPECT_LT(smallest, middle);
  EXPECT_LT(middle, best);
}

TEST(JpegCodecTest, RefusesWhatIsNotAJpegOrTooLarge) {
  const std::vector<u8> jpeg = EncodeJpeg(MakeTexturedImage(32, 32), 0.5f);
  ASSERT_FALSE(jpeg.empty());
  const std::vector<u8> text = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
  EXPECT_FALSE(DecodeJpeg(text.data(), text.size()).IsValid());
  EXPECT_FALSE(DecodeJpeg(nullptr, 0).IsValid());
  // Twenty bytes stop inside the header, before any image data.
  EXPECT_FALSE(DecodeJpeg(jpeg.data(), 20).IsValid());  // cut inside the header

  // Sizes announced by the header: the limit is 16384 a side and 64
  // megapixels in all; nothing beyond is decoded, whatever the data holds.
  struct Case {
    int width, height;
    bool decodes;
  };
  // 16384 x 4096 is exactly 67,108,864 pixels, the total limit, so one more row fails; 16385 wide
  // and 20000 high break the side limit alone. ReadJpegSize still reports the patched size even
  // when decoding refuses it.
  for (const Case& c : {Case{16384, 8, true}, Case{16385, 8, false}, Case{8, 20000, false},
                        Case{16384, 4096, true}, Case{16384, 4097, false},
                        Case{16384, 16384, false}}) {
    const std::vector<u8> patched = WithAnnouncedSize(jpeg, c.width, c.height);
    i32 w = 0, h = 0;
    ASSERT_TRUE(ReadJpegSize(patched.data(), patched.size(), &w, &h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    const Image decoded = DecodeJpeg(patched.data(), patched.size());
    EXPECT_EQ(decoded.IsValid(), c.decodes) << c.width << " x " << c.height;
    if (decoded.IsValid()) {
      EXPECT_EQ(decoded.Width(), c.width);
    }
  }

  // A JPEG whose data ends early still shows what arrived.
  const std::vector<u8> whole = EncodeJpeg(MakeTexturedImage(320, 240), 0.5f);
  // Cutting the data to two thirds keeps the header and part of the scan, and that is enough for a
  // valid image.
  EXPECT_TRUE(DecodeJpeg(whole.data(), whole.size() * 2 / 3).IsValid());
}

TEST(JpegCodecTest, LoadsFilesAndRefusesOthers) {
  // The process ID keeps parallel test runs from sharing the folder.
  const std::string folder = ::testing::TempDir() + "/jpeg_files_" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::vector<u8> jpeg = EncodeJpeg(MakeSolidImage(40, 30, 10, 200, 30), 0.8f);
  std::ofstream(folder + "/good.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  std::ofstream(folder + "/text.jpg") << "plain text";
  std::ofstream(folder + "/empty.jpg");

  const Image good = LoadJpegFile(folder + "/good.jpg");
  ASSERT_TRUE(good.IsValid());
  EXPECT_EQ(good.Width(), 40);
  ExpectNear(PixelAt(good, 20, 15), {10, 200, 30}, 8);
  EXPECT_FALSE(LoadJpegFile(folder + "/text.jpg").IsValid());
  EXPECT_FALSE(LoadJpegFile(folder + "/empty.jpg").IsValid());
  EXPECT_FALSE(LoadJpegFile(folder + "/missing.jpg").IsValid());
  EXPECT_FALSE(LoadJpegFile(folder).IsValid());  // a directory
  std::filesystem::remove_all(folder);
}

TEST(ImageTest, CropSharesPixelsAndStaysInside) {
  const Image picture = MakeTexturedImage(100, 80);
  const Image crop = picture.Crop(PixelRect{10, 20, 30, 40});
  ASSERT_TRUE(crop.IsValid());
  // A 100-pixel row is 400 bytes, so the view at (10, 20) starts 20 * 400 + 10 * 4 = 8040 bytes in
  // and keeps the parent's stride, which makes it not packed.
  EXPECT_EQ(crop.Pixels(), picture.Pixels() + 20 * 400 + 10 * 4);
  EXPECT_EQ(crop.BytesPerRow(), 400u);
  EXPECT_FALSE(crop.IsPacked());
  const Image inner = crop.Crop(PixelRect{5, 5, 25, 35});
  EXPECT_EQ(PixelAt(inner, 0, 0), PixelAt(picture, 15, 25));
  // A crop is bounded by the view, not the parent: 5 + 26 = 31 passes the view's 30 columns.
  EXPECT_FALSE(crop.Crop(PixelRect{5, 5, 26, 35}).IsValid());

  // Each rectangle starts outside, runs one past an edge or is empty; x = 2147483647 with a width
  // of 2 overflows a 32-bit sum, so the bound check must not wrap.
  for (const PixelRect& outside : {PixelRect{-1, 0, 10, 10}, PixelRect{0, -1, 10, 10},
                                   PixelRect{91, 0, 10, 10}, PixelRect{0, 71, 10, 10},
                                   PixelRect{0, 0, 0, 10}, PixelRect{0, 0, 10, 0},
                                   PixelRect{2147483647, 0, 2, 2}}) {
    EXPECT_FALSE(picture.Crop(outside).IsValid()) << outside.x << "," << outside.y;
  }
  EXPECT_TRUE(picture.Crop(PixelRect{0, 0, 100, 80}).IsValid());
}

TEST(ImageTest, AllocateAndWrapRefuseBadSizes) {
  EXPECT_FALSE(Image::Allocate(0, 10).IsValid());
  EXPECT_FALSE(Image::Allocate(10, -1).IsValid());
  EXPECT_FALSE(Image::Allocate(16385, 1).IsValid());
  // Each side is within 16384, but 16384 * 16384 is far beyond the 64-megapixel total.
  EXPECT_FALSE(Image::Allocate(16384, 16384).IsValid());
  u8 pixels[64] = {};
  // Four BGRX pixels need 16 bytes per row, so a stride of 15 makes rows overlap; a stride of 32
  // adds padding, and two such rows fill the 64-byte buffer.
  EXPECT_FALSE(Image::Wrap(pixels, 4, 2, 15, nullptr).IsValid());  // rows overlap
  EXPECT_FALSE(Image::Wrap(nullptr, 4, 2, 16, nullptr).IsValid());
  EXPECT_TRUE(Image::Wrap(pixels, 4, 2, 32, nullptr).IsValid());
}

TEST(ImageTest, VideoFrameClipsItsCleanRectangle) {
  struct Case {
    PixelRect clean;
    bool valid;
    PixelRect expected;
  };
  // The clean rectangle is clipped to the 64 x 48 image: negative corners move to 0, and a huge
  // size from (60, 40) shrinks to 4 x 8 without overflowing; a rectangle that starts at the right
  // edge or has no area leaves the frame invalid.
  for (const Case& c : {Case{{0, 0, 64, 48}, true, {0, 0, 64, 48}},
                        Case{{4, 2, 56, 44}, true, {4, 2, 56, 44}},
                        Case{{-8, -8, 100, 100}, true, {0, 0, 64, 48}},
                        Case{{60, 40, 2147483647, 2147483647}, true, {60, 40, 4, 8}},
                        Case{{64, 0, 10, 10}, false, {}}, Case{{0, 0, 0, 0}, false, {}}}) {
    const VideoFrame frame(MakeTexturedImage(64, 48), c.clean);
    ASSERT_EQ(frame.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(frame.CleanRect().x, c.expected.x);
    EXPECT_EQ(frame.CleanRect().y, c.expected.y);
    EXPECT_EQ(frame.CleanRect().width, c.expected.width);
    EXPECT_EQ(frame.CleanRect().height, c.expected.height);
    const Image picture = frame.CleanImage();
    EXPECT_EQ(picture.Width(), c.expected.width);
    // Rows of 64 pixels are 256 bytes, so the clean image is a view into the frame's own buffer at
    // the clipped corner.
    EXPECT_EQ(picture.Pixels(), frame.BaseAddress() + c.expected.y * 256 + c.expected.x * 4);
  }

  // The last copy frees the pixels: the frame keeps its buffer alive.
  VideoFrame copy;
  {
    const VideoFrame frame(MakeSolidImage(8, 8, 1, 2, 3));
    copy = frame;
  }
  EXPECT_EQ(PixelAt(copy.CleanImage(), 7, 7), (std::vector<int>{1, 2, 3}));
}

TEST(ImageOpsTest, ScaleGivesExactSizeFromTheViewOnly) {
  // Left half red, right half blue (BGRX); scaling the right half's view
  // must read no pixel of the left half.
  Image picture = MakeSolidImage(200, 100, 0, 0, 255);
  // In BGRX bytes the left half is red, {0,0,255}, and the right half is blue, {255,0,0}.
  FillRect(picture, PixelRect{100, 0, 100, 100}, 255, 0, 0);
  const Image right = picture.Crop(PixelRect{100, 0, 100, 100});

  struct Case {
    int width, height;
  };
  // The sizes cover enlarging, shrinking, a single pixel, the same size and unequal factors per
  // axis.
  for (const Case& c : {Case{427, 320}, Case{55, 55}, Case{1, 1}, Case{100, 100}, Case{3, 250}}) {
    const Image scaled = ScaleImage(right, c.width, c.height);
    ASSERT_TRUE(scaled.IsValid());
    EXPECT_EQ(scaled.Width(), c.width);
    EXPECT_EQ(scaled.Height(), c.height);
    EXPECT_TRUE(scaled.IsPacked());
    // The scaler's filter weights lose up to 2 of a full 255.
    ExpectNear(PixelAt(scaled, 0, 0), {255, 0, 0}, 2);
    // Both far corners must stay blue; a sample taken from beyond the view's left edge would mix
    // in red.
    ExpectNear(PixelAt(scaled, c.width - 1, c.height - 1), {255, 0, 0}, 2);
  }
  EXPECT_FALSE(ScaleImage(right, 0, 10).IsValid());
  EXPECT_FALSE(ScaleImage(right, 20000, 10).IsValid());
  EXPECT_FALSE(ScaleImage(Image(), 10, 10).IsValid());
}

TEST(ImageOpsTest, ConvertPutsRedFirst) {
  // The source is a 3 x 2 view with padded rows, so the conversion also has to repack them.
  const Image picture = MakeSolidImage(5, 3, 10, 20, 30).Crop(PixelRect{1, 1, 3, 2});
  const Image rgb = ConvertImage(picture, PixelOrder::kRGBX);
  ASSERT_TRUE(rgb.IsValid());
  EXPECT_TRUE(rgb.IsPacked());
  EXPECT_EQ(rgb.Order(), PixelOrder::kRGBX);
  EXPECT_EQ(PixelAt(rgb, 2, 1), (std::vector<int>{30, 20, 10}));
  // Converting to the order the image already has keeps the bytes, and converting back to BGRX
  // restores them.
  EXPECT_EQ(PixelAt(ConvertImage(rgb, PixelOrder::kRGBX), 0, 0), (std::vector<int>{30, 20, 10}));
  EXPECT_EQ(PixelAt(ConvertImage(rgb, PixelOrder::kBGRX), 0, 0), (std::vector<int>{10, 20, 30}));
}

}  // namespace
