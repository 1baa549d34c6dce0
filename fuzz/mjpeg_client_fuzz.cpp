// Arbitrary camera replies into the network-camera video client over a real
// loopback connection: status lines, headers, multipart bodies and chunked
// bodies, delivered in slices of the size the first byte chooses. When the
// first byte says so, the camera then goes quiet and closes, so the
// time-outs, reconnects and the offline picture run as well. Nothing may crash, leak or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/FrameStore.h"
#include "engine/MJPEGCameraClient.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "fuzz/FuzzSources.h"
#include "fuzz/LoopbackCamera.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"

namespace {

struct Setup {
  StepClock clock;
  LoopbackCamera camera;
  int savedType = -1;

  Setup() {
    SetClockForTesting(&clock);
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
  }

  void SaveCamera(int mjpegType) {
    if (mjpegType == savedType) return;
    CameraSettings settings(-1);
    settings.Type = 1;
    settings.MJPEGURL = "http://127.0.0.1/video.cgi";
    settings.MJPEGLogin = "user";
    settings.MJPEGPass = "pass";
    settings.MJPEGType = mjpegType;
    settings.DetectMotion = false;
    if (!settings.Save(0)) std::abort();
    savedType = mjpegType;
  }
};

// The camera falls silent, then goes away; time passes for every timer and
// the offline picture.
const std::vector<long> kSilenceMs = {10001, 1, 5000, 61000, 5000};

Setup& TheSetup() {
  static Setup* setup = new Setup();
  return *setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = TheSetup();
  if (size == 0) return 0;
  // First byte: bits 0-5 the slice size (0: all at once), bit 6 one request
  // per picture, bit 7 let the camera fall silent and the timers run.
  const size_t slice = data[0] & 0x3F;
  setup.SaveCamera((data[0] >> 6) & 1);
  const bool timers = (data[0] & 0x80) != 0;
  const uint8_t* reply = data + 1;
  const size_t replySize = size - 1;

  {
    MJPEGCameraClient client(0);
    setup.camera.PlayReply(client, setup.clock, reply, replySize, slice, timers ? kSilenceMs : std::vector<long>{});
  }
  setup.camera.DropWaiting();
  return 0;
}
