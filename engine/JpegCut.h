// Cutting whole JPEG pictures out of the bytes a network camera sends: a
// multipart stream, a single JPEG reply or a chunked body alike. Pictures are
// found by their start and end markers alone, never by Content-Length
// headers or multipart boundaries.
#pragma once

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

// More bytes than this without a picture start: the camera is not sending JPEG.
inline constexpr u32 kMaxBytesWithoutJpegStart = 1024;
// A picture that has not ended within more than this many buffered bytes is
// refused, and no more than this is ever held waiting.
inline constexpr u32 kMaxJpegBufferBytes = 2097152;

enum class JpegCut {
  kPicture,      // a whole picture was cut out of the buffer
  kIncomplete,   // wait for more bytes
  kNoJpegStart,  // no FF D8 within more than kMaxBytesWithoutJpegStart bytes
  kTooLarge,     // a picture started but did not end within kMaxJpegBufferBytes
};

// Cuts every whole picture out of buffer and gives the newest, the last to
// end; the older ones are dropped with everything before the end of the
// newest (boundary lines, part headers, chunk-size lines go with them). A
// reader that fell behind (a stall, a camera sending pictures in bursts) is
// level with the camera again after one call, and only a picture that has
// not ended can fill the buffer. A picture runs from an FF D8 through the
// FF D9 that ends it; marker segments ahead of the image data are stepped
// over by their length, so a thumbnail embedded in an APP segment does not
// end the picture early. Without a whole picture the buffer is left as it
// is.
JpegCut CutNewestJpegPicture(ByteBuffer& buffer, ByteBuffer& picture);
