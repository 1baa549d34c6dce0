// A network camera served to a viewer through the camera's connection
// manager: its pictures come in on the video client, its sound on the sound
// client and reaches a streaming viewer as media datagrams, and the viewer's
// pan/tilt command becomes a request to the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CameraHttp.h"
#include "engine/NetworkAudioClient.h"
#include "engine/PtzClient.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "net/SocketApi.h"
#include "platform/SettingsStore.h"
#include "platform/JpegCodec.h"
#include "tests/engine/ViewerLinkFixture.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/LoopbackCameraServer.h"

namespace {

std::string AsText(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The system's socket calls with a name service that answers nothing until
// released (then every name is 127.0.0.1). A lookup still waiting after
// kGiveUp fails, so that a camera thread caught in one shows as a failure
// rather than a hang.
class SilentNameService final : public SocketApi {
 public:
  static constexpr auto kGiveUp = std::chrono::seconds(20);

  explicit SilentNameService(SocketApi& system) : m_system(system) {}
  int OpenDatagram() override { return m_system.OpenDatagram(); }
  int Bind(int fd, u16 port) override { return m_system.Bind(fd, port); }
  int GetLocalAddress(int fd, sockaddr_in* out) override { return m_system.GetLocalAddress(fd, out); }
  void CloseDescriptor(int fd) override { m_system.CloseDescriptor(fd); }
  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override {
    return m_system.Wait(fd, want_write, timeout_ms, events);
  }
  // The managers' one wait a step is the system's, as without this stand-in.
  int WaitAll(std::vector<WaitEntry>& entries, int timeout_ms) override {
    return m_system.WaitAll(entries, timeout_ms);
  }
  i64 SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) override {
    return m_system.SendTo(fd, data, length, to);
  }
  i64 Receive(int fd, void* buffer, u32 capacity, sockaddr_in* from, u32* to_ip) override {
    return m_system.Receive(fd, buffer, capacity, from, to_ip);
  }
  int TakeError(int fd) override { return m_system.TakeError(fd); }
  std::vector<InterfaceEntry> ListInterfaces() override { return m_system.ListInterfaces(); }
  bool Resolve(const char* name, u32* ip) override {
    std::unique_lock<std::mutex> hold(m_lock);
    m_names.emplace_back(name);
    m_threads.push_back(std::this_thread::get_id());
    ++m_waiting;
    m_most_at_once = std::max(m_most_at_once, m_waiting);
    m_changed.notify_all();
    m_changed.wait_for(hold, kGiveUp, [this] { return m_released; });
    --m_waiting;
    if (!m_released) return false;
    *ip = htonl(INADDR_LOOPBACK);
    return true;
  }

  void Release() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_released = true;
    m_changed.notify_all();
  }
  // Whether count lookups wait in the name service before deadline.
  bool WaitForWaiting(int count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_until(hold, deadline, [this, count] { return m_waiting == count; });
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_names;
  }
  bool AskedFrom(std::thread::id thread) {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::find(m_threads.begin(), m_threads.end(), thread) != m_threads.end();
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_most_at_once;
  }

 private:
  SocketApi& m_system;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_released = false;
  int m_waiting = 0;
  int m_most_at_once = 0;
  std::vector<std::string> m_names;
  std::vector<std::thread::id> m_threads;
};

class NetworkCameraViewer : public ViewerLinkFixture {
 protected:
  void Step(long ms = 20) {
    camera.Service();
    ViewerLinkFixture::Step(ms);
  }
  bool RunUntil(const std::function<bool()>& done, int max_steps = 300) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  // The camera's live picture as a viewer asks for it (again while the
  // camera has none yet); nothing when none came.
  std::optional<Bytes> LivePicture() {
    viewer.Request(MessagingViewer::LiveRequest(1));
    std::optional<Bytes> live;
    RunUntil([&] {
      for (const Reply& reply : viewer.TakeReplies()) {
        const auto picture = MessagingViewer::ParsePicture(reply.message, 0x11);
        if (picture && !picture->empty()) live = picture;
        if (picture && picture->empty()) viewer.Request(MessagingViewer::LiveRequest(1));
      }
      return live.has_value();
    });
    return live;
  }
  LoopbackCameraServer camera;
};

