// One captured picture as the capture layer hands it to the frame store:
// BGRX rows with their width, height and bytes per row, and the clean
// rectangle, the part of the buffer that holds the picture. A VideoFrame is a
// counted reference: copies share the pixels and the last one frees them.
#pragma once

#include "platform/Image.h"

class VideoFrame {
 public:
  VideoFrame() = default;  // none
  // The frame of a whole buffer; its clean rectangle is the whole buffer.
  explicit VideoFrame(Image buffer);
  // A buffer whose picture is only clean_rect; the rectangle is clipped to
  // the buffer, and a frame whose clipped rectangle is empty is none.
  VideoFrame(Image buffer, const PixelRect& clean_rect);

  bool IsValid() const { return m_buffer.IsValid(); }
  i32 Width() const { return m_buffer.Width(); }
  i32 Height() const { return m_buffer.Height(); }
  u32 BytesPerRow() const { return m_buffer.BytesPerRow(); }
  const u8* BaseAddress() const { return m_buffer.Pixels(); }
  const PixelRect& CleanRect() const { return m_clean_rect; }

  // The picture: the clean rectangle of the buffer, sharing its pixels.
  Image CleanImage() const { return m_buffer.Crop(m_clean_rect); }

 private:
  Image m_buffer;
  PixelRect m_clean_rect;
};
