// The real program in headless mode: it starts the cameras of a settings
// file and stops cleanly on SIGTERM or SIGINT, also after the reader of its
// log went away; settings that the panel's Start would refuse keep it from
// starting, with the reason on stderr, and what it cannot start is said.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/RunningCopy.h"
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

// The running copy's files in folder (its lock and its socket), by their
// name's ending.
std::vector<std::string> RunningCopyFiles(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tavisource-", 0) != 0) continue;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) found.push_back(name);
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".socket") == 0) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(Headless, AClosedLogPipeDropsTheLogAndTheProgramRunsOnUntilStopped) {
  WriteSettings();
  ASSERT_TRUE(program.Start({"--headless", "--defaults", settings.Path()},
                            {{"HOME", settings.Folder()}, {kTestLockRootVariable, settings.Folder()},
                             {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                             {"QT_QPA_PLATFORM", std::nullopt}}));
  ASSERT_TRUE(program.WaitForLine("1 camera(s) started", 20s)) << program.Errors();
  // The test's folder stands in for /tmp.
  const std::string lock_folder = settings.Folder() + "/tavisource-" + std::to_string(getuid());
  EXPECT_EQ(RunningCopyFiles(lock_folder).size(), 2u);
  // The reader goes away (tavisource --headless 2>&1 | head -n 3); the
  // program's next lines, "stopping" the first, meet a closed pipe.
  program.CloseErrors();
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitForExit(20s), 0);
  // Its way out went on past the lines it could not write: the lock and
  // the socket are gone.
  EXPECT_EQ(RunningCopyFiles(lock_folder), std::vector<std::string>{});
}

TEST_F(Headless, FailuresAtTheStartAreSaid) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::string unwritable = "/sys/tavisource-" + std::to_string(getpid()) + "/defaults.json";
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> arguments;  // empty: --headless on the test's file
    Env env;
    std::string says;  // once
    int status;        // when it ends by itself; else it runs until SIGTERM (0)
  } cases[] = {
      {"capture camera without its device",
       [] {
         CameraSettings camera(0);
         camera.Type = 0;
         camera.LastVideoID = "test:gone";
         camera.Save(0);
       },
       {},
       {{"TAVI_TEST_CAPTURE_SOURCES", "video:cam:320x240"}},
       "camera 0 has no capture device: the video device \"test:gone\" it looked for is not present; video "
       "devices present: \"test:cam\"",
       0},
      {"more than 16 cameras",
       [this] {
         // Written as a hand edit would: the settings functions add no 17th.
         SettingsValue::Array cameras = *settings.Store().Get("Cameras")->AsArray();
         (*cameras[0].AsDictionary())["Type"] = 1;
         (*cameras[0].AsDictionary())["MJPEGURL"] = "127.0.0.1:9/video";
         settings.Store().Set("Cameras", SettingsValue::Array(17, cameras[0]));
       },
       {},
       {},
       "the settings file holds 17 cameras; only the first 16 start",
       0},
      {"a switch where the path belongs", {}, {"--defaults", "--headless"}, {}, "usage:", 2},
      {"a switch where the path belongs, then a path",
       {},
       {"--headless", "--defaults", "--x", "--defaults", settings.Path()},
       {},
       "settings: " + settings.Path(),
       0},
      {"a login of the wrong kind",
       [this] {
         SettingsValue::Array cameras = *settings.Store().Get("Cameras")->AsArray();
         (*cameras[0].AsDictionary())["Login"] = 42;
         settings.Store().Set("Cameras", cameras);
       },
       {},
       {},
       "camera 0: \"Login\" in the settings file is a whole number, not a text",
       1},
      {"settings that cannot be written",
       {},
       {"--headless", "--defaults", unwritable},
       {},
       "No camera can start: the settings file " + unwritable + " cannot be written (cannot create the folder",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.change);
    Env env = {{"HOME", settings.Folder()}, {kTestLockRootVariable, settings.Folder()}, {"DISPLAY", std::nullopt}};
    env.insert(c.env.begin(), c.env.end());
    HeadlessProcess run;
    ASSERT_TRUE(run.Start(c.arguments.empty() ? std::vector<std::string>{"--headless", "--defaults", settings.Path()}
                                             : c.arguments,
                          env));
    if (c.status == 0) {
      ASSERT_TRUE(run.WaitForLine(c.says, 20s)) << run.Errors();
      ASSERT_TRUE(run.WaitForLine("camera(s) started", 20s)) << run.Errors();
      ASSERT_TRUE(run.Signal(SIGTERM));
    }
    EXPECT_EQ(run.WaitForExit(20s), c.status) << run.Errors();
    const std::string& errors = run.Errors();
    const size_t said = errors.find(c.says);
    ASSERT_NE(said, std::string::npos) << errors;
    EXPECT_EQ(errors.find(c.says, said + 1), std::string::npos) << "said twice\n" << errors;
    if (c.status != 0) {
      EXPECT_EQ(errors.find("camera(s) started"), std::string::npos) << errors;
    }
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    // Back to one camera for the next case.
    ASSERT_TRUE(settings.Store().Remove("Cameras"));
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
