// The preferences window on a laptop's screen (1366 x 768 with a panel), read
// from the widgets' geometry on the offscreen platform: in every state of
// either view (the cameras panel and the single-camera view, with or
// without a status area, with the optional rows shown, an error, a schedule
// item, motion detection and zones on) the window's minimum size is at most
// 1366 x 690, and at that size every control can be reached (scrolled to,
// never cut off) and every menu, button and label shows its whole text.
// The window opens as large as its content needs within the work area: all
// of it unscrolled on a 1080-line screen, the whole height of the laptop's.
// Scrolling it with the wheel changes no setting on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QWheelEvent>

#include <functional>
#include <string>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "tests/app/AppFixture.h"

namespace {

constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 690;  // 768 less a panel and the window's title bar

std::string Describe(const QWidget* widget) {
  std::string text = widget->metaObject()->className();
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    text += " \"" + button->text().toStdString() + "\"";
  }
  if (const auto* label = qobject_cast<const QLabel*>(widget)) text += " \"" + label->text().toStdString() + "\"";
  if (const auto* menu = qobject_cast<const QComboBox*>(widget)) {
    text += " \"" + menu->currentText().toStdString() + "\"";
  }
  return text;
}

// Controls the user acts on.
bool IsControl(const QWidget* widget) {
  return qobject_cast<const QAbstractButton*>(widget) != nullptr ||
         qobject_cast<const QComboBox*>(widget) != nullptr || qobject_cast<const QLineEdit*>(widget) != nullptr ||
         qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
         qobject_cast<const QAbstractSlider*>(widget) != nullptr || qobject_cast<const QTabBar*>(widget) != nullptr ||
         (qobject_cast<const QAbstractScrollArea*>(widget) != nullptr &&
          qobject_cast<const QScrollArea*>(widget) == nullptr);
}

// The first scroll area around widget that scrolls the window's content (not
// a control's own scrolling, such as a list's).
QScrollArea* EnclosingScrollArea(QWidget* widget, QWidget* window) {
  for (QWidget* up = widget->parentWidget(); up != nullptr && up != window; up = up->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(up);
    if (area != nullptr && area->widget() != nullptr && area->widget()->isAncestorOf(widget)) return area;
  }
  return nullptr;
}

// Scrolls the area until all of widget shows, as far as it can.
// (ensureWidgetVisible shows a field's cursor alone.)
void ScrollTo(QScrollArea* area, QWidget* widget) {
  const QRect place(widget->mapTo(area->widget(), QPoint(0, 0)), widget->size());
  area->ensureVisible(place.center().x(), place.center().y(), place.width() / 2 + 1, place.height() / 2 + 1);
}

// True when all of widget lies within every widget around it up to window:
// nothing of it is cut off.
bool IsWhollyShown(QWidget* widget, QWidget* window) {
  for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
    const QRect in_up(widget->mapTo(up, QPoint(0, 0)), widget->size());
    if (!up->rect().contains(in_up)) return false;
    if (up == window) break;
  }
  return true;
}

// Checks every control and text of the window's current tabs.
void CheckShownControls(QWidget* window) {
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window) || widget->isWindow()) continue;
    // A widget inside a control's own scrolling (a list's viewport) is the
    // control's matter.
    if (qobject_cast<QAbstractScrollArea*>(widget->parentWidget()) != nullptr &&
        qobject_cast<QScrollArea*>(widget->parentWidget()) == nullptr) {
      continue;
    }
    if (IsControl(widget)) {
      if (QScrollArea* area = EnclosingScrollArea(widget, window)) ScrollTo(area, widget);
      EXPECT_TRUE(IsWhollyShown(widget, window)) << Describe(widget) << " cannot be reached";
    }
    // Its whole text: a menu as wide as its longest item, a stepper as its
    // widest value, a button or a one-line label as its text.
    const bool one_line_label = qobject_cast<QLabel*>(widget) != nullptr && !static_cast<QLabel*>(widget)->wordWrap();
    if (qobject_cast<QComboBox*>(widget) != nullptr) {
      EXPECT_GE(widget->width(), widget->sizeHint().width()) << Describe(widget) << " is cut";
    } else if (qobject_cast<QAbstractSpinBox*>(widget) != nullptr ||
               qobject_cast<QAbstractButton*>(widget) != nullptr || one_line_label) {
      EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << Describe(widget) << " is cut";
    }
  }
}

// Every tab of every tab set, one after another (the source tabs and the
// main tabs); the selection is put back after.
void ForEachTab(QWidget* window, const std::function<void()>& check) {
  check();
  for (QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
    if (!tabs->isVisibleTo(window)) continue;
    const int current = tabs->currentIndex();
    for (int index = 0; index < tabs->count(); ++index) {
      if (index == current) continue;
      tabs->setCurrentIndex(index);
      ProcessQtEvents();
      check();
    }
    tabs->setCurrentIndex(current);
  }
}

