#include "platform/ImageOps.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

Image ScaleImage(const Image& image, i32 width, i32 height) {
  if (!image.IsValid()) return {};
  Image scaled = Image::Allocate(width, height, image.Order());
  if (!scaled.IsValid()) return {};
  // Every byte of a pixel is filtered alike, so the order of the colours
  // does not matter here. Box filtering averages every source pixel when
  // shrinking, which keeps small pictures free of aliasing.
  const int result = libyuv::ARGBScale(image.Pixels(), static_cast<int>(image.BytesPerRow()),
                                       image.Width(), image.Height(), scaled.MutablePixels(),
                                       static_cast<int>(scaled.BytesPerRow()), width, height,
                                       libyuv::kFilterBox);
  return result == 0 ? scaled : Image();
}

Image ConvertImage(const Image& image, PixelOrder order) {
  if (!image.IsValid()) return {};
  Image converted = Image::Allocate(image.Width(), image.Height(), order);
  if (!converted.IsValid()) return {};
  const int src_stride = static_cast<int>(image.BytesPerRow());
  const int dst_stride = static_cast<int>(converted.BytesPerRow());
  // Swapping the first and third byte is its own inverse, in either direction.
  const int result =
      image.Order() == order
          ? libyuv::ARGBCopy(image.Pixels(), src_stride, converted.MutablePixels(), dst_stride,
                             image.Width(), image.Height())
          : libyuv::ARGBToABGR(image.Pixels(), src_stride, converted.MutablePixels(), dst_stride,
                               image.Width(), image.Height());
  return result == 0 ? converted : Image();
}
