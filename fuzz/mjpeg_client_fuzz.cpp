// Arbitrary camera replies into the network-camera video client over a real
// loopback connection: status lines, headers, multipart bodies and chunked
// bodies, delivered in slices of the size the first byte chooses. When the
// first byte says so, the camera then goes quiet and closes, so the
// time-outs, reconnects and the offline picture run as well. Nothing may crash, leak or read out of bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "engine/FrameStore.h"
#include "engine/MJPEGCameraClient.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"

namespace {

class StepClock final : public Clock {
 public:
  timeval Now() override { return m_now; }
  void AdvanceMs(long ms) {
    const long long micros = static_cast<long long>(m_now.tv_usec) + ms * 1000LL;
    m_now.tv_sec += static_cast<time_t>(micros / 1'000'000);
    m_now.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  }

 private:
  timeval m_now{1'000'000, 0};
};

struct Setup {
  StepClock clock;
  int listener = -1;
  sockaddr_in address{};
  int savedType = -1;

  Setup() {
    SetClockForTesting(&clock);
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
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

  // Takes every connection waiting on the listener and closes it.
  void DropWaiting() {
    for (int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0;
         fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) {
      close(fd);
    }
  }
};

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
    if (client.CreateSocket(0) != 0) std::abort();
    client.Connect(setup.address);
    int camera = -1;
    size_t sent = 0;
    // Bounded: every pass either sends a slice or the loop runs out.
    for (int pass = 0; pass < 20000; ++pass) {
      if (camera < 0) {
        camera = accept4(setup.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Each slice goes out as it is written, not held back for an ACK.
        const int one = 1;
        if (camera >= 0) setsockopt(camera, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      if (camera >= 0) {
        char request[2048];
        while (recv(camera, request, sizeof(request), 0) > 0) {
        }
        if (sent < replySize) {
          const size_t n = slice == 0 ? replySize - sent : std::min(slice, replySize - sent);
          const ssize_t done = send(camera, reply + sent, n, MSG_NOSIGNAL);
          if (done > 0) sent += static_cast<size_t>(done);
          if (done < 0 && errno != EAGAIN) sent = replySize;
        }
      }
      client.Process();
      if (sent >= replySize && pass > 1) break;
    }
    // The camera falls silent, then goes away; time passes for every timer.
    for (const long ms : {10001L, 1L, 5000L, 61000L, 5000L}) {
      if (!timers) break;
      setup.clock.AdvanceMs(ms);
      client.Process();
    }
    if (camera >= 0) close(camera);
    client.Process();
  }
  setup.DropWaiting();
  return 0;
}