struct WindowState {
  const char* name;
  PanelKind panel;
  bool status_item;
  bool all_shown;  // every optional row, an error, a schedule item, motion detection and zones
};

void PrintTo(const WindowState& state, std::ostream* out) { *out << state.name; }

const std::string kLongError =
    "Your network IP camera could not be connected to. Please make sure that the Camera URL contains the correct "
    "network address for your camera, and that its login and password are right. HTTP/1.1 500 " +
    std::string(200, 'x');

class WindowLayout : public PanelTest, public ::testing::WithParamInterface<WindowState> {
 protected:
  // Stores what the state shows, starts the view on it and brings the
  // window up.
  void LaunchState() {
    const WindowState& state = GetParam();
    StoreCamera(0, [&](CameraSettings& camera) {
      camera.Description = "The camera over the porch door";
      camera.DetectMotion = state.all_shown;
      camera.MotionDetectionZoneGridSize = state.all_shown ? 4 : -4;
      camera.SendMotionDetectionPushNotifications = state.all_shown;
      camera.RecordMotionEvents = state.all_shown;
      camera.DetectSound = state.all_shown;
      if (state.all_shown) camera.ScheduleItems.push_back({-3, 7, 30, true, true});
    });
    if (state.all_shown) {
      ASSERT_TRUE(SetPortRangeSet(true));
      ASSERT_TRUE(SetPortRange(12000, 12100));
      ASSERT_TRUE(SetPublicProxyEnabled(true));
      ASSERT_TRUE(SetLogin("owner@example.com"));
      ASSERT_TRUE(SetPassword("correct horse"));
    }
    Launch(state.status_item, [&](ViewEnvironment& environment) { environment.panel = state.panel; });
    App().onPreferences();
    if (!state.all_shown) return;
    PanelView* view = App().View() != nullptr ? static_cast<PanelView*>(App().View()) : App().SingleView();
    ASSERT_TRUE(SetCameraErrorText(0, kLongError));
    view->ReceivedMJPEGError(0);
    ASSERT_TRUE(SetRouterStatusText(0, "UPnP: the router refused to map port 12000 (ConflictInMappingEntry)"));
    SetGlobalStatusText("Public proxy: waiting for the router to map port 12000");
    view->CheckThreadData();
    view->TurnOffSendPushNotifications(0);
    if (TaviSourceView2* panel = App().View()) {
      panel->m_main_tab_view->setCurrentWidget(panel->m_scheduling_tab_view_item);
      panel->m_schedule_table->selectRow(0);
    }
  }

  QSize MinimumSize() {
    QWidget* window = App().Panel();
    ProcessQtEvents();
    return window->minimumSize().expandedTo(window->minimumSizeHint());
  }
};

TEST_P(WindowLayout, FitsASmallScreenWithEveryControlReachableAndWhole) {
  LaunchState();
  QWidget* window = App().Panel();
  const QSize smallest = MinimumSize();
  SCOPED_TRACE("minimum " + std::to_string(smallest.width()) + " x " + std::to_string(smallest.height()) +
               ", first shown " + std::to_string(window->width()) + " x " + std::to_string(window->height()));
  EXPECT_LE(smallest.width(), kScreenWidth);
  EXPECT_LE(smallest.height(), kScreenHeight);
  window->resize(smallest);
  ProcessQtEvents();
  ForEachTab(window, [window] { CheckShownControls(window); });
}

// The window opens as large as its content needs, within the work area.
// On a large screen (1920 x 1080, 1050 of it left by a panel) the whole
// content shows at once, nothing scrolled, unless every optional row is
// shown in the cameras panel, which then takes the whole height; either
// way the preview shows whole at the first look. On the laptop's screen
// (1366 x 690) the window takes the whole height and its column scrolls.
// The frame is one a window manager draws (a 20 px title bar).
TEST_P(WindowLayout, OpensAsLargeAsItsContentNeedsWithinTheWorkArea) {
  LaunchState();
  ProcessQtEvents();
  PreferencesPanel* window = App().Panel();
  ImageView* preview =
      App().View() != nullptr ? App().View()->m_mjpeg_image_view : App().SingleView()->m_mjpeg_image_view;
  // The column the preview, like most of the window, lies in.
  QScrollArea* column = EnclosingScrollArea(preview, window);
  ASSERT_NE(column, nullptr);
  QScrollBar* bar = column->verticalScrollBar();
  const QMargins frame(1, 20, 1, 5);

  const int room = 1050 - 25;
  const QSize large = window->OpeningSize(QRect(0, 0, 1920, 1050), frame);
  SCOPED_TRACE("opens at " + std::to_string(large.width()) + " x " + std::to_string(large.height()));
  EXPECT_LE(large.width(), 1920 - 2);
  EXPECT_LE(large.height(), room);
  if (!GetParam().all_shown || GetParam().panel == PanelKind::kSingleCamera) {
    EXPECT_LT(large.height(), room);
  }
  window->resize(large);
  ProcessQtEvents();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_TRUE(IsWhollyShown(preview, window));
  ForEachTab(window, [&] {
    if (large.height() < room) {
      EXPECT_EQ(bar->maximum(), 0) << "the column scrolls";
    }
    CheckShownControls(window);
  });

  const QSize small = window->OpeningSize(QRect(0, 0, kScreenWidth, kScreenHeight), frame);
  EXPECT_EQ(small.width(), large.width());
  EXPECT_EQ(small.height(), kScreenHeight - 25);
  window->resize(small);
  ProcessQtEvents();
  EXPECT_GT(bar->maximum(), 0);
}

