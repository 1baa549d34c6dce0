// Arbitrary bytes as a camera's JPEG: the header read, the decoder and what
// the picture then goes through (scaling, encoding, motion detection) must
// stay within their buffers and agree on the picture's size.
#include <cstdint>
#include <cstdlib>

#include "engine/MotionDetector.h"
#include "platform/ImageOps.h"
#include "platform/JpegCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i32 width = 0, height = 0;
  const bool has_header = ReadJpegSize(data, size, &width, &height);
  // Decoding within the limits is the decoder's own business; larger
  // pictures are refused before any allocation. Keep runs quick: decode at
  // most 4 megapixels here.
  if (has_header && static_cast<i64>(width) * height > (i64{1} << 22)) {
    if (width > kMaxImageSide || height > kMaxImageSide ||
        static_cast<i64>(width) * height > kMaxImagePixels) {
      if (DecodeJpeg(data, size).IsValid()) std::abort();
    }
    return 0;
  }
  const Image picture = DecodeJpeg(data, size, PixelOrder::kRGBX);
  if (!picture.IsValid()) return 0;
  if (!has_header || picture.Width() != width || picture.Height() != height) std::abort();

  const Image small = ScaleImage(picture, 31, 17);
  if (!small.IsValid() || small.Width() != 31 || small.Height() != 17) std::abort();
  if (EncodeJpeg(small, 0.5f).empty()) std::abort();

  MotionDetector detector;
  const MotionDetectionOptions options;
  const u32 length = static_cast<u32>(picture.BytesPerRow()) * static_cast<u32>(picture.Height());
  detector.Detect(options, picture.Pixels(), length, width, height, 4);
  if (detector.PreviousMeans().Size() != static_cast<u32>(((width + 31) / 32) * ((height + 31) / 32))) {
    std::abort();
  }
  return 0;
}
