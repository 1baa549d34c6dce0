// The real program with its window on the offscreen platform: it comes up,
// and on SIGTERM or SIGINT it stops (with its cameras, when it started them
// at launch) and exits cleanly, also while a start-up alert is up; so does
// its single-camera view, which alone takes arguments beyond the program's
// own. Settings that cannot be written end either view after its alert,
// shown with no window behind it, with status 1, and so does a start whose
// lock cannot be kept safe. A camera value of another kind than the program
// keeps is said by either view, in an alert alone, before anything writes
// over the file, which is kept beside it. One
// copy runs per settings file: later starts on the file hand over to it or
// are refused. --help answers on stdout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/RunningCopy.h"
#include "tests/app/AppFixture.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "platform/SettingsStore.h"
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
                                                                {kTestLockRootVariable, settings.Folder()}}));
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
      {kTestLockRootVariable, settings.Folder()}, {"TAVI_TEST_CAPTURE_SOURCES", "video:cam:320x240"}};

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

TEST(Smoke, HelpPrintsTheUsageOnStandardOutput) {
  for (const char* argument : {"--help", "-h"}) {
    SCOPED_TRACE(argument);
    HeadlessProcess program;
    ASSERT_TRUE(program.Start({argument}, {{"QT_QPA_PLATFORM", "offscreen"}}));
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Errors();
    EXPECT_EQ(program.Output().rfind("usage: tavisource", 0), 0u) << program.Output();
    for (const char* option : {"--defaults PATH", "--single-camera", "-v=", "-a=", "-u=", "-p=", "--headless",
                               "--version", "--help"}) {
      EXPECT_NE(program.Output().find(option), std::string::npos) << option;
    }
    EXPECT_EQ(program.Errors().find("usage"), std::string::npos) << program.Errors();
  }
}

TEST(Smoke, SettingsThatCannotBeWrittenEndTheWindowedProgramAfterItsAlert) {
  TempSettings settings;
  // A folder nobody may make, for root as for anyone else.
  const std::string unwritable = "/sys/tavisource-" + std::to_string(getpid()) + "/defaults.json";
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},       {"QT_QPA_PLATFORM", "offscreen"},
      {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt},
      {kTestLockRootVariable, settings.Folder()}, {"TAVI_TEST_CAPTURE_SOURCES", "video:cam:320x240"}};
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--defaults", unwritable},
        std::vector<std::string>{"--single-camera", "--defaults", unwritable, "-u=owner@example.com", "-v=0"}}) {
    SCOPED_TRACE(arguments[0]);
    HeadlessProcess program;
    ASSERT_TRUE(program.Start(arguments, env));
    // Said on stderr as the alert comes up; the stop signal ends the alert.
    ASSERT_TRUE(program.WaitForLine("The Settings Cannot Be Saved: No camera can start: the settings file " +
                                        unwritable + " cannot be written (cannot create the folder",
                                    30s))
        << program.Errors();
    // The alert stands alone: no window was built behind it, and a later
    // start on the file brings up the alert, not a window never loaded.
    HeadlessProcess again;
    ASSERT_TRUE(again.Start(arguments, env));
    EXPECT_EQ(again.WaitForExit(30s), 0) << again.Errors();
    EXPECT_TRUE(program.WaitForLine("started again on this settings file; bringing the alert up", 30s))
        << program.Errors();
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitForExit(30s), 1) << program.Errors();
    EXPECT_EQ(program.Errors().find("preferences window"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("bringing the window up"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
  }
}

// A password typed into the file as text: headless mode names it and
// refuses; either desktop view says the same in an alert, with the file
// kept as it was beside it and nothing written over it before.
TEST(Smoke, ACameraValueOfAnotherKindIsSaidBeforeAnythingWritesOverTheFile) {
  TempSettings settings;
  ASSERT_TRUE(settings.Store().Set(
      "Cameras", SettingsValue::Array{SettingsValue::Dictionary{
                     {"Login", "owner@example.com"}, {"Password", "secret1"}, {"Type", 1},
                     {"MJPEGURL", "127.0.0.1:9/video"}, {"MotionEventsFolder", settings.Folder() + "/events"}}}));
  const auto text = &TempSettings::FileText;
  const std::string written = text(settings.Path());
  const std::string said = "camera 0: \"Password\" in the settings file is a text, not an encrypted password "
                           "({\"$data\": ...}); every camera needs a login and a password to start";
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},       {"QT_QPA_PLATFORM", "offscreen"},
      {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt},
      {kTestLockRootVariable, settings.Folder()}, {"TAVI_TEST_CAPTURE_SOURCES", "video:cam:320x240"}};

  HeadlessProcess headless;
  ASSERT_TRUE(headless.Start({"--headless", "--defaults", settings.Path()}, env));
  EXPECT_EQ(headless.WaitForExit(30s), 1) << headless.Errors();
  EXPECT_NE(headless.Errors().find("TaviSource: " + said), std::string::npos) << headless.Errors();

  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--defaults", settings.Path()},
        std::vector<std::string>{"--single-camera", "--defaults", settings.Path(), "-v=0"}}) {
    SCOPED_TRACE(arguments[0]);
    HeadlessProcess program;
    ASSERT_TRUE(program.Start(arguments, env));
    // Said on stderr as the alert comes up.
    ASSERT_TRUE(program.WaitForLine("TaviSource: A Setting Cannot Be Used: " + said + ". The settings file as it "
                                    "was is kept as " + settings.Path() + ".corrupt.",
                                    30s))
        << program.Errors();
    EXPECT_EQ(text(settings.Path()), written);
    EXPECT_EQ(text(settings.Path() + ".corrupt"), written);
    // A stop signal ends the alert and the program before the view loads.
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Errors();
    EXPECT_EQ(text(settings.Path()), written);
    EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
  }
}

