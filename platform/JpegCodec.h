// JPEG decoding and encoding of pictures. Decoding refuses pictures beyond
// the limits of Image.h before it allocates anything, so a JPEG that
// announces an enormous size costs nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/Image.h"

// The picture size that a JPEG's header announces, without decoding it.
// False for bytes that are not a JPEG.
bool ReadJpegSize(const u8* bytes, size_t size, i32* width, i32* height);

// The decoded picture, or none for bytes that are not a JPEG, a JPEG that
// cannot be decoded, or one over the size limits. A JPEG whose data ends
// early decodes to what it holds (the rest is grey), as image viewers show it.
Image DecodeJpeg(const u8* bytes, size_t size, PixelOrder order = PixelOrder::kBGRX);

// Reads a JPEG file (at most kMaxJpegFileBytes) and decodes it; none when the
// file cannot be read or is not a JPEG.
constexpr size_t kMaxJpegFileBytes = size_t{64} << 20;
Image LoadJpegFile(const std::string& path, PixelOrder order = PixelOrder::kBGRX);

// Encodes the picture as a baseline JPEG (4:2:0). quality runs from 0.0, the
// strongest compression and smallest file, to 1.0, the best picture; values
// outside are taken as the nearest end. Empty on failure.
std::vector<u8> EncodeJpeg(const Image& image, float quality);

// The encoder's 1 to 100 quality for a quality of 0.0 to 1.0: rising with it,
// 0.0 giving 1.
int JpegQualityFromFactor(float quality);
