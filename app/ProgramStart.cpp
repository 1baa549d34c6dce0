#include "app/ProgramStart.h"

#include <cstdlib>

#include "engine/ConnectionThread.h"
#include "engine/MotionEventsTrimming.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/AutoConfigRouter.h"
#include "platform/SettingsStore.h"

namespace {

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

}  // namespace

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

void InstallProgramServices() { InstallAutoConfigRouter(); }

CameraThreadBodies ProgramCameraThreadBodies() {
  CameraThreadBodies bodies;
  bodies.connection = &ConnectionThread::Run;
  bodies.trimming = &TrimMotionEventsFolder;
  return bodies;
}