TEST(Smoke, AStartWhoseLockCannotBeKeptSafeEndsAfterItsAlert) {
  TempSettings settings;
  // No folder can be made where /tmp would be, and others may write in the
  // settings file's folder: the lock has no safe place.
  ASSERT_EQ(chmod(settings.Folder().c_str(), 0777), 0);
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},          {"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt}, {kTestLockRootVariable, "/proc/self/fd"}};
  HeadlessProcess program;
  ASSERT_TRUE(program.Start({"--defaults", settings.Path()}, env));
  // Said on stderr as the alert comes up; the stop signal, read by the
  // alert's loop, ends it.
  ASSERT_TRUE(program.WaitForLine("TaviSource Cannot Start: TaviSource cannot make sure that no other copy of it runs "
                                  "on the settings file " + settings.Path() + " (/proc/self/fd/tavisource-",
                                  30s))
      << program.Errors();
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitForExit(30s), 1) << program.Errors();
  EXPECT_NE(program.Errors().find("TaviSource: stopping (SIGTERM)"), std::string::npos) << program.Errors();
  EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
}

TEST(Smoke, OneCopyRunsOnASettingsFileAndLaterStartsHandOverToIt) {
  TempSettings settings;
  TempSettings other_settings;
  // Each program keeps its lock and socket in the folder of its test (in
  // place of /tmp). Started in a desktop session it has a private runtime
  // folder; started from cron or ssh it has none.
  enum class From { kSession, kCron };
  const auto env = [](const TempSettings& of, From from = From::kSession) {
    return std::map<std::string, std::optional<std::string>>{
        {"HOME", of.Folder()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {kTestLockRootVariable, of.Folder()},
        {"XDG_RUNTIME_DIR", from == From::kSession ? std::optional<std::string>(of.Folder() + "/run") : std::nullopt}};
  };
  for (const TempSettings* of : {&settings, &other_settings}) {
    ASSERT_EQ(mkdir((of->Folder() + "/run").c_str(), 0700), 0);
  }
  // A copy that was killed left its socket behind: the next start takes
  // it over.
  const std::string lock_folder = settings.Folder() + "/tavisource-" + std::to_string(getuid());
  ASSERT_EQ(mkdir(lock_folder.c_str(), 0700), 0);
  ASSERT_TRUE(LeaveStaleSocket(lock_folder + "/" + RunningCopy::NameFor(settings.Path()) + ".socket"));
  HeadlessProcess running;
  ASSERT_TRUE(running.Start({"--defaults", settings.Path()}, env(settings)));
  ASSERT_TRUE(running.WaitForLine("the preferences window carries the menu", 30s)) << running.Errors();

  // Started again on the same file, from the multi-camera or the
  // single-camera view alike, in the session or from cron: the running copy
  // brings its window up and the new start leaves at once, without touching
  // the file.
  const std::string path_as_typed = settings.Folder() + "/./defaults.json";
  const struct {
    std::vector<std::string> arguments;
    From from;
  } again[] = {{{"--defaults", path_as_typed}, From::kSession},
               {{"--single-camera", "--defaults", settings.Path(), "-u=x@example.com"}, From::kSession},
               {{"--defaults", settings.Path()}, From::kCron}};
  size_t brought_up = 0;
  for (const auto& [arguments, from] : again) {
    SCOPED_TRACE(arguments[0] + (from == From::kCron ? " from cron" : " in the session"));
    HeadlessProcess second;
    ASSERT_TRUE(second.Start(arguments, env(settings, from)));
    EXPECT_EQ(second.WaitForExit(30s), 0) << second.Errors();
    EXPECT_NE(second.Errors().find("already running on"), std::string::npos) << second.Errors();
    EXPECT_EQ(second.Errors().find("settings: "), std::string::npos) << second.Errors();
    ++brought_up;
    EXPECT_TRUE(running.WaitForLine("started again on this settings file; bringing the window up", 30s, brought_up))
        << running.Errors();
  }
  // Headless beside it is refused, in the session or from cron.
  for (const From from : {From::kSession, From::kCron}) {
    SCOPED_TRACE(from == From::kCron ? "headless from cron" : "headless in the session");
    HeadlessProcess headless;
    ASSERT_TRUE(headless.Start({"--headless", "--defaults", settings.Path()}, env(settings, from)));
    EXPECT_EQ(headless.WaitForExit(30s), 1) << headless.Errors();
    EXPECT_NE(headless.Errors().find("another copy of TaviSource already runs on " + settings.Path()),
              std::string::npos)
        << headless.Errors();
    EXPECT_EQ(headless.Errors().find("started"), std::string::npos) << headless.Errors();
  }

  // A start on another settings file is a copy of its own.
  HeadlessProcess other;
  ASSERT_TRUE(other.Start({"--defaults", other_settings.Path()}, env(other_settings)));
  ASSERT_TRUE(other.WaitForLine("the preferences window carries the menu", 30s)) << other.Errors();
  ASSERT_TRUE(other.Signal(SIGTERM));
  EXPECT_EQ(other.WaitForExit(30s), 0) << other.Errors();

  ASSERT_TRUE(running.Signal(SIGTERM));
  EXPECT_EQ(running.WaitForExit(30s), 0) << running.Errors();
  EXPECT_EQ(running.Errors().find("Sanitizer"), std::string::npos) << running.Errors();
  // With the copy gone, the file is free again: a headless run starts.
  HeadlessProcess after;
  ASSERT_TRUE(after.Start({"--headless", "--defaults", settings.Path()}, env(settings)));
  EXPECT_EQ(after.WaitForExit(30s), 1) << after.Errors();  // no camera account: refused by the start checks
  EXPECT_NE(after.Errors().find("has no account login or password"), std::string::npos) << after.Errors();
}

}  // namespace
