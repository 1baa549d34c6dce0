#include "foundation/SoundDetection.h"

#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundation/CameraSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"

namespace {

// The indicator's state, shared by every camera's audio thread, under its own
// lock. The shared-state lock is never taken while it is held (the selected
// camera is read before); the only thing done under it besides the state is
// the post, which never waits, and posting there keeps "on" and "off" in the
// order the state changed.
struct Indicator {
  std::mutex lock;
  bool soundIndicatorOn = false;
  timeval lastLoudAt{};  // zero: nothing loud yet
};

Indicator& TheIndicator() {
  static auto* indicator = new Indicator;  // outlives audio threads still ending at exit
  return *indicator;
}

i64 PeakMagnitude(const ByteBuffer& bytes) {
  i64 peak = 0;
  const u32 samples = bytes.Size() / 2;
  for (u32 i = 0; i < samples; ++i) {
    i16 sample;
    std::memcpy(&sample, bytes.Data() + 2 * i, sizeof(sample));
    const i64 magnitude = sample < 0 ? -static_cast<i64>(sample) : sample;
    if (magnitude > peak) peak = magnitude;
  }
  return peak;
}

}  // namespace

bool DetectSoundWithSettings(int camera, const MediaPacket& packet, bool detectSound, i32 soundSensitivity) {
  if (!detectSound) return false;
  const timeval now = Now();
  // In 64 bits, so that no sensitivity can overflow the threshold.
  const bool loud = PeakMagnitude(packet.data) >= 33790 - static_cast<i64>(soundSensitivity);
  const bool selected = GetSelectedCamera() == camera;

  Indicator& indicator = TheIndicator();
  std::lock_guard<std::mutex> hold(indicator.lock);
  if (loud) {
    indicator.lastLoudAt = now;
    if (selected && !indicator.soundIndicatorOn) {
      indicator.soundIndicatorOn = true;
      NotifySoundDetected(true);
    }
    return true;
  }
  if (selected && indicator.soundIndicatorOn && ElapsedMs(now, indicator.lastLoudAt) >= 501) {
    indicator.soundIndicatorOn = false;
    NotifySoundDetected(false);
  }
  return false;
}

bool DetectSound(int camera, const MediaPacket& packet) {
  if (!IsCameraIndex(camera)) return false;
  const CameraSettings settings(camera);
  return DetectSoundWithSettings(camera, packet, settings.DetectSound, settings.SoundSensitivity);
}

void NotifySoundDetected(bool sound) { PostSoundDetected(sound); }

void ResetSoundDetectionForTesting() {
  Indicator& indicator = TheIndicator();
  std::lock_guard<std::mutex> hold(indicator.lock);
  indicator.soundIndicatorOn = false;
  indicator.lastLoudAt = timeval{};
}
