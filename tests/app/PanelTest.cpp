// The preferences window driven as a user drives it (on the offscreen
// platform): loading a camera into the controls, each control writing its
// one setting at once, Start and Stop with their checks, the automatic start
// and the notice, cameras, schedule and zone commands, and the menu that
// mirrors the window.
#include <gtest/gtest.h>

#include <QMenuBar>
#include <QTimer>
#include <QTest>

#include <functional>
#include <tuple>

#include "app/MyImageView.h"
#include "engine/CameraHttpClient.h"
#include "engine/FrameStore.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "platform/SettingsStore.h"
#include "tests/app/AppFixture.h"

namespace {

// Converts to std::string so that expectations compare against plain literals and print readably
// when they fail.
std::string U(const QString& text) { return text.toStdString(); }

// Lists a menu's entries in order, with separators as "-", so one vector comparison checks both
// the commands and how they are grouped.
std::vector<std::string> MenuTitles(QMenu* menu) {
  std::vector<std::string> titles;
  for (QAction* action : menu->actions()) titles.push_back(action->isSeparator() ? "-" : U(action->text()));
  return titles;
}

// Returns the row of the first selected cell, or -1 when nothing is selected.
int SelectedRowOf(QTableWidget* table) {
  const QList<QTableWidgetItem*> selected = table->selectedItems();
  return selected.isEmpty() ? -1 : selected.first()->row();
}

// setCurrentIndex alone does not emit activated, the signal a user's pick sends. Emitting it by
// hand makes the window handle the change as a real choice.
void Choose(QComboBox* box, int index) {
  box->setCurrentIndex(index);
  emit box->activated(index);
}

// Camera 0 is stored without a password, so at launch Start is off in both the button and the menu
// item, and the status icon shows stopped.
TEST_F(PanelTest, MenuOffersTheCommandsAndStartFollowsTheAccountFields) {
  StoreCamera(0, [](CameraSettings& camera) { camera.Password.clear(); });
  Launch();
  EXPECT_EQ(MenuTitles(App().Menu()),
            (std::vector<std::string>{"About TaviSource", "Check For Updates...", "-", "Preferences", "-", "Start", "-",
                                      "Quit TaviSource"}));
  EXPECT_FALSE(View().m_go->isEnabled());
  EXPECT_FALSE(App().StartMenuItem()->isEnabled());
  EXPECT_EQ(App().StatusImage(), "TaviSourceStatus_Stopped.png");
  // Without an account the window comes up at start.
  EXPECT_EQ(dialogs.brought_to_front, 1);
  EXPECT_TRUE(App().Panel()->isVisible());

  // Each key typed is stored at once. The first key completes the account and enables Start in
  // both places; clearing the e-mail with select-all and delete stores an empty login and turns
  // Start off again.
  QTest::keyClicks(View().m_pass, "secret");
  EXPECT_TRUE(View().m_go->isEnabled());
  EXPECT_TRUE(App().StartMenuItem()->isEnabled());
  EXPECT_EQ(CameraSettings(0).Password, "secret");

  QTest::keyClick(View().m_email, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(View().m_email, Qt::Key_Delete);
  EXPECT_EQ(CameraSettings(0).Login, "");
  EXPECT_FALSE(View().m_go->isEnabled());
  EXPECT_FALSE(App().StartMenuItem()->isEnabled());
}

TEST_F(PanelTest, TypingWhileAnotherCameraLacksItsPasswordKeepsStartOff) {
  StoreCamera(0);
  StoreCamera(1, [](CameraSettings& camera) { camera.Password.clear(); });
  Launch();
  // Only camera 0's fields are looked at during loading.
  EXPECT_TRUE(View().m_go->isEnabled());
  // The edit re-checks every camera, so camera 1's missing password turns Start off even though
  // camera 0 is complete.
  QTest::keyClicks(View().m_email, "x");
  EXPECT_FALSE(View().m_go->isEnabled());
  EXPECT_FALSE(App().StartMenuItem()->isEnabled());
}

// Camera 0 gets a non-default value in nearly every field, so each control's loaded state can be
// told apart from its default. Camera 1 names no devices and has detection off with zones on at
// grid 5.
TEST_F(PanelTest, LoadsTheSelectedCameraIntoTheControls) {
  StoreCamera(0, [](CameraSettings& camera) {
    camera.Description = "Porch";
    camera.Type = 0;
    camera.LastVideoID = "video-b";
    camera.LastAudioID = "No Audio";
    camera.MJPEGType = 1;
    camera.MJPEGLogin = "admin";
    camera.MJPEGPass = "1234";
    camera.DetectMotion = true;
    camera.MotionSensitivity = 40;
    camera.SendMotionDetectionPushNotifications = false;
    camera.RecordMotionEvents = true;
    camera.MotionEventsFolderLimit = 2500;
    camera.MotionDetectionZoneGridSize = -3;
    camera.MotionEventImageThreshold = 4;
    camera.NotificationThreshold = 6;
    camera.ImageCompressionFactor = 30;
    camera.MotionDetectionWait = 1500;
    camera.DetectSound = true;
    camera.SoundSensitivity = 20000;
    camera.SendSoundDetectionPushNotifications = true;
    camera.SortOrderIndex = 3;
    camera.Encryption = -1;
    camera.AndroidAudio = true;
    ScheduleItem item;
    item.Day = -2;
    item.Hour = 7;
    item.Minute = 5;
    item.SendPushNotifications = true;
    camera.ScheduleItems = {item};
  });
  StoreCamera(1, [](CameraSettings& camera) {
    camera.Description = "Garage";
    camera.MJPEGURL = "cam.local/video.cgi";
    camera.DetectMotion = false;
    camera.MotionDetectionZoneGridSize = 5;
  });
  Launch();
  TaviSourceView2& view = View();

  EXPECT_EQ(U(view.m_email->text()), "owner@example.com");
  EXPECT_EQ(U(view.m_pass->text()), "correct horse");
  EXPECT_EQ(U(view.m_desc->text()), "Porch");
  // Type 0 selects the first source tab.
  EXPECT_EQ(view.m_tab_view->currentWidget(), view.m_tab_view_item_0);
  // Device entries show "position - name", and the id video-b maps to the second entry.
  EXPECT_EQ(U(view.m_video->currentText()), "2 - Desk Camera");
  // The audio list ends with a No Audio entry at index 2, after the two devices, and the stored
  // "No Audio" id selects it.
  EXPECT_EQ(view.NoAudioIndex(), 2);
  EXPECT_EQ(view.m_audio->count(), 3);
  EXPECT_EQ(U(view.m_audio->currentText()), "3 - No Audio");
  EXPECT_TRUE(view.m_android_audio->isChecked());
  // MJPEGType 1 selects the second radio row.
  EXPECT_EQ(view.m_radio->SelectedRow(), 1);
  EXPECT_EQ(U(view.m_mjpeg_login->text()), "admin");
  // The detection switch and the schedule box both carry the camera's description in parentheses.
  EXPECT_EQ(U(view.m_enable_motion_detection->text()), "Enable Motion Detection (Porch)");
  EXPECT_EQ(U(view.m_schedule_box->title()), "Schedule (Porch)");
  EXPECT_EQ(view.m_motion_sensitivity->value(), 40);
  EXPECT_FALSE(view.m_send_push_notifications->isChecked());
  // The notification text is hidden because pushes are off, while the event image text shows
  // because recording is on. Both texts still carry the loaded values.
  EXPECT_TRUE(view.m_notification_threshold_text->isHidden());
  EXPECT_EQ(U(view.m_notification_threshold_text->text()), "Notification Threshold : 6");
  EXPECT_TRUE(view.m_record_motion_events->isChecked());
  EXPECT_FALSE(view.m_motion_event_threshold_text->isHidden());
  EXPECT_EQ(U(view.m_motion_event_threshold_text->text()), "Event Image Minimum : 4");
  EXPECT_EQ(view.m_motion_event_threshold_stepper->value(), 4);
  EXPECT_EQ(U(view.m_motion_events_folder_limit_label->text()), "Limit : 2.50 GB");
  // The stored size -3 means zones are off at size 3, so the box is hidden but the label still
  // reads 3x3.
  EXPECT_FALSE(view.m_motion_detection_zones->isChecked());
  EXPECT_TRUE(view.m_motion_detection_zones_box->isHidden());
  EXPECT_EQ(U(view.m_motion_detection_zone_grid_size_label->text()), "Grid : 3x3");
  EXPECT_EQ(view.m_image_compression_factor->value(), 30);
  EXPECT_EQ(view.m_motion_detection_wait->value(), 1500);
  EXPECT_TRUE(view.m_enable_sound_detection->isChecked());
  EXPECT_EQ(view.m_sound_sensitivity->value(), 20000);
  EXPECT_FALSE(view.m_sound_detection_settings_box->isHidden());
  // Each slider's value shows beside it.
  for (const auto& [slider, shown] : {std::pair<ValueSlider*, const char*>{view.m_motion_sensitivity, "40"},
                                      {view.m_image_compression_factor, "30"},
                                      {view.m_motion_detection_wait, "1500"},
                                      {view.m_sound_sensitivity, "20000"}}) {
    EXPECT_EQ(U(slider->ValueLabel()->text()), shown);
    EXPECT_FALSE(slider->ValueLabel()->isHidden());
  }
  // SortOrderIndex 3 shows as the entry whose text is 3.
  EXPECT_EQ(U(view.m_sort_order_combo_box->currentText()), "3");
  // Encryption -1 shows as Off.
  EXPECT_EQ(U(view.m_encryption->currentText()), "Off");
  ASSERT_EQ(view.m_schedule_table->rowCount(), 1);
  EXPECT_EQ(U(view.m_schedule_table->item(0, 0)->text()), "Weekdays (Mon - Fri)");
  EXPECT_EQ(U(view.m_schedule_table->item(0, 1)->text()), "07:05");
  EXPECT_EQ(U(view.m_schedule_table->item(0, 2)->text()), "ON");
  EXPECT_EQ(U(view.m_schedule_table->item(0, 3)->text()), "OFF");
  // With motion detection on there are three main tabs, the scheduling tab among them.
  EXPECT_EQ(view.m_main_tab_view->count(), 3);
  EXPECT_EQ(view.m_cameras_table->count(), 2);
  EXPECT_EQ(U(view.m_cameras_table->item(1)->text()), "Garage");

  // Loading stored nothing: every value came from the settings.
  const SettingsValue::Dictionary before = settings.Store().Snapshot();

  // Selecting row 1 makes camera 1 the selected camera and reloads every control from its
  // settings.
  view.m_cameras_table->setCurrentRow(1);
  EXPECT_EQ(GetSelectedCamera(), 1);
  EXPECT_EQ(view.SelectedCameraTableIndex(), 1);
  EXPECT_EQ(U(view.m_desc->text()), "Garage");
  EXPECT_EQ(view.m_tab_view->currentWidget(), view.m_tab_view_item_1);
  EXPECT_EQ(U(view.m_mjpeg_url->text()), "cam.local/video.cgi");
  // The positive stored size 5 means zones are on at 5x5, even though detection is off and the
  // zones controls are hidden.
  EXPECT_TRUE(view.m_motion_detection_zones->isChecked());
  EXPECT_EQ(U(view.m_motion_detection_zone_grid_size_label->text()), "Grid : 5x5");
  // Detection off: only its switch is left on the tab, and scheduling goes.
  EXPECT_FALSE(view.m_enable_motion_detection->isHidden());
  EXPECT_TRUE(view.m_motion_detection_zones_box->isHidden());
  EXPECT_TRUE(view.m_motion_detection_zones->isHidden());
  EXPECT_EQ(view.m_main_tab_view->count(), 2);
  EXPECT_EQ(view.m_schedule_table->rowCount(), 0);
  // Camera 1 named no devices: the defaults were chosen and stored.
  EXPECT_EQ(CameraSettings(1).LastVideoID, "video-a");
  EXPECT_EQ(CameraSettings(1).LastAudioID, "audio-a");
  SettingsValue::Dictionary after = settings.Store().Snapshot();
  // Only camera 0's entry is compared. Camera 1's entry did change, through the default device
  // choice, while loading camera 0 wrote nothing back.
  EXPECT_EQ(before.at("Cameras").AsArray()->at(0), after.at("Cameras").AsArray()->at(0));
}

// One row per control: what the user does, and the one field it changes.
struct ControlCase {
  const char* name;
  // act drives one control as a user would, and expect makes the same single edit to a copy of the
  // stored settings. Comparing the whole struct then proves that no other field moved.
  std::function<void(TaviSourceView2&)> act;
  std::function<void(CameraSettings&)> expect;
  bool tells_viewers;  // raises the camera's settings-changed flag
};

// Camera 1 is selected, so every edit must land on it and leave camera 0 alone. Its stored values
// are chosen so that each case really changes something: devices a, source kind 0, grid 3 and
// pushes on.
TEST_F(PanelTest, EachControlSavesExactlyItsOneFieldAtOnce) {
  StoreCamera(0);
  StoreCamera(1, [](CameraSettings& camera) {
    camera.Type = 0;
    camera.LastVideoID = "video-a";
    camera.LastAudioID = "audio-a";
    camera.MotionDetectionZoneGridSize = 3;
    camera.SendMotionDetectionPushNotifications = true;
  });
  Launch();
  View().m_cameras_table->setCurrentRow(1);
  ASSERT_EQ(GetSelectedCamera(), 1);

  // The cases run in order on one window, each starting from what the previous ones stored. So
  // "zones off" sees grid 5 from "grid size" and stores -5, and "zones on" restores 5; reordering
  // the cases changes the expected values. Sort order entry 3 stores index 4, and encryption entry
  // 2 stores -1.
  const ControlCase cases[] = {
      {"e-mail", [](auto& v) { QTest::keyClicks(v.m_email, "x"); }, [](auto& c) { c.Login += "x"; }, false},
      {"password", [](auto& v) { QTest::keyClicks(v.m_pass, "x"); }, [](auto& c) { c.Password += "x"; }, false},
      // Well past 45 characters: the field's whole text is saved.
      {"description", [](auto& v) { QTest::keyClicks(v.m_desc, " by the garden gate, facing the road and the drive"); },
       [](auto& c) { c.Description += " by the garden gate, facing the road and the drive"; }, false},
      {"camera address", [](auto& v) { QTest::keyClicks(v.m_mjpeg_url, "/a"); }, [](auto& c) { c.MJPEGURL += "/a"; },
       false},
      {"camera login", [](auto& v) { QTest::keyClicks(v.m_mjpeg_login, "root"); },
       [](auto& c) { c.MJPEGLogin += "root"; }, false},
      {"camera password", [](auto& v) { QTest::keyClicks(v.m_mjpeg_pass, "pw"); },
       [](auto& c) { c.MJPEGPass += "pw"; }, false},
      {"video device", [](auto& v) { Choose(v.m_video, 1); }, [](auto& c) { c.LastVideoID = "video-b"; }, false},
      {"audio device", [](auto& v) { Choose(v.m_audio, 1); }, [](auto& c) { c.LastAudioID = "audio-b"; }, false},
      {"no audio", [](auto& v) { Choose(v.m_audio, v.NoAudioIndex()); }, [](auto& c) { c.LastAudioID = "No Audio"; },
       false},
      {"android audio", [](auto& v) { v.m_android_audio->click(); }, [](auto& c) { c.AndroidAudio = true; }, false},
      {"request kind", [](auto& v) { v.m_radio->Row(1)->click(); }, [](auto& c) { c.MJPEGType = 1; }, false},
      {"source tab", [](auto& v) { v.m_tab_view->setCurrentWidget(v.m_tab_view_item_1); },
       [](auto& c) { c.Type = 1; }, false},
      {"compression", [](auto& v) { v.m_image_compression_factor->setValue(30); },
       [](auto& c) { c.ImageCompressionFactor = 30; }, false},
      {"detection wait", [](auto& v) { v.m_motion_detection_wait->setValue(2000); },
       [](auto& c) { c.MotionDetectionWait = 2000; }, false},
      {"folder limit", [](auto& v) { v.m_motion_events_folder_limit->setValue(1500); },
       [](auto& c) { c.MotionEventsFolderLimit = 1500; }, false},
      {"sound detection", [](auto& v) { v.m_enable_sound_detection->click(); }, [](auto& c) { c.DetectSound = true; },
       false},
      {"grid size", [](auto& v) { v.m_motion_detection_zone_grid_size->setValue(5); },
       [](auto& c) { c.MotionDetectionZoneGridSize = 5; }, false},
      {"zones off", [](auto& v) { v.m_motion_detection_zones->click(); },
       [](auto& c) { c.MotionDetectionZoneGridSize = -5; }, false},
      {"zones on", [](auto& v) { v.m_motion_detection_zones->click(); },
       [](auto& c) { c.MotionDetectionZoneGridSize = 5; }, false},
      {"sort order", [](auto& v) { Choose(v.m_sort_order_combo_box, 3); }, [](auto& c) { c.SortOrderIndex = 4; },
       false},
      {"event image minimum", [](auto& v) { v.m_motion_event_threshold_stepper->setValue(5); },
       [](auto& c) { c.MotionEventImageThreshold = 5; }, false},
      {"notification threshold", [](auto& v) { v.m_notification_threshold_stepper->setValue(6); },
       [](auto& c) { c.NotificationThreshold = 6; }, false},
      {"encryption", [](auto& v) { Choose(v.m_encryption, 2); }, [](auto& c) { c.Encryption = -1; }, false},
      {"motion detection", [](auto& v) { v.m_enable_motion_detection->click(); },
       [](auto& c) { c.DetectMotion = false; }, false},
      {"motion sensitivity", [](auto& v) { v.m_motion_sensitivity->setValue(50); },
       [](auto& c) { c.MotionSensitivity = 50; }, true},
      {"motion pushes", [](auto& v) { v.m_send_push_notifications->click(); },
       [](auto& c) { c.SendMotionDetectionPushNotifications = false; }, true},
      {"recording", [](auto& v) { v.m_record_motion_events->click(); }, [](auto& c) { c.RecordMotionEvents = true; },
       true},
      {"sound sensitivity", [](auto& v) { v.m_sound_sensitivity->setValue(30000); },
       [](auto& c) { c.SoundSensitivity = 30000; }, true},
      {"sound pushes", [](auto& v) { v.m_send_sound_push_notifications->click(); },
       [](auto& c) { c.SendSoundDetectionPushNotifications = true; }, true},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected settings are read fresh from the store before each action, so they already hold
    // the earlier cases' changes.
    CameraSettings expected(1);
    const CameraSettings untouched(0);
    c.act(View());
    c.expect(expected);
    // Camera 1 must differ only in the edited field, and camera 0 not at all.
    EXPECT_EQ(CameraSettings(1), expected);
    EXPECT_EQ(CameraSettings(0), untouched);
    // Each true case expects exactly 1, and the true cases run back to back, so taking the flag
    // must reset it or the counts would add up. Only sensitivity, push and recording controls
    // raise it.
    EXPECT_EQ(TakeSettingsChanged(1), c.tells_viewers ? 1 : 0);
  }
}

// Camera 0 starts with zones on at grid 3. Each action is followed by checking the controls it
// shows or hides and the labels it rewrites.
TEST_F(PanelTest, ControlsShowAndHideWhatBelongsToThem) {
  StoreCamera(0, [](CameraSettings& camera) { camera.MotionDetectionZoneGridSize = 3; });
  Launch();
  TaviSourceView2& view = View();
  // Turning pushes on shows the threshold stepper, whose value then feeds the text beside it.
  view.m_send_push_notifications->click();
  EXPECT_FALSE(view.m_notification_threshold_stepper->isHidden());
  view.m_notification_threshold_stepper->setValue(7);
  EXPECT_EQ(U(view.m_notification_threshold_text->text()), "Notification Threshold : 7");
  // 999 is the last value still shown in megabytes.
  view.m_motion_events_folder_limit->setValue(999);
  EXPECT_EQ(U(view.m_motion_events_folder_limit_label->text()), "Limit : 999 MB");
  view.m_motion_detection_zone_grid_size->setValue(4);
  EXPECT_EQ(U(view.m_motion_detection_zone_grid_size_label->text()), "Grid : 4x4");
  view.m_motion_detection_zones->click();
  EXPECT_TRUE(view.m_motion_detection_zones_box->isHidden());
  // The picture stays without zones; only the grid goes.
  EXPECT_TRUE(view.m_motion_detection_image_view->isVisibleTo(view.m_motion_tab));
  view.m_enable_sound_detection->click();
  EXPECT_FALSE(view.m_sound_detection_settings_box->isHidden());

  // The scheduling tab exists exactly while detection is on: off removes it,
  // on brings it back once.
  EXPECT_EQ(view.m_main_tab_view->count(), 3);
  // Turning detection off drops the tab count to 2 and also hides the recording switch and the
  // detection picture inside the motion tab.
  view.m_enable_motion_detection->click();
  EXPECT_EQ(view.m_main_tab_view->count(), 2);
  EXPECT_FALSE(view.m_record_motion_events->isVisibleTo(view.m_motion_tab));
  EXPECT_FALSE(view.m_motion_detection_image_view->isVisibleTo(view.m_motion_tab));
  view.m_enable_motion_detection->click();
  // A second call after the click must not insert the scheduling tab twice. The check on widget(2)
  // confirms the tab returns to the last position.
  view.ShowMotionDetectionSettings(true);
  EXPECT_EQ(view.m_main_tab_view->count(), 3);
  EXPECT_EQ(view.m_main_tab_view->widget(2), view.m_scheduling_tab_view_item);
  EXPECT_TRUE(view.m_record_motion_events->isVisibleTo(view.m_motion_tab));
  EXPECT_TRUE(view.m_motion_detection_zones_box->isHidden());  // zones are still off
  EXPECT_TRUE(view.m_motion_detection_image_view->isVisibleTo(view.m_motion_tab));
}

// Detection starts off and zones are off at size 3, so the steps bring controls out of hiding.
// geometry takes the cameras column width, the window size and the minimum size, and every step
// must leave all three unchanged.
TEST_F(PanelTest, ShowingAndHidingControlsKeepsTheColumnsTheWindowAndTheControlUnderThePointerWhereTheyAre) {
  StoreCamera(0, [](CameraSettings& camera) {
    camera.DetectMotion = false;
    camera.MotionDetectionZoneGridSize = -3;
  });
  ASSERT_TRUE(SetPortRangeSet(false));  // the key is stored: the option is offered
  Launch();
  // The window is shown so that its layouts really assign sizes.
  App().onPreferences();
  TaviSourceView2& view = View();
  QWidget* window = App().Panel();
  const auto geometry = [&] {
    // Pending layout work runs first; otherwise sizes would be read before the shown or hidden
    // controls took effect.
    ProcessQtEvents();
    return std::make_tuple(view.m_cameras_table->width(), window->size(), window->minimumSize());
  };
  const auto shown = geometry();
  // Each clicked on the tab where the user finds it; the control clicked
  // stays under the pointer.
  const auto click = [&](int tab, QAbstractButton* button) {
    // A negative tab leaves the current tab alone, for controls that sit outside the main tabs.
    if (tab >= 0) view.m_main_tab_view->setCurrentIndex(tab);
    ProcessQtEvents();
    // The button's top-left corner in window coordinates is taken before and after the click, and
    // any shift means the layout moved it.
    const QPoint before = button->mapTo(window, QPoint(0, 0));
    button->click();
    ProcessQtEvents();
    EXPECT_EQ(button->mapTo(window, QPoint(0, 0)), before) << U(button->text());
  };
  // The steps build on each other. Zones switch while detection is on, schedule items are added
  // once the scheduling tab exists, and the proxy's manual row is clicked while the proxy is on.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"motion detection on", [&] { click(1, view.m_enable_motion_detection); }},
      {"zones on", [&] { click(1, view.m_motion_detection_zones); }},
      {"push notifications on", [&] { click(1, view.m_send_push_notifications); }},
      {"recording on", [&] { click(1, view.m_record_motion_events); }},
      {"zones off", [&] { click(1, view.m_motion_detection_zones); }},
      {"a schedule item added", [&] { click(2, view.m_add_schedule_item_button); }},
      {"another schedule item added", [&] { click(2, view.m_add_schedule_item_button); }},
      {"no schedule item selected", [&] { view.m_schedule_table->clearSelection(); }},
      {"motion detection off", [&] { click(1, view.m_enable_motion_detection); }},
      {"motion detection on again", [&] { click(1, view.m_enable_motion_detection); }},
      {"sound detection on", [&] { click(0, view.m_enable_sound_detection); }},
      {"port range on", [&] { click(-1, view.m_set_port_range); }},
      {"router on", [&] { click(-1, view.m_auto_config_router); }},
      {"public proxy on", [&] { click(-1, view.m_enable_public_proxy); }},
      {"proxy port by hand", [&] { click(-1, view.m_public_proxy_radio->Row(1)); }},
      {"public proxy off", [&] { click(-1, view.m_enable_public_proxy); }},
      {"a long camera error", [&] {
         // The error text runs past 800 characters with only two spaces, and the label showing it
         // must not grow the window.
         SetCameraErrorText(0, "HTTP/1.1 500 " + std::string(400, 'x') + " " + std::string(400, 'y'));
         view.ReceivedMJPEGError(0);
       }},
      {"a long router status", [&] {
         // A long router status, picked up by CheckThreadData, must likewise leave the geometry
         // alone.
         SetRouterStatusText(0, "UPnP: " + std::string(300, 'r'));
         view.CheckThreadData();
       }},
  };
  // Each step is compared with the first geometry, not the previous one, so small drifts cannot
  // add up unnoticed.
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    EXPECT_EQ(geometry(), shown);
  }
}

