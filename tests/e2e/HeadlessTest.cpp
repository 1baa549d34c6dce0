// The real program in headless mode: it starts the cameras of a settings
// file and stops cleanly on SIGTERM or SIGINT; settings that the panel's
// Start would refuse keep it from starting, with the reason on stderr.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/HeadlessProcess.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

class Headless : public ::testing::Test {
 protected:
  // One camera with an account, and any change of the settings file.
  void WriteSettings(const std::function<void()>& change = {}) {
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    camera.Password = "correct horse";
    camera.MotionEventsFolder = settings.Folder() + "/events";
    ASSERT_TRUE(camera.Save(0));
    if (change) change();
  }
  bool Start(std::vector<std::string> arguments = {}) {
    if (arguments.empty()) arguments = {"--headless", "--defaults", settings.Path()};
    return program.Start(arguments, {{"HOME", settings.Folder()}, {"DISPLAY", std::nullopt},
                                     {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
  }

  TempSettings settings;
  HeadlessProcess program;
};

TEST_F(Headless, RegistersWithTheRelayServersAndExitsCleanlyOnSigterm) {
  FakeRelayServer first;
  FakeRelayServer second;
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open());
  WriteSettings([&] {
    ASSERT_TRUE(settings.Store().Set("RelayServers", SettingsValue::Array{first.Endpoint(), second.Endpoint()}));
  });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(program.WaitForLine("1 camera(s) started", 20s)) << program.Errors();
  // Every wait is bounded: at most 20 s of 100 ms waits for the pings.
  for (int i = 0; i < 200 && !(first.Registered() && second.Registered()); ++i) {
    first.Step(50);
    second.Step(50);
  }
  EXPECT_TRUE(first.Registered() && second.Registered()) << program.Errors();
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitForExit(5s), 0) << program.Errors();
}

TEST_F(Headless, StartsTheCamerasAndStopsCleanlyOnEitherSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    HeadlessProcess run;
    WriteSettings();
    ASSERT_TRUE(run.Start({"--headless", "--defaults", settings.Path()},
                          {{"HOME", settings.Folder()}, {"DISPLAY", std::nullopt}}));
    ASSERT_TRUE(run.WaitForLine("1 camera(s) started", 20s)) << run.Errors();
    ASSERT_TRUE(run.Signal(signal));
    EXPECT_EQ(run.WaitForExit(5s), 0) << run.Errors();
    EXPECT_NE(run.Errors().find("stopped"), std::string::npos) << run.Errors();
  }
}

TEST_F(Headless, SettingsThatStartWouldRefuseKeepItFromStarting) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* says;
  };
  const Case cases[] = {
      {"range backwards",
       [] {
         SetPortRangeSet(true);
         SetPortRange(12100, 12000);
       },
       "Invalid Port Range"},
      {"range past 65535",
       [] {
         SetPortRangeSet(true);
         SetPortRange(12000, 65536);
       },
       "Invalid Port Range"},
      {"manual proxy port out of range",
       [] {
         SetPublicProxyEnabled(true);
         SetPublicProxyAutoConfigRouter(false);
         SetPublicProxyPort(70000);
       },
       "Invalid Public Proxy Port"},
      {"camera without a password",
       [] {
         CameraSettings camera(0);
         camera.Password.clear();
         camera.Save(0);
       },
       "has no account login or password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessProcess run;
    WriteSettings(c.change);
    ASSERT_TRUE(run.Start({"--headless", "--defaults", settings.Path()}, {{"HOME", settings.Folder()}}));
    EXPECT_EQ(run.WaitForExit(20s), 1);
    EXPECT_NE(run.Errors().find(c.says), std::string::npos) << run.Errors();
    EXPECT_EQ(run.Errors().find("started"), std::string::npos) << run.Errors();
    // Back to a startable file for the next case.
    SetPortRangeSet(false);
    SetPublicProxyEnabled(false);
  }
}

TEST_F(Headless, WithoutHeadlessOrADisplayItSaysWhatToDo) {
  WriteSettings();
  ASSERT_TRUE(Start({"--defaults", settings.Path()}));
  EXPECT_EQ(program.WaitForExit(20s), 1);
  EXPECT_NE(program.Errors().find("no display"), std::string::npos) << program.Errors();
  EXPECT_NE(program.Errors().find("--headless"), std::string::npos) << program.Errors();

  HeadlessProcess unknown;
  ASSERT_TRUE(unknown.Start({"--headles"}));
  EXPECT_EQ(unknown.WaitForExit(20s), 2);
  EXPECT_NE(unknown.Errors().find("usage"), std::string::npos) << unknown.Errors();
}

}  // namespace
