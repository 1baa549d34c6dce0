// ImageView: a preview picture in the preferences window. It shows the last
// picture it was given stretched over its whole area (previews arrive cut to
// 4:3 and the view keeps that shape), or a dark area before the first one.
// Pictures come from the selected camera's frames (PreviewImageOfFrame) or a
// network camera's JPEG (ImageFromJpeg).
#pragma once

#include <QImage>
#include <QWidget>

#include "foundation/ByteBuffer.h"
#include "platform/Image.h"
#include "platform/VideoFrame.h"

// The frame's picture (its clean rectangle) cut to its 4:3 centre, copied
// into an image of its own; a null image when there is no frame.
QImage PreviewImageOfFrame(const VideoFrame& frame);
// The whole picture, copied into an image of its own; a null image when
// there is no picture.
QImage ImageOfPicture(const Image& picture);
// The picture of one JPEG; a null image when it does not decode.
QImage ImageFromJpeg(const ByteBuffer& jpeg);

class ImageView : public QWidget {
 public:
  explicit ImageView(QWidget* parent = nullptr);

  void SetImage(QImage image);
  const QImage& CurrentImage() const { return m_image; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Draws the picture over the whole area; the zone editor adds its grid.
  void DrawImage(class QPainter& painter);

 private:
  QImage m_image;
};
