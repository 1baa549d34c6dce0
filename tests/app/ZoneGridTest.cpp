// The zone-grid editor: which zone a point falls in, how a click toggles a
// zone in the camera's stored list, and what the editor paints.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "app/MyImageView.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "tests/support/TempSettings.h"

namespace {

TEST(ZoneGrid, PointsFallInCellsReadRowByRow) {
  const struct {
    float width, height;
    int n;
    double x, y;
    int zone;
  } cases[] = {
      {400, 300, 4, 0, 0, 0},          // top-left corner
      {400, 300, 4, 399.9, 299.9, 15},  // bottom-right cell
      {400, 300, 4, 100, 10, 1},        // on the edge between zones 0 and 1
      {400, 300, 4, 99.99, 10, 0},
      {400, 300, 4, 10, 75, 4},  // on the edge between rows 0 and 1
      {400, 300, 4, 250, 160, 10},
      {400, 300, 4, 400, 10, -1},  // the right edge of the grid is outside it
      {400, 300, 4, -0.5, 10, -1},
      {400, 300, 4, 10, 300, -1},
      {100, 100, 3, 33.3334, 0, 1},  // cells of a third of the width
      {100, 100, 3, 33.3, 0, 0},
      {400, 300, 1, 10, 10, -1},  // zones off
      {400, 300, -3, 10, 10, -1},
      {400, 300, kMaxZoneGridSize + 1, 0, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoneAtPoint(c.width, c.height, c.n, c.x, c.y), c.zone) << c.n << " at " << c.x << "," << c.y;
  }
}

TEST(ZoneGrid, TogglingKeepsEachSizesListSortedAndItsOwn) {
  CameraSettings settings(-1);
  settings.MotionDetectionZoneGrids.push_back(ZoneGrid{3, {4}});

  // The first toggle of a size creates its entry; others accumulate sorted.
  for (const int zone : {5, 2, 9}) ToggleZone(settings, 4, zone);
  EXPECT_EQ(DisabledZonesOf(settings, 4), (std::vector<i32>{2, 5, 9}));
  ToggleZone(settings, 4, 5);
  ToggleZone(settings, 4, 7);
  ToggleZone(settings, 4, 7);
  EXPECT_EQ(DisabledZonesOf(settings, 4), (std::vector<i32>{2, 9}));
  EXPECT_EQ(DisabledZonesOf(settings, 3), (std::vector<i32>{4}));
  EXPECT_TRUE(DisabledZonesOf(settings, 5).empty());

  // A list written out of order or twice over is put right before it is
  // searched, so a toggle never leaves a zone both on and off.
  settings.MotionDetectionZoneGrids[0].DisabledZones = {6, 1, 6};
  ToggleZone(settings, 3, 6);
  EXPECT_EQ(settings.MotionDetectionZoneGrids[0].DisabledZones, (std::vector<i32>{1}));

  SetDisabledZones(settings, 4, {});
  EXPECT_TRUE(DisabledZonesOf(settings, 4).empty());
  EXPECT_EQ(DisabledZonesOf(settings, 3), (std::vector<i32>{1}));
}

class ZoneEditor : public ::testing::Test {
 protected:
  ZoneEditor() {
    CameraSettings camera(-1);
    camera.MotionDetectionZoneGridSize = 4;
    EXPECT_TRUE(camera.Save(0));
    CameraSettings other(-1);
    other.MotionDetectionZoneGridSize = 2;
    EXPECT_TRUE(other.Save(1));
    SetSelectedCamera(0);
    view.resize(400, 300);
  }
  ~ZoneEditor() override { SetSelectedCamera(0); }

  std::vector<i32> Disabled(int camera) {
    const CameraSettings stored(camera);
    return DisabledZonesOf(stored, stored.MotionDetectionZoneGridSize);
  }

  TempSettings settings;
  MyImageView view;
};

TEST_F(ZoneEditor, ClicksToggleTheSelectedCamerasZonesAndSave) {
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(395, 295));
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(100, 5));  // the edge between zones 0 and 1
  EXPECT_EQ(Disabled(0), (std::vector<i32>{0, 1, 15}));
  QTest::mouseClick(&view, Qt::RightButton, {}, QPoint(5, 5));  // only the main button edits
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(Disabled(0), (std::vector<i32>{1, 15}));
  EXPECT_TRUE(Disabled(1).empty());

  // The editor follows the selected camera: a 2 x 2 grid now.
  SetSelectedCamera(1);
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(395, 295));
  EXPECT_EQ(Disabled(1), (std::vector<i32>{3}));
  EXPECT_EQ(Disabled(0), (std::vector<i32>{1, 15}));
}

TEST_F(ZoneEditor, WithZonesOffClicksChangeNothing) {
  CameraSettings camera(0);
  camera.MotionDetectionZoneGridSize = -3;
  ASSERT_TRUE(camera.Save(0));
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(CameraSettings(0), camera);
}

TEST_F(ZoneEditor, EnabledZonesAreTintedRedDisabledOnesCrossedOut) {
  QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(5, 5));  // zone 0 off
  QImage dark(4, 3, QImage::Format_RGB32);
  dark.fill(QColor(0, 0, 0));
  view.SetImage(dark);
  const QImage shown = view.grab().toImage();
  ASSERT_EQ(shown.size(), QSize(400, 300));
  // Away from the cell edges and diagonals: zone 0 shows the picture, zone 1
  // the red tint over it.
  const QColor off = shown.pixelColor(20, 55);
  const QColor on = shown.pixelColor(120, 55);
  EXPECT_LT(off.red(), 10);
  EXPECT_GT(on.red(), 60);
  EXPECT_LT(on.green(), 10);
  // The cross of a disabled zone is light where its diagonals meet.
  EXPECT_GT(shown.pixelColor(50, 37).green(), 30);
  EXPECT_LT(off.green(), 10);

  // Zones off: the picture alone.
  CameraSettings camera(0);
  camera.MotionDetectionZoneGridSize = -4;
  ASSERT_TRUE(camera.Save(0));
  const QImage plain = view.grab().toImage();
  EXPECT_LT(plain.pixelColor(120, 55).red(), 10);
}

}  // namespace
