/*
 * Draws test pictures straight into an Image's bytes, four per pixel with the fourth set to 0xFF.
 * Rows are stepped by BytesPerRow so any row padding is skipped.
 */
#include "tests/support/TestPictures.h"

#include <cstring>

Image MakeSolidImage(i32 width, i32 height, u8 c0, u8 c1, u8 c2, PixelOrder order) {
  Image image = Image::Allocate(width, height, order);
  FillRect(image, PixelRect{0, 0, width, height}, c0, c1, c2);
  return image;
}

Image MakeTexturedImage(i32 width, i32 height, u32 seed) {
  Image image = Image::Allocate(width, height);
  for (i32 y = 0; y < height; ++y) {
    u8* row = image.MutablePixels() + static_cast<size_t>(y) * image.BytesPerRow();
    for (i32 x = 0; x < width; ++x) {
      // The checker flips every 2 pixels in each direction and adds 0 or 40. With seed 1, pixel
      // (0,0) gets 40, since (0+0+1)%2 is 1.
      const u32 checker = ((x / 2 + y / 2 + seed) % 2) * 40;
      row[x * 4 + 0] = static_cast<u8>((x * 255 / width + checker) & 0xFF);
      row[x * 4 + 1] = static_cast<u8>((y * 255 / height + checker * seed) & 0xFF);
      row[x * 4 + 2] = static_cast<u8>(((x ^ y) * 7 + seed * 31) & 0xFF);
      row[x * 4 + 3] = 0xFF;
    }
  }
  return image;
}

void FillRect(Image& image, const PixelRect& rect, u8 c0, u8 c1, u8 c2) {
  // There is no clipping, so rect must lie inside the image.
  for (i32 y = rect.y; y < rect.y + rect.height; ++y) {
    u8* row = image.MutablePixels() + static_cast<size_t>(y) * image.BytesPerRow();
    for (i32 x = rect.x; x < rect.x + rect.width; ++x) {
      row[x * 4 + 0] = c0;
      row[x * 4 + 1] = c1;
      row[x * 4 + 2] = c2;
      row[x * 4 + 3] = 0xFF;
    }
  }
}

std::vector<int> PixelAt(const Image& image, i32 x, i32 y) {
  const u8* p = image.Row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2]};
}
