/*
 * Edits the selected camera's motion zones. The view is split into an n by n grid, and cell row,
 * column is zone row * n + column. A left click toggles that zone in the camera's settings and
 * saves them at once. Each paint reloads the settings and draws disabled zones crossed out and
 * enabled zones tinted red. The settings keep one ZoneGrid per grid size, and its disabled list is
 * sorted and de-duplicated before it is searched or changed.
 */
#include "app/MyImageView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "foundation/ThreadData.h"

namespace {

// Returns the first grid of size n, or nullptr when none is stored.
ZoneGrid* GridOfSize(CameraSettings& settings, int n) {
  for (ZoneGrid& grid : settings.MotionDetectionZoneGrids) {
    if (grid.GridSize == n) return &grid;
  }
  return nullptr;
}

// A list as the editor keeps it: ascending, each zone once. Lists written
// elsewhere are put in that form before they are searched.
void Normalise(std::vector<i32>& zones) {
  std::sort(zones.begin(), zones.end());
  zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
}

}  // namespace

// Example: width 300, height 200, n 3 gives w 100 and h about 66.67. The point (100, 70) skips row
// 0, lands in row 1, misses column 0 because 100 is not below 100, and hits column 1, so the zone
// is 4. A point outside the area, or n outside 2 to kMaxZoneGridSize, gives -1.
int ZoneAtPoint(float width, float height, int n, double x, double y) {
  if (n < 2 || n > kMaxZoneGridSize) return -1;
  const float w = width / static_cast<float>(n);
  const float h = height / static_cast<float>(n);
  // Cells are tested in reading order, each as its own rectangle, so that a
  // point on a shared edge goes to the right or lower cell.
  for (int row = 0; row < n; ++row) {
    // The edges are computed in float, as paintEvent does, so a click lands in the cell that is
    // drawn under it.
    const double top = static_cast<double>(static_cast<float>(row) * h);
    if (y < top || y >= top + h) continue;
    for (int column = 0; column < n; ++column) {
      const double left = static_cast<double>(static_cast<float>(column) * w);
      if (x >= left && x < left + w) return row * n + column;
    }
  }
  return -1;
}

// The result is sorted, because paintEvent finds zones in it with binary_search. It is empty when
// the size has no grid.
std::vector<i32> DisabledZonesOf(const CameraSettings& settings, int n) {
  for (const ZoneGrid& grid : settings.MotionDetectionZoneGrids) {
    if (grid.GridSize == n) {
      std::vector<i32> zones = grid.DisabledZones;
      Normalise(zones);
      return zones;
    }
  }
  return {};
}

void ToggleZone(CameraSettings& settings, int n, int zone) {
  ZoneGrid* grid = GridOfSize(settings, n);
  // With no grid of this size yet, a new one is added with only this zone disabled.
  if (grid == nullptr) {
    settings.MotionDetectionZoneGrids.push_back(ZoneGrid{n, {zone}});
    return;
  }
  Normalise(grid->DisabledZones);
  auto& zones = grid->DisabledZones;
  // Because the list was just sorted, lower_bound either finds the zone, and it is removed, or
  // gives the sorted place where it is inserted.
  const auto at = std::lower_bound(zones.begin(), zones.end(), zone);
  if (at != zones.end() && *at == zone) {
    zones.erase(at);
  } else {
    zones.insert(at, zone);
  }
}

// Stores the list as given, without sorting it; the readers above sort it before they use it.
void SetDisabledZones(CameraSettings& settings, int n, std::vector<i32> zones) {
  if (ZoneGrid* grid = GridOfSize(settings, n)) {
    grid->DisabledZones = std::move(zones);
  } else {
    settings.MotionDetectionZoneGrids.push_back(ZoneGrid{n, std::move(zones)});
  }
}

MyImageView::MyImageView(QWidget* parent) : ImageView(parent) {}

void MyImageView::mousePressEvent(QMouseEvent* event) {
  // Other buttons keep the base widget's handling.
  if (event->button() != Qt::LeftButton) {
    ImageView::mousePressEvent(event);
    return;
  }
  const int camera = GetSelectedCamera();
  CameraSettings settings(camera);
  const int n = settings.MotionDetectionZoneGridSize;
  if (n < 2 || n > kMaxZoneGridSize) return;
  const QPointF at = event->position();
  const int zone = ZoneAtPoint(static_cast<float>(width()), static_cast<float>(height()), n, at.x(), at.y());
  if (zone < 0) return;
  ToggleZone(settings, n, zone);
  // The change is saved right away and then repainted; paintEvent reads the saved settings again.
  settings.Save(static_cast<u32>(camera));
  update();
}

void MyImageView::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  DrawImage(painter);
  const CameraSettings settings(GetSelectedCamera());
  const int n = settings.MotionDetectionZoneGridSize;
  if (n < 2 || n > kMaxZoneGridSize) return;
  const std::vector<i32> disabled = DisabledZonesOf(settings, n);
  const float w = static_cast<float>(width()) / static_cast<float>(n);
  const float h = static_cast<float>(height()) / static_cast<float>(n);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen disabled_pen(QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1.0f));
  disabled_pen.setWidthF(0.5);
  QPen enabled_pen(Qt::red);
  enabled_pen.setWidthF(0.25);
  const QColor tint = QColor::fromRgbF(1.0f, 0.0f, 0.0f, 0.3f);
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      const int zone = row * n + column;
      const QRectF cell(static_cast<double>(static_cast<float>(column) * w),
                        static_cast<double>(static_cast<float>(row) * h), static_cast<double>(w),
                        static_cast<double>(h));
      if (std::binary_search(disabled.begin(), disabled.end(), zone)) {
        // The outline and both diagonals: a crossed-out cell.
        QPainterPath path;
        path.addRect(cell);
        path.moveTo(cell.topLeft());
        path.lineTo(cell.bottomRight());
        path.moveTo(cell.bottomLeft());
        path.lineTo(cell.topRight());
        painter.strokePath(path, disabled_pen);
      } else {
        painter.setPen(enabled_pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(cell);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.fillRect(cell, tint);
      }
    }
  }
}
