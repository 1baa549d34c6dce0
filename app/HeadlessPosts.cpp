/*
 * Implements HeadlessPosts by turning each engine message into a stderr line through Print, which
 * formats first and then prints while holding m_lock, so lines sent from different threads never
 * mix. MotionDetected and ReceivedPong keep their state under the same lock and print only a
 * change or the first answer. Two messages also change the engine's settings, as the window would.
 */
#include "app/HeadlessPosts.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "app/ProgramStart.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"

// Formats into a fixed 1400-byte buffer: vsnprintf cuts longer text at 1399 characters and still
// ends it with a terminator. The lock covers only the printing.
void HeadlessPosts::Print(const char* format, ...) {
  char line[1400];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> hold(m_lock);
  PrintLine(line);
}

void HeadlessPosts::MotionDetected(bool motion) {
  // Every analysed frame reports; only changes are worth a line.
  {
    // The lock is released before Print, which takes the same non-recursive mutex; calling Print
    // inside this block would deadlock.
    std::lock_guard<std::mutex> hold(m_lock);
    // m_motion starts at -1, so the first report always prints; after that, a run of equal reports
    // prints nothing.
    if (m_motion == (motion ? 1 : 0)) return;
    m_motion = motion ? 1 : 0;
  }
  Print("TaviSource: %s", motion ? "motion detected" : "no motion");
}

void HeadlessPosts::SoundDetected(bool sound) { Print("TaviSource: %s", sound ? "sound detected" : "no sound"); }

void HeadlessPosts::ReceivedMJPEGError(int camera) {
  const std::string text = GetCameraErrorText(camera);
  Print("TaviSource: camera %d: %s", camera, text.empty() ? "no error" : text.c_str());
}

void HeadlessPosts::MotionDetectionSettingsUpdated(int camera) {
  Print("TaviSource: camera %d: motion settings changed", camera);
  // As the panel does: the camera's viewers learn the new settings.
  SetSettingsChanged(camera, 1);
}

void HeadlessPosts::NoPushNotificationTokens(int camera) {
  Print("TaviSource: camera %d: no device of the account takes push notifications; turning them off", camera);
  // As the window does: the camera's pushes stay off until the user turns
  // them on again.
  TurnOffCameraPushNotifications(camera);
}

void HeadlessPosts::EnableSendPushNotifications() { Print("TaviSource: push notifications may be turned on again"); }

void HeadlessPosts::CheckThreadData() {
  const std::string global = TakeGlobalStatusText();
  if (!global.empty()) Print("TaviSource: %s", global.c_str());
  // Every camera slot up to kMaxCameras is asked, and only non-empty router texts give a line.
  for (int camera = 0; camera < kMaxCameras; ++camera) {
    const std::string router = TakeRouterStatusText(camera);
    if (!router.empty()) Print("TaviSource: camera %d: router: %s", camera, router.c_str());
  }
}

void HeadlessPosts::ReceivedPong() {
  {
    // Only the first pong is printed; m_pong_seen is never cleared here, so every later one is
    // silent.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_pong_seen) return;
    m_pong_seen = true;
  }
  Print("TaviSource: the relay service answered");
}
