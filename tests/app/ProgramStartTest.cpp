// The checks shared by the window's Start and headless mode, what both do
// when the relay service says that no device takes push notifications, and
// the way out of the program that every view takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "app/ProgramStart.h"
#include "app/RunningCopy.h"
#include "engine/CameraThreads.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "net/RelayServers.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeNetwork.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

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

TEST(StartChecks, ALoginOrPasswordOfAnotherKindIsNamedWithItsKind) {
  using Dictionary = SettingsValue::Dictionary;
  const SettingsValue password = SettingsValue(CameraSettings::EncryptPassword("secret"));
  const struct {
    const char* name;
    Dictionary record;
    const char* says;
  } cases[] = {
      {"login a number", {{"Login", 42}, {"Password", password}},
       "\"Login\" in the settings file is a whole number, not a text"},
      {"login a list", {{"Login", SettingsValue::Array{"a@b.c"}}, {"Password", password}},
       "\"Login\" in the settings file is a list"},
      {"login null", {{"Login", SettingsValue()}, {"Password", password}}, "\"Login\" in the settings file is null"},
      {"password in plain text", {{"Login", "a@b.c"}, {"Password", "secret"}},
       "\"Password\" in the settings file is a text, not an encrypted password"},
      {"password an object", {{"Login", "a@b.c"}, {"Password", Dictionary{{"data", "x"}}}},
       "\"Password\" in the settings file is an object"},
      {"password true", {{"Login", "a@b.c"}, {"Password", true}},
       "\"Password\" in the settings file is true or false"},
      {"login empty", {{"Login", ""}, {"Password", password}}, "camera 1 has no account login or password"},
      {"password left out", {{"Login", "a@b.c"}}, "camera 1 has no account login or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempSettings settings;
    const Dictionary good = {{"Login", "owner@example.com"}, {"Password", password}};
    ASSERT_TRUE(settings.Store().Set("Cameras", SettingsValue::Array{good, c.record}));
    int missing = -1;
    ASSERT_FALSE(AreAllCameraLoginsAndPasswordsSet(&missing));
    ASSERT_EQ(missing, 1);
    EXPECT_THAT(DescribeMissingLogin(missing), HasSubstr(c.says));
  }
}


// The desktop views write camera records over as they load them; a value of
// another kind is said first, as headless mode says it, and the file's
// version kept beside it before anything writes.
TEST(StartChecks, ACameraValueOfAnotherKindIsSaidOnceTheFileIsKeptBesideIt) {
  using Dictionary = SettingsValue::Dictionary;
  const SettingsValue password = SettingsValue(CameraSettings::EncryptPassword("secret"));
  const Dictionary good = {{"Login", "owner@example.com"}, {"Password", password}};
  Dictionary mjpeg_pass_text = good;
  mjpeg_pass_text["MJPEGPass"] = "cam-secret";
  Dictionary schedule_object = good;
  schedule_object["ScheduleItems"] = Dictionary{{"Day", -3}};
  Dictionary url_number = good;
  url_number["MJPEGURL"] = 5;
  const struct {
    const char* name;
    SettingsValue::Array cameras;
    int headless_camera;  // the alert begins as headless mode says this camera's account; -1: not so
    const char* says;     // what the alert says next
  } cases[] = {
      {"password typed as text", {Dictionary{{"Login", "a@b.c"}, {"Password", "secret1"}}}, 0, "."},
      {"network camera password as text", {good, mjpeg_pass_text}, -1,
       "camera 1: \"MJPEGPass\" in the settings file is a text, not an encrypted password ({\"$data\": ...})."},
      {"schedule an object", {schedule_object}, -1,
       "camera 0: \"ScheduleItems\" in the settings file is an object, not a list."},
      {"a camera that is no record", {good, "front door"}, -1,
       "camera 1 in the settings file is a text, not an object."},
      {"the account first, the rest counted",
       {url_number, Dictionary{{"Login", 7}, {"Password", password}}, schedule_object}, 1,
       " (and 2 more values of another kind)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempSettings settings;
    ASSERT_TRUE(settings.Store().Set("Cameras", c.cameras));
    settings.Reopen();
    const std::string text = TempSettings::FileText(settings.Path());
    bool go_on = false;
    const auto alert = KeepCameraValuesOfOtherKinds(&go_on);
    ASSERT_TRUE(alert.has_value());
    EXPECT_TRUE(go_on);
    EXPECT_EQ(alert->message, "A Setting Cannot Be Used");
    const std::string headless = c.headless_camera >= 0 ? DescribeMissingLogin(c.headless_camera) : "";
    EXPECT_THAT(alert->informative, ::testing::StartsWith(headless + c.says));
    EXPECT_THAT(alert->informative, HasSubstr("kept as " + settings.Path() + ".corrupt."));
    EXPECT_EQ(TempSettings::FileText(settings.Path()), text);
    EXPECT_EQ(TempSettings::FileText(settings.Path() + ".corrupt"), text);
  }
  // Values of their kinds, and keys left out (a camera stored before they
  // existed), are no reason to say anything or keep anything.
  {
    TempSettings settings;
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    ASSERT_TRUE(camera.Save(0));
    ASSERT_TRUE(settings.Store().Update([&](Dictionary& values) {
      (*values["Cameras"].AsArray()).push_back(good);
      return true;
    }));
    bool go_on = false;
    EXPECT_FALSE(KeepCameraValuesOfOtherKinds(&go_on).has_value());
    EXPECT_TRUE(go_on);
    EXPECT_FALSE(std::filesystem::exists(settings.Path() + ".corrupt"));
  }

  // A version that cannot be kept must not be written over: the start ends.
  TempSettings settings;
  ASSERT_TRUE(settings.Store().Set("Cameras", cases[0].cameras));
  std::filesystem::remove(settings.Path());
  std::filesystem::create_directory(settings.Path());
  bool go_on = true;
  const auto alert = KeepCameraValuesOfOtherKinds(&go_on);
  ASSERT_TRUE(alert.has_value());
  EXPECT_FALSE(go_on);
  EXPECT_THAT(alert->informative, HasSubstr("TaviSource does not start"));
  EXPECT_THAT(alert->informative, HasSubstr("is not a regular file"));
}

TEST(StartChecks, MoreThanSixteenCamerasAreSaidOnce) {
  TempSettings settings;
  // Looking stores no camera in settings that hold none.
  EXPECT_FALSE(CameraLimitNotice().has_value());
  EXPECT_FALSE(settings.Store().Has("Cameras"));
  const SettingsValue::Dictionary record = {{"Login", "owner@example.com"}};
  ASSERT_TRUE(settings.Store().Set("Cameras", SettingsValue::Array(16, record)));
  EXPECT_FALSE(CameraLimitNotice().has_value());
  ASSERT_TRUE(settings.Store().Set("Cameras", SettingsValue::Array(20, record)));
  EXPECT_EQ(CameraLimitNotice(), "the settings file holds 20 cameras; only the first 16 start");
}

TEST(StartChecks, SettingsThatCannotBeWrittenStartNoCameraAndSayWhy) {
  TempSettings settings;
  EXPECT_FALSE(CheckCamerasCanBeStored().has_value());  // a camera of defaults is stored

  // An empty store whose file cannot be written cannot take the first camera.
  SetCurrentSettingsStore(SettingsStore::WritingThrough([](const std::string&, std::string* error) {
    *error = "cannot create a file in \"/elsewhere\": Permission denied";
    return false;
  }));
  const auto alert = CheckCamerasCanBeStored();
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->message, "The Settings Cannot Be Saved");
  EXPECT_THAT(alert->informative, HasSubstr("No camera can start"));
  EXPECT_THAT(alert->informative, HasSubstr("cannot create a file in \"/elsewhere\": Permission denied"));
}

// A camera thread's work that ends as soon as it is asked to.
void EndsWhenAsked(const CameraThreadContext& context) {
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock<std::mutex> hold(lock);
  while (!context.ShouldStop()) never.wait_for(hold, 1ms);
}

// One that never ends, whatever it is asked; it says when it has begun.
std::promise<void> g_never_ends_began;
void NeverEnds(const CameraThreadContext&) {
  g_never_ends_began.set_value();
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock<std::mutex> hold(lock);
  never.wait(hold, [] { return false; });
}

// Whether another open file holds the lock at path.
bool LockIsHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// One that ends when asked, after noting whether the running copy's lock
// was still held then.
std::string g_lock_path;
std::atomic<bool> g_lock_held_at_end{false};
std::promise<void> g_noting_began;
void NotesTheLockWhenAsked(const CameraThreadContext& context) {
  g_noting_began.set_value();
  EndsWhenAsked(context);
  g_lock_held_at_end = LockIsHeld(g_lock_path);
}

TEST(WayOut, CameraThreadsStillRunningAreWaitedForWhileTheSettingsFileIsHeld) {
  TempSettings settings;
  RunningCopy copy(settings.Path(), RunningCopy::Kind::kHeadless, settings.Folder());
  ASSERT_EQ(copy.TryToRun(30s), RunningCopy::Claim::kOurs);
  g_lock_path = copy.LockPath();
  StartCameraThread(5, CameraThreadKind::kConnection, &NotesTheLockWhenAsked);
  StartCameraThread(6, CameraThreadKind::kTrimming, &EndsWhenAsked);
  // Its work is under way (a stop asked before would skip it).
  g_noting_began.get_future().wait();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FinishProgram(copy, 3, 30s), 3);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // A later start could not have run on the file while the thread ended;
  // the file was given up once it had, and only then was the stop said.
  EXPECT_TRUE(g_lock_held_at_end);
  EXPECT_FALSE(std::filesystem::exists(copy.LockPath()));
  EXPECT_FALSE(std::filesystem::exists(copy.SocketPath()));
  EXPECT_THAT(said, EndsWith("TaviSource: stopped\n"));
  // Nothing of them is left to wait for.
  EXPECT_TRUE(StopAllCameraThreadsBy(std::chrono::steady_clock::now()));
}