// The first showing opens the window within the work area of the screen it
// opens on, all of its height but what a window manager's frame takes
// where the content needs it (Qt's own first size is two thirds of the
// screen); a later showing keeps the size the user gave it.
TEST_F(PanelTest, TheFirstShowingOpensTheWindowAtItsOpeningSizeAndLaterOnesKeepTheUsers) {
  Launch();
  PreferencesPanel* window = App().Panel();
  App().onPreferences();
  ProcessQtEvents();
  const QRect work_area = window->screen()->availableGeometry();
  ASSERT_GT(window->sizeHint().height(), work_area.height());
  EXPECT_LE(window->height(), work_area.height());
  // No frame is as high as 60 px.
  EXPECT_GE(window->height(), work_area.height() - 60);
  const QSize users = window->minimumSize().expandedTo(window->minimumSizeHint()) + QSize(10, 10);
  window->resize(users);
  window->hide();
  App().onPreferences();
  ProcessQtEvents();
  EXPECT_EQ(window->size(), users);
}

// Scrolling the window with the wheel changes no setting on the way: a
// menu, stepper or slider under the pointer takes the wheel only once the
// user has clicked into it.
TEST_F(PanelTest, TheWheelScrollsTheWindowOverControlsNotClickedInto) {
  StoreCamera(0, [](CameraSettings& camera) { camera.ImageCompressionFactor = 20; });
  Launch();
  App().onPreferences();
  QWidget* window = App().Panel();
  window->resize(window->minimumSize());
  ProcessQtEvents();
  TaviSourceView2& view = View();
  const std::pair<const char*, QWidget*> controls[] = {
      {"slider", view.m_image_compression_factor},
      {"menu", view.m_encryption},
      {"stepper", view.m_motion_events_folder_limit},
  };
  for (const auto& [name, control] : controls) {
    SCOPED_TRACE(name);
    QScrollArea* column = EnclosingScrollArea(control, window);
    ASSERT_NE(column, nullptr);
    column->verticalScrollBar()->setValue(column->verticalScrollBar()->maximum() / 2);
    const int scrolled = column->verticalScrollBar()->value();
    const CameraSettings stored(0);
    const QPoint inside(control->width() / 2, control->height() / 2);
    QWheelEvent wheel(inside, control->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(control, &wheel);
    ProcessQtEvents();
    EXPECT_NE(column->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(CameraSettings(0), stored);
    EXPECT_EQ(view.m_image_compression_factor->value(), 20);
  }
  // Clicked into, the slider takes the wheel as ever.
  window->activateWindow();
  ProcessQtEvents();
  view.m_image_compression_factor->setFocus();
  ASSERT_TRUE(view.m_image_compression_factor->hasFocus());
  const QPoint inside(5, 5);
  QWheelEvent wheel(inside, view.m_image_compression_factor->mapToGlobal(inside), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view.m_image_compression_factor, &wheel);
  EXPECT_NE(view.m_image_compression_factor->value(), 20);
}

const WindowState kStates[] = {
    {"CamerasLeastShown", PanelKind::kCameras, true, false},
    {"CamerasLeastShownNoStatusArea", PanelKind::kCameras, false, false},
    {"CamerasAllShown", PanelKind::kCameras, true, true},
    {"CamerasAllShownNoStatusArea", PanelKind::kCameras, false, true},
    {"SingleCameraLeastShown", PanelKind::kSingleCamera, true, false},
    {"SingleCameraAllShownNoStatusArea", PanelKind::kSingleCamera, false, true},
};
INSTANTIATE_TEST_SUITE_P(States, WindowLayout, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<WindowState>& p_info) {
                           return std::string(p_info.param.name);
                         });

}  // namespace
