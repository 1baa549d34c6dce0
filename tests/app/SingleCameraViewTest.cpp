// The single-camera view driven as a user drives it (on the offscreen
// platform): loading the global account and camera 0's motion options,
// the command line, each control writing its one setting, Start and Stop of
// a network camera and of a capture device with camera 0's threads, the
// watchdogs and the restart on the fake clock, real capture reaching
// camera 0, a loopback network camera without sound to decode, and what
// the view does with the engine's messages.
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/QtMainThreadPosts.h"
#include "engine/FrameStore.h"
#include "engine/MJPEGCameraClient.h"
#include "engine/NetworkAudioClient.h"
#include "foundation/GlobalSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/MediaPacket.h"
#include "foundation/ThreadData.h"
#include "platform/CaptureDevice.h"
#include "platform/SettingsStore.h"
#include "tests/app/AppFixture.h"
#include "tests/support/LoopbackCameraServer.h"

namespace {

using namespace std::chrono_literals;

std::string U(const QString& text) { return text.toStdString(); }

std::vector<std::string> Items(QComboBox* menu) {
  std::vector<std::string> items;
  for (int i = 0; i < menu->count(); ++i) items.push_back(U(menu->itemText(i)));
  return items;
}

// Camera thread bodies that count their runs and end as the real ones do:
// on the camera's stop flag or their thread's stop request.
class ThreadProbe {
 public:
  struct Counts {
    std::atomic<int> starts{0};
    std::atomic<int> running{0};
  };
  CameraThreadBodies Bodies() { return {Body(p_trimming), Body(p_connection)}; }
  // Waits (bounded, generously for a loaded machine) until both threads'
  // runs number running.
  bool WaitForRunning(int running) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((connection.running != running || trimming.running != running) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return connection.running == running && trimming.running == running;
  }

 private:
  // Shared with the threads: the fixture's members go before the view that
  // stops the threads, and a thread may end after that.
  std::shared_ptr<Counts> p_trimming = std::make_shared<Counts>();
  std::shared_ptr<Counts> p_connection = std::make_shared<Counts>();

 public:
  Counts& trimming = *p_trimming;
  Counts& connection = *p_connection;

 private:
  static CameraThreadBody Body(std::shared_ptr<Counts> counts) {
    return [counts](const CameraThreadContext& context) {
      ++counts->starts;
      ++counts->running;
      for (int i = 0; i < 20000 && !context.ShouldStop() && GetKillThread(context.Camera()) != 1; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      --counts->running;
    };
  }
};

class SingleCameraView : public PanelTest {
 protected:
  // The global account and a network camera's address, as an earlier run
  // of the view stored them.
  static void StoreAccount(bool network_camera = true) {
    ASSERT_TRUE(SetLogin("owner@example.com"));
    ASSERT_TRUE(SetPassword("correct horse"));
    ASSERT_TRUE(SetSourceDescription("Porch"));
    ASSERT_TRUE(SetMJPEGSettings("127.0.0.1:9/video", "admin", "1234", 0));
    ASSERT_TRUE(SetLastCameraTabIndex(network_camera ? 1 : 0));
  }
  void LaunchSingle(const std::vector<std::string>& arguments = {"tavisource"},
                    const std::function<void(ViewEnvironment&)>& adjust = {}) {
    Launch(true, [&](ViewEnvironment& environment) {
      environment.panel = PanelKind::kSingleCamera;
      environment.arguments = arguments;
      environment.bodies = probe.Bodies();
      if (adjust) adjust(environment);
    });
  }
  bool Running() { return U(SingleView().m_go->text()) == "Stop"; }
  // Moves the fake clock on and fires the timers that are due.
  void Pass(long ms) {
    clock.AdvanceMs(ms);
    timers.RunDue();
  }

  ThreadProbe probe;
};

TEST_F(SingleCameraView, LoadsTheGlobalAccountCameraZerosMotionOptionsAndTheDeviceMenus) {
  StoreAccount();
  ASSERT_TRUE(SetMJPEGSettings("cam.example/video", "admin", "1234", 1));
  ASSERT_TRUE(SetLastUniqueVideoID("video-b"));
  ASSERT_TRUE(SetLastUniqueAudioID("No Audio"));
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(13000, 13010));
  ASSERT_TRUE(SetAutoConfigRouter(true));
  StoreCamera(0, [](CameraSettings& camera) {
    camera.Login = "someone.else@example.com";  // the view's account is the global one
    camera.SendMotionDetectionPushNotifications = true;
    camera.RecordMotionEvents = true;
    camera.MotionSensitivity = 40;
    camera.MotionEventsFolderLimit = 1500;
  });
  LaunchSingle();
  ASSERT_EQ(App().View(), nullptr);
  TaviSourceView& view = SingleView();

  EXPECT_EQ(U(view.m_desc->text()), "Porch");
  EXPECT_EQ(U(view.m_email->text()), "owner@example.com");
  EXPECT_EQ(U(view.m_pass->text()), "correct horse");
  EXPECT_EQ(U(view.m_mjpeg_url->text()), "cam.example/video");
  EXPECT_EQ(U(view.m_mjpeg_login->text()), "admin");
  EXPECT_EQ(U(view.m_mjpeg_pass->text()), "1234");
  EXPECT_EQ(view.m_radio->SelectedRow(), 1);
  EXPECT_EQ(view.m_tab_view->currentWidget(), view.m_tab_view_item_1);

  EXPECT_TRUE(view.m_send_push_notifications->isChecked());
  EXPECT_TRUE(view.m_send_push_notifications_text->isHidden());
  EXPECT_TRUE(view.m_record_motion_events->isChecked());
  EXPECT_EQ(view.m_motion_sensitivity->value(), 40);
  EXPECT_EQ(view.m_motion_sensitivity->maximum(), 56);
  EXPECT_EQ(U(view.m_motion_events_folder_limit_label->text()), "Limit : 1.50 GB");

  EXPECT_FALSE(view.m_set_port_range->isHidden());
  EXPECT_TRUE(view.m_set_port_range->isChecked());
  EXPECT_EQ(U(view.m_port_range_start->text()), "13000");
  EXPECT_EQ(U(view.m_port_range_end->text()), "13010");
  EXPECT_FALSE(view.m_port_range_end->isHidden());
  EXPECT_TRUE(view.m_auto_config_router->isChecked());

  EXPECT_EQ(Items(view.m_video), (std::vector<std::string>{"Front Camera", "Desk Camera"}));
  EXPECT_EQ(view.m_video->currentIndex(), 1);
  EXPECT_EQ(Items(view.m_audio), (std::vector<std::string>{"Built-in Microphone", "Headset", "No Audio"}));
  EXPECT_EQ(view.m_audio->currentIndex(), 2);