TEST_F(NetworkCameraViewer, PicturesSoundAndPanTiltGoThroughTheCamerasClients) {
  const std::string url = camera.Url("/video.mjpg");
  const std::string jpeg = AsText(EncodeJpeg(MakeTexturedImage(640, 480, 2), 0.8f));
  LoopbackCameraServer::Script video;
  video.Send(ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"))
      .Send(MultipartPart(jpeg))
      .Hold();
  // Sound keeps coming, a part at a time, so some of it arrives once the
  // viewer streams.
  std::string sound;
  for (int part = 0; part < 200; ++part) sound += AudioPart(PcmBytes(std::vector<i16>(185, 1000)));
  LoopbackCameraServer::Script audio;
  audio.Send(ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=audioboundary\r\n"))
      .Send(sound, 200)
      .Hold();
  LoopbackCameraServer::Script pan_tilt;
  pan_tilt.Send(ReplyHeader("HTTP/1.1 200 OK")).Close();
  camera.AddScript(video);
  camera.AddScript(audio);
  camera.AddScript(pan_tilt);

  StartCamera([&](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = url;
    s.MJPEGLogin = "admin";
    s.MJPEGPass = "secret";
  });
  ASSERT_NE(manager->GetVideoClient(), nullptr);
  ASSERT_NE(manager->GetAudioClient(), nullptr);
  EXPECT_EQ(manager->GetAudioClient()->GetKind(), NetworkAudioClient::kKindVideoMjpgPcm);
  Connect();
  ASSERT_TRUE(RunUntil([&] { return camera.ConnectionCount() >= 2; }));
  EXPECT_EQ(camera.Request(1), FormatAudioRequest(1, url, "admin", "secret", false));

  // The camera's picture, as a live frame of the size asked.
  const std::optional<Bytes> live = LivePicture();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(JpegSize(*live), std::make_pair(427, 320));

  // Streaming: the camera's 8 kHz sound arrives as media datagrams.
  std::vector<Bytes> media;
  ASSERT_TRUE(RunUntil([&] {
    for (Bytes& datagram : viewer.TakeRaw()) media.push_back(std::move(datagram));
    return media.size() >= 3;
  }));
  for (const Bytes& datagram : media) {
    ASSERT_GE(datagram.size(), 28u);
    EXPECT_EQ(datagram[0], ' ');
    const u32 rate = (u32{datagram[10]} << 24) | (u32{datagram[11]} << 16) | (u32{datagram[12]} << 8) | datagram[13];
    EXPECT_EQ(rate, 8000u);
  }

  // A pan/tilt command becomes the camera's own request, once.
  viewer.Request(MessagingViewer::PanTilt(PtzClient::kLeft));
  ASSERT_TRUE(RunUntil([&] { return camera.ConnectionCount() >= 3 && manager->GetPanTiltClient() == nullptr; }))
      << "the step is done once the camera answered";
  EXPECT_EQ(camera.Request(2), FormatPanTiltRequest(PtzClient::kLeft, url, "admin", "secret"));
  EXPECT_EQ(camera.ConnectionCount(), 3u);
}

// Many cameras carry a step out and hang up without a reply. Each command
// is then done with its one request, and the next one goes at once.
TEST_F(NetworkCameraViewer, ACameraThatHangsUpWithoutAReplyTakesEachCommandOnce) {
  const std::string url = camera.Url("/nphMotionJpeg");  // a family without sound
  LoopbackCameraServer::Script video;
  video.Send(ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"))
      .Hold();
  LoopbackCameraServer::Script pan_tilt;
  pan_tilt.Close();
  camera.AddScript(video);
  camera.AddScript(pan_tilt);
  StartCamera([&](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = url;
  });
  ASSERT_EQ(manager->GetAudioClient(), nullptr);
  Connect();
  viewer.Request(MessagingViewer::PanTilt(PtzClient::kUp));
  viewer.Request(MessagingViewer::PanTilt(PtzClient::kRight));
  ASSERT_TRUE(RunUntil([&] {
    return camera.ConnectionCount() >= 3 && manager->GetPanTiltClient() == nullptr &&
           manager->GetPanTiltRequests().empty();
  }));
  EXPECT_EQ(camera.Request(1), FormatPanTiltRequest(PtzClient::kUp, url, "", ""));
  EXPECT_EQ(camera.Request(2), FormatPanTiltRequest(PtzClient::kRight, url, "", ""));
  // Half a minute on, neither was sent again (the video client, left
  // without pictures, reconnects meanwhile).
  for (int i = 0; i < 100; ++i) Step(310);
  size_t commands = 0;
  for (size_t k = 0; k < camera.ConnectionCount(); ++k) {
    commands += camera.Request(k).rfind("GET /nphControlCamera", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(commands, 2u);
}

TEST_F(NetworkCameraViewer, AnAddressStoredWithoutItsSchemeReachesTheCameraAsHttp) {
  // As typed by a user and saved before the window put "http://" in front.
  const std::string url = camera.Url("/video.mjpg");
  const std::string typed = url.substr(std::string("http://").size());
  LoopbackCameraServer::Script video;
  video.Send(ReplyHeader("HTTP/1.1 200 OK")).Hold();
  LoopbackCameraServer::Script audio;
  audio.Send(ReplyHeader("HTTP/1.1 200 OK")).Hold();
  camera.AddScript(video);
  camera.AddScript(audio);
  StartCamera([&](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = typed;
  });
  ASSERT_NE(manager->GetAudioClient(), nullptr);
  ASSERT_TRUE(RunUntil([&] {
    return camera.ConnectionCount() >= 2 && camera.Request(0).find("\r\n\r\n") != std::string::npos &&
           camera.Request(1).find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_EQ(camera.Request(0), FormatVideoRequest(url, "", "", false));
  EXPECT_EQ(camera.Request(1), FormatAudioRequest(1, url, "", "", false));
}

TEST_F(NetworkCameraViewer, ACaptureDeviceTakesNoPanTiltCommands) {
  StartCamera();
  EXPECT_EQ(manager->GetVideoClient(), nullptr);
  EXPECT_EQ(manager->GetAudioClient(), nullptr);
  Connect();
  viewer.Request(MessagingViewer::PanTilt(PtzClient::kUp));
  for (int i = 0; i < 30; ++i) Step();
  EXPECT_EQ(manager->GetPanTiltClient(), nullptr);
  EXPECT_TRUE(manager->GetPanTiltRequests().empty());
  EXPECT_EQ(camera.ConnectionCount(), 0u);
}

}  // namespace

// Relays named by host name and a name service that answers nothing: the
// names are looked up away from the camera's thread, one at a time, while
// the camera's pictures come in and a viewer is served (and another camera
// starts); once the names resolve, the camera registers with both relays.
class SilentNameServiceViewer : public NetworkCameraViewer {
 protected:
  SilentNameServiceViewer() {
    ResetRelayServerAddressesForTesting();
    SetSocketApiForTesting(&names);
  }
  ~SilentNameServiceViewer() override {
    names.Release();
    ResetRelayServerAddressesForTesting();  // waits for the lookup
    manager.reset();
    SetSocketApiForTesting(nullptr);
  }

  SilentNameService names{CurrentSocketApi()};
  FakeRelayServer first;
  FakeRelayServer second;
};

TEST_F(SilentNameServiceViewer, PicturesAndViewersAreServedWhileTheRelayNamesAreLookedUp) {
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open());
  CurrentSettingsStore()->Set("RelayServers", SettingsValue::Array{"relay-one.test:" + std::to_string(first.Port()),
                                                                   "relay-two.test:" + std::to_string(second.Port())});
  const std::string url = camera.Url("/nphMotionJpeg");
  const std::string jpeg = AsText(EncodeJpeg(MakeTexturedImage(640, 480, 2), 0.8f));
  LoopbackCameraServer::Script video;
  video.Send(ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"))
      .Send(MultipartPart(jpeg))
      .Hold();
  camera.AddScript(video);
  StartCamera([&](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = url;
  });
  ASSERT_NE(manager->GetVideoClient(), nullptr);
  ASSERT_TRUE(manager->GetRelay()->HasRelayServers());
  // Another camera starts meanwhile.
  SaveCamera(1, [](CameraSettings& s) { s.Login = kLogin; });
  auto other = std::make_unique<MacConnectionManager>(1);
  other->Process();

  Connect();
  const std::optional<Bytes> live = LivePicture();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(JpegSize(*live), std::make_pair(427, 320));
  for (int i = 0; i < 30; ++i) {  // three pings' worth
    Step(1000);
    first.Step();
    second.Step();
  }
  // All that while the one lookup waited, on a thread of its own (which
  // may only now reach the name service, on a slow machine).
  ASSERT_TRUE(names.WaitForWaiting(1, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(names.Names(), std::vector<std::string>{"relay-one.test"});
  EXPECT_FALSE(names.AskedFrom(std::this_thread::get_id()));
  EXPECT_FALSE(first.Registered());
  EXPECT_FALSE(second.Registered());

  names.Release();
  WaitForRelayServerLookupForTesting();
  EXPECT_EQ(names.Names(), (std::vector<std::string>{"relay-one.test", "relay-two.test"}));
  EXPECT_EQ(names.MostAtOnce(), 1);
  for (int i = 0; i < 40 && !(first.Registered() && second.Registered()); ++i) {
    Step(500);
    first.Step();
    second.Step();
  }
  EXPECT_TRUE(first.Registered());
  EXPECT_TRUE(second.Registered());
  other.reset();
}
