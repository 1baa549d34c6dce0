// MyImageView: the zone-grid editor on the motion-detection tab. It shows
// the selected camera's preview and paints that camera's motion-detection
// zone grid over it: n x n zones numbered row by row from the top-left, the
// enabled ones tinted red, the disabled ones crossed out. A click toggles
// one zone. It keeps nothing of its own: the grid comes from the selected
// camera's settings, read afresh for every click and every redraw, and each
// toggle is saved at once.
#pragma once

#include <vector>

#include "app/ImageView.h"
#include "foundation/CameraSettings.h"

// The largest grid the editor draws and edits. The window offers far
// smaller grids; a larger stored size (a damaged settings file) would cost
// n x n cells at every redraw, so it is left alone.
constexpr int kMaxZoneGridSize = 64;

// The zone of an n x n grid over a width x height area that holds the point
// (x to the right, y downwards from the top-left corner); -1 when n is below
// 2 or above kMaxZoneGridSize, or the point lies in no cell. A point on a cell's left or top edge belongs to
// that cell, one on its right or bottom edge to the next.
int ZoneAtPoint(float width, float height, int n, double x, double y);

// The disabled zones of the grid of size n, ascending; empty when the
// settings hold no entry for that size.
std::vector<i32> DisabledZonesOf(const CameraSettings& settings, int n);
// Enables a disabled zone of the grid of size n or disables an enabled one,
// keeping the list ascending; the first toggle of a size creates its entry.
void ToggleZone(CameraSettings& settings, int n, int zone);
// Replaces the disabled zones of the grid of size n (creating its entry);
// entries of other sizes are kept.
void SetDisabledZones(CameraSettings& settings, int n, std::vector<i32> zones);

class MyImageView : public ImageView {
 public:
  explicit MyImageView(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};
