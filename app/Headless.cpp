#include "app/Headless.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "app/HeadlessPosts.h"
#include "engine/CameraManager.h"
#include "engine/ConnectionThread.h"
#include "engine/EngineTimers.h"
#include "engine/FrameStore.h"
#include "engine/MotionEventsTrimming.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/Utilities.h"
#include "net/AutoConfigRouter.h"
#include "platform/SettingsStore.h"

namespace {

void Say(const std::string& text) { PrintLine(("TaviSource: " + text).c_str()); }

bool IsPort(int port) { return port > 0 && port <= 65535; }

// The checks of the panel's Start, on the stored values; false after saying
// what is wrong.
bool CheckSettings() {
  if (IsPortRangeSet()) {
    const int start = GetPortRangeStart();
    const int end = GetPortRangeEnd();
    if (!IsPort(start) || !IsPort(end) || start > end) {
      Say("Invalid Port Range: Please enter a port range consisting of valid, non-zero values. (stored: " +
          std::to_string(start) + " to " + std::to_string(end) + ")");
      return false;
    }
  }
  if (GetPublicProxyEnabled() && !GetPublicProxyAutoConfigRouter() && !IsPort(GetPublicProxyPort())) {
    Say("Invalid Public Proxy Port: Please enter a valid, non-zero value. (stored: " +
        std::to_string(GetPublicProxyPort()) + ")");
    return false;
  }
  const u32 count = GetNumCameras();
  for (u32 i = 0; i < count; ++i) {
    const CameraSettings settings(static_cast<int>(i));
    if (settings.Login.empty() || settings.Password.empty()) {
      Say("camera " + std::to_string(i) + " has no account login or password; every camera needs both to start");
      return false;
    }
  }
  return true;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), serving the
// engine's timers meanwhile. Returns the signal.
int ServeUntilSignal(TimerQueue& timers, const sigset_t& signals) {
  for (;;) {
    timers.RunDue();
    const i64 wait_ms = std::clamp<i64>(timers.MsUntilNextDue().value_or(1000), 1, 1000);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(wait_ms / 1000);
    timeout.tv_nsec = static_cast<long>((wait_ms % 1000) * 1000000);
    const int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal > 0) return signal;
  }
}

}  // namespace

int RunHeadless(const std::string& defaults_path) {
  // Every thread started from here on leaves the two signals to this one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Say("version " + GetBundleVersion() + ", running without the desktop interface");
  if (!defaults_path.empty()) {
    std::string error;
    if (!UseSettingsFile(defaults_path, &error)) {
      Say("cannot use the settings file " + defaults_path + ": " + error);
      return 1;
    }
    Say("settings: " + defaults_path);
  } else {
    Say("settings: " + DefaultSettingsPath());
  }
  if (!CheckSettings()) return 1;

  auto posts = std::make_shared<HeadlessPosts>();
  SetMainThreadPosts(posts);
  InitFrameStore();
  InstallAutoConfigRouter();
  TimerQueue timers;
  int signal = 0;
  {
    CameraThreadBodies bodies;
    bodies.connection = &ConnectionThread::Run;
    bodies.trimming = &TrimMotionEventsFolder;
    CameraManager cameras(timers, bodies);
    cameras.StartAll();
    Say(std::to_string(cameras.Cameras().size()) + " camera(s) started; SIGINT or SIGTERM stops");
    signal = ServeUntilSignal(timers, signals);
    Say(std::string("stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    cameras.StopAll();
  }
  SetMainThreadPosts(nullptr);
  Say("stopped");
  return 0;
}