  EXPECT_TRUE(view.m_go->isEnabled());
  EXPECT_TRUE(App().StartMenuItem()->isEnabled());
  EXPECT_FALSE(Running());
  EXPECT_EQ(dialogs.brought_to_front, 1);  // not started: the window comes up
  EXPECT_TRUE(App().Panel()->isVisible());
}

TEST_F(SingleCameraView, TheCommandLineChoosesDevicesAndFillsInTheAccount) {
  ASSERT_TRUE(SetLastUniqueVideoID("video-b"));
  LaunchSingle({"/usr/bin/tavisource", "--single-camera", "-V=0", "-a=1", "-v=7", "-u=cli@example.com",
                "-P=cli pass"});
  TaviSourceView& view = SingleView();
  EXPECT_EQ(view.m_video->currentIndex(), 0);  // -v=7 lies beyond the menu
  EXPECT_EQ(view.m_audio->currentIndex(), 1);
  EXPECT_EQ(U(view.m_email->text()), "cli@example.com");
  EXPECT_EQ(U(view.m_pass->text()), "cli pass");
  // Start is offered for a stored account; nothing is stored before Start.
  EXPECT_FALSE(view.m_go->isEnabled());
  EXPECT_EQ(GetLogin(), "");
  QTest::keyClick(view.m_pass, Qt::Key_Space);
  ASSERT_TRUE(view.m_go->isEnabled());
  view.m_go->click();
  EXPECT_EQ(GetLogin(), "cli@example.com");
  EXPECT_EQ(GetPassword(), "cli pass ");
  EXPECT_EQ(GetLastUniqueVideoID(), "video-a");
  EXPECT_EQ(GetLastUniqueAudioID(), "audio-b");
}

TEST_F(SingleCameraView, EachControlSavesItsOneSettingAtOnce) {
  StoreAccount();
  StoreCamera(0, [](CameraSettings& camera) { camera.MotionEventsFolderLimit = 500; });
  ASSERT_TRUE(SetPortRangeSet(false));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  ASSERT_EQ(TakeSettingsChanged(0), 0);
  struct ControlCase {
    const char* name;
    std::function<void(TaviSourceView&)> act;
    std::function<void(CameraSettings&)> expect;  // camera 0's record afterwards
    bool tells_viewers;
  };
  const ControlCase cases[] = {
      {"motion sensitivity", [](auto& v) { v.m_motion_sensitivity->setValue(50); },
       [](auto& c) { c.MotionSensitivity = 50; }, true},
      {"motion pushes", [](auto& v) { v.m_send_push_notifications->click(); },
       [](auto& c) { c.SendMotionDetectionPushNotifications = true; }, true},
      {"recording", [](auto& v) { v.m_record_motion_events->click(); }, [](auto& c) { c.RecordMotionEvents = true; },
       true},
      {"folder limit", [](auto& v) { v.m_motion_events_folder_limit->setValue(999); },
       [](auto& c) { c.MotionEventsFolderLimit = 999; }, false},
      {"global options", [](auto& v) {
         v.m_auto_config_router->click();
         v.m_set_port_range->click();
         v.m_auto->click();
       }, [](auto&) {}, false},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSettings expected(0);
    c.act(view);
    c.expect(expected);
    EXPECT_EQ(CameraSettings(0), expected);
    EXPECT_EQ(TakeSettingsChanged(0), c.tells_viewers ? 1 : 0);
  }
  EXPECT_EQ(U(view.m_motion_events_folder_limit_label->text()), "Limit : 999 MB");
  EXPECT_TRUE(GetAutoConfigRouter());
  EXPECT_TRUE(IsPortRangeSet());
  EXPECT_FALSE(view.m_port_range_start->isHidden());
  // Automatic start is stored by Start, not by its box.
  EXPECT_FALSE(GetAutoStart());
  view.m_go->click();
  EXPECT_TRUE(GetAutoStart());
}

TEST_F(SingleCameraView, AControlWhoseSaveFailsShowsTheStoredSettingAgainAndItIsSaidOnce) {
  const std::shared_ptr<bool> fail = UseStoreThatCanFail();
  StoreAccount();
  StoreCamera(0, [](CameraSettings& camera) {
    camera.MotionSensitivity = 30;
    camera.MotionEventsFolderLimit = 500;
  });
  ASSERT_TRUE(SetPortRangeSet(false));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  const CameraSettings stored(0);
  *fail = true;
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"motion sensitivity", [&] { view.m_motion_sensitivity->setValue(50); }},
      {"motion pushes", [&] { view.m_send_push_notifications->click(); }},
      {"recording", [&] { view.m_record_motion_events->click(); }},
      {"folder limit", [&] { view.m_motion_events_folder_limit->setValue(999); }},
      {"router", [&] { view.m_auto_config_router->click(); }},
      {"port range", [&] { view.m_set_port_range->click(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(CameraSettings(0), stored);
    EXPECT_EQ(view.m_motion_sensitivity->value(), 30);
    EXPECT_FALSE(view.m_send_push_notifications->isChecked());
    EXPECT_FALSE(view.m_record_motion_events->isChecked());
    EXPECT_EQ(view.m_motion_events_folder_limit->value(), 500);
    EXPECT_EQ(U(view.m_motion_events_folder_limit_label->text()), "Limit : 500 MB");
    EXPECT_FALSE(view.m_auto_config_router->isChecked());
    EXPECT_FALSE(view.m_set_port_range->isChecked());
    EXPECT_TRUE(view.m_port_range_start->isHidden());
    EXPECT_EQ(TakeSettingsChanged(0), 0);
  }
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "The Settings Cannot Be Saved");
  EXPECT_NE(dialogs.alerts[0].informative.find("No space left on device"), std::string::npos);
}

// A Start whose settings cannot be stored does not run, whichever save
// failed first, and the user is told once. What was typed for Start stays
// in its field, stored by the next Start that can store it.
TEST_F(SingleCameraView, AStartWhoseSettingsCannotBeStoredDoesNotRunAndKeepsWhatWasTyped) {
  const std::shared_ptr<bool> fail = UseStoreThatCanFail();
  StoreAccount();
  ASSERT_TRUE(SetPortRangeSet(false));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_radio->Row(1)->click();
  for (const bool port_range : {false, true}) {
    SCOPED_TRACE(port_range);
    *fail = false;
    if (port_range) {
      view.m_set_port_range->click();
      view.m_port_range_start->setText(QStringLiteral("14000"));
      view.m_port_range_end->setText(QStringLiteral("14010"));
    }
    view.m_desc->setText(QStringLiteral("Porch"));
    QTest::keyClicks(view.m_desc, " Door");
    view.m_email->setText(QStringLiteral("new@example.com"));
    *fail = true;
    view.m_go->click();
    EXPECT_FALSE(Running());
    EXPECT_EQ(U(view.m_go->text()), "Start");
    EXPECT_EQ(GetSourceDescription(), "Porch");
    EXPECT_EQ(GetLogin(), "owner@example.com");
    EXPECT_NE(GetPortRangeStart(), 14000);
    EXPECT_EQ(U(view.m_desc->text()), "Porch Door");
    EXPECT_EQ(U(view.m_email->text()), "new@example.com");
    EXPECT_EQ(U(view.m_port_range_start->text()), port_range ? "14000" : "12000");
    EXPECT_TRUE(view.m_go->isEnabled());
    view.m_go->click();  // again: not said again
    EXPECT_FALSE(Running());
    // Said once in each round: the switch of the port range was saved between.
    ASSERT_EQ(dialogs.alerts.size(), port_range ? 2u : 1u);
    EXPECT_EQ(dialogs.alerts.back().message, "The Settings Cannot Be Saved");
  }
  *fail = false;
  view.m_go->click();
  ASSERT_TRUE(Running());
  EXPECT_EQ(GetSourceDescription(), "Porch Door");
  EXPECT_EQ(GetLogin(), "new@example.com");
  EXPECT_EQ(GetPortRangeStart(), 14000);
  EXPECT_EQ(GetPortRangeEnd(), 14010);
}

// Start stores the network camera's settings and camera 0's record once it
// is under way; a store that takes the account but not those (here: no
// write that holds the new address) says so once, and camera 0 keeps the
// record stored before.
TEST_F(SingleCameraView, ACameraSourceThatStartCannotStoreIsSaid) {
  const std::string refused = "192.0.2.1:8080/video";
  SetCurrentSettingsStore(SettingsStore::WritingThrough(
      [refused](const std::string& text, std::string* error) {
        if (text.find(refused) == std::string::npos) return true;
        *error = "No space left on device";
        return false;
      }));
  StoreAccount();
  StoreCamera(0);
  ASSERT_TRUE(SetAutoConfigRouter(false));
  ASSERT_TRUE(SetPublicProxyEnabled(false));
  ASSERT_TRUE(SetPublicProxyAutoConfigRouter(false));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_mjpeg_url->setText(QString::fromStdString(refused));
  view.m_go->click();
  EXPECT_TRUE(Running());
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "The Settings Cannot Be Saved");
  EXPECT_EQ(GetMJPEGURL(), "127.0.0.1:9/video");
  EXPECT_EQ(CameraSettings(0).MJPEGURL, "127.0.0.1:9/video");
  EXPECT_EQ(CameraSettings(0).Login, "owner@example.com");
}

