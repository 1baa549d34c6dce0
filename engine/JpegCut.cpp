#include "engine/JpegCut.h"

#include <cstring>

namespace {

// Offset of the first byte pair FF second at or after from, or -1.
i64 FindPair(const u8* data, u32 size, u32 from, u8 second) {
  u32 at = from;
  while (at + 1 < size) {
    const void* ff = std::memchr(data + at, 0xFF, size - 1 - at);
    if (ff == nullptr) return -1;
    at = static_cast<u32>(static_cast<const u8*>(ff) - data);
    if (data[at + 1] == second) return at;
    ++at;
  }
  return -1;
}

// Offset just past the FF D9 that ends the picture starting at start, or 0
// while that end has not arrived. The segments ahead of the first scan carry
// their lengths, and are stepped over so that nothing inside them (an EXIF
// thumbnail is a whole JPEG) is taken for the end. From the scan on, and for
// any header that does not parse, the first FF D9 is the end: compressed data
// never holds one.
u32 FindPictureEnd(const u8* data, u32 size, u32 start) {
  u32 at = start + 2;
  for (;;) {
    if (at + 1 >= size) return 0;
    if (data[at] != 0xFF) break;
    const u8 marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte ahead of a marker
      ++at;
      continue;
    }
    if (marker == 0xD9) return at + 2;
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) break;
    if (at + 3 >= size) return 0;
    const u32 length = (u32{data[at + 2]} << 8) | data[at + 3];
    if (length < 2) break;
    if (marker == 0xDA) {
      at += 2 + length;
      break;
    }
    at += 2 + length;
  }
  const i64 end = FindPair(data, size, at < size ? at : size, 0xD9);
  return end < 0 ? 0 : static_cast<u32>(end) + 2;
}

}  // namespace

JpegCut CutJpegPicture(ByteBuffer& buffer, ByteBuffer& picture) {
  const u8* data = buffer.Data();
  const u32 size = buffer.Size();
  const i64 start = data == nullptr ? -1 : FindPair(data, size, 0, 0xD8);
  if (start < 0) return size > kMaxBytesWithoutJpegStart ? JpegCut::kNoJpegStart : JpegCut::kIncomplete;
  const u32 end = FindPictureEnd(data, size, static_cast<u32>(start));
  if (end == 0) return size > kMaxJpegBufferBytes ? JpegCut::kTooLarge : JpegCut::kIncomplete;
  picture.Set(data + start, end - static_cast<u32>(start));
  buffer.EraseFront(end);
  return JpegCut::kPicture;
}
