// What the application's tests share: the Qt application on the offscreen
// platform (made once for the test program), a recorder standing in for the
// desktop's dialogs, and a fixture that launches the real delegate and
// preferences view on temporary settings, a fake clock and a fixed list of
// capture devices, with no camera threads.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Dialogs.h"
#include "app/TaviSourceAppDelegate.h"
#include "engine/EngineTimers.h"
#include "foundation/CameraSettings.h"
#include "platform/VideoFrame.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempSettings.h"

// Answers as the test scripts it and records what was asked.
class FakeDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string message;
    std::string informative;
  };
  void Alert(const QString& message, const QString& informative) override;
  bool AskTwoWay(const QString& message, const QString& informative, const QString& first, const QString& second,
                 const QString& icon_path) override;
  void Inform(const QString& title, const QString& message) override;
  std::optional<QString> ChooseFolder(const QString& start) override;
  void OpenUrl(const QUrl& url) override;
  void OpenFolder(const QString& path) override;
  void BringToFront(QWidget* window) override;

  std::vector<Shown> alerts;
  std::vector<Shown> notices;  // the two-way questions
  std::vector<Shown> informs;
  std::string notice_icon;
  bool notice_answer_first = true;
  std::optional<QString> folder_answer;
  std::vector<QString> folder_starts;
  std::vector<std::string> opened_urls;
  std::vector<std::string> opened_folders;
  int brought_to_front = 0;
};

// Two cameras and two microphones, as the device menus list them.
std::vector<CaptureDeviceInfo> TestDevices();

// A captured frame of one colour, 800 x 480 (its 4:3 centre is 640 x 480).
VideoFrame SolidFrame(u8 blue, u8 green, u8 red);
// A JPEG of one colour.
ByteBuffer JpegOf(int width, int height, Qt::GlobalColor colour);

// Runs the Qt event loop until nothing is left to do (bounded).
void ProcessQtEvents();

// What a label shows, as characters: its text as it is, or what remains of
// it once read as markup.
std::string ShownText(const QLabel& label);

// What a killed copy of the program leaves behind: a socket file at path
// that nobody listens on. False when it could not be made.
bool LeaveStaleSocket(const std::string& path);

class PanelTest : public ::testing::Test {
 protected:
  PanelTest();
  ~PanelTest() override;

  // Stores camera index with an account and the given changes (a network
  // camera, so that starting it opens no capture device).
  static void StoreCamera(u32 index, const std::function<void(CameraSettings&)>& change = {});
  // Installs a store in memory whose writes fail while the flag it returns
  // is set, with the reason "No space left on device"; the switches that
  // would reach the network are stored off, as TempSettings stores them.
  // written (when given) gets the whole text of each write that goes
  // through, as a settings file would hold it.
  static std::shared_ptr<bool> UseStoreThatCanFail(std::shared_ptr<std::string> written = nullptr);
  // Builds the delegate and runs its start-up; adjust (when given) changes
  // the environment first.
  void Launch(bool status_item = true, const std::function<void(ViewEnvironment&)>& adjust = {});

  TaviSourceAppDelegate& App() { return *m_app; }
  TaviSourceView2& View() { return *m_app->View(); }
  TaviSourceView& SingleView() { return *m_app->SingleView(); }

  TempSettings settings;
  FakeClock clock;
  FakeDialogs dialogs;
  TimerQueue timers;

 private:
  ScopedClock m_scoped_clock{clock};
  std::unique_ptr<TaviSourceAppDelegate> m_app;
};