// The account typed into the view, or given with -u= and -p=, outlives a
// failed save (Start's own or a control's): the next Start runs it, and
// the settings as written hold it, globally and in camera 0's record,
// which held another account before.
TEST_F(SingleCameraView, AnAccountNotYetStoredOutlivesAFailedSaveAndIsWhatTheNextStartRuns) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool typed;
    bool start_fails;  // else the sensitivity slider's save fails
  } cases[] = {{"typed, Start fails", {"tavisource"}, true, true},
               {"typed, a control fails", {"tavisource"}, true, false},
               {"command line, a control fails", {"tavisource", "-u=new@example.com", "-p=new pass"}, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = std::make_shared<std::string>();
    const std::shared_ptr<bool> fail = UseStoreThatCanFail(written);
    StoreCamera(0, [](CameraSettings& camera) { camera.MotionSensitivity = 30; });
    ASSERT_TRUE(SetMJPEGSettings("127.0.0.1:9/video", "admin", "1234", 0));
    ASSERT_TRUE(SetLastCameraTabIndex(1));
    dialogs.alerts.clear();
    LaunchSingle(c.arguments);
    TaviSourceView& view = SingleView();
    if (c.typed) {
      QTest::keyClicks(view.m_email, "new@example.com");
      QTest::keyClicks(view.m_pass, "new pass");
    }
    *fail = true;
    if (c.start_fails) {
      view.m_go->click();
    } else {
      view.m_motion_sensitivity->setValue(50);
      EXPECT_EQ(view.m_motion_sensitivity->value(), 30);
    }
    EXPECT_FALSE(Running());
    EXPECT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(U(view.m_email->text()), "new@example.com");
    EXPECT_EQ(U(view.m_pass->text()), "new pass");
    // The Start rule holds after the put-back: the account is there.
    EXPECT_TRUE(view.m_go->isEnabled());
    EXPECT_TRUE(App().StartMenuItem()->isEnabled());
    EXPECT_EQ(GetLogin(), "");
    EXPECT_EQ(CameraSettings(0).Login, "owner@example.com");

    *fail = false;
    view.m_go->click();
    ASSERT_TRUE(Running());
    ASSERT_TRUE(probe.WaitForRunning(1));
    view.m_go->click();
    ASSERT_FALSE(Running());
    // What the settings file would hold, read back as a later start reads it.
    SettingsValue::Dictionary values;
    std::string error;
    ASSERT_TRUE(SettingsStore::ParseText(*written, &values, &error)) << error;
    const std::shared_ptr<SettingsStore> file = SettingsStore::InMemory();
    ASSERT_TRUE(file->Update([&](SettingsValue::Dictionary& all) {
      all = values;
      return true;
    }));
    SetCurrentSettingsStore(file);
    EXPECT_EQ(GetLogin(), "new@example.com");
    EXPECT_EQ(GetPassword(), "new pass");
    const CameraSettings camera(0);
    EXPECT_EQ(camera.Login, "new@example.com");
    EXPECT_EQ(camera.Password, "new pass");
  }
}