// These controls write global settings at once; none of them is a camera field.
TEST_F(PanelTest, GlobalOptionsAreWrittenByTheirControls) {
  StoreCamera(0);
  ASSERT_TRUE(SetPortRangeSet(false));  // the key is stored: the option is offered
  Launch();
  TaviSourceView2& view = View();
  const CameraSettings camera(0);
  // The port-range checkbox shows because its key is stored, while its fields stay hidden as long
  // as the range is off.
  EXPECT_FALSE(view.m_set_port_range->isHidden());
  EXPECT_TRUE(view.m_port_range_start->isHidden());

  view.m_auto->click();
  EXPECT_TRUE(GetAutoStart());
  view.m_set_port_range->click();
  EXPECT_TRUE(IsPortRangeSet());
  EXPECT_FALSE(view.m_port_range_start->isHidden());
  EXPECT_FALSE(GetAutoConfigRouter());
  // The router option and the fixed range exclude each other.
  view.m_auto_config_router->click();
  // The router option clears both the stored range flag and the checkbox and hides the range
  // fields. Turning the range on again clears the router option in turn.
  EXPECT_TRUE(GetAutoConfigRouter());
  EXPECT_FALSE(IsPortRangeSet());
  EXPECT_FALSE(view.m_set_port_range->isChecked());
  EXPECT_TRUE(view.m_port_range_end->isHidden());
  view.m_set_port_range->click();
  EXPECT_FALSE(GetAutoConfigRouter());
  EXPECT_FALSE(view.m_auto_config_router->isChecked());

  // The proxy box shows only while the proxy is on. Row 0 hands the port to the router and hides
  // the manual port; row 1 brings it back.
  EXPECT_TRUE(view.m_public_proxy_box->isHidden());
  view.m_enable_public_proxy->click();
  EXPECT_TRUE(GetPublicProxyEnabled());
  EXPECT_FALSE(view.m_public_proxy_box->isHidden());
  EXPECT_FALSE(view.m_public_proxy_port->isHidden());  // the settings hold a manual port
  view.m_public_proxy_radio->Row(0)->click();
  EXPECT_TRUE(GetPublicProxyAutoConfigRouter());
  EXPECT_TRUE(view.m_public_proxy_port->isHidden());
  view.m_public_proxy_radio->Row(1)->click();
  EXPECT_FALSE(GetPublicProxyAutoConfigRouter());

  // None of them touched the camera.
  EXPECT_EQ(CameraSettings(0), camera);
}

