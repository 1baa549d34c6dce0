#include "app/ProgramStart.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/RunningCopy.h"
#include "engine/CameraThreads.h"
#include "engine/ConnectionThread.h"
#include "engine/MotionEventsTrimming.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/AutoConfigRouter.h"
#include "net/RelayServers.h"
#include "platform/SettingsStore.h"

namespace {

using namespace std::chrono_literals;

// How long a start waits for the running copy's answer; it may be busy
// starting its cameras or in a start-up alert's loop.
constexpr std::chrono::milliseconds kAnswerLimit = 10s;

// The number the text stands for when it is exactly that number's "%u"
// form (digits only, no leading zero) and lies in 1 to 65535; else 0.
int PortOfText(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

// The camera's account, which it cannot start without.
constexpr const char* kAccountKeys[] = {"Login", "Password"};

bool IsAccountKey(const std::string& key) {
  return std::find(std::begin(kAccountKeys), std::end(kAccountKeys), key) != std::end(kAccountKeys);
}

// "camera N: "KEY" in the settings file is <kind>, not <the kind a camera
// keeps it as>", when record holds key in another kind; nothing when it holds
// it in its kind or not at all.
std::optional<std::string> DescribeValueOfOtherKind(int camera, const SettingsValue::Dictionary& record,
                                                    const std::string& key) {
  const auto found = record.find(key);
  const auto kept = CameraRecordKinds().find(key);
  if (found == record.end() || kept == CameraRecordKinds().end() || found->second.GetKind() == kept->second) {
    return std::nullopt;
  }
  // A camera's only data are its two passwords, kept encrypted.
  const std::string kept_name = kept->second == SettingsValue::Kind::Data
                                    ? "an encrypted password ({\"$data\": ...})"
                                    : SettingsValue::KindName(kept->second);
  return "camera " + std::to_string(camera) + ": \"" + key + "\" in the settings file is " +
         SettingsValue::KindName(found->second.GetKind()) + ", not " + kept_name;
}

// How often the way out's wait for camera threads looks for a stop signal.
constexpr std::chrono::milliseconds kSignalLookInterval{50};

// A stop signal waiting to be taken (the program blocks SIGINT and SIGTERM
// in every thread and takes them itself): its name, taking it; nullptr when
// none waits.
const char* TakeStopSignal() {
  const sigset_t signals = StopSignals();
  const timespec now{};
  return StopSignalName(sigtimedwait(&signals, nullptr, &now));
}

// Ends the process at once, camera threads still running, without
// destroying static objects. The settings are written as each change is
// made; what is left is output still buffered. The kernel lets go of the
// running copy's lock only once no thread of the process is left.
[[noreturn]] void LeaveNow(int status) {
  PrintLine("TaviSource: stopped");
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

void SayStartAlert(const StartAlert& alert, const std::string& detail) {
  std::string line = "TaviSource: " + alert.message + ": " + alert.informative;
  if (!detail.empty()) line += " " + detail;
  PrintLine(line.c_str());
}

std::optional<StartAlert> CheckPortRangeFields(const std::string& start_text, const std::string& end_text,
                                               int* start, int* end) {
  const int first = PortOfText(start_text);
  const int last = PortOfText(end_text);
  if (first == 0 || last == 0 || first > last) {
    return StartAlert{"Invalid Port Range", "Please enter a port range consisting of valid, non-zero values."};
  }
  *start = first;
  *end = last;
  return std::nullopt;
}

std::optional<StartAlert> CheckPublicProxyPortField(const std::string& text, int* port) {
  const int value = PortOfText(text);
  if (value == 0) return StartAlert{"Invalid Public Proxy Port", "Please enter a valid, non-zero value."};
  *port = value;
  return std::nullopt;
}

std::optional<StartAlert> CheckCamerasCanBeStored() {
  if (GetNumCameras() > 0) return std::nullopt;
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  const std::string reason = store->LastWriteError();
  if (reason.empty()) {
    return StartAlert{"No Camera To Start", "No camera can start: the settings file " + store->Path() +
                                                " holds no camera and none could be added."};
  }
  return StartAlert{"The Settings Cannot Be Saved",
                    "No camera can start: the settings file " + store->Path() + " cannot be written (" + reason +
                        "). Make sure that this user may write the file and its folder."};
}

std::string DescribeMissingLogin(int camera) {
  const std::string missing = "camera " + std::to_string(camera) +
                              " has no account login or password; every camera needs both to start";
  const std::optional<SettingsValue> cameras = CurrentSettingsStore()->Get("Cameras");
  const SettingsValue::Array* list = cameras ? cameras->AsArray() : nullptr;
  if (list == nullptr || camera < 0 || static_cast<size_t>(camera) >= list->size()) return missing;
  const SettingsValue::Dictionary* record = (*list)[static_cast<size_t>(camera)].AsDictionary();
  if (record == nullptr) return missing;
  // A hand edit may leave a value of another kind, which reads as empty.
  for (const char* key : kAccountKeys) {
    if (const auto other = DescribeValueOfOtherKind(camera, *record, key)) {
      return *other + "; every camera needs a login and a password to start";
    }
  }
  return missing;
}

std::optional<StartAlert> KeepCameraValuesOfOtherKinds(bool* go_on) {
  *go_on = true;
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  const std::optional<SettingsValue> cameras = store->Get("Cameras");
  const SettingsValue::Array* list = cameras ? cameras->AsArray() : nullptr;
  if (list == nullptr) return std::nullopt;
  // Each as headless mode says it: the login and password first, as those
  // keep a camera from starting.
  std::vector<std::string> account;
  std::vector<std::string> others;
  const size_t count = std::min(list->size(), static_cast<size_t>(kMaxCameras));
  for (size_t index = 0; index < count; ++index) {
    const int camera = static_cast<int>(index);
    const SettingsValue::Dictionary* record = (*list)[index].AsDictionary();
    if (record == nullptr) {
      others.push_back("camera " + std::to_string(camera) + " in the settings file is " +
                       SettingsValue::KindName((*list)[index].GetKind()) + ", not " +
                       SettingsValue::KindName(SettingsValue::Kind::Dictionary));
      continue;
    }
    if (std::any_of(std::begin(kAccountKeys), std::end(kAccountKeys),
                    [&](const char* key) { return DescribeValueOfOtherKind(camera, *record, key).has_value(); })) {
      account.push_back(DescribeMissingLogin(camera));
    }
    for (const auto& [key, kind] : CameraRecordKinds()) {
      if (IsAccountKey(key)) continue;
      if (const auto other = DescribeValueOfOtherKind(camera, *record, key)) others.push_back(*other);
    }
  }
  std::vector<std::string> found = std::move(account);
  found.insert(found.end(), others.begin(), others.end());
  if (found.empty()) return std::nullopt;

  std::string said = found.front();
  if (found.size() > 1) {
    said += " (and " + std::to_string(found.size() - 1) + " more value" + (found.size() > 2 ? "s" : "") +
            " of another kind)";
  }
  std::string kept_as;
  std::string error;
  if (!store->KeepCopyOfDamagedFile(&kept_as, &error)) {
    *go_on = false;
    return StartAlert{"A Setting Cannot Be Used",
                      said + ". TaviSource does not start: it would write over the settings file " + store->Path() +
                          ", and that version could not be kept beside it (" + error + ")."};
  }
  const std::string kept =
      kept_as.empty() ? std::string() : " The settings file as it was is kept as " + kept_as + ".";
  return StartAlert{"A Setting Cannot Be Used",
                    said + "." + kept +
                        " TaviSource goes on with the settings as it can read them and saves them in their own kinds "
                        "from now on."};
}

std::optional<std::string> CameraLimitNotice() {
  const u32 count = GetStoredCameraCount();
  if (count <= static_cast<u32>(kMaxCameras)) return std::nullopt;
  return "the settings file holds " + std::to_string(count) + " cameras; only the first " +
         std::to_string(kMaxCameras) + " start";
}

bool AreAllCameraLoginsAndPasswordsSet(int* missing) {
  const u32 count = GetNumCameras();
  for (u32 i = 0; i < count; ++i) {
    const CameraSettings settings(static_cast<int>(i));
    if (settings.Login.empty() || settings.Password.empty()) {
      if (missing != nullptr) *missing = static_cast<int>(i);
      return false;
    }
  }
  return true;
}

std::string ProgramSettingsPath(const std::string& defaults_path) {
  return defaults_path.empty() ? DefaultSettingsPath() : defaults_path;
}

std::optional<int> TakeSettingsFile(RunningCopy& copy, const std::string& settings_path, StartAlert* refusal) {
  auto say = [](const std::string& text) { PrintLine(("TaviSource: " + text).c_str()); };
  std::string why;
  const RunningCopy::Claim claim = copy.TryToRun(kAnswerLimit, &why);
  if (!copy.Notice().empty()) say(copy.Notice());
  switch (claim) {
    case RunningCopy::Claim::kOurs:
      return std::nullopt;
    case RunningCopy::Claim::kRefused:
      if (refusal != nullptr) {
        *refusal = StartAlert{"TaviSource Cannot Start",
                              "TaviSource cannot make sure that no other copy of it runs on the settings file " +
                                  settings_path + " (" + why + "), so it does not start."};
      } else {
        say("cannot make sure that no other copy runs on " + settings_path + " (" + why + "); not starting");
      }
      return 1;
    case RunningCopy::Claim::kOtherShowedWindow:
      say("already running on " + settings_path + "; its window is brought up");
      return 0;
    case RunningCopy::Claim::kOtherIsHeadless:
      say("a copy without the desktop interface (--headless) already runs on " + settings_path +
          "; stop it before starting the desktop program");
      return 1;
    case RunningCopy::Claim::kOtherRuns:
      say("another copy of TaviSource already runs on " + settings_path +
          "; stop it first (two copies would serve the same cameras and write the same file)");
      return 1;
    case RunningCopy::Claim::kOtherDidNotAnswer:
      say("another copy of TaviSource already runs on " + settings_path +
          " but did not answer; try again, or stop that copy first");
      return 1;
  }
  return 1;
}

bool UseProgramSettings(const std::string& defaults_path) {
  if (defaults_path.empty()) {
    PrintLine(("TaviSource: settings: " + DefaultSettingsPath()).c_str());
    return true;
  }
  std::string error;
  if (!UseSettingsFile(defaults_path, &error)) {
    PrintLine(("TaviSource: cannot use the settings file " + defaults_path + ": " + error).c_str());
    return false;
  }
  PrintLine(("TaviSource: settings: " + defaults_path).c_str());
  return true;
}

void TurnOffCameraPushNotifications(int camera) {
  if (camera < 0 || static_cast<u32>(camera) >= GetNumCameras()) return;
  CameraSettings settings(camera);
  settings.SendMotionDetectionPushNotifications = false;
  settings.Save(static_cast<u32>(camera));
  SetSettingsChanged(camera, 1);
}

void InstallProgramServices() {
  const char* description = std::getenv("TAVI_ROUTER_DESCRIPTION_URL");
  const char* gateway = std::getenv("TAVI_NATPMP_GATEWAY");
  RouterEndpoints endpoints;
  if (description != nullptr && description[0] != '\0' && gateway != nullptr && gateway[0] != '\0') {
    endpoints = RouterEndpoints{description, gateway};
  }
  InstallAutoConfigRouter(endpoints);
}

int FinishProgram(RunningCopy& copy, int status, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (!StopAllCameraThreadsBy(std::chrono::steady_clock::now())) {
    PrintLine("TaviSource: waiting for the cameras' work that is still ending (SIGINT or SIGTERM again: leave now)");
    // In slices, so that a stop signal given again is heeded at once.
    while (!StopAllCameraThreadsBy(std::min(deadline, std::chrono::steady_clock::now() + kSignalLookInterval))) {
      if (const char* signal = TakeStopSignal()) {
        PrintLine(("TaviSource: " + std::string(signal) + " again; leaving without waiting for the cameras' work")
                      .c_str());
        LeaveNow(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        PrintLine(("TaviSource: a camera's thread did not end within " + std::to_string(bound.count()) +
                   " ms; leaving without waiting for it")
                      .c_str());
        LeaveNow(status);
      }
    }
  }
  // A relay name lookup still waiting on the name service (some 10 s for
  // each name when it does not answer) writes nothing and serves no camera
  // any more, so it is not waited for; but it logs and reads the clock,
  // which static objects hold, so the process then ends without them.
  if (IsRelayServerLookupRunning()) {
    PrintLine("TaviSource: a relay server's name is still being looked up; leaving without waiting for it");
    copy.GiveUp();
    LeaveNow(status);
  }
  copy.GiveUp();
  PrintLine("TaviSource: stopped");
  return status;
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

const char* StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

CameraThreadBodies ProgramCameraThreadBodies() {
  CameraThreadBodies bodies;
  bodies.connection = &ConnectionThread::Run;
  bodies.trimming = &TrimMotionEventsFolder;
  return bodies;
}