// No Start (the button, Return, the menu, the automatic one) runs on an
// empty login or password, nor stores one; nor does the restart after a
// watchdog stop once the user emptied a field meanwhile.
TEST_F(SingleCameraView, NoStartRunsOrStoresAnEmptyLoginOrPassword) {
  StoreAccount(false);
  ASSERT_TRUE(SetLastUniqueAudioID("No Audio"));
  StoreCamera(0);
  LaunchSingle();
  TaviSourceView& view = SingleView();
  const auto expect_nothing_stored = [] {
    EXPECT_EQ(GetLogin(), "owner@example.com");
    EXPECT_EQ(GetPassword(), "correct horse");
    EXPECT_EQ(CameraSettings(0).Login, "owner@example.com");
    EXPECT_EQ(CameraSettings(0).Password, "correct horse");
  };

  // Emptied without the Start rule seeing it, and asked for by every road.
  view.m_email->clear();
  ASSERT_TRUE(view.m_go->isEnabled());
  QTest::keyClick(view.m_pass, Qt::Key_Return);
  EXPECT_FALSE(Running());
  view.m_email->clear();
  App().onStartStop();
  EXPECT_FALSE(Running());
  EXPECT_FALSE(view.m_go->isEnabled());
  EXPECT_FALSE(App().StartMenuItem()->isEnabled());
  expect_nothing_stored();
  EXPECT_EQ(probe.connection.starts, 0);

  // A watchdog stop, then the password emptied before the restart is due.
  QTest::keyClicks(view.m_email, "owner@example.com");
  view.m_go->click();
  ASSERT_TRUE(Running());
  Pass(30000);
  ASSERT_FALSE(Running());
  ASSERT_TRUE(view.HasResumeTimer());
  view.m_pass->selectAll();
  QTest::keyClick(view.m_pass, Qt::Key_Backspace);
  ASSERT_TRUE(view.m_pass->text().isEmpty());
  Pass(10000);
  EXPECT_FALSE(Running());
  EXPECT_FALSE(view.m_go->isEnabled());
  expect_nothing_stored();

  // Nor the automatic start, with no account in the fields.
  ASSERT_TRUE(SetLogin(""));
  ASSERT_TRUE(SetAutoStart(true));
  LaunchSingle();
  EXPECT_FALSE(Running());
  EXPECT_EQ(CameraSettings(0).Login, "owner@example.com");
}

TEST_F(SingleCameraView, FolderButtonsAndHelpOpenTheirPlaces) {
  StoreAccount();
  StoreCamera(0, [](CameraSettings& camera) { camera.MotionEventsFolder = "/srv/events"; });
  LaunchSingle();
  TaviSourceView& view = SingleView();
  dialogs.folder_answer.reset();
  view.m_change_motion_events_folder_button->click();
  EXPECT_EQ(CameraSettings(0).MotionEventsFolder, "/srv/events");
  dialogs.folder_answer = QStringLiteral("/srv/other");
  view.m_change_motion_events_folder_button->click();
  EXPECT_EQ(CameraSettings(0).MotionEventsFolder, "/srv/other");
  EXPECT_EQ(U(dialogs.folder_starts.at(0)), "/srv/events");

  view.m_view_motion_events_folder_button->click();
  ASSERT_EQ(dialogs.opened_folders.size(), 1u);
  EXPECT_EQ(dialogs.opened_folders[0], GetMotionEventsFolder(0));
  view.m_help_button->click();
  EXPECT_EQ(dialogs.opened_urls, (std::vector<std::string>{"https://tavisource.example/tavi/mjpeg.php"}));
}

TEST_F(SingleCameraView, StartAndStopANetworkCameraWithCameraZerosThreads) {
  StoreAccount();
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_radio->Row(1)->click();
  QTest::keyClicks(view.m_desc, " Door");
  view.m_go->click();
  ASSERT_TRUE(Running());
  EXPECT_EQ(App().StatusImage(), "TaviSourceStatus_Running.png");
  EXPECT_EQ(U(App().StartMenuItem()->text()), "Stop");
  // Only the running source stays in view; the account, source and option
  // controls are locked.
  EXPECT_EQ(view.m_tab_view->count(), 1);
  EXPECT_EQ(view.m_tab_view->widget(0), view.m_tab_view_item_1);
  for (QWidget* control : std::initializer_list<QWidget*>{
           view.m_email, view.m_pass, view.m_video, view.m_audio, view.m_auto, view.m_set_port_range, view.m_desc,
           view.m_mjpeg_url, view.m_mjpeg_login, view.m_mjpeg_pass, view.m_radio, view.m_auto_config_router}) {
    EXPECT_FALSE(control->isEnabled());
  }
  EXPECT_TRUE(view.m_motion_sensitivity->isEnabled());

  // The global settings take what the view shows, and camera 0, whose
  // threads serve the viewers, takes the same account and source.
  EXPECT_EQ(GetSourceDescription(), "Porch Door");
  EXPECT_EQ(GetLastCameraTabIndex(), 1);
  EXPECT_EQ(GetMJPEGURL(), "http://127.0.0.1:9/video");
  EXPECT_EQ(GetMJPEGType(), 1);
  const CameraSettings camera(0);
  EXPECT_EQ(camera.Type, 1);
  EXPECT_EQ(camera.Login, "owner@example.com");
  EXPECT_EQ(camera.Password, "correct horse");
  EXPECT_EQ(camera.Description, "Porch Door");
  EXPECT_EQ(camera.MJPEGURL, "http://127.0.0.1:9/video");
  EXPECT_EQ(camera.MJPEGLogin, "admin");
  EXPECT_EQ(camera.MJPEGPass, "1234");
  EXPECT_EQ(camera.MJPEGType, 1);
  EXPECT_FALSE(view.HasVideoWatchdog());  // none for a network camera
  ASSERT_TRUE(probe.WaitForRunning(1));

  // The menu's Stop goes the same way as the button.
  App().StartMenuItem()->trigger();
  ASSERT_FALSE(Running());
  EXPECT_EQ(probe.connection.running, 0);  // both ended before Stop returned
  EXPECT_EQ(probe.trimming.running, 0);
  for (int index = 0; index < kMaxCameras; ++index) EXPECT_EQ(GetKillThread(index), 1);
  ASSERT_EQ(view.m_tab_view->count(), 2);
  EXPECT_EQ(view.m_tab_view->widget(0), view.m_tab_view_item_0);
  EXPECT_EQ(view.m_tab_view->currentWidget(), view.m_tab_view_item_1);
  EXPECT_TRUE(view.m_email->isEnabled());
  EXPECT_TRUE(view.m_mjpeg_url->isEnabled());
  EXPECT_EQ(U(view.m_num_connected->text()), "Num Connected : 0");
  EXPECT_EQ(App().StatusImage(), "TaviSourceStatus_Stopped.png");

  // A second start runs the threads again: the stop of the last run does
  // not end them at once.
  view.m_go->click();
  ASSERT_TRUE(probe.WaitForRunning(1));
  EXPECT_EQ(probe.connection.starts, 2);
  EXPECT_EQ(probe.trimming.starts, 2);
  view.m_go->click();
}

TEST_F(SingleCameraView, StartPutsHttpInFrontOfAnAddressWithoutIt) {
  StoreAccount();
  LaunchSingle();
  TaviSourceView& view = SingleView();
  const struct {
    const char* typed;
    const char* used;
  } cases[] = {{"HTTP://cam.example/video", "HTTP://cam.example/video"},
               {"cam.example/video", "http://cam.example/video"},
               {"rtsp://cam.example/video", "http://rtsp://cam.example/video"},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    view.m_mjpeg_url->setText(QString::fromUtf8(c.typed));
    view.m_go->click();
    ASSERT_TRUE(Running());
    EXPECT_EQ(U(view.m_mjpeg_url->text()), c.used);
    EXPECT_EQ(GetMJPEGURL(), c.used);
    view.m_go->click();
  }
}

