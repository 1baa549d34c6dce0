// A picture in memory: rows of 32-bit pixels (three colour bytes and one
// ignored byte). Copies share the pixels, which are reference counted and
// freed with the last copy; a crop is a view into the same pixels.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/Types.h"

// Which colour each of the first three bytes of a pixel holds, in memory
// order. Capture and decoding give blue first; the bitmaps that motion
// detection reads give red first.
enum class PixelOrder : u8 { kBGRX, kRGBX };

// A rectangle in pixels; x and y count from the top-left corner.
struct PixelRect {
  i32 x = 0;
  i32 y = 0;
  i32 width = 0;
  i32 height = 0;
};

// Pictures larger than this are refused, whatever asks for them: a decoded
// JPEG, a scaled copy or a new bitmap. A side of 16384 pixels, and no more
// than 64 megapixels (256 MiB of pixels) in all.
constexpr i32 kMaxImageSide = 16384;
constexpr i64 kMaxImagePixels = i64{1} << 26;

class Image {
 public:
  Image() = default;  // no picture

  // New pixels in packed rows (width x 4 bytes each), contents undefined.
  // No picture when a side is below 1 or the size is over the limits above,
  // or when the memory cannot be had.
  static Image Allocate(i32 width, i32 height, PixelOrder order = PixelOrder::kBGRX);

  // Pixels that live elsewhere (a capture buffer, say): owner keeps them
  // alive for as long as any copy of the image exists. No picture when the
  // geometry does not make sense.
  static Image Wrap(const u8* pixels, i32 width, i32 height, u32 bytes_per_row,
                    std::shared_ptr<const void> owner, PixelOrder order = PixelOrder::kBGRX);

  bool IsValid() const { return m_pixels != nullptr; }
  i32 Width() const { return m_width; }
  i32 Height() const { return m_height; }
  u32 BytesPerRow() const { return m_bytes_per_row; }
  PixelOrder Order() const { return m_order; }
  const u8* Pixels() const { return m_pixels; }
  const u8* Row(i32 y) const { return m_pixels + static_cast<size_t>(y) * m_bytes_per_row; }
  // Writable pixels, for the code that has just made the image.
  u8* MutablePixels() { return const_cast<u8*>(m_pixels); }
  // True when rows follow each other with no gap (bytes per row = width x 4).
  bool IsPacked() const { return m_bytes_per_row == static_cast<u32>(m_width) * 4; }

  // A view of rect (which must lie inside the picture) sharing these pixels;
  // no picture when it does not lie inside or is empty.
  Image Crop(const PixelRect& rect) const;

 private:
  std::shared_ptr<const void> m_owner;
  const u8* m_pixels = nullptr;
  i32 m_width = 0;
  i32 m_height = 0;
  u32 m_bytes_per_row = 0;
  PixelOrder m_order = PixelOrder::kBGRX;
};
