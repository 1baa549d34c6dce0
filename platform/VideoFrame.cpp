/*
 * Builds a frame from an image buffer, clipping the clean rectangle to it, so a frame either has
 * no buffer or has a non-empty rectangle inside its buffer.
 */
#include "platform/VideoFrame.h"

#include <algorithm>

VideoFrame::VideoFrame(Image buffer)
    : VideoFrame(buffer, PixelRect{0, 0, buffer.Width(), buffer.Height()}) {}

VideoFrame::VideoFrame(Image buffer, const PixelRect& clean_rect) {
  if (!buffer.IsValid()) return;
  // Clip in 64 bits so that no rectangle a capture back-end reports can overflow.
  const i64 x0 = std::clamp<i64>(clean_rect.x, 0, buffer.Width());
  const i64 y0 = std::clamp<i64>(clean_rect.y, 0, buffer.Height());
  const i64 x1 = std::clamp<i64>(i64{clean_rect.x} + clean_rect.width, x0, buffer.Width());
  const i64 y1 = std::clamp<i64>(i64{clean_rect.y} + clean_rect.height, y0, buffer.Height());
  // An empty clip leaves both members default and IsValid false. For example, x 790 and width 50
  // on an 800-wide buffer give x0 790 and x1 800, so the width is 10; a negative width clamps x1
  // up to x0 and is empty.
  if (x1 <= x0 || y1 <= y0) return;
  m_clean_rect = PixelRect{static_cast<i32>(x0), static_cast<i32>(y0), static_cast<i32>(x1 - x0),
                           static_cast<i32>(y1 - y0)};
  m_buffer = std::move(buffer);
}
