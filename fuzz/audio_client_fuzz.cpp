// Arbitrary camera replies into the network-camera sound client over a real
// loopback connection: status lines, headers, multipart parts and ASF
// streams, delivered in slices of the size the first byte chooses. Bits 6-7
// of the first byte pick the kind of sound (3 also picks the ASF kind) and,
// for odd inputs, the camera then goes quiet and closes, so the time-outs
// and reconnects run as well. Nothing may crash, leak or read out of bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/NetworkAudioClient.h"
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

  Setup() {
    SetClockForTesting(&clock);
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    CameraSettings settings(-1);
    settings.Type = 1;
    settings.MJPEGURL = "http://127.0.0.1/video.cgi";
    settings.MJPEGLogin = "user";
    settings.MJPEGPass = "pass";
    settings.DetectMotion = false;
    if (!settings.Save(0)) std::abort();
  }
};

// The camera falls silent, then goes away; time passes for every timer.
const std::vector<long> kSilenceMs = {10001, 1, 5000, 5000};

Setup& TheSetup() {
  static Setup* setup = new Setup();
  return *setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = TheSetup();
  if (size == 0) return 0;
  const size_t slice = data[0] & 0x3F;
  const u32 kind = std::min<u32>(data[0] >> 6, NetworkAudioClient::kKindAsfAdpcm);
  const bool timers = (size % 2) == 1;
  const uint8_t* reply = data + 1;
  const size_t replySize = size - 1;

  {
    NetworkAudioClient client(0, kind);
    setup.camera.PlayReply(client, setup.clock, reply, replySize, slice, timers ? kSilenceMs : std::vector<long>{});
  }
  setup.camera.DropWaiting();
  TakeQueuedPackets(0);
  return 0;
}
