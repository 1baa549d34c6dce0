// The real program in headless mode serving live pictures to the test viewer
// through the fake relays, from the two kinds of camera 0: a network camera
// (the loopback camera server, streaming from a thread of this process while
// the program runs in its own) whose changing picture reaches the viewer
// changed and whose motion is recorded as motion-event files; and a capture
// device of the computer (a test video source named in the program's
// environment), which headless mode starts like any camera.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/RunningCopy.h"
#include "foundation/CameraSettings.h"
#include "platform/CaptureDevice.h"
#include "platform/JpegCodec.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/HeadlessProcess.h"
#include "tests/support/LoopbackCameraServer.h"
#include "tests/support/MessagingViewer.h"
#include "tests/support/TempSettings.h"
#include "tests/support/TestPictures.h"

namespace {

using namespace std::chrono_literals;
using Bytes = TestViewer::Bytes;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLogin = "owner@example.com";
constexpr const char* kPassword = "correct horse";
constexpr i32 kLiveWidth = 427;
constexpr i32 kLiveHeight = 320;

// Three colour bytes in memory order (blue first).
struct Colour {
  int c0, c1, c2;
};
constexpr Colour kBlue{200, 60, 20};
constexpr Colour kYellow{20, 200, 230};

// A picture whose left half is one colour and right half another, so that a
// picture and its mirror differ in place, not only in their mean.
Image TwoHalves(i32 width, i32 height, Colour left, Colour right) {
  Image image = MakeSolidImage(width, height, 0, 0, 0);
  FillRect(image, PixelRect{0, 0, width / 2, height}, static_cast<u8>(left.c0), static_cast<u8>(left.c1),
           static_cast<u8>(left.c2));
  FillRect(image, PixelRect{width / 2, 0, width - width / 2, height}, static_cast<u8>(right.c0),
           static_cast<u8>(right.c1), static_cast<u8>(right.c2));
  return image;
}

// Whether the middle of each half (away from the seam, where compression
// blurs the colours together) shows the colour of that half.
bool ShowsHalves(const Image& image, Colour left, Colour right) {
  if (!image.IsValid()) return false;
  const i32 w = image.Width(), h = image.Height();
  auto near = [&](i32 x0, i32 x1, Colour colour) {
    double sum[3] = {0, 0, 0};
    long count = 0;
    for (i32 y = h / 5; y < h - h / 5; ++y) {
      for (i32 x = x0; x < x1; ++x) {
        const u8* p = image.Row(y) + static_cast<size_t>(x) * 4;
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
        ++count;
      }
    }
    const int want[3] = {colour.c0, colour.c1, colour.c2};
    for (int c = 0; c < 3; ++c) {
      if (std::abs(sum[c] / static_cast<double>(count) - want[c]) > 24) return false;
    }
    return true;
  };
  return near(w / 10, w / 2 - w / 10, left) && near(w / 2 + w / 10, w - w / 10, right);
}

std::string AsText(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A network camera on 127.0.0.1 streaming multipart MJPEG live: every 100 ms
// it sends the picture it shows now to every client that asked for the
// stream. A thread of its own serves it, with waits of at most 20 ms; it ends
// when the camera is destroyed, or after two minutes at the latest.
class StreamingCamera {
 public:
  StreamingCamera() {
    LoopbackCameraServer::Script stream;
    stream.Send(ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n"))
        .Stream();
    m_server.AddScript(stream);
    m_thread = std::thread([this] { Serve(); });
  }
  ~StreamingCamera() {
    m_stop = true;
    m_thread.join();
  }
  StreamingCamera(const StreamingCamera&) = delete;
  StreamingCamera& operator=(const StreamingCamera&) = delete;

  // The URL names no family that has a sound or pan/tilt source, so the
  // program's only client of this camera is its video client.
  std::string Url() const { return m_server.Url("/live/stream.mjpg"); }
  void Show(const Image& picture) {
    const std::string jpeg = AsText(EncodeJpeg(picture, 0.9f));
    std::lock_guard<std::mutex> hold(m_lock);
    m_part = MultipartPart(jpeg);
  }

 private:
  void Serve() {
    const SteadyClock::time_point end = SteadyClock::now() + 120s;
    SteadyClock::time_point next_picture = SteadyClock::now();
    for (int round = 0; round < 1000000 && !m_stop && SteadyClock::now() < end; ++round) {
      m_server.Service();
      if (SteadyClock::now() >= next_picture) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_part.empty()) m_server.Feed(m_part);
        next_picture = SteadyClock::now() + 100ms;
      }
      const auto until_picture =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_picture - SteadyClock::now()).count();
      m_server.Wait(static_cast<int>(std::clamp<long>(until_picture, 0, 20)));
    }
  }

