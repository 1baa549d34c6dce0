#include "app/Headless.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "app/ProgramStart.h"
#include "app/HeadlessPosts.h"
#include "app/RunningCopy.h"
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
  if (const auto alert = CheckCamerasCanBeStored()) {
    SayStartAlert(*alert);
    return false;
  }
  if (const auto notice = CameraLimitNotice()) Say(*notice);
  int start = 0, end = 0, port = 0;
  if (IsPortRangeSet()) {
    if (const auto alert = CheckPortRangeFields(std::to_string(GetPortRangeStart()),
                                                std::to_string(GetPortRangeEnd()), &start, &end)) {
      SayStartAlert(*alert, "(stored: " + std::to_string(GetPortRangeStart()) + " to " +
                                std::to_string(GetPortRangeEnd()) + ")");
      return false;
    }
  }
  if (GetPublicProxyEnabled() && !GetPublicProxyAutoConfigRouter()) {
    if (const auto alert = CheckPublicProxyPortField(std::to_string(GetPublicProxyPort()), &port)) {
      SayStartAlert(*alert, "(stored: " + std::to_string(GetPublicProxyPort()) + ")");
      return false;
    }
  }
  int missing = 0;
  if (!AreAllCameraLoginsAndPasswordsSet(&missing)) {
    Say(DescribeMissingLogin(missing));
    return false;
  }
  return true;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), serving the
// engine's timers and answering later starts on the same settings file
// meanwhile. Returns the signal.
int ServeUntilSignal(TimerQueue& timers, const sigset_t& signals, RunningCopy& copy) {
  // The descriptor only wakes the wait; the signal is taken below. Without
  // it a signal is still taken within a second.
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const timespec now{};
  for (;;) {
    timers.RunDue();
    const i64 wait_ms = std::clamp<i64>(timers.MsUntilNextDue().value_or(1000), 1, 1000);
    pollfd waits[2] = {{signal_fd, POLLIN, 0}, {copy.ListenerFd(), POLLIN, 0}};
    poll(waits, 2, static_cast<int>(wait_ms));
    if ((waits[1].revents & POLLIN) != 0) copy.AnswerRequests({});
    const int signal = sigtimedwait(&signals, nullptr, &now);
    if (signal > 0) {
      if (signal_fd >= 0) close(signal_fd);
      return signal;
    }
  }
}

}  // namespace

int RunHeadless(const std::string& defaults_path) {
  Say("version " + GetBundleVersion() + ", running without the desktop interface");
  // One copy runs per settings file: beside another, this one would serve
  // the same cameras and write the same file.
  const std::string settings_path = ProgramSettingsPath(defaults_path);
  RunningCopy copy(settings_path, RunningCopy::Kind::kHeadless);
  if (const auto status = TakeSettingsFile(copy, settings_path)) return *status;

  // Every thread started from here on leaves the two signals to this one.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
    signal = ServeUntilSignal(timers, signals, copy);
    Say(std::string("stopping (") + StopSignalName(signal) + ")");
    cameras.StopAll();
  }
  SetMainThreadPosts(nullptr);
  return FinishProgram(copy, 0);
}
