// Scaling and pixel conversion of pictures. Every result is a new picture of
// its own; none when the size is refused (Image.h) or the memory cannot be had.
#pragma once

#include "platform/Image.h"

// The whole picture stretched (or shrunk) to exactly width x height; the
// aspect ratio is not kept.
Image ScaleImage(const Image& image, i32 width, i32 height);

// A packed copy of the picture with its pixels in the given order, the form
// that the motion detector reads (red first).
Image ConvertImage(const Image& image, PixelOrder order);
