/*
 * Builds and slices Image values. Allocate owns fresh packed pixels through a shared array. Wrap
 * borrows pixels that the caller's owner keeps alive. Crop returns a view that keeps the same
 * owner and row stride. Allocate and Wrap refuse sizes outside the limits, and Crop accepts only
 * rectangles that lie inside an existing picture.
 */
#include "platform/Image.h"

#include <new>

namespace {

// The sides are widened to i64 so that the product cannot overflow: 16384 x 16384 gives 2^28,
// which passes the side test but fails the 2^26 pixel limit.
bool SizeIsAllowed(i64 width, i64 height) {
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

}  // namespace

Image Image::Allocate(i32 width, i32 height, PixelOrder order) {
  if (!SizeIsAllowed(width, height)) return {};
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  std::shared_ptr<u8[]> store(new (std::nothrow) u8[bytes]);
  if (!store) return {};
  Image image;
  // The raw pointer must be taken before store is moved into m_owner, which leaves store empty.
  image.m_pixels = store.get();
  image.m_owner = std::move(store);
  image.m_width = width;
  image.m_height = height;
  image.m_bytes_per_row = static_cast<u32>(width) * 4;
  image.m_order = order;
  return image;
}

Image Image::Wrap(const u8* pixels, i32 width, i32 height, u32 bytes_per_row,
                  std::shared_ptr<const void> owner, PixelOrder order) {
  if (pixels == nullptr || !SizeIsAllowed(width, height) ||
      bytes_per_row < static_cast<u32>(width) * 4) {
    return {};
  }
  Image image;
  image.m_owner = std::move(owner);
  image.m_pixels = pixels;
  image.m_width = width;
  image.m_height = height;
  image.m_bytes_per_row = bytes_per_row;
  image.m_order = order;
  return image;
}

Image Image::Crop(const PixelRect& rect) const {
  // Subtracting rather than adding avoids overflow of x + width: in a picture 100 wide, x 60 with
  // width 50 fails because 60 > 50.
  if (!IsValid() || rect.width < 1 || rect.height < 1 || rect.x < 0 || rect.y < 0 ||
      rect.x > m_width - rect.width || rect.y > m_height - rect.height) {
    return {};
  }
  // The copy keeps the parent's owner and bytes per row, so each row of the view steps over the
  // full parent row.
  Image view = *this;
  view.m_pixels = Row(rect.y) + static_cast<size_t>(rect.x) * 4;
  view.m_width = rect.width;
  view.m_height = rect.height;
  return view;
}
