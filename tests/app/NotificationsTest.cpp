// What the window does with the engine's messages: they are handled on the
// main thread in posting order, previews are drawn (rate-limited, only where
// they can be seen), and status, error and settings changes reach the
// controls and the settings.
#include <gtest/gtest.h>

#include <QEvent>
#include <QObject>

#include <thread>

#include "app/QtMainThreadPosts.h"
#include "engine/FrameStore.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "platform/VideoFrame.h"
#include "tests/app/AppFixture.h"

namespace {

std::string U(const QString& text) { return text.toStdString(); }

class Notifications : public PanelTest {
 protected:
  void SetUp() override {
    StoreCamera(0, [](CameraSettings& camera) {
      camera.SendMotionDetectionPushNotifications = true;
    });
    StoreCamera(1, [](CameraSettings& camera) { camera.SendMotionDetectionPushNotifications = true; });
    Launch();
    App().onPreferences();
    ASSERT_TRUE(App().Panel()->isVisible());
  }
  // The colour at the centre of the preview on tab 0.
  QColor PreviewColour() {
    const QImage& image = View().m_mjpeg_image_view->CurrentImage();
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
  }
};

TEST_F(Notifications, PostsFromWorkerThreadsAreHandledLaterOnTheMainThreadInOrder) {
  auto posts = std::make_shared<QtMainThreadPosts>(&App());
  SetMainThreadPosts(posts);
  std::thread worker([] {
    SetCameraErrorText(0, "Cannot connect to the camera");
    PostMotionDetected(true);
    PostMotionDetected(false);
    PostSoundDetected(true);
    PostCheckThreadData();
  });
  worker.join();
  // Nothing ran on the poster's thread.
  EXPECT_EQ(U(View().m_mjpeg_error->text()), "");
  EXPECT_EQ(View().m_sound_detected->value(), 0);
  ProcessQtEvents();
  EXPECT_EQ(U(View().m_mjpeg_error->text()), "Cannot connect to the camera");
  EXPECT_EQ(View().m_motion_detected->value(), 0);  // the later of the two
  EXPECT_EQ(View().m_sound_detected->value(), 1);

  // Once detached, posts reach nothing, also those queued before.
  PostSoundDetected(false);
  posts->Detach();
  PostMotionDetected(true);
  ProcessQtEvents();
  EXPECT_EQ(View().m_motion_detected->value(), 0);
  EXPECT_EQ(View().m_sound_detected->value(), 0);  // queued before the detach, still the delegate's
}

// Counts the queued calls that reach an object, each a posted message.
class QueuedCallCounter : public QObject {
 public:
  int calls = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++calls;
    return QObject::eventFilter(watched, event);
  }
};

TEST_F(Notifications, NetworkPreviewsWaitingForTheWindowAreOneACameraTheNewest) {
  auto posts = std::make_shared<QtMainThreadPosts>(&App());
  SetMainThreadPosts(posts);
  ProcessQtEvents();
  QueuedCallCounter counter;
  App().installEventFilter(&counter);
  // Told apart by their sizes.
  const ByteBuffer green = JpegOf(160, 120, Qt::green);
  const ByteBuffer red = JpegOf(320, 240, Qt::red);
  // A camera faster than the window: 1,000 pictures before the window gets
  // to any, the last one different. Camera 1 (selected a moment earlier,
  // its thread not yet aware) has a few of its own waiting behind them:
  // they are not drawn in place of the selected camera's.
  ASSERT_EQ(GetSelectedCamera(), 0);
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) PostReceivedMJPEGFrame(0, i == 999 ? red : green);
    for (int i = 0; i < 3; ++i) PostReceivedMJPEGFrame(1, green);
  });
  worker.join();
  EXPECT_EQ(posts->WaitingPreviews(), 2);
  ProcessQtEvents();
  EXPECT_EQ(counter.calls, 2) << "one picture a camera reached the window";
  EXPECT_EQ(posts->WaitingPreviews(), 0);
  EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), QSize(320, 240)) << "camera 0's last picture";

  // A window that keeps up draws every picture.
  for (int i = 0; i < 3; ++i) {
    PostReceivedMJPEGFrame(0, i % 2 == 0 ? green : red);
    ProcessQtEvents();
    EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), i % 2 == 0 ? QSize(160, 120) : QSize(320, 240)) << i;
  }
  EXPECT_EQ(counter.calls, 5);
  App().removeEventFilter(&counter);
  SetMainThreadPosts(nullptr);
}