// Without SetPortRangeSet the key is absent, so neither the checkbox nor its text shows.
TEST_F(PanelTest, WithoutTheStoredKeyThePortRangeOptionIsNotOffered) {
  StoreCamera(0);
  Launch();
  EXPECT_TRUE(View().m_set_port_range->isHidden());
  EXPECT_TRUE(View().m_set_port_range_text->isHidden());
}

// Start checks the range first. It needs plain decimals without leading zeros, values from 1 to
// 65535 and a start not above the end; an equal start and end pass. It then checks the manual
// proxy port, when in use, for the same 1 to 65535.
TEST_F(PanelTest, StartChecksThePortFieldsWithAlerts) {
  StoreCamera(0);
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(12000, 12100));
  Launch();
  TaviSourceView2& view = View();
  EXPECT_EQ(U(view.m_port_range_start->text()), "12000");
  EXPECT_EQ(U(view.m_public_proxy_port->text()), "12000");

  const struct {
    const char* start;
    const char* end;
    bool proxy_on;
    const char* proxy_port;
    const char* alert;  // nullptr: starts
  } cases[] = {
      {"12000", "12100x", false, "", "Invalid Port Range"},
      {"012000", "12100", false, "", "Invalid Port Range"},
      {"12100", "12000", false, "", "Invalid Port Range"},
      {"0", "12000", false, "", "Invalid Port Range"},
      {"12000", "65536", false, "", "Invalid Port Range"},
      {"12050", "12050", true, "0", "Invalid Public Proxy Port"},
      {"12050", "12050", true, "65536", "Invalid Public Proxy Port"},
      {"12060", "12070", true, "65535", nullptr},
  };
  // The cases share one window, so the proxy is clicked only when its state must change.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end + " proxy " + c.proxy_port);
    // Clearing alerts per case means exactly one alert identifies the check that failed.
    dialogs.alerts.clear();
    view.m_port_range_start->setText(c.start);
    view.m_port_range_end->setText(c.end);
    if (c.proxy_on != view.m_enable_public_proxy->isChecked()) view.m_enable_public_proxy->click();
    if (c.proxy_on) view.m_public_proxy_radio->Row(1)->click();
    view.m_public_proxy_port->setText(c.proxy_port);
    // The stored start is read before Start, so a rejected range can be shown to have stored
    // nothing.
    const int stored_start = GetPortRangeStart();
    view.m_go->click();
    if (c.alert != nullptr) {
      ASSERT_EQ(dialogs.alerts.size(), 1u);
      EXPECT_EQ(dialogs.alerts[0].message, c.alert);
      EXPECT_EQ(U(view.m_go->text()), "Start");
      EXPECT_TRUE(view.IsStopped());
      // The range is checked and stored before the proxy port. A bad proxy port therefore still
      // leaves 12050 stored.
      if (std::string(c.alert) == "Invalid Port Range") {
        EXPECT_EQ(GetPortRangeStart(), stored_start);  // nothing stored
      } else {
        EXPECT_EQ(GetPortRangeStart(), 12050);  // the range passed and was stored first
      }
    } else {
      // The last case passes: Start stores the range and the proxy port, and the button turns to
      // Stop.
      EXPECT_TRUE(dialogs.alerts.empty());
      EXPECT_EQ(U(view.m_go->text()), "Stop");
      EXPECT_EQ(GetPortRangeStart(), 12060);
      EXPECT_EQ(GetPortRangeEnd(), 12070);
      EXPECT_EQ(GetPublicProxyPort(), 65535);
    }
  }
  // The manual port is checked only when it is in use.
  view.m_go->click();
  // The click above stopped the last case's run. With row 0 the router picks the port, so the
  // invalid 0 in the hidden field does not block the next Start.
  view.m_public_proxy_port->setText("0");
  view.m_public_proxy_radio->Row(0)->click();
  view.m_go->click();
  EXPECT_TRUE(dialogs.alerts.empty());
  EXPECT_FALSE(view.IsStopped());
}

