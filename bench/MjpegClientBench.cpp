// Pictures per second that the network-camera video client cuts from a
// loopback MJPEG stream of 640 x 480 JPEGs (read, cut, handed to the frame
// store), next to the floor: plain reads of the same bytes from the same
// kind of connection. Both run in lock-step on one thread: one part is
// written, then read until it has arrived whole.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/FrameStore.h"
#include "engine/MJPEGCameraClient.h"
#include "foundation/CameraSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "platform/Image.h"
#include "platform/JpegCodec.h"
#include "platform/SettingsStore.h"

namespace {

// Counts the pictures that reach the user interface's side.
class CountingPosts final : public MainThreadPosts {
 public:
  // Each cut picture is posted here. The benchmark reads the count between bursts of Process calls
  // to see when a new picture has arrived.
  void ReceivedVideoFrame() override {}
  void ReceivedMJPEGFrame(int, ByteBuffer) override { ++frames; }
  void MotionDetected(bool) override {}
  void SoundDetected(bool) override {}
  void ReceivedMJPEGError(int) override { ++errors; }
  void MotionDetectionSettingsUpdated(int) override {}
  void NoPushNotificationTokens(int) override {}
  void EnableSendPushNotifications() override {}
  void CheckThreadData() override {}
  void ReceivedPong() override {}
  // Both counters are atomics and are read with load. A nonzero errors count makes the run report
  // an error at its end.
  std::atomic<long> frames{0};
  std::atomic<long> errors{0};
};

// Eight camera-like 640 x 480 pictures (gradients with noise), each a
// multipart part as a camera sends it.
std::vector<std::string> MakeParts() {
  std::vector<std::string> parts;
  // A fixed seed, so every run builds the same eight pictures and therefore the same JPEG sizes.
  u32 noise = 12345;
  for (int n = 0; n < 8; ++n) {
    Image image = Image::Allocate(640, 480);
    for (i32 y = 0; y < 480; ++y) {
      u8* row = image.MutablePixels() + static_cast<size_t>(y) * image.BytesPerRow();
      for (i32 x = 0; x < 640; ++x) {
        // A linear congruential step. (noise >> 16) & 15 keeps four bits, so grain runs from 0 to
        // 15 and adds noise on top of the gradients.
        noise = noise * 1103515245u + 12345u;
        const int grain = static_cast<int>((noise >> 16) & 15);
        // Four bytes per pixel, with the fourth set to 0. Each channel wraps at 256: for x = 300,
        // n = 0 and grain 5, the first byte is 305 & 255 = 49.
        row[4 * x] = static_cast<u8>((x + 3 * n + grain) & 255);
        row[4 * x + 1] = static_cast<u8>((y + x / 4 + grain) & 255);
        row[4 * x + 2] = static_cast<u8>(((x ^ y) + 16 * n + grain) & 255);
        row[4 * x + 3] = 0;
      }
    }
    const std::vector<u8> jpeg = EncodeJpeg(image, 0.5f);
    const std::string bytes(jpeg.begin(), jpeg.end());
    // The boundary matches the one the benchmark announces in the reply header. Content-Length is
    // the exact JPEG size, and a CRLF ends the part before the next boundary.
    parts.push_back("--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(bytes.size()) +
                    "\r\n\r\n" + bytes + "\r\n");
  }
  return parts;
}

// Binds to port 0 on loopback so the system picks a free port, then reads the real port back into
// address with getsockname. Returns -1 if any step fails.
int Listen(sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return fd;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and the first send that writes nothing or fails returns false.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void BM_MjpegClientCuts640x480Stream(benchmark::State& state) {
  const std::vector<std::string> parts = MakeParts();
  SetCurrentSettingsStore(SettingsStore::InMemory());
  InitThreadData();
  SetSelectedCamera(0);
  ResetFrameStoreForTesting();
  // Camera record 0 is saved as type 1 with a loopback MJPEG URL and motion detection off, all
  // before the client for camera 0 is built.
  CameraSettings settings(-1);
  settings.Type = 1;
  settings.MJPEGURL = "http://127.0.0.1/video.mjpg";
  settings.DetectMotion = false;
  settings.Save(0);
  auto posts = std::make_shared<CountingPosts>();
  SetMainThreadPosts(posts);

  sockaddr_in address{};
  const int listener = Listen(address);
  {
    MJPEGCameraClient client(0);
    client.CreateSocket(0);
    client.Connect(address);
    // The listener's backlog holds the client's connection, so accept can take it after Connect
    // returns.
    const int camera = accept(listener, nullptr, nullptr);
    // Until the request is in, then the reply header.
    char request[4096];
    // Steps the client at most 1000 times, until its request can be read at the camera end. The
    // request's contents are never checked.
    for (int i = 0; i < 1000 && recv(camera, request, sizeof(request), MSG_DONTWAIT) <= 0; ++i) client.Process();
    SendAll(camera, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=myboundary\r\n\r\n");
    size_t bytes = 0;
    size_t next = 0;
    // Each iteration sends the next of the eight parts in turn, then steps the client until the
    // frame count moves or 100000 steps run out.
    for (auto _ : state) {
      const long before = posts->frames.load();
      const std::string& part = parts[next++ % parts.size()];
      if (!SendAll(camera, part)) {
        state.SkipWithError("send failed");
        break;
      }
      for (int i = 0; i < 100000 && posts->frames.load() == before; ++i) client.Process();
      bytes += part.size();
    }
    // Items are the pictures actually posted, which can be fewer than the iterations if a step
    // limit ran out. Bytes count every part sent.
    state.SetItemsProcessed(posts->frames.load());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (posts->errors.load() != 0) state.SkipWithError("the client reported a camera error");
    close(camera);
  }
  // The client's scope has ended by now, so it is destroyed before the listener closes and before
  // the posts sink and the settings store are detached.
  close(listener);
  SetMainThreadPosts(nullptr);
  SetCurrentSettingsStore(nullptr);
}
BENCHMARK(BM_MjpegClientCuts640x480Stream)->Unit(benchmark::kMicrosecond);

// Same parts over the same kind of loopback TCP connection, but the reader only counts bytes.
// There is no parsing and no frame store.
void BM_RawLoopbackRead640x480Stream_Floor(benchmark::State& state) {
  const std::vector<std::string> parts = MakeParts();
  sockaddr_in address{};
  const int listener = Listen(address);
  const int reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const int camera = accept(listener, nullptr, nullptr);
  std::vector<u8> block(65536);
  size_t bytes = 0;
  size_t next = 0;
  long items = 0;
  for (auto _ : state) {
    const std::string& part = parts[next++ % parts.size()];
    if (!SendAll(camera, part)) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    // The reader socket is left blocking, so recv waits for data. It reads up to 64 KiB per call,
    // and a zero or negative return ends the loop with that part counted short.
    while (got < part.size()) {
      const ssize_t n = recv(reader, block.data(), block.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes += got;
    ++items;
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  close(camera);
  close(reader);
  close(listener);
}
BENCHMARK(BM_RawLoopbackRead640x480Stream_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