TEST_F(SingleCameraView, StartChecksThePortRangeFields) {
  StoreAccount();
  ASSERT_TRUE(SetPortRange(13000, 13010));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_set_port_range->click();
  const struct {
    const char* start;
    const char* end;
    bool valid;
  } cases[] = {{"0", "100", false},    {"200", "100", false}, {"1", "65536", false},
               {"080", "100", false},  {"1", "65535", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " to " + c.end);
    dialogs.alerts.clear();
    view.m_port_range_start->setText(QString::fromUtf8(c.start));
    view.m_port_range_end->setText(QString::fromUtf8(c.end));
    view.m_go->click();
    EXPECT_EQ(Running(), c.valid);
    if (c.valid) {
      EXPECT_TRUE(dialogs.alerts.empty());
      EXPECT_EQ(GetPortRangeStart(), 1);
      EXPECT_EQ(GetPortRangeEnd(), 65535);
      view.m_go->click();
    } else {
      ASSERT_EQ(dialogs.alerts.size(), 1u);
      EXPECT_EQ(dialogs.alerts[0].message, "Invalid Port Range");
      EXPECT_EQ(dialogs.alerts[0].informative, "Please enter a port range consisting of valid, non-zero values.");
      EXPECT_EQ(GetPortRangeStart(), 13000);  // nothing stored
      EXPECT_EQ(probe.connection.starts, 0);
    }
  }
}

// The port fields come and go beside their switch; the rows below stay
// where they are.
TEST_F(SingleCameraView, ThePortRangeSwitchMovesNothingBelowIt) {
  StoreAccount();
  ASSERT_TRUE(SetPortRangeSet(false));  // the key is stored: the option is offered
  LaunchSingle();
  App().onPreferences();
  TaviSourceView& view = SingleView();
  QWidget* window = App().Panel();
  const auto router_place = [&] {
    ProcessQtEvents();
    return view.m_auto_config_router->mapTo(window, QPoint(0, 0));
  };
  const QPoint before = router_place();
  view.m_set_port_range->click();
  ASSERT_FALSE(view.m_port_range_start->isHidden());
  EXPECT_EQ(router_place(), before);
  view.m_set_port_range->click();
  ASSERT_TRUE(view.m_port_range_start->isHidden());
  EXPECT_EQ(router_place(), before);
}

TEST_F(SingleCameraView, ACaptureDeviceRunsWithAWatchdogForEachSource) {
  StoreAccount(false);
  LaunchSingle();
  TaviSourceView& view = SingleView();
  const struct {
    int audio_item;
    bool audio_watchdog;
    const char* audio_id;
  } cases[] = {{1, true, "audio-b"}, {2, false, "No Audio"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio_id);
    view.m_video->setCurrentIndex(1);
    view.m_audio->setCurrentIndex(c.audio_item);
    view.m_go->click();
    ASSERT_TRUE(Running());
    EXPECT_EQ(view.m_tab_view->count(), 1);
    EXPECT_EQ(view.m_tab_view->widget(0), view.m_tab_view_item_0);
    EXPECT_TRUE(view.HasVideoWatchdog());
    EXPECT_EQ(view.HasAudioWatchdog(), c.audio_watchdog);
    EXPECT_EQ(timers.Count(), c.audio_watchdog ? 2u : 1u);
    EXPECT_EQ(GetLastCameraTabIndex(), 0);
    EXPECT_EQ(GetLastUniqueVideoID(), "video-b");
    EXPECT_EQ(GetLastUniqueAudioID(), c.audio_id);
    const CameraSettings camera(0);
    EXPECT_EQ(camera.Type, 0);
    EXPECT_EQ(camera.LastVideoID, "video-b");
    EXPECT_EQ(camera.LastAudioID, c.audio_id);
    view.m_go->click();
    EXPECT_FALSE(view.HasVideoWatchdog());
    EXPECT_FALSE(view.HasAudioWatchdog());
    EXPECT_EQ(timers.Count(), 0u);
  }
}

TEST_F(SingleCameraView, WithoutAVideoDeviceItRunsWithNoWatchdog) {
  StoreAccount(false);
  ASSERT_TRUE(SetLastUniqueVideoID("video-a"));
  LaunchSingle({"tavisource", "-v=-1"});
  TaviSourceView& view = SingleView();
  EXPECT_EQ(view.m_video->currentIndex(), -1);
  view.m_go->click();
  ASSERT_TRUE(Running());
  EXPECT_FALSE(view.HasVideoWatchdog());
  EXPECT_EQ(timers.Count(), 0u);
  EXPECT_EQ(GetLastUniqueVideoID(), "");
  ASSERT_TRUE(probe.WaitForRunning(1));
}

TEST_F(SingleCameraView, ASilentDeviceStopsTheViewWhichStartsAgainTenSecondsLater) {
  StoreAccount(false);
  ASSERT_TRUE(SetLastUniqueAudioID("No Audio"));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_go->click();
  ASSERT_TRUE(Running());
  ASSERT_TRUE(probe.WaitForRunning(1));

  // A frame 20 s in moves the watchdog: nothing at 30 s, the stop 30 s after
  // the frame.
  Pass(20000);
  const VideoFrame frame = SolidFrame(0, 0, 255);
  view.OnVideoFrame(frame, -1);
  EXPECT_TRUE(RetainCurrentVideoFrame(0).IsValid());  // the frame is camera 0's picture
  Pass(29999);
  EXPECT_TRUE(Running());
  Pass(1);
  ASSERT_FALSE(Running());
  EXPECT_EQ(probe.connection.running, 0);
  EXPECT_EQ(GetKillThread(0), 1);
  EXPECT_TRUE(view.HasResumeTimer());
  EXPECT_EQ(dialogs.alerts.size(), 0u);

  Pass(9999);
  EXPECT_FALSE(Running());
  Pass(1);
  ASSERT_TRUE(Running());
  EXPECT_TRUE(view.HasVideoWatchdog());
  EXPECT_FALSE(view.HasResumeTimer());
  ASSERT_TRUE(probe.WaitForRunning(1));
  EXPECT_EQ(probe.connection.starts, 2);
}