// Camera 0 has source kind 1, the network-camera tab, and an address without a scheme. Camera 1 is
// set to kind 0.
TEST_F(PanelTest, StartAndStopSwitchTheControlsTheMenuAndTheCameras) {
  StoreCamera(0, [](CameraSettings& camera) { camera.MJPEGURL = "cam.local/video"; });
  StoreCamera(1, [](CameraSettings& camera) { camera.Type = 0; });
  Launch();
  TaviSourceView2& view = View();
  ASSERT_TRUE(view.m_go->isEnabled());

  // The menu item and the button do the same: both go through onGo.
  App().StartMenuItem()->trigger();
  EXPECT_FALSE(view.IsStopped());
  EXPECT_EQ(U(view.m_go->text()), "Stop");
  EXPECT_EQ(U(App().StartMenuItem()->text()), "Stop");
  EXPECT_EQ(App().StatusImage(), "TaviSourceStatus_Running.png");
  EXPECT_EQ(U(App().Panel()->windowTitle()), "TaviSource Preferences - Connecting ...");
  // Both kill flags read 0 while running, and Stop sets each to 1.
  EXPECT_EQ(GetKillThread(0), 0);
  EXPECT_EQ(GetKillThread(1), 0);
  // Every control listed must be disabled while the cameras run.
  for (QWidget* control : std::initializer_list<QWidget*>{
           view.m_email, view.m_pass, view.m_video, view.m_audio, view.m_auto, view.m_android_audio,
           view.m_set_port_range, view.m_add_camera_button, view.m_remove_camera_button, view.m_desc, view.m_mjpeg_url,
           view.m_radio, view.m_auto_config_router, view.m_sort_order_combo_box, view.m_encryption,
           view.m_enable_public_proxy, view.m_public_proxy_port}) {
    EXPECT_FALSE(control->isEnabled()) << U(control->metaObject()->className());
  }
  // Detection, schedule and zones stay open while running.
  EXPECT_TRUE(view.m_enable_motion_detection->isEnabled());
  EXPECT_TRUE(view.m_cameras_table->isEnabled());
  // Only the running camera's source kind is left, and the address typed
  // without a scheme is shown and stored as it is requested.
  EXPECT_EQ(view.m_tab_view->count(), 1);
  EXPECT_EQ(view.m_tab_view->widget(0), view.m_tab_view_item_1);
  EXPECT_EQ(U(view.m_mjpeg_url->text()), "http://cam.local/video");
  EXPECT_EQ(CameraSettings(0).MJPEGURL, "http://cam.local/video");

  // Selecting a camera of the other kind swaps the one tab, saving nothing.
  view.m_cameras_table->setCurrentRow(1);
  EXPECT_EQ(view.m_tab_view->count(), 1);
  EXPECT_EQ(view.m_tab_view->widget(0), view.m_tab_view_item_0);
  // Both kinds are checked because the swapped visible tab must not be stored as a source-tab
  // change.
  EXPECT_EQ(CameraSettings(0).Type, 1);
  EXPECT_EQ(CameraSettings(1).Type, 0);

  // A relay answer moves the title from connecting to connected.
  view.ReceivedPong();
  EXPECT_EQ(U(App().Panel()->windowTitle()), "TaviSource Preferences - Connected to Server");

  view.m_go->click();
  EXPECT_TRUE(view.IsStopped());
  EXPECT_EQ(U(view.m_go->text()), "Start");
  EXPECT_EQ(U(App().StartMenuItem()->text()), "Start");
  EXPECT_EQ(App().StatusImage(), "TaviSourceStatus_Stopped.png");
  EXPECT_EQ(U(App().Panel()->windowTitle()), "TaviSource Preferences");
  // Stopping resets the connection count text to 0 and raises each camera's kill flag.
  EXPECT_EQ(U(view.m_num_connected->text()), "Num Connected : 0");
  EXPECT_EQ(GetKillThread(0), 1);
  EXPECT_EQ(GetKillThread(1), 1);
  // Both source tabs return, in their fixed order.
  EXPECT_EQ(view.m_tab_view->count(), 2);
  EXPECT_EQ(view.m_tab_view->widget(0), view.m_tab_view_item_0);
  EXPECT_EQ(view.m_tab_view->widget(1), view.m_tab_view_item_1);
  for (QWidget* control : std::initializer_list<QWidget*>{view.m_email, view.m_desc, view.m_mjpeg_url,
                                                           view.m_add_camera_button, view.m_remove_camera_button,
                                                           view.m_encryption, view.m_enable_public_proxy}) {
    EXPECT_TRUE(control->isEnabled()) << U(control->metaObject()->className());
  }
  // A relay answer that was on its way when the cameras stopped claims no
  // connection.
  view.ReceivedPong();
  EXPECT_EQ(U(App().Panel()->windowTitle()), "TaviSource Preferences");

  // Return in the account fields starts too, when Start is enabled.
  QTest::keyClick(view.m_pass, Qt::Key_Return);
  EXPECT_FALSE(view.IsStopped());
}

