// Arbitrary camera replies into the network-camera sound client over a real
// loopback connection: status lines, headers, multipart parts and ASF
// streams, delivered in slices of the size the first byte chooses. Bits 6-7
// of the first byte pick the kind of sound (3 also picks the ASF kind) and,
// for odd inputs, the camera then goes quiet and closes, so the time-outs
// and reconnects run as well. Nothing may crash, leak or read out of bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "engine/NetworkAudioClient.h"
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
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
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
  const size_t slice = data[0] & 0x3F;
  const u32 kind = std::min<u32>(data[0] >> 6, NetworkAudioClient::kKindAsfAdpcm);
  const bool timers = (size % 2) == 1;
  const uint8_t* reply = data + 1;
  const size_t replySize = size - 1;

  {
    NetworkAudioClient client(0, kind);
    if (client.CreateSocket(0) != 0) std::abort();
    client.Connect(setup.address);
    int camera = -1;
    size_t sent = 0;
    // Bounded: every pass either sends a slice or the loop runs out.
    for (int pass = 0; pass < 20000; ++pass) {
      if (camera < 0) {
        camera = accept4(setup.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    for (const long ms : {10001L, 1L, 5000L, 5000L}) {
      if (!timers) break;
      setup.clock.AdvanceMs(ms);
      client.Process();
    }
    if (camera >= 0) close(camera);
    client.Process();
  }
  setup.DropWaiting();
  TakeQueuedPackets(0);
  return 0;
}
