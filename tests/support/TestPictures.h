// Pictures drawn by code for the image, frame-store and motion tests.
#pragma once

#include <vector>

#include "platform/Image.h"

// A packed picture of one colour, given as bytes in memory order (for BGRX,
// c0 is blue).
Image MakeSolidImage(i32 width, i32 height, u8 c0, u8 c1, u8 c2, PixelOrder order = PixelOrder::kBGRX);

// A detailed picture (smooth gradients with a fine checker on top) that
// compresses differently at each JPEG quality.
Image MakeTexturedImage(i32 width, i32 height, u32 seed = 1);

// Fills rect of a packed picture with one colour.
void FillRect(Image& image, const PixelRect& rect, u8 c0, u8 c1, u8 c2);

// The three colour bytes of pixel (x, y).
std::vector<int> PixelAt(const Image& image, i32 x, i32 y);
