// The checks shared by the window's Start and headless mode, and what both
// do when the relay service says that no device takes push notifications.
#include <gtest/gtest.h>

#include "app/ProgramStart.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "tests/support/TempSettings.h"

namespace {

TEST(StartChecks, PortRangeFieldsMustHoldPlainNumbersInOrder) {
  const struct {
    const char* start;
    const char* end;
    bool valid;
  } cases[] = {
      {"12000", "12000", true},  {"1", "65535", true},     {"0", "12000", false},     {"12000", "0", false},
      {"65536", "65536", false}, {"12000", "65536", false}, {"12100", "12000", false}, {"012000", "12100", false},
      {"12000 ", "12100", false}, {" 12000", "12100", false}, {"abc", "12100", false}, {"12000", "121x", false},
      {"", "12100", false},      {"-1", "12100", false},    {"+12000", "12100", false}, {"99999999999", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " to " + c.end);
    int start = -7, end = -7;
    const auto alert = CheckPortRangeFields(c.start, c.end, &start, &end);
    EXPECT_EQ(!alert.has_value(), c.valid);
    if (alert) {
      EXPECT_EQ(alert->message, "Invalid Port Range");
      EXPECT_EQ(alert->informative, "Please enter a port range consisting of valid, non-zero values.");
      EXPECT_EQ(start, -7);  // nothing handed out
    } else {
      EXPECT_EQ(std::to_string(start), c.start);
      EXPECT_EQ(std::to_string(end), c.end);
    }
  }
}

TEST(StartChecks, PublicProxyPortFrom1To65535) {
  const struct {
    const char* text;
    int port;  // 0: refused
  } cases[] = {{"65535", 65535}, {"1", 1}, {"12000", 12000}, {"0", 0}, {"65536", 0}, {"8o80", 0}, {"", 0}, {"080", 0}};
  for (const auto& c : cases) {
    int port = 0;
    const auto alert = CheckPublicProxyPortField(c.text, &port);
    EXPECT_EQ(alert.has_value(), c.port == 0) << c.text;
    if (alert) {
      EXPECT_EQ(alert->message, "Invalid Public Proxy Port");
      EXPECT_EQ(alert->informative, "Please enter a valid, non-zero value.");
    } else {
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(StartChecks, EveryCameraNeedsLoginAndPassword) {
  TempSettings settings;
  for (u32 i = 0; i < 3; ++i) {
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    camera.Password = "secret";
    ASSERT_TRUE(camera.Save(i));
  }
  EXPECT_TRUE(AreAllCameraLoginsAndPasswordsSet());

  CameraSettings second(1);
  second.Password.clear();
  ASSERT_TRUE(second.Save(1));
  int missing = -1;
  EXPECT_FALSE(AreAllCameraLoginsAndPasswordsSet(&missing));
  EXPECT_EQ(missing, 1);

  second.Password = "secret";
  second.Login.clear();
  ASSERT_TRUE(second.Save(1));
  EXPECT_FALSE(AreAllCameraLoginsAndPasswordsSet());
}

TEST(PushTurnOff, OnlyTheNamedCameraLosesItsPushesAndItsViewersAreTold) {
  TempSettings settings;
  for (u32 i = 0; i < 3; ++i) {
    CameraSettings camera(-1);
    camera.SendMotionDetectionPushNotifications = true;
    ASSERT_TRUE(camera.Save(i));
    SetSettingsChanged(static_cast<int>(i), 0);
  }
  TurnOffCameraPushNotifications(1);
  EXPECT_TRUE(CameraSettings(0).SendMotionDetectionPushNotifications);
  EXPECT_FALSE(CameraSettings(1).SendMotionDetectionPushNotifications);
  EXPECT_TRUE(CameraSettings(2).SendMotionDetectionPushNotifications);
  EXPECT_EQ(TakeSettingsChanged(0), 0);
  EXPECT_EQ(TakeSettingsChanged(1), 1);

  // A camera that is not stored is not created by the turn-off.
  TurnOffCameraPushNotifications(7);
  EXPECT_EQ(GetNumCameras(), 3u);
}

}  // namespace
