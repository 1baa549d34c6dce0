#include "app/Headless.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "app/ProgramStart.h"
#include "app/HeadlessPosts.h"
#include "engine/CameraManager.h"
#include "engine/EngineTimers.h"
#include "engine/FrameStore.h"
#include "foundation/GlobalSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/Utilities.h"

namespace {

void Say(const std::string& text) { PrintLine(("TaviSource: " + text).c_str()); }

// The checks of the window's Start, on the stored values; false after
// saying what is wrong.
bool CheckSettings() {
  int start = 0, end = 0, port = 0;
  if (IsPortRangeSet()) {
    if (const auto alert = CheckPortRangeFields(std::to_string(GetPortRangeStart()),
                                                std::to_string(GetPortRangeEnd()), &start, &end)) {
      Say(alert->message + ": " + alert->informative + " (stored: " + std::to_string(GetPortRangeStart()) +
          " to " + std::to_string(GetPortRangeEnd()) + ")");
      return false;
    }
  }
  if (GetPublicProxyEnabled() && !GetPublicProxyAutoConfigRouter()) {
    if (const auto alert = CheckPublicProxyPortField(std::to_string(GetPublicProxyPort()), &port)) {
      Say(alert->message + ": " + alert->informative + " (stored: " + std::to_string(GetPublicProxyPort()) + ")");
      return false;
    }
  }
  int missing = 0;
  if (!AreAllCameraLoginsAndPasswordsSet(&missing)) {
    Say("camera " + std::to_string(missing) + " has no account login or password; every camera needs both to start");
    return false;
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
  if (!UseProgramSettings(defaults_path)) return 1;
  if (!CheckSettings()) return 1;

  auto posts = std::make_shared<HeadlessPosts>();
  SetMainThreadPosts(posts);
  InitFrameStore();
  InstallProgramServices();
  TimerQueue timers;
  int signal = 0;
  {
    CameraManager cameras(timers, ProgramCameraThreadBodies());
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