  LoopbackCameraServer m_server;  // touched by the serving thread only, once it runs
  std::mutex m_lock;
  std::string m_part;  // the multipart part of the picture shown now
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class LiveFrames : public ::testing::Test {
 protected:
  // Camera 0 with its account, changed by change, and the relay servers.
  void WriteSettings(const std::function<void(CameraSettings&)>& change) {
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(settings.Store().Set("RelayServers", SettingsValue::Array{first.Endpoint(), second.Endpoint()}));
    // The folder a user chose for motion events exists; the program makes
    // only the camera's own level inside it.
    ASSERT_TRUE(std::filesystem::create_directory(EventsFolder()));
    CameraSettings camera(-1);
    camera.Login = kLogin;
    camera.Password = kPassword;
    camera.MotionEventsFolder = EventsFolder();
    // A faithful picture, so that the test can tell what it shows.
    camera.ImageCompressionFactor = 80;
    change(camera);
    ASSERT_TRUE(camera.Save(0));
    first.pong_npat = 1;
    second.pong_npat = 1;
  }

  // The program, announcing 127.0.0.1 as its address, with extra variables.
  void StartProgram(std::map<std::string, std::optional<std::string>> env = {}) {
    env["HOME"] = settings.Folder();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["TAVI_LOCAL_ADDRESS"] = "127.0.0.1";
    env[kTestLockRootVariable] = settings.Folder();
    ASSERT_TRUE(program.Start({"--headless", "--defaults", settings.Path()}, env));
    ASSERT_TRUE(program.WaitForLine("1 camera(s) started", 20s)) << program.Errors();
  }

  // One round of the peers in this process; the wait on the relays' sockets
  // is what paces the loops below.
  void Step() {
    first.Step(2);
    second.Step(0);
    viewer.Step();
  }
  // Steps until done holds or limit has passed.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const SteadyClock::time_point end = SteadyClock::now() + limit;
    for (int round = 0; round < 200000 && SteadyClock::now() < end; ++round) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  // The camera registers, a relay announces the viewer, the link opens, a
  // key is agreed and the account proven.
  void ReachTheCamera() {
    ASSERT_TRUE(RunUntil([&] { return first.Registered() && second.Registered(); }, 30s))
        << "the camera registers\n"
        << program.Errors();
    ASSERT_TRUE(viewer.Open());
    ASSERT_TRUE(first.SendPierceRequest({viewer.LocalAddress(), viewer.LocalAddress()}, 1, {}, {}));
    viewer.SetCamera(first.Camera());
    ASSERT_TRUE(RunUntil([&] { return viewer.IsConnected(); }, 30s)) << "the link opens\n" << program.Errors();
    viewer.OfferKey(2, 4242);
    ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); }, 30s)) << "a key is agreed\n" << program.Errors();
    viewer.Authenticate();
  }

  // Sends request and waits for the first reply that parse takes.
  template <typename T>
  std::optional<T> Ask(const Bytes& request, const std::function<std::optional<T>(const Bytes&)>& parse) {
    viewer.Request(request);
    std::optional<T> answer;
    RunUntil(
        [&] {
          for (const MessagingViewer::Reply& reply : viewer.TakeReplies()) {
            if (!answer) answer = parse(reply.message);
          }
          return answer.has_value();
        },
        20s);
    return answer;
  }

  // A live picture at the viewer's size, decoded; none while the camera has
  // no picture yet (an empty JPEG), or when no live picture came at all.
  std::optional<Image> AskLive() {
    auto jpeg = Ask<Bytes>(MessagingViewer::LiveRequest(0, kLiveWidth, kLiveHeight),
                           [](const Bytes& message) { return MessagingViewer::ParsePicture(message, 0x11); });
    EXPECT_TRUE(jpeg.has_value()) << "a live picture is answered\n" << program.Errors();
    if (!jpeg || jpeg->empty()) return std::nullopt;
    Image image = DecodeJpeg(jpeg->data(), jpeg->size());
    EXPECT_TRUE(image.IsValid());
    EXPECT_EQ(image.Width(), kLiveWidth);
    EXPECT_EQ(image.Height(), kLiveHeight);
    return image;
  }

  // Asks for live pictures until one arrives that is not skip (when given);
  // none when the time runs out first.
  std::optional<Image> NextLive(std::chrono::milliseconds limit,
                                const std::function<bool(const Image&)>& skip = {}) {
    const SteadyClock::time_point end = SteadyClock::now() + limit;
    for (int i = 0; i < 2000 && SteadyClock::now() < end; ++i) {
      std::optional<Image> image = AskLive();
      if (::testing::Test::HasFailure()) return std::nullopt;
      if (image && !(skip && skip(*image))) return image;
    }
    return std::nullopt;
  }

  std::string EventsFolder() const { return settings.Folder() + "/events"; }

  // The motion-event pictures on disk (hidden files being written are not
  // counted), by event folder name.
  std::map<std::string, std::vector<std::string>> EventFiles() const {
    std::map<std::string, std::vector<std::string>> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(EventsFolder(), error), end;
    for (int i = 0; i < 10000 && !error && it != end; ++i, it.increment(error)) {
      const std::filesystem::path& path = it->path();
      if (path.extension() == ".jpg" && path.filename().string()[0] != '.') {
        files[path.parent_path().filename().string()].push_back(path.string());
      }
    }
    return files;
  }

  TempSettings settings;
  FakeRelayServer first;
  FakeRelayServer second;
  MessagingViewer viewer{kLogin, kPassword};
  HeadlessProcess program;  // last: killed and reaped before the peers go
};