// With automatic start and a complete account, the cameras run at launch and the window is never
// brought up. The notice tells the user where the program went instead.
TEST_F(PanelTest, AutomaticStartRunsWithoutTheWindowAndShowsTheNotice) {
  StoreCamera(0);
  ASSERT_TRUE(SetAutoStart(true));
  dialogs.notice_answer_first = false;  // "Remind Me Next Time"
  Launch();
  EXPECT_FALSE(View().IsStopped());
  EXPECT_EQ(dialogs.brought_to_front, 0);
  ASSERT_EQ(dialogs.notices.size(), 1u);
  EXPECT_EQ(dialogs.notices[0].message, "TaviSource Is Still Running");
  EXPECT_EQ(dialogs.notices[0].informative,
            "To access the TaviSource application, simply click on the TaviSource icon in the menu bar.");
  // The notice's icon path must contain the alert icon's file name.
  EXPECT_NE(dialogs.notice_icon.find("tavi_menu_bar_icon_alert.png"), std::string::npos);
  // The remind answer leaves the skip flag unset, so the notice comes again.
  EXPECT_FALSE(GetSkipMenuBarNotice());

  // Closing the window shows it again, hides the window and keeps running;
  // after "OK" it is never shown again.
  App().onPreferences();
  // The first answer is OK, which sets the skip flag. The second close finds the flag set and
  // shows no notice.
  dialogs.notice_answer_first = true;
  EXPECT_TRUE(App().Panel()->close());
  EXPECT_FALSE(App().Panel()->isVisible());
  EXPECT_EQ(dialogs.notices.size(), 2u);
  EXPECT_TRUE(GetSkipMenuBarNotice());
  App().onPreferences();
  App().Panel()->close();
  EXPECT_EQ(dialogs.notices.size(), 2u);
  EXPECT_FALSE(View().IsStopped());
}

