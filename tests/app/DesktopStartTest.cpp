// The desktop start's look at the stored cameras before either view loads:
// a value of another kind than a camera keeps it as is said in an alert,
// after the settings file's version is kept beside it, and only then does
// the view load and write over the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/ProgramStart.h"
#include "foundation/CameraSettings.h"
#include "platform/SettingsStore.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TempSettings.h"

namespace {


class DesktopStart : public PanelTest {
 protected:
  void ExpectSaidKeptAndThenLoaded(PanelKind panel) {
    using Dictionary = SettingsValue::Dictionary;
    ASSERT_TRUE(settings.Store().Set(
        "Cameras", SettingsValue::Array{Dictionary{{"Login", "owner@example.com"},
                                                   {"Password", "secret1"},
                                                   {"Type", 1},
                                                   {"MJPEGURL", "127.0.0.1:9/video"}}}));
    settings.Reopen();
    const std::string text = TempSettings::FileText(settings.Path());

    bool go_on = false;
    const std::optional<StartAlert> alert = KeepCameraValuesOfOtherKinds(&go_on);
    EXPECT_TRUE(go_on);
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->message, "A Setting Cannot Be Used");
    EXPECT_THAT(alert->informative, ::testing::StartsWith(DescribeMissingLogin(0) + "."));
    EXPECT_EQ(TempSettings::FileText(settings.Path()), text);
    EXPECT_EQ(TempSettings::FileText(settings.Path() + ".corrupt"), text);

    // The start goes on, as it does from a file whose "Cameras" is no list.
    Launch(true, [panel](ViewEnvironment& environment) { environment.panel = panel; });
    if (panel == PanelKind::kCameras) {
      EXPECT_EQ(View().m_email->text().toStdString(), "owner@example.com");
      EXPECT_TRUE(View().m_pass->text().isEmpty());
    }
    // The view writes camera 0 over as it loads; what the user wrote stays
    // beside the file.
    EXPECT_EQ(TempSettings::FileText(settings.Path()).find("secret1"), std::string::npos);
    EXPECT_EQ(settings.Store().Get("Cameras")->AsArray()->at(0).AsDictionary()->at("Password").GetKind(),
              SettingsValue::Kind::Data);
    EXPECT_EQ(TempSettings::FileText(settings.Path() + ".corrupt"), text);
  }
};

TEST_F(DesktopStart, AValueOfAnotherKindIsSaidAndKeptBeforeTheCamerasViewLoads) {
  ExpectSaidKeptAndThenLoaded(PanelKind::kCameras);
}

TEST_F(DesktopStart, AValueOfAnotherKindIsSaidAndKeptBeforeTheSingleCameraViewLoads) {
  ExpectSaidKeptAndThenLoaded(PanelKind::kSingleCamera);
}

}  // namespace