TEST_F(LiveFrames, ANetworkCamerasChangingPictureReachesTheViewerAndItsMotionIsRecorded) {
  StreamingCamera camera;
  const Image before = TwoHalves(640, 480, kBlue, kYellow);
  const Image after = TwoHalves(640, 480, kYellow, kBlue);
  camera.Show(before);
  WriteSettings([&](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = camera.Url();
    s.RecordMotionEvents = true;
  });
  StartProgram();
  ReachTheCamera();
  if (HasFatalFailure()) return;

  // The first picture the viewer gets is the one the camera shows, and it
  // stays so while the camera's picture does; a still picture is no motion.
  std::optional<Image> live = NextLive(30s);
  ASSERT_TRUE(live.has_value()) << program.Errors();
  EXPECT_TRUE(ShowsHalves(*live, kBlue, kYellow));
  const SteadyClock::time_point still_until = SteadyClock::now() + 2s;
  for (int i = 0; i < 200 && SteadyClock::now() < still_until; ++i) {
    live = NextLive(20s);
    ASSERT_TRUE(live.has_value()) << program.Errors();
    ASSERT_TRUE(ShowsHalves(*live, kBlue, kYellow));
  }
  EXPECT_TRUE(EventFiles().empty());

  // The camera's picture changes: the viewer sees the new one.
  camera.Show(after);
  live = NextLive(30s, [&](const Image& image) { return ShowsHalves(image, kBlue, kYellow); });
  ASSERT_TRUE(live.has_value()) << "the changed picture arrives\n" << program.Errors();
  EXPECT_TRUE(ShowsHalves(*live, kYellow, kBlue));

  // The change was motion: it is recorded, each file a whole JPEG of the
  // camera's picture as it was after the change.
  std::map<std::string, std::vector<std::string>> events;
  ASSERT_TRUE(RunUntil(
      [&] {
        events = EventFiles();
        return !events.empty();
      },
      20s))
      << "motion-event files appear\n"
      << program.Errors();
  ASSERT_EQ(events.size(), 1u);
  for (const std::string& path : events.begin()->second) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8) << "starts as a JPEG";
    EXPECT_TRUE(bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9) << "ends as a JPEG";
    const Image frame = DecodeJpeg(bytes.data(), bytes.size());
    ASSERT_TRUE(frame.IsValid());
    EXPECT_EQ(frame.Width(), 640);
    EXPECT_EQ(frame.Height(), 480);
    EXPECT_TRUE(ShowsHalves(frame, kYellow, kBlue));
  }

  // The viewer's list of motion events is what lies on disk.
  const auto listed = Ask<std::vector<std::pair<std::string, uint32_t>>>(
      MessagingViewer::ListEvents(), [](const Bytes& message) { return MessagingViewer::ParseEventList(message); });
  ASSERT_TRUE(listed.has_value()) << program.Errors();
  const std::vector<std::pair<std::string, uint32_t>> on_disk = {
      {events.begin()->first, static_cast<uint32_t>(events.begin()->second.size())}};
  EXPECT_EQ(*listed, on_disk);

  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitForExit(10s), 0) << program.Errors();
}

// The brightest part of a picture: the mean position of its pixels brighter
// than mid-grey, or none when there are none.
std::optional<std::pair<double, double>> BrightCentre(const Image& image) {
  double x_sum = 0, y_sum = 0;
  long count = 0;
  for (i32 y = 0; y < image.Height(); ++y) {
    for (i32 x = 0; x < image.Width(); ++x) {
      const u8* p = image.Row(y) + static_cast<size_t>(x) * 4;
      if (p[0] + p[1] + p[2] > 3 * 128) {
        x_sum += x;
        y_sum += y;
        ++count;
      }
    }
  }
  if (count == 0) return std::nullopt;
  return std::make_pair(x_sum / static_cast<double>(count), y_sum / static_cast<double>(count));
}

TEST_F(LiveFrames, ACaptureDeviceIsStartedInHeadlessModeAndItsPicturesReachTheViewer) {
  WriteSettings([&](CameraSettings& s) {
    s.Type = 0;
    s.LastVideoID = "test:camera";
  });
  // A ball moving over a black ground, 640 x 480.
  StartProgram({{kTestCaptureSourcesVariable, "video:camera:640x480"}});
  ReachTheCamera();
  if (HasFatalFailure()) return;

  std::optional<Image> live = NextLive(30s);
  ASSERT_TRUE(live.has_value()) << "a captured picture arrives\n" << program.Errors();
  const auto ball = BrightCentre(*live);
  ASSERT_TRUE(ball.has_value()) << "the picture shows the ball";
  // Live pictures follow the source: the ball is seen elsewhere later.
  live = NextLive(30s, [&](const Image& image) {
    const auto now = BrightCentre(image);
    return !now || (std::abs(now->first - ball->first) < 4 && std::abs(now->second - ball->second) < 4);
  });
  ASSERT_TRUE(live.has_value()) << "the ball moves\n" << program.Errors();

  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.WaitForExit(10s), 0) << program.Errors();
}

}  // namespace