TEST_F(Notifications, LocalPreviewsAreCutTo43AndDrawnAtMostEvery67Ms) {
  View().m_go->click();
  ASSERT_FALSE(View().IsStopped());
  SetNumConnected(0, 3);
  const VideoFrame red = SolidFrame(0, 0, 255);
  ProcessFrame(0, &red, nullptr);
  clock.AdvanceMs(100);
  View().ReceivedVideoFrame();
  EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), QSize(640, 480));
  EXPECT_EQ(PreviewColour(), QColor(255, 0, 0));
  EXPECT_EQ(U(View().m_num_connected->text()), "Num Connected : 3");

  const VideoFrame blue = SolidFrame(255, 0, 0);
  ProcessFrame(0, &blue, nullptr);
  clock.AdvanceMs(40);
  View().ReceivedVideoFrame();
  EXPECT_EQ(PreviewColour(), QColor(255, 0, 0));  // 40 ms after the last drawing
  clock.AdvanceMs(30);
  View().ReceivedVideoFrame();
  EXPECT_EQ(PreviewColour(), QColor(0, 0, 255));  // 70 ms after it

  // On the zone tab the editor shows the picture.
  View().m_main_tab_view->setCurrentIndex(1);
  clock.AdvanceMs(100);
  View().ReceivedVideoFrame();
  EXPECT_EQ(View().m_motion_detection_image_view->CurrentImage().size(), QSize(640, 480));
}

TEST_F(Notifications, PreviewsDrawOnlyWhereTheyCanBeSeen) {
  View().m_go->click();
  SetNumConnected(0, 3);
  const VideoFrame red = SolidFrame(0, 0, 255);
  ProcessFrame(0, &red, nullptr);
  clock.AdvanceMs(100);
  View().ReceivedMJPEGFrame(JpegOf(320, 240, Qt::green));
  EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), QSize(320, 240));
  EXPECT_EQ(U(View().m_num_connected->text()), "Num Connected : 3");

  // Scheduling tab: network frames only count viewers, local frames do
  // nothing at all.
  View().m_main_tab_view->setCurrentIndex(2);
  SetNumConnected(0, 4);
  View().ReceivedVideoFrame();
  EXPECT_EQ(U(View().m_num_connected->text()), "Num Connected : 3");
  View().ReceivedMJPEGFrame(JpegOf(160, 120, Qt::green));
  EXPECT_EQ(U(View().m_num_connected->text()), "Num Connected : 4");
  EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), QSize(320, 240));
  EXPECT_TRUE(View().m_motion_detection_image_view->CurrentImage().isNull());

  // Hidden window: nothing is drawn or counted, and a frame that is not a
  // JPEG is dropped the same way.
  View().m_main_tab_view->setCurrentIndex(0);
  App().Panel()->hide();
  SetNumConnected(0, 5);
  clock.AdvanceMs(100);
  View().ReceivedVideoFrame();
  View().ReceivedMJPEGFrame(JpegOf(160, 120, Qt::green));
  View().ReceivedMJPEGFrame(ByteBuffer());
  EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), QSize(320, 240));
  EXPECT_EQ(U(View().m_num_connected->text()), "Num Connected : 4");

  // Stopped: pictures still show, the count stays at 0.
  App().onPreferences();
  View().m_go->click();
  ASSERT_TRUE(View().IsStopped());
  View().ReceivedMJPEGFrame(JpegOf(160, 120, Qt::green));
  EXPECT_EQ(View().m_mjpeg_image_view->CurrentImage().size(), QSize(160, 120));
  EXPECT_EQ(U(View().m_num_connected->text()), "Num Connected : 0");
}

TEST_F(Notifications, ErrorTextsShowForTheSelectedCamera) {
  SetCameraErrorText(1, "Invalid user name or password");
  View().ReceivedMJPEGError(1);
  EXPECT_EQ(U(View().m_mjpeg_error->text()), "");
  View().m_cameras_table->setCurrentRow(1);
  EXPECT_EQ(U(View().m_mjpeg_error->text()), "Invalid user name or password");
  SetCameraErrorText(1, "");
  View().ReceivedMJPEGError(1);
  EXPECT_EQ(U(View().m_mjpeg_error->text()), "");
}

TEST_F(Notifications, TextsFromOutsideShowAsThePlainCharactersTheyHold) {
  // A camera's status line, a router's answer and a proxy status may hold
  // anything; none of it is read as markup or links.
  const std::string markup =
      "<h1 style=\"color:red\">Your account is locked</h1> <a href=\"http://203.0.113.9/\">here</a>";
  SetCameraErrorText(0, "HTTP/1.1 403 " + markup);
  View().ReceivedMJPEGError(0);
  SetRouterStatusText(3, "UPnP Success " + markup);
  SetGlobalStatusText("Public proxy: " + markup);
  View().CheckThreadData();
  EXPECT_EQ(ShownText(*View().m_mjpeg_error), "HTTP/1.1 403 " + markup);
  EXPECT_EQ(ShownText(*View().m_auto_config_router_text), "UPnP Success " + markup);
  EXPECT_EQ(ShownText(*View().m_public_proxy_status_label), "Public proxy: " + markup);
}

