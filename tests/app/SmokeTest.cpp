// The real program with its window on the offscreen platform: it comes up,
// and on SIGTERM or SIGINT it stops (with its cameras, when it started them
// at launch) and exits cleanly, also while a start-up alert is up; so does
// its single-camera view, which alone takes arguments beyond the program's
// own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "tests/support/HeadlessProcess.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

TEST(Smoke, TheWindowedProgramStartsAndQuitsCleanly) {
  const struct {
    const char* name;
    bool auto_start;
    bool bad_port_range;  // the automatic start stops at the port alert
    int signal;
  } cases[] = {{"stopped", false, false, SIGTERM},
               {"cameras started at launch", true, false, SIGINT},
               {"alert at launch", true, true, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempSettings settings;
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    camera.Password = "correct horse";
    camera.Type = 1;  // a network camera: no capture device is opened
    camera.MJPEGURL = "127.0.0.1:9/video";
    camera.MotionEventsFolder = settings.Folder() + "/events";
    ASSERT_TRUE(camera.Save(0));
    ASSERT_TRUE(SetAutoStart(c.auto_start));
    ASSERT_TRUE(SetPortRangeSet(c.bad_port_range));
    ASSERT_TRUE(SetPortRange(12100, 12000));

    HeadlessProcess program;
    ASSERT_TRUE(program.Start({"--defaults", settings.Path()}, {{"HOME", settings.Folder()},
                                                                {"QT_QPA_PLATFORM", "offscreen"},
                                                                {"DISPLAY", std::nullopt},
                                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                                {"XDG_RUNTIME_DIR", settings.Folder()}}));
    ASSERT_TRUE(program.WaitForLine("the preferences window carries the menu", 30s)) << program.Errors();
    ASSERT_TRUE(program.Signal(c.signal));
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Errors();
    EXPECT_NE(program.Errors().find("TaviSource: stopped"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("runtime error"), std::string::npos) << program.Errors();
  }
}

TEST(Smoke, TheSingleCameraViewStartsFromTheCommandLineAndQuitsCleanly) {
  TempSettings settings;
  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(SetLogin("owner@example.com"));
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},       {"QT_QPA_PLATFORM", "offscreen"},
      {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt},
      {"XDG_RUNTIME_DIR", settings.Folder()}, {"TAVI_TEST_CAPTURE_SOURCES", "video:cam:320x240"}};

  const struct {
    std::vector<std::string> arguments;
    const char* said;
  } refused[] = {
      // Without the switch the view's arguments are unknown.
      {{"--defaults", settings.Path(), "-v=0"}, "unknown argument -v=0"},
      // A settings file asked for but not named is no reason to use the
      // usual one, though the view lets other arguments through.
      {{"--single-camera", "-v=0", "--defaults"}, "--defaults needs the path"},
      {{"--single-camera", "--defaults="}, "--defaults needs the path"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.said);
    HeadlessProcess program;
    ASSERT_TRUE(program.Start(c.arguments, env));
    EXPECT_EQ(program.WaitForExit(30s), 2) << program.Errors();
    EXPECT_NE(program.Errors().find(c.said), std::string::npos) << program.Errors();
  }

  HeadlessProcess program;
  ASSERT_TRUE(program.Start({"--single-camera", "--defaults", settings.Path(), "-p=correct horse", "-v=0"}, env));
  ASSERT_TRUE(program.WaitForLine("single-camera view", 30s)) << program.Errors();
  ASSERT_TRUE(program.WaitForLine("the preferences window carries the menu", 30s)) << program.Errors();
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitForExit(30s), 0) << program.Errors();
  EXPECT_NE(program.Errors().find("TaviSource: stopped"), std::string::npos) << program.Errors();
  EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
  EXPECT_EQ(program.Errors().find("runtime error"), std::string::npos) << program.Errors();
  // The password came from the command line and was stored by the automatic start.
  settings.Reopen();
  EXPECT_EQ(GetPassword(), "correct horse");
}

}  // namespace