// The reversed stored range fails the check on the automatic start, which raises an alert and
// starts nothing.
TEST_F(PanelTest, AnAutomaticStartThatIsRefusedBringsUpTheWindowInsteadOfTheNotice) {
  StoreCamera(0);
  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(12100, 12000));
  Launch();
  EXPECT_TRUE(View().IsStopped());
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "Invalid Port Range");
  // Nothing runs behind the status icon: the window is where to mend it.
  EXPECT_TRUE(dialogs.notices.empty());
  EXPECT_EQ(dialogs.brought_to_front, 1);
  EXPECT_TRUE(App().Panel()->isVisible());
}

// Camera 1 lacks a login, so the automatic start does not run and the window comes up instead.
TEST_F(PanelTest, AutomaticStartWaitsForEveryCamerasAccount) {
  StoreCamera(0);
  StoreCamera(1, [](CameraSettings& camera) { camera.Login.clear(); });
  ASSERT_TRUE(SetAutoStart(true));
  Launch();
  EXPECT_TRUE(View().IsStopped());
  EXPECT_TRUE(dialogs.notices.empty());
  EXPECT_EQ(dialogs.brought_to_front, 1);
}

// Without a status area the window carries the menu in its own menu bar and stays visible, even
// though automatic start ran.
TEST_F(PanelTest, WithoutAStatusAreaTheWindowCarriesTheMenuComesUpAndOnlyHidesOnClose) {
  StoreCamera(0);
  ASSERT_TRUE(SetAutoStart(true));
  Launch(/*status_item=*/false);
  EXPECT_FALSE(View().IsStopped());
  EXPECT_TRUE(dialogs.notices.empty());
  EXPECT_TRUE(App().Panel()->isVisible());
  const QList<QAction*> menus = App().Panel()->menuBar()->actions();
  ASSERT_EQ(menus.size(), 1);
  EXPECT_EQ(menus[0]->menu(), App().Menu());

  // Closing the window hides it and the program goes on, saying how to get
  // the window back and how to stop, as there is no status icon to point
  // at. The event loop is asked for nothing: it ends only by the test's own
  // exit, once the close has been handled.
  dialogs.notice_answer_first = false;  // "Remind Me Next Time"
  // The close is queued so it runs inside exec, as a user's would. A second queued call ends the
  // loop with 7, a code that tells this exit apart from a quit.
  QTimer::singleShot(0, App().Panel(), [this] {
    App().Panel()->close();
    QTimer::singleShot(0, App().Panel(), [] { QCoreApplication::exit(7); });
  });
  // Getting 7 back proves the close did not quit the application.
  EXPECT_EQ(QCoreApplication::exec(), 7);
  EXPECT_FALSE(App().QuitRequested());
  EXPECT_FALSE(App().Panel()->isVisible());
  EXPECT_FALSE(View().IsStopped());
  ASSERT_EQ(dialogs.notices.size(), 1u);
  EXPECT_EQ(dialogs.notices[0].message, "TaviSource Is Still Running");
  EXPECT_EQ(dialogs.notices[0].informative,
            "TaviSource goes on running without its window. To get the window back, start TaviSource again. To "
            "stop TaviSource, choose Quit TaviSource in the window's menu.");

  // Starting the program again brings the window back, its menu with Quit
  // in it.
  App().applicationShouldHandleReopen();
  EXPECT_TRUE(App().Panel()->isVisible());
  // The menu's last entry stays Quit, which the notice names as the way to stop.
  EXPECT_EQ(MenuTitles(App().Menu()).back(), "Quit TaviSource");
}

TEST_F(PanelTest, AMinimizedWindowComesBackOnPreferencesAndOnASecondStart) {
  StoreCamera(0);
  // These desktop dialogs replace the recording ones for this test, so bringing the window to the
  // front really acts on the widget.
  QtDialogs desktop;  // the desktop's own, which brings the window up
  Launch(true, [&](ViewEnvironment& environment) { environment.dialogs = &desktop; });
  PreferencesPanel& panel = *App().Panel();
  ASSERT_TRUE(panel.isVisible());
  const std::pair<const char*, std::function<void()>> requests[] = {
      {"Preferences", [&] { App().onPreferences(); }},
      {"a second start", [&] { App().applicationShouldHandleReopen(); }},
  };
  // Each request starts from a freshly minimized window. Both must restore it, since a minimized
  // window still counts as visible and visibility alone proves nothing.
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    panel.showMinimized();
    ProcessQtEvents();
    ASSERT_TRUE(panel.isMinimized());
    request();
    ProcessQtEvents();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_FALSE(panel.isMinimized());
  }
}

TEST_F(PanelTest, QuitEndsTheProgramWithoutAskingTheOpenWindow) {
  StoreCamera(0);
  Launch();
  App().onPreferences();
  ASSERT_TRUE(App().Panel()->isVisible());
  // Quit (the menu's, or a stop signal's) is no close of the window: the
  // "still running" notice would be untrue, and would hold the stop up.
  QTimer::singleShot(0, App().Panel(), [this] { App().onQuit(); });
  QTimer bound;  // should the quit never come
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  bound.start(5000);
  // A return of 0, no notice and an unchanged skip flag show that the quit went past the window's
  // close handling.
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(App().QuitRequested());
  EXPECT_TRUE(dialogs.notices.empty());
  EXPECT_FALSE(GetSkipMenuBarNotice());
}