TEST_F(Notifications, RouterAndProxyStatusTextsAreTakenAndShown) {
  SetGlobalStatusText("Public proxy listening on port 12000");
  SetRouterStatusText(2, "UPnP Success 203.0.113.7:12000 -> 192.168.1.20:12000");
  SetRouterStatusText(5, "NAT-PMP 5,12000,12000,3600");
  View().CheckThreadData();
  EXPECT_EQ(U(View().m_public_proxy_status_label->text()), "Public proxy listening on port 12000");
  // With several cameras reporting, the last in index order shows.
  EXPECT_EQ(U(View().m_auto_config_router_text->text()), "NAT-PMP May Not Be Enabled");
  EXPECT_FALSE(View().m_more_info_button->isHidden());
  EXPECT_EQ(TakeRouterStatusText(2), "");
  EXPECT_EQ(TakeGlobalStatusText(), "");

  // Nothing new: the texts stay.
  View().CheckThreadData();
  EXPECT_EQ(U(View().m_public_proxy_status_label->text()), "Public proxy listening on port 12000");
  View().m_more_info_button->click();
  EXPECT_EQ(dialogs.opened_urls,
            (std::vector<std::string>{"https://tavisource.example/tavi/help/troubleshooting.php#natpmp"}));

  SetRouterStatusText(0, "UPnP Dual NAT ext_ip: 10.0.0.2");
  View().CheckThreadData();
  EXPECT_EQ(U(View().m_auto_config_router_text->text()), "UPnP Dual NAT ext_ip: 10.0.0.2");
  EXPECT_EQ(U(View().MoreInfoUrl().toString()), "https://tavisource.example/tavi/help/troubleshooting.php#dualnat");
}

TEST_F(Notifications, PushTurnOffChangesTheNamedCameraAndOnlyItsOwnControls) {
  View().TurnOffSendPushNotifications(1);
  EXPECT_FALSE(CameraSettings(1).SendMotionDetectionPushNotifications);
  EXPECT_TRUE(CameraSettings(0).SendMotionDetectionPushNotifications);
  EXPECT_EQ(TakeSettingsChanged(1), 1);
  EXPECT_TRUE(View().m_send_push_notifications->isChecked());
  EXPECT_TRUE(View().m_send_push_notifications_text->isHidden());

  View().TurnOffSendPushNotifications(0);
  EXPECT_FALSE(CameraSettings(0).SendMotionDetectionPushNotifications);
  EXPECT_EQ(TakeSettingsChanged(0), 1);
  EXPECT_FALSE(View().m_send_push_notifications->isChecked());
  EXPECT_FALSE(View().m_send_push_notifications_text->isHidden());
  EXPECT_NE(U(View().m_send_push_notifications_text->text()).find("\"Push on Motion\" Tavi"), std::string::npos);

  View().EnableSendPushNotifications();
  EXPECT_TRUE(View().m_send_push_notifications_text->isHidden());
  EXPECT_TRUE(View().m_send_push_notifications->isEnabled());
}

TEST_F(Notifications, MotionSettingsChangedByAViewerReachTheControls) {
  for (const u32 camera : {0u, 1u}) {
    CameraSettings changed(static_cast<int>(camera));
    changed.MotionSensitivity = 10;
    changed.SendMotionDetectionPushNotifications = false;
    changed.RecordMotionEvents = true;
    ASSERT_TRUE(changed.Save(camera));
  }
  const auto stored = CurrentSettingsStore()->Snapshot();

  View().UpdateMotionDetectionSettings(1);  // not selected: controls stay
  EXPECT_EQ(View().m_motion_sensitivity->value(), 32);
  EXPECT_TRUE(View().m_send_push_notifications->isChecked());
  EXPECT_EQ(TakeSettingsChanged(1), 1);

  View().UpdateMotionDetectionSettings(0);
  EXPECT_EQ(View().m_motion_sensitivity->value(), 10);
  EXPECT_FALSE(View().m_send_push_notifications->isChecked());
  EXPECT_TRUE(View().m_notification_threshold_stepper->isHidden());
  EXPECT_TRUE(View().m_record_motion_events->isChecked());
  EXPECT_FALSE(View().m_motion_event_threshold_stepper->isHidden());
  EXPECT_EQ(TakeSettingsChanged(0), 1);
  // Showing them wrote nothing back.
  EXPECT_EQ(CurrentSettingsStore()->Snapshot(), stored);
}

}  // namespace