TEST_F(SingleCameraView, SilentSoundStopsTheViewThoughPicturesArrive) {
  StoreAccount(false);
  ASSERT_TRUE(SetLastUniqueAudioID("audio-a"));
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_go->click();
  ASSERT_TRUE(view.HasAudioWatchdog());
  TakeQueuedPackets(0);

  const VideoFrame frame = SolidFrame(0, 0, 255);
  CapturedAudioFormat format;
  format.sample_rate = 44100;
  format.channels = 2;
  format.bits_per_channel = 16;
  format.frames_per_packet = 1;
  format.format_flags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  format.bytes_per_packet = 4;
  format.bytes_per_frame = 4;
  const u8 samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Pass(20000);
  view.OnVideoFrame(frame, -1);
  view.OnAudioBuffer(format, samples, sizeof(samples));
  Pass(20000);
  view.OnVideoFrame(frame, -1);
  Pass(9999);
  EXPECT_TRUE(Running());
  Pass(1);  // 30 s after the last sound
  EXPECT_FALSE(Running());

  // The sound went to camera 0's queue as it was captured.
  const std::vector<MediaPacket> packets = TakeQueuedPackets(0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, MediaPacket::kTypePcm);
  EXPECT_EQ(packets[0].sampleRate, 44100u);
  EXPECT_EQ(packets[0].channels, 2);
  EXPECT_EQ(packets[0].bitsPerChannel, 16);
  EXPECT_EQ(packets[0].formatFlags, 12u);
  EXPECT_EQ(packets[0].bytesPerFrame, 4u);
  EXPECT_EQ(packets[0].data.Size(), sizeof(samples));
}

TEST_F(SingleCameraView, AStartOrStopByTheUserCallsOffThePendingRestart) {
  StoreAccount(false);
  LaunchSingle();
  TaviSourceView& view = SingleView();
  view.m_go->click();
  Pass(30000);
  ASSERT_FALSE(Running());
  ASSERT_TRUE(view.HasResumeTimer());
  // The user starts and stops again before the restart is due: it must not
  // undo the stop.
  view.m_go->click();
  EXPECT_FALSE(view.HasResumeTimer());
  view.m_go->click();
  ASSERT_FALSE(Running());
  Pass(10000);
  EXPECT_FALSE(Running());
  EXPECT_EQ(timers.Count(), 0u);
}

TEST_F(SingleCameraView, CapturedPicturesAndSoundReachCameraZero) {
  setenv(kTestCaptureSourcesVariable, "video:cam:320x240,audio:mic:44100x2", 1);
  StoreAccount(false);
  LaunchSingle({"tavisource"}, [](ViewEnvironment& environment) { environment.list_devices = &ListCaptureDevices; });
  TaviSourceView& view = SingleView();
  const int video = view.m_video->findData(QStringLiteral("test:cam"));
  const int audio = view.m_audio->findData(QStringLiteral("test:mic"));
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);
  EXPECT_EQ(U(view.m_video->itemText(video)), "Test video source cam");
  view.m_video->setCurrentIndex(video);
  view.m_audio->setCurrentIndex(audio);
  TakeQueuedPackets(0);
  view.m_go->click();
  ASSERT_TRUE(Running());

  VideoFrame frame;
  std::vector<MediaPacket> packets;
  for (int i = 0; i < 2000 && (!frame.IsValid() || packets.empty()); ++i) {
    frame = RetainCurrentVideoFrame(0);
    for (auto& packet : TakeQueuedPackets(0)) packets.push_back(std::move(packet));
    std::this_thread::sleep_for(10ms);
  }
  view.m_go->click();
  unsetenv(kTestCaptureSourcesVariable);
  ASSERT_TRUE(frame.IsValid());
  EXPECT_EQ(frame.CleanRect().width, 640);
  EXPECT_EQ(frame.CleanRect().height, 480);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].type, MediaPacket::kTypePcm);
  EXPECT_EQ(packets[0].sampleRate, 44100u);
  EXPECT_EQ(packets[0].channels, 2);
}

// Dialogs whose alert runs a hook while it is up, as a modal alert lets
// the event loop deliver more messages.
class AlertHookDialogs final : public Dialogs {
 public:
  explicit AlertHookDialogs(FakeDialogs& inner) : m_inner(inner) {}
  void Alert(const QString& message, const QString& informative) override {
    m_inner.Alert(message, informative);
    if (while_up) while_up();
  }
  bool AskTwoWay(const QString& message, const QString& informative, const QString& first, const QString& second,
                 const QString& icon_path) override {
    return m_inner.AskTwoWay(message, informative, first, second, icon_path);
  }
  void Inform(const QString& title, const QString& message) override { m_inner.Inform(title, message); }
  std::optional<QString> ChooseFolder(const QString& start) override { return m_inner.ChooseFolder(start); }
  void OpenUrl(const QUrl& url) override { m_inner.OpenUrl(url); }
  void OpenFolder(const QString& path) override { m_inner.OpenFolder(path); }
  void BringToFront(QWidget* window) override { m_inner.BringToFront(window); }

  std::function<void()> while_up;

 private:
  FakeDialogs& m_inner;
};

TEST_F(SingleCameraView, ANetworkCameraErrorIsShownOnceAndStopsTheView) {
  StoreAccount();
  AlertHookDialogs hooked(dialogs);
  LaunchSingle({"tavisource"}, [&](ViewEnvironment& environment) { environment.dialogs = &hooked; });
  TaviSourceView& view = SingleView();
  view.m_go->click();
  ASSERT_TRUE(Running());

  view.ReceivedMJPEGError(3);  // no camera but 0 runs here
  EXPECT_TRUE(dialogs.alerts.empty());

  // The relay connection's complaint is no failure of the camera: it shows
  // as the run's status, and the run goes on.
  const std::string relay_text = "No relay servers are configured: <b>RelayServers</b> holds one server";
  SetCameraErrorText(0, relay_text, CameraErrorSource::kRelay);
  view.ReceivedMJPEGError(0);
  EXPECT_TRUE(dialogs.alerts.empty());
  EXPECT_TRUE(Running());
  EXPECT_EQ(ShownText(*view.m_status_text), relay_text);  // as plain characters

  // More errors arrive while the alert is up: no second alert.
  hooked.while_up = [&] { view.ReceivedMJPEGError(0); };
  const int fronts = dialogs.brought_to_front;
  SetCameraErrorText(0, "<b>401</b> Unauthorized");
  view.ReceivedMJPEGError(0);
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "MJPEG Error");
  EXPECT_EQ(dialogs.alerts[0].informative, "<b>401</b> Unauthorized");
  EXPECT_EQ(dialogs.brought_to_front, fronts + 1);
  EXPECT_FALSE(Running());

  // An error that was under way when the view stopped neither alerts nor
  // starts it again.
  view.ReceivedMJPEGError(0);
  EXPECT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_FALSE(Running());
}