// Destroyed with the process's static objects, unless the process ends
// without them.
struct SaysWhenDestroyed {
  ~SaysWhenDestroyed() { std::fputs("static objects destroyed\n", stderr); }
};

TEST(WayOutDeathTest, ACameraThreadThatNeverEndsLeavesWithoutDestroyingStatics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static SaysWhenDestroyed watch;
        RunningCopy copy("/nonexistent/defaults.json", RunningCopy::Kind::kHeadless);
        StartCameraThread(7, CameraThreadKind::kConnection, &NeverEnds);
        // Its work is under way (a stop asked before would skip it).
        g_never_ends_began.get_future().wait();
        FinishProgram(copy, 0, 50ms);
        std::exit(9);  // not reached: FinishProgram ends the process
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("did not end within 50 ms"), HasSubstr("TaviSource: stopped"),
                       Not(HasSubstr("static objects destroyed"))));
}

TEST(WayOutDeathTest, AStopSignalGivenAgainDuringTheWaitLeavesAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static SaysWhenDestroyed watch;
        // As the program does: the stop signals are blocked, and taken.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        RunningCopy copy("/nonexistent/defaults.json", RunningCopy::Kind::kHeadless);
        StartCameraThread(8, CameraThreadKind::kConnection, &NeverEnds);
        g_never_ends_began.get_future().wait();
        // Given again while the first stop was still under way.
        raise(SIGTERM);
        FinishProgram(copy, 0, 20s);
        std::exit(9);  // not reached
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("SIGTERM again; leaving without waiting"), HasSubstr("TaviSource: stopped"),
                       Not(HasSubstr("did not end")), Not(HasSubstr("static objects destroyed"))));
}

// The relay names' lookup runs on a thread of its own; one that the name
// service never answers does not hold the way out up, and the process ends
// without destroying what the lookup still reads.
TEST(WayOutDeathTest, ARelayNameLookupStillRunningIsNotWaitedForAndStaticsAreLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static SaysWhenDestroyed watch;
        static TempSettings settings;
        static FakeNetwork network;
        static std::promise<void> asked;
        network.while_resolving = [] {
          asked.set_value();
          for (;;) pause();  // the name service never answers
        };
        static ScopedSocketApi api(network);
        if (!settings.Store().Set("RelayServers", SettingsValue::Array{SettingsValue("relay-one.test:5000"),
                                                                       SettingsValue("relay-two.test:5000")})) {
          std::exit(8);
        }
        GetRelayServerAddresses();  // starts the lookup
        asked.get_future().wait();
        RunningCopy copy("/nonexistent/defaults.json", RunningCopy::Kind::kHeadless);
        FinishProgram(copy, 0, 20s);
        std::exit(9);  // not reached
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("a relay server's name is still being looked up"),
                       HasSubstr("TaviSource: stopped"), Not(HasSubstr("waiting for the cameras' work")),
                       Not(HasSubstr("static objects destroyed"))));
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