TEST_F(PanelTest, AboutUpdatesAndHelpSendNothingButOpenTheirPages) {
  StoreCamera(0);
  Launch();
  App().onAbout();
  EXPECT_TRUE(App().AboutPanel()->isVisible());
  // The visit and help actions go through the recorder, so the addresses they open can be
  // compared. Check For Updates only adds one inform.
  App().onAboutVisit();
  App().onCheckForUpdates();
  ASSERT_EQ(dialogs.informs.size(), 1u);
  EXPECT_NE(dialogs.informs[0].informative.find("2.7.2.0"), std::string::npos);
  EXPECT_NE(dialogs.informs[0].informative.find("package manager"), std::string::npos);
  // The button the camera's error texts point at.
  EXPECT_NE(std::string(kWebcamUrlNotFoundText).find("click the \"" + U(View().m_help_button->text()) + "\" button"),
            std::string::npos);
  View().m_help_button->click();
  // Before any router status the help link is hidden and opens nothing.
  EXPECT_TRUE(View().m_more_info_button->isHidden());
  // With no router status the more-info action opens nothing, so only two addresses are recorded.
  View().onMoreInfo();
  EXPECT_EQ(dialogs.opened_urls, (std::vector<std::string>{"https://tavisource.example",
                                                           "https://tavisource.example/tavi/mjpeg.php"}));

  // The view button opens the camera's events folder through the recorder.
  View().m_view_motion_events_folder_button->click();
  ASSERT_EQ(dialogs.opened_folders.size(), 1u);
  EXPECT_EQ(dialogs.opened_folders[0], GetMotionEventsFolder(0));

  // The chooser starts in the camera's folder; Cancel keeps it, a choice is
  // stored.
  const CameraSettings before(0);
  // No folder answer is set yet, which acts as Cancel.
  View().m_change_motion_events_folder_button->click();
  EXPECT_EQ(U(dialogs.folder_starts.at(0)), before.MotionEventsFolder);
  EXPECT_EQ(CameraSettings(0), before);
  // Setting the answer makes the next chooser return that folder, and the choice is stored.
  dialogs.folder_answer = QString::fromStdString(settings.Folder() + "/events");
  View().m_change_motion_events_folder_button->click();
  EXPECT_EQ(CameraSettings(0).MotionEventsFolder, settings.Folder() + "/events");
}

TEST_F(PanelTest, CamerasAreAddedAndRemovedWithTheSelectionFollowing) {
  // Four cameras let removal be tried at the end, at the start and then down to one.
  for (u32 i = 0; i < 4; ++i) StoreCamera(i);
  Launch();
  TaviSourceView2& view = View();
  EXPECT_TRUE(view.m_remove_camera_button->isEnabled());

  // Removing camera 3 selects camera 2.
  view.m_cameras_table->setCurrentRow(3);
  view.m_remove_camera_button->click();
  EXPECT_EQ(GetNumCameras(), 3u);
  EXPECT_EQ(view.m_cameras_table->count(), 3);
  EXPECT_EQ(view.m_cameras_table->currentRow(), 2);
  EXPECT_EQ(GetSelectedCamera(), 2);
  EXPECT_EQ(U(view.m_desc->text()), "Camera 2");

  // Removing the first reloads row 0, now the former camera 1.
  view.m_cameras_table->setCurrentRow(0);
  view.m_remove_camera_button->click();
  EXPECT_EQ(view.m_cameras_table->currentRow(), 0);
  EXPECT_EQ(view.SelectedCameraTableIndex(), 0);
  EXPECT_EQ(U(view.m_desc->text()), "Camera 1");
  EXPECT_EQ(U(view.m_cameras_table->item(0)->text()), "Camera 1");

  // Removing down to one camera disables the remove button, so at least one camera always remains.
  view.m_remove_camera_button->click();
  EXPECT_EQ(GetNumCameras(), 1u);
  EXPECT_FALSE(view.m_remove_camera_button->isEnabled());

  // Up to 16: the add button stays off then, also after a start and stop.
  for (int i = 1; i < kMaxCameras; ++i) view.m_add_camera_button->click();
  EXPECT_EQ(GetNumCameras(), 16u);
  // Each add selects the new camera, so the last row ends up current.
  EXPECT_EQ(view.m_cameras_table->currentRow(), 15);
  EXPECT_FALSE(view.m_add_camera_button->isEnabled());
  // Stopping re-applies the enable rules, and they must still keep add off at 16 cameras.
  view.stopCapture();
  EXPECT_FALSE(view.m_add_camera_button->isEnabled());
  EXPECT_TRUE(view.m_remove_camera_button->isEnabled());

  // A cleared selection comes back: one camera is always selected.
  view.m_cameras_table->clearSelection();
  EXPECT_EQ(view.m_cameras_table->selectedItems().size(), 1);
}

TEST_F(PanelTest, ScheduleItemsAreAddedEditedAndRemoved) {
  StoreCamera(0);
  Launch();
  TaviSourceView2& view = View();
  EXPECT_TRUE(view.m_schedule_settings_box->isHidden());
  EXPECT_FALSE(view.m_remove_schedule_item_button->isEnabled());

  // A new item defaults to every day at 07:00 with both switches on, and is selected so its
  // settings box shows.
  view.m_add_schedule_item_button->click();
  view.m_add_schedule_item_button->click();
  ASSERT_EQ(view.m_schedule_table->rowCount(), 2);
  EXPECT_EQ(view.m_schedule_table->selectedItems().first()->row(), 1);
  EXPECT_FALSE(view.m_schedule_settings_box->isHidden());
  EXPECT_EQ(U(view.m_day->currentText()), "Every Day");
  EXPECT_EQ(U(view.m_hour->currentText()), "07");

  // Day entry 1 stores -2, and minute entry 5 and hour entry 22 store 5 and 22. Each pick saves
  // the selected item at once.
  Choose(view.m_day, 1);                // Weekdays
  Choose(view.m_minute, 5);             // :05
  Choose(view.m_hour, 22);              // 22:
  // Recording goes off while pushes stay on. ScheduleItem fields run day, hour, minute, push,
  // recording.
  view.m_schedule_record_motion_events->click();
  const CameraSettings stored(0);
  ASSERT_EQ(stored.ScheduleItems.size(), 2u);
  EXPECT_EQ(stored.ScheduleItems[1], (ScheduleItem{-2, 22, 5, true, false}));
  // The first item is untouched by edits to the second.
  EXPECT_EQ(stored.ScheduleItems[0], (ScheduleItem{-3, 7, 0, true, true}));
  EXPECT_EQ(U(view.m_schedule_table->item(1, 0)->text()), "Weekdays (Mon - Fri)");
  EXPECT_EQ(U(view.m_schedule_table->item(1, 1)->text()), "22:05");
  EXPECT_EQ(U(view.m_schedule_table->item(1, 3)->text()), "OFF");
  // Editing keeps the edited row selected.
  EXPECT_EQ(view.m_schedule_table->selectedItems().first()->row(), 1);

  // Removing row 0 leaves the edited item, clears the selection, hides the settings box and
  // disables remove again.
  view.m_schedule_table->selectRow(0);
  view.m_remove_schedule_item_button->click();
  const CameraSettings after(0);
  ASSERT_EQ(after.ScheduleItems.size(), 1u);
  EXPECT_EQ(after.ScheduleItems[0], (ScheduleItem{-2, 22, 5, true, false}));
  EXPECT_TRUE(view.m_schedule_table->selectedItems().isEmpty());
  EXPECT_TRUE(view.m_schedule_settings_box->isHidden());
  EXPECT_FALSE(view.m_remove_schedule_item_button->isEnabled());
}