// A camera whose sound stream brings nothing the sound client decodes
// (video alone, or sound spread for error correction) is a camera without
// sound: the view keeps running for a minute and more, with the pictures
// coming. A sound stream that is broken still stops it with its error.
TEST_F(SingleCameraView, ANetworkCameraWithoutSoundToDecodeKeepsTheViewRunning) {
  StoreAccount();
  LaunchSingle();
  TaviSourceView& view = SingleView();
  auto posts = std::make_shared<QtMainThreadPosts>(&App());
  SetMainThreadPosts(posts);
  // Whether the preview shows a blue picture (JPEG leaves it a shade off).
  auto shows_blue = [&] {
    const QImage& image = view.m_mjpeg_image_view->CurrentImage();
    if (image.isNull()) return false;
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    return centre.blue() > 240 && centre.red() < 16 && centre.green() < 16;
  };
  auto picture = [](Qt::GlobalColor fill) {
    const ByteBuffer jpeg = JpegOf(320, 240, fill);
    return MultipartPart(std::string(reinterpret_cast<const char*>(jpeg.Data()), jpeg.Size()));
  };
  const std::string red = picture(Qt::red);
  const std::string blue = picture(Qt::blue);
  const struct {
    const char* name;
    AsfStream::Audio audio;
    u16 block_align;
    bool keeps_running;
  } cases[] = {{"video only", AsfStream::Audio::kNone, 256, true},
               {"spread audio", AsfStream::Audio::kSpread, 256, true},
               // An audio stream whose blocks cannot hold a sample.
               {"audio blocks too short", AsfStream::Audio::kPlain, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCameraErrorText(0, "");
    ProcessQtEvents();  // its notice reaches the view while it is stopped
    dialogs.alerts.clear();
    AsfStream asf;
    asf.audio = c.audio;
    asf.blockAlign = c.block_align;
    // The camera's pictures on the first connection, its ASF stream on the
    // second (the sound client connects after the video client).
    LoopbackCameraServer camera;
    LoopbackCameraServer::Script video;
    video.Send(ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"))
        .Stream();
    LoopbackCameraServer::Script sound;
    const std::string asf_reply = ReplyHeader("HTTP/1.1 200 OK", "Content-Type: video/x-ms-asf\r\n");
    sound.Send(asf_reply + asf.Header() + asf.DataObjectHeader()).Hold();
    camera.AddScript(video);
    camera.AddScript(sound);
    view.m_mjpeg_url->setText(QString::fromStdString(camera.Url("/video.cgi")));
    view.m_go->click();
    ASSERT_TRUE(Running());
    // Camera 0's two camera clients, made and polled as its connection
    // manager does, a second of the fake clock at a time with a new picture
    // in each.
    const std::string url = U(view.m_mjpeg_url->text());
    u32 kind = 0;
    ASSERT_TRUE(GetAudioKind(url, kind));
    auto video_client = std::make_unique<MJPEGCameraClient>(0);
    auto sound_client = std::make_unique<NetworkAudioClient>(0, kind);
    for (CameraHttpClient* client : std::initializer_list<CameraHttpClient*>{video_client.get(), sound_client.get()}) {
      ASSERT_EQ(client->CreateSocket(0), 0);
      client->Connect(camera.Address());
    }
    int seconds = 0;
    for (; seconds < 70 && Running(); ++seconds) {
      camera.Feed(seconds % 2 == 0 ? red : blue);
      for (int i = 0; i < 10; ++i) {
        camera.Service();
        video_client->Process();
        sound_client->Process();
      }
      ProcessQtEvents();
      Pass(1000);
    }
    video_client.reset();
    sound_client.reset();
    EXPECT_EQ(camera.ConnectionCount(), 2u);
    EXPECT_NE(camera.Request(1).find("GET /videostream.asf"), std::string::npos);
    if (c.keeps_running) {
      EXPECT_TRUE(Running());
      EXPECT_TRUE(dialogs.alerts.empty());
      EXPECT_EQ(GetCameraErrorText(0), "");
      EXPECT_TRUE(shows_blue());  // the last picture of the 70
      view.m_go->click();
    } else {
      EXPECT_FALSE(Running());
      EXPECT_LT(seconds, 5);
      ASSERT_EQ(dialogs.alerts.size(), 1u);
      EXPECT_EQ(dialogs.alerts[0].informative, kNoAudioDataText);
    }
  }
  SetMainThreadPosts(nullptr);
  posts->Detach();
}

TEST_F(SingleCameraView, MessagesOfTheEngineReachCameraZerosControlsAndSettings) {
  StoreAccount();
  StoreCamera(0, [](CameraSettings& camera) { camera.SendMotionDetectionPushNotifications = true; });
  LaunchSingle();
  TaviSourceView& view = SingleView();

  view.MotionDetected(true);
  EXPECT_EQ(view.m_motion_detected->value(), 1);
  view.MotionDetected(false);
  EXPECT_EQ(view.m_motion_detected->value(), 0);

  // The relay service has no device to push to.
  view.TurnOffSendPushNotifications(2);  // not this view's camera
  EXPECT_TRUE(view.m_send_push_notifications->isChecked());
  view.TurnOffSendPushNotifications(0);
  EXPECT_FALSE(view.m_send_push_notifications->isChecked());
  EXPECT_FALSE(view.m_send_push_notifications_text->isHidden());
  EXPECT_NE(U(view.m_send_push_notifications_text->text()).find("\"Push on Motion\" Tavi"), std::string::npos);
  EXPECT_FALSE(CameraSettings(0).SendMotionDetectionPushNotifications);
  EXPECT_EQ(TakeSettingsChanged(0), 1);
  view.EnableSendPushNotifications();
  EXPECT_TRUE(view.m_send_push_notifications_text->isHidden());

  // A viewer changed the motion options.
  CameraSettings changed(0);
  changed.MotionSensitivity = 12;
  changed.SendMotionDetectionPushNotifications = true;
  changed.RecordMotionEvents = true;
  ASSERT_TRUE(changed.Save(0));
  view.TurnOffSendPushNotifications(0);  // the note shows again
  ASSERT_TRUE(changed.Save(0));
  TakeSettingsChanged(0);
  view.UpdateMotionDetectionSettings(1);
  EXPECT_EQ(TakeSettingsChanged(0), 0);
  view.UpdateMotionDetectionSettings(0);
  EXPECT_EQ(view.m_motion_sensitivity->value(), 12);
  EXPECT_TRUE(view.m_send_push_notifications->isChecked());
  EXPECT_TRUE(view.m_send_push_notifications_text->isHidden());
  EXPECT_TRUE(view.m_record_motion_events->isChecked());
  EXPECT_EQ(TakeSettingsChanged(0), 1);
  EXPECT_EQ(CameraSettings(0), changed);  // showing them wrote nothing back

  // Router texts: taken, the last camera with news shown as it is.
  SetRouterStatusText(1, "UPnP Success 203.0.113.7:12000 -> 192.168.1.20:12000");
  SetRouterStatusText(4, "NAT-PMP 5,12000,12000,3600 <i>router</i>");
  view.CheckThreadData();
  EXPECT_EQ(ShownText(*view.m_auto_config_router_text), "NAT-PMP 5,12000,12000,3600 <i>router</i>");
  EXPECT_EQ(TakeRouterStatusText(1), "");
  view.CheckThreadData();
  EXPECT_EQ(ShownText(*view.m_auto_config_router_text), "NAT-PMP 5,12000,12000,3600 <i>router</i>");
}

TEST_F(SingleCameraView, PreviewsDrawWhileTheWindowShowsAtMostEvery67MsAndCountViewers) {
  StoreAccount();
  LaunchSingle();
  TaviSourceView& view = SingleView();
  auto colour = [&] {
    const QImage& image = view.m_mjpeg_image_view->CurrentImage();
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
  };
  view.m_go->click();
  SetNumConnected(0, 2);
  const VideoFrame red = SolidFrame(0, 0, 255);
  ProcessFrame(0, &red, nullptr);
  clock.AdvanceMs(100);
  view.ReceivedVideoFrame();
  EXPECT_EQ(colour(), QColor(255, 0, 0));
  EXPECT_EQ(U(view.m_num_connected->text()), "Num Connected : 2");

  const VideoFrame blue = SolidFrame(255, 0, 0);
  ProcessFrame(0, &blue, nullptr);
  clock.AdvanceMs(40);
  view.ReceivedVideoFrame();
  EXPECT_EQ(colour(), QColor(255, 0, 0));
  clock.AdvanceMs(30);
  view.ReceivedVideoFrame();
  EXPECT_EQ(colour(), QColor(0, 0, 255));

  view.ReceivedMJPEGFrame(JpegOf(320, 240, Qt::green));
  EXPECT_EQ(view.m_mjpeg_image_view->CurrentImage().size(), QSize(320, 240));

  // Hidden window: nothing drawn, nothing counted.
  App().Panel()->hide();
  SetNumConnected(0, 5);
  clock.AdvanceMs(100);
  view.ReceivedVideoFrame();
  view.ReceivedMJPEGFrame(JpegOf(160, 120, Qt::green));
  EXPECT_EQ(view.m_mjpeg_image_view->CurrentImage().size(), QSize(320, 240));
  EXPECT_EQ(U(view.m_num_connected->text()), "Num Connected : 2");
  App().onPreferences();
  view.m_go->click();
  EXPECT_EQ(U(view.m_num_connected->text()), "Num Connected : 0");
}

// The automatic start depends on the stored switch and, like every start,
// on an account: without one it would store the empty account over camera
// 0's, so the window comes up instead.
TEST_F(SingleCameraView, AutomaticStartDependsOnTheStoredSwitchAndAnAccount) {
  const struct {
    const char* name;
    bool auto_start;
    bool account;
    bool status_item;
    bool refused_range;  // the stored port range is refused at Start
    bool running;
    size_t notices;
    int brought_to_front;
  } cases[] = {{"automatic", true, true, true, false, true, 1, 0},
               {"automatic without a status area", true, true, false, false, true, 0, 1},
               {"automatic with a refused port range", true, true, true, true, false, 0, 1},
               {"automatic without an account", true, false, true, false, false, 0, 1},
               {"by hand", false, true, true, false, false, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.account) {
      StoreAccount();
    } else {
      ASSERT_TRUE(SetLogin(""));
      ASSERT_TRUE(SetPassword(""));
    }
    StoreCamera(0);
    ASSERT_TRUE(SetAutoStart(c.auto_start));
    ASSERT_TRUE(SetSkipMenuBarNotice(false));
    ASSERT_TRUE(SetPortRangeSet(c.refused_range));
    ASSERT_TRUE(SetPortRange(c.refused_range ? 12100 : 12000, c.refused_range ? 12000 : 12100));
    dialogs.notices.clear();
    dialogs.alerts.clear();
    dialogs.brought_to_front = 0;
    Launch(c.status_item, [](ViewEnvironment& environment) { environment.panel = PanelKind::kSingleCamera; });
    EXPECT_EQ(Running(), c.running);
    EXPECT_EQ(dialogs.notices.size(), c.notices);
    EXPECT_EQ(dialogs.brought_to_front, c.brought_to_front);
    EXPECT_EQ(dialogs.alerts.size(), c.refused_range ? 1u : 0u);
    EXPECT_EQ(GetAutoStart(), c.auto_start);
    // Camera 0's own account is never taken over by an empty one.
    EXPECT_EQ(CameraSettings(0).Login, "owner@example.com");
    EXPECT_EQ(SingleView().m_go->isEnabled(), c.account);
    if (c.running) {
      EXPECT_TRUE(App().StartMenuItem()->isEnabled());
      SingleView().m_go->click();
      EXPECT_FALSE(Running());
    }
  }
}

TEST_F(SingleCameraView, TheDelegatesMenuWindowAndPostsReachTheView) {
  LaunchSingle();
  TaviSourceView& view = SingleView();
  EXPECT_FALSE(App().StartMenuItem()->isEnabled());
  QTest::keyClicks(view.m_email, "owner@example.com");
  EXPECT_FALSE(App().StartMenuItem()->isEnabled());
  QTest::keyClicks(view.m_pass, "secret");
  EXPECT_TRUE(App().StartMenuItem()->isEnabled());
  QTest::keyClick(view.m_pass, Qt::Key_Return);
  ASSERT_TRUE(Running());
  EXPECT_EQ(GetPassword(), "secret");

  // Closing the window leaves the program running and says so.
  App().Panel()->close();
  EXPECT_EQ(dialogs.notices.size(), 1u);
  EXPECT_TRUE(Running());

  // Messages posted by the engine's threads arrive through the delegate.
  StoreCamera(0, [](CameraSettings& camera) { camera.SendMotionDetectionPushNotifications = true; });
  auto posts = std::make_shared<QtMainThreadPosts>(&App());
  SetMainThreadPosts(posts);
  std::thread worker([] {
    PostNoPushNotificationTokens(0);
    PostMotionDetected(true);
    PostSoundDetected(true);
    PostReceivedPong();
  });
  worker.join();
  ProcessQtEvents();
  EXPECT_FALSE(CameraSettings(0).SendMotionDetectionPushNotifications);
  EXPECT_FALSE(view.m_send_push_notifications_text->isHidden());
  EXPECT_EQ(view.m_motion_detected->value(), 1);
  SetMainThreadPosts(nullptr);
  posts->Detach();
  App().StartMenuItem()->trigger();
  EXPECT_FALSE(Running());
}

}  // namespace
