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

// Finds the first whole picture at or after from: its start and the offset
// just past its end. Otherwise what a cut of the bytes from there would say.
JpegCut FindPicture(const u8* data, u32 size, u32 from, u32& start, u32& end) {
  const i64 found = data == nullptr ? -1 : FindPair(data, size, from, 0xD8);
  if (found < 0) return size - from > kMaxBytesWithoutJpegStart ? JpegCut::kNoJpegStart : JpegCut::kIncomplete;
  start = static_cast<u32>(found);
  end = FindPictureEnd(data, size, start);
  if (end == 0) return size - from > kMaxJpegBufferBytes ? JpegCut::kTooLarge : JpegCut::kIncomplete;
  return JpegCut::kPicture;
}

}  // namespace

JpegCut CutNewestJpegPicture(ByteBuffer& buffer, ByteBuffer& picture) {
  const u8* data = buffer.Data();
  const u32 size = buffer.Size();
  u32 start = 0, end = 0, newest_start = 0, newest_end = 0;
  JpegCut cut = FindPicture(data, size, 0, start, end);
  if (cut != JpegCut::kPicture) return cut;
  // The buffer is erased once, after the last whole picture: cutting the
  // pictures one by one would move the rest of the buffer each time.
  while (cut == JpegCut::kPicture) {
    newest_start = start;
    newest_end = end;
    cut = FindPicture(data, size, newest_end, start, end);
  }
  picture.Set(data + newest_start, newest_end - newest_start);
  buffer.EraseFront(newest_end);
  return JpegCut::kPicture;
}