// The camera holds grids for sizes 4 and 3 and the current size is 3, so only the size-3 grid may
// change. Clear All fills it with every cell index, 0 to 8 for 3x3, and Select All empties it.
TEST_F(PanelTest, SelectAllAndClearAllReplaceTheCurrentGridsZonesOnly) {
  StoreCamera(0, [](CameraSettings& camera) {
    camera.MotionDetectionZoneGridSize = 3;
    camera.MotionDetectionZoneGrids = {ZoneGrid{4, {1, 2}}, ZoneGrid{3, {4}}};
  });
  Launch();
  View().m_clear_all_motion_detection_zone_grids->click();
  EXPECT_EQ(CameraSettings(0).MotionDetectionZoneGrids,
            (std::vector<ZoneGrid>{ZoneGrid{4, {1, 2}}, ZoneGrid{3, {0, 1, 2, 3, 4, 5, 6, 7, 8}}}));
  View().m_select_all_motion_detection_zone_grids->click();
  EXPECT_EQ(CameraSettings(0).MotionDetectionZoneGrids,
            (std::vector<ZoneGrid>{ZoneGrid{4, {1, 2}}, ZoneGrid{3, {}}}));
  // Size 2 has no grid yet, so clearing appends one at the end with cells 0 to 3.
  View().m_motion_detection_zone_grid_size->setValue(2);
  View().m_clear_all_motion_detection_zone_grids->click();
  EXPECT_EQ(CameraSettings(0).MotionDetectionZoneGrids.back(), (ZoneGrid{2, {0, 1, 2, 3}}));

  // With zones off the buttons do nothing.
  View().m_motion_detection_zones->click();
  const CameraSettings off(0);
  // The handler is called directly, since the buttons are out of reach with zones off, and it must
  // change nothing.
  View().onSelectOrClearAllMotionDetectionGridZones(View().m_select_all_motion_detection_zone_grids);
  EXPECT_EQ(CameraSettings(0), off);
}

TEST_F(PanelTest, AFailedSavePutsTheControlsBackToTheStoredSettingsKeepsWhatWasTypedForStartAndSaysWhyOnce) {
  // While the shared flag is true every write to the store fails. The view must then undo each
  // edit so that the controls match what is stored.
  const std::shared_ptr<bool> fail = UseStoreThatCanFail();
  StoreCamera(0, [](CameraSettings& camera) {
    camera.Description = "Porch";
    camera.DetectMotion = true;
    camera.MotionSensitivity = 30;
    camera.MotionDetectionZoneGridSize = 4;
    camera.ScheduleItems.push_back({-3, 7, 0, true, true});
  });
  Launch();
  TaviSourceView2& view = View();
  const CameraSettings stored(0);
  *fail = true;

  // Every key typed fails; the field goes on showing what is stored, and
  // the user is told once, with the store's reason.
  QTest::keyClicks(view.m_desc, " door");
  EXPECT_EQ(U(view.m_desc->text()), "Porch");
  // The camera list row keeps the stored name too.
  EXPECT_EQ(U(view.m_cameras_table->item(0)->text()), "Porch");
  // Many keystrokes failed but only one alert came, and its text carries the store's error.
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "The Settings Cannot Be Saved");
  EXPECT_NE(dialogs.alerts[0].informative.find("No space left on device"), std::string::npos)
      << dialogs.alerts[0].informative;

  // Selecting row 0 gives the day chooser a stored item to edit.
  view.m_schedule_table->selectRow(0);
  // Typed for Start, which alone stores them: no failed save takes them.
  view.m_port_range_start->setText("14000");
  view.m_public_proxy_port->setText("14500");
  // Each change fails to save. Afterwards every control checked below must still show the stored
  // state, including tabs a detection change would add or remove, and no further alert comes.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"motion detection off", [&] { view.m_enable_motion_detection->click(); }},
      {"zones off", [&] { view.m_motion_detection_zones->click(); }},
      {"sensitivity", [&] { view.m_motion_sensitivity->setValue(10); }},
      {"recording off", [&] { view.m_record_motion_events->click(); }},
      {"schedule day", [&] { Choose(view.m_day, 1); }},
      {"schedule item added", [&] { view.m_add_schedule_item_button->click(); }},
      {"source tab", [&] { view.m_tab_view->setCurrentIndex(0); }},
      {"automatic start", [&] { view.m_auto->click(); }},
      {"public proxy", [&] { view.m_enable_public_proxy->click(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(CameraSettings(0), stored);
    EXPECT_TRUE(view.m_enable_motion_detection->isChecked());
    EXPECT_EQ(view.m_main_tab_view->count(), 3);
    EXPECT_TRUE(view.m_motion_detection_zones->isChecked());
    EXPECT_FALSE(view.m_motion_detection_zones_box->isHidden());
    EXPECT_EQ(view.m_motion_sensitivity->value(), 30);
    EXPECT_EQ(view.m_record_motion_events->isChecked(), stored.RecordMotionEvents);
    EXPECT_EQ(view.m_schedule_table->rowCount(), 1);
    EXPECT_EQ(SelectedRowOf(view.m_schedule_table), 0);
    // The day chooser keeps the stored item's day, -3, not the weekdays just chosen.
    EXPECT_EQ(view.m_day->currentData().toInt(), -3);
    EXPECT_EQ(view.m_tab_view->currentWidget(), view.m_tab_view_item_1);
    EXPECT_FALSE(view.m_auto->isChecked());
    EXPECT_FALSE(GetAutoStart());
    EXPECT_FALSE(view.m_enable_public_proxy->isChecked());
    EXPECT_TRUE(view.m_public_proxy_box->isHidden());
    // The typed port texts survive every rollback.
    EXPECT_EQ(U(view.m_port_range_start->text()), "14000");
    EXPECT_EQ(U(view.m_public_proxy_port->text()), "14500");
    EXPECT_EQ(dialogs.alerts.size(), 1u);
  }

  // Once a save goes through again, the next failure is told again.
  *fail = false;
  // A save that goes through resets the alert, so the next failure is told again.
  QTest::keyClicks(view.m_desc, "!");
  EXPECT_EQ(CameraSettings(0).Description, "Porch!");
  *fail = true;
  // The failed detection click springs back to checked and raises the second alert.
  view.m_enable_motion_detection->click();
  EXPECT_TRUE(view.m_enable_motion_detection->isChecked());
  EXPECT_EQ(dialogs.alerts.size(), 2u);
  // A Start whose port range cannot be stored starts nothing; the typed
  // range stays in the fields for the next Start.
  *fail = false;
  // A stored range of 12000 to 12100 and a checked box give Start a typed range, 13000 to 13100,
  // to try to store.
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(12000, 12100));
  view.m_set_port_range->setChecked(true);
  view.m_port_range_start->setText("13000");
  view.m_port_range_end->setText("13100");
  *fail = true;
  // Storing the range fails, so Start stops there. The button stays Start, the stored start stays
  // 12000 and the fields keep what was typed.
  view.m_go->click();
  EXPECT_EQ(U(view.m_go->text()), "Start");
  EXPECT_EQ(GetPortRangeStart(), 12000);
  EXPECT_EQ(U(view.m_port_range_start->text()), "13000");
  EXPECT_EQ(U(view.m_port_range_end->text()), "13100");

  // A Start whose camera address, with "http://" put in front, cannot be
  // stored starts no camera either; the field shows the stored address.
  *fail = false;
  view.m_set_port_range->click();  // off: Start stores no range
  ASSERT_FALSE(IsPortRangeSet());
  ASSERT_EQ(CameraSettings(0).MJPEGURL, "127.0.0.1:9/video");
  // The kill flag is raised first, so the check after Start shows that no camera was told to run.
  ASSERT_TRUE(SetKillThread(0, 1));
  // The alert count is taken here so that exactly one new alert can be expected.
  const size_t told = dialogs.alerts.size();
  *fail = true;
  view.m_go->click();
  EXPECT_TRUE(view.IsStopped());
  EXPECT_EQ(U(view.m_go->text()), "Start");
  EXPECT_EQ(GetKillThread(0), 1);
  EXPECT_EQ(CameraSettings(0).MJPEGURL, "127.0.0.1:9/video");
  EXPECT_EQ(U(view.m_mjpeg_url->text()), "127.0.0.1:9/video");
  // The controls stay unlocked, as after a stop.
  EXPECT_TRUE(view.m_mjpeg_url->isEnabled());
  EXPECT_TRUE(view.m_email->isEnabled());
  EXPECT_EQ(dialogs.alerts.size(), told + 1);
}

}  // namespace
