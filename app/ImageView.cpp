#include "app/ImageView.h"

#include <QPainter>
#include <QSysInfo>

#include <cstring>
#include <limits>
#include <utility>

#include "engine/FrameStore.h"

QImage PreviewImageOfFrame(const VideoFrame& frame) {
  if (!frame.IsValid()) return {};
  return ImageOfPicture(CropTo4x3(frame.CleanImage()));
}

QImage ImageOfPicture(const Image& picture) {
  if (!picture.IsValid()) return {};
  // Captured pixels are blue, green, red and an ignored byte in memory: on
  // a little-endian machine that is exactly QImage's 0xffRRGGBB word, so the
  // rows are copied as they are. Otherwise the bytes go red first.
  const bool bgrx = picture.Order() == PixelOrder::kBGRX;
  const bool copy_as_is = bgrx && QSysInfo::ByteOrder == QSysInfo::LittleEndian;
  QImage image(picture.Width(), picture.Height(), copy_as_is ? QImage::Format_RGB32 : QImage::Format_RGBX8888);
  if (image.isNull()) return {};
  const size_t row_bytes = static_cast<size_t>(picture.Width()) * 4;
  for (i32 y = 0; y < picture.Height(); ++y) {
    u8* out = image.scanLine(y);
    std::memcpy(out, picture.Row(y), row_bytes);
    if (bgrx && !copy_as_is) {
      for (size_t x = 0; x < row_bytes; x += 4) std::swap(out[x], out[x + 2]);
    }
    // The fourth byte is not part of the picture; QImage wants it opaque.
    for (size_t x = 3; x < row_bytes; x += 4) out[x] = 0xff;
  }
  return image;
}

QImage ImageFromJpeg(const ByteBuffer& jpeg) {
  QImage image;
  if (jpeg.Size() == 0 || jpeg.Size() > static_cast<u32>(std::numeric_limits<int>::max())) return image;
  image.loadFromData(jpeg.Data(), static_cast<int>(jpeg.Size()), "JPEG");
  return image;
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::SetImage(QImage image) {
  m_image = std::move(image);
  update();
}

void ImageView::DrawImage(QPainter& painter) {
  const QRectF area(0, 0, width(), height());
  if (m_image.isNull()) {
    painter.fillRect(area, QColor(32, 32, 32));
  } else {
    painter.drawImage(area, m_image);
  }
}

void ImageView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  DrawImage(painter);
}
