#include "engine/MJPEGCameraClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "platform/JpegCodec.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackCameraServer.h"
#include "tests/support/NetworkCameraSettings.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/TestPictures.h"

namespace {

std::string Text(const ByteBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

const std::string kOk = ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n");

// Camera 0 as a network camera on the loopback server, its pictures recorded
// through the frame posts of the selected camera, time on a fake clock.
class MJPEGCameraClientTest : public ::testing::Test {
 protected:
  MJPEGCameraClientTest() {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    SetSelectedCamera(0);
    ResetFrameStoreForTesting();
  }
  ~MJPEGCameraClientTest() override {
    m_client.reset();
    ResetFrameStoreForTesting();
    SetCurrentSettingsStore(nullptr);
  }

  void SaveCamera(const std::string& url, const std::string& login = "", const std::string& password = "",
                  i32 mjpegType = 0) {
    ASSERT_TRUE(SaveNetworkCamera(url, login, password, mjpegType));
  }

  // The connection manager's calling order: create, socket, connect.
  void Start(const sockaddr_in& address) {
    m_client = std::make_unique<MJPEGCameraClient>(0);
    ASSERT_EQ(m_client->CreateSocket(0), 0);
    m_client->Connect(address);
  }

  // Serves and polls until done() holds; false when it never did.
  bool Pump(const std::function<bool()>& done, int steps = 3000) {
    for (int i = 0; i < steps; ++i) {
      m_server.Service();
      m_client->Process();
      if (done()) return true;
    }
    return false;
  }
  // A few passes in which nothing is expected to happen.
  void Idle(int steps = 20) {
    Pump([] { return false; }, steps);
  }

  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    for (const ByteBuffer& frame : m_posts->Frames()) frames.push_back(Text(frame));
    return frames;
  }
  size_t FrameCount() const { return m_posts->Frames().size(); }
  size_t ErrorPosts() const {
    size_t count = 0;
    for (const std::string& post : m_posts->Posts()) count += post == "ReceivedMJPEGError 0" ? 1 : 0;
    return count;
  }

  FakeClock m_clock;
  ScopedClock m_scopedClock{m_clock};
  ScopedPosts m_posts;
  LoopbackCameraServer m_server;
  std::unique_ptr<MJPEGCameraClient> m_client;
};

TEST_F(MJPEGCameraClientTest, SendsTheRequestOfEachUrlFamily) {
  struct Case {
    std::string url, login, password, request;
  };
  const std::string agent = "User-Agent: TaviSource 2.7.2.0\r\n";
  const Case cases[] = {
      {"http://cam.example:8080/video.cgi", "admin", "secret",
       "GET /video.cgi?user=admin&pwd=secret HTTP/1.1\r\nHost: cam.example:8080\r\n" + agent +
           "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
      {"http://cam.example:8080/VIDEO.CGI?resolution=32", "admin", "secret",
       "GET /VIDEO.CGI?resolution=32&user=admin&pwd=secret HTTP/1.1\r\nHost: cam.example:8080\r\n" + agent +
           "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
      // Empty credentials: the query still carries both names, no Authorization line.
      {"http://cam.example/video.cgi", "", "", "GET /video.cgi?user=&pwd= HTTP/1.1\r\nHost: cam.example\r\n" + agent + "\r\n"},
      {"http://cam.example:80/cgi/mjpg/mjpg.cgi", "admin", "",
       "GET /cgi/mjpg/mjpg.cgi HTTP/1.1\r\nHost: cam.example\r\n" + agent + "Authorization: Basic YWRtaW46\r\n\r\n"},
      {"http://10.1.2.3:81/video.mjpg", "", "", "GET /video.mjpg HTTP/1.1\r\nHost: 10.1.2.3:81\r\n" + agent + "\r\n"},
      {"http://cam.example/nphMotionJpeg?Resolution=640x480&Quality=Standard", "", "p:w",
       "GET /nphMotionJpeg?Resolution=640x480&Quality=Standard HTTP/1.1\r\nHost: cam.example\r\n" + agent +
           "Authorization: Basic OnA6dw==\r\n\r\n"},
      {"http://cam.example:8081", "", "", "GET / HTTP/1.1\r\nHost: cam.example:8081\r\n" + agent + "\r\n"},
      // Stored without its scheme: read as http.
      {"cam.example:8080/video.mjpg", "", "", "GET /video.mjpg HTTP/1.1\r\nHost: cam.example:8080\r\n" + agent + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    SaveCamera(c.url, c.login, c.password);
    const size_t k = m_server.ConnectionCount();
    // The URL only shapes the request: the client goes where it was told.
    Start(m_server.Address());
    ASSERT_TRUE(Pump([&] { return m_server.Request(k).find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(m_server.Request(k), c.request);
  }
}

TEST_F(MJPEGCameraClientTest, RefusedStatusShowsItsTextAndReconnectsFiveSecondsLater) {
  struct Case {
    std::string status, text;
  };
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized", kWebcamAuthorizationFailureText},
      {"HTTP/1.0 404 Not Found", kWebcamUrlNotFoundText},
      {"HTTP/1.1 503 Service Unavailable", "HTTP/1.1 503 Service Unavailable"},
      // Terminal controls in the camera's text are kept harmless.
      {"HTTP/1.1 503 \x1b]0;owned\x07 \x1b[2J\rTaviSource: stopped \x1b[8m",
       "HTTP/1.1 503 ?]0;owned? ?[2J?TaviSource: stopped ?[8m"},
      // A bare line feed ends the status line: what follows it is not shown.
      {"HTTP/1.1 503 Busy\nTaviSource: stopped", "HTTP/1.1 503 Busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Whatever stood there before, the client's text is the camera's own error.
    SetCameraErrorText(0, "", CameraErrorSource::kRelay);
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    server.AddScript(script.Send(ReplyHeader(c.status) + MultipartPart(SyntheticJpeg(1))).Hold());
    SaveCamera(server.Url("/video.mjpg"));
    Start(server.Address());
    auto pump = [&](const std::function<bool()>& done, int steps) {
      for (int i = 0; i < steps; ++i) {
        server.Service();
        m_client->Process();
        if (done()) return true;
      }
      return false;
    };
    ASSERT_TRUE(pump([] { return GetCameraErrorText(0) != ""; }, 3000));
    EXPECT_EQ(GetCameraErrorText(0), c.text);
    EXPECT_EQ(GetCameraError(0).source, CameraErrorSource::kNetworkCamera);
    EXPECT_EQ(FrameCount(), 0u);  // nothing after a refusal is taken as a picture
    m_clock.AdvanceMs(4999);
    pump([] { return false; }, 20);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    m_clock.AdvanceMs(1);
    EXPECT_TRUE(pump([&] { return server.ConnectionCount() == 2; }, 3000));
    SetCameraErrorText(0, "");
  }
}

TEST_F(MJPEGCameraClientTest, ChunkedReplyIsAskedForAgainAsHttp10AtOnce) {
  const std::string jpeg = SyntheticJpeg(7);
  LoopbackCameraServer::Script chunked;
  chunked.Send(ReplyHeader("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n")).Hold();
  // The second answer is chunked as well and is taken as it comes.
  const std::string part = MultipartPart(jpeg);
  char size[16];
  std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
  LoopbackCameraServer::Script again;
  again.Send(ReplyHeader("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + size + part + "\r\n").Drip(50);
  m_server.AddScript(chunked);
  m_server.AddScript(again);
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server.Address());
  ASSERT_TRUE(Pump([&] { return FrameCount() == 1; }));
  EXPECT_EQ(Frames()[0], jpeg);
  ASSERT_EQ(m_server.ConnectionCount(), 2u);
  EXPECT_NE(m_server.Request(0).find("GET /video.mjpg HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(m_server.Request(1).find("GET /video.mjpg HTTP/1.0\r\n"), std::string::npos);
  Idle();
  EXPECT_EQ(m_server.ConnectionCount(), 2u);
  EXPECT_EQ(GetCameraErrorText(0), "");
}

TEST_F(MJPEGCameraClientTest, StreamInSlicesGivesEachPictureAndOneReadOnlyTheNewest) {
  std::vector<std::string> pictures;
  std::string stream = kOk;
  for (u32 i = 0; i < 5; ++i) {
    // The third picture carries an EXIF thumbnail: a whole JPEG inside it.
    pictures.push_back(i == 2 ? SyntheticJpegWithThumbnail(i) : SyntheticJpeg(i, 100 + 400 * i));
    stream += MultipartPart(pictures.back());
  }
  // Slices shorter than any picture: each read ends one picture at most, and
  // every picture comes, once and in order. All in one read: the newest alone.
  struct Case {
    size_t slice;
    std::vector<std::string> frames;
  };
  const Case cases[] = {{1, pictures}, {7, pictures}, {100, pictures}, {0, {pictures.back()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slice);
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    server.AddScript(script.Send(stream, c.slice).Drip(100));
    SaveCamera(server.Url("/video.mjpg"));
    Start(server.Address());
    ScopedPosts posts;
    // Until the drip has run out: nothing buffered is left to come later.
    for (int steps = 0; steps < 30000 && !server.Finished(0); ++steps) {
      server.Service();
      m_client->Process();
    }
    EXPECT_TRUE(server.Finished(0));
    Idle();
    std::vector<std::string> frames;
    for (const ByteBuffer& frame : posts->Frames()) frames.push_back(Text(frame));
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(GetCameraErrorText(0), "");
  }
}

// A camera that sends pictures faster than they are taken (two at a time, a
// backlog at connect) is followed at once: each read gives its newest
// picture, the rest are dropped and never fill the buffer limit.
TEST_F(MJPEGCameraClientTest, PicturesFasterThanTheyAreTakenAreDroppedNotHeld) {
  std::string burst = kOk;
  // 2.4 MB of tiny pictures, more than the buffer limit, then a real one.
  for (int i = 0; i < 600000; ++i) burst += "\xFF\xD8\xFF\xD9";
  const std::string last = SyntheticJpeg(8);
  burst += MultipartPart(last);
  LoopbackCameraServer::Script script;
  m_server.AddScript(script.Send(burst).Drip(100));
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server.Address());
  ASSERT_TRUE(Pump([&] { return m_server.Finished(0); }, 30000));
  Idle();
  ASSERT_GT(FrameCount(), 0u);
  EXPECT_EQ(Frames().back(), last);
  // One picture a read at most: a few dozen reads, not 600,000 pictures.
  EXPECT_LT(FrameCount(), 1000u);
  EXPECT_EQ(GetCameraErrorText(0), "");
  EXPECT_EQ(ErrorPosts(), 0u);
  EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

TEST_F(MJPEGCameraClientTest, BadRepliesShowTheNoDataTextAndReconnect) {
  struct Case {
    const char* name;
    std::string reply;
    bool close;
  };
  const Case cases[] = {
      {"header without end", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), false},
      {"no JPEG start in 1025 bytes", kOk + std::string(1025, 'x'), false},
      {"no JPEG end in 2 MiB", kOk + "\xFF\xD8" + std::string(2097152, 'x'), false},
      // A camera that closes after a picture is seen at once, not after 10 s.
      {"closed after a picture", kOk + MultipartPart(SyntheticJpeg(3)), true},
      {"closed before the header", "HTTP/1.1 200", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    script.Send(c.reply);
    if (c.close) script.Close();
    server.AddScript(script.Hold());
    SaveCamera(server.Url("/video.mjpg"));
    Start(server.Address());
    const size_t errors = ErrorPosts();
    for (int i = 0; i < 3000 && ErrorPosts() == errors; ++i) {
      server.Service();
      m_client->Process();
    }
    EXPECT_EQ(GetCameraErrorText(0), kNoJpegDataText);
    EXPECT_EQ(ErrorPosts(), errors + 1);
    EXPECT_FALSE(m_client->IsValid());
    m_clock.AdvanceMs(5000);
    for (int i = 0; i < 3000 && server.ConnectionCount() < 2; ++i) {
      server.Service();
      m_client->Process();
    }
    EXPECT_EQ(server.ConnectionCount(), 2u);
    SetCameraErrorText(0, "");
  }
}

TEST_F(MJPEGCameraClientTest, SilenceOfMoreThanTenSecondsReconnects) {
  LoopbackCameraServer::Script script;
  m_server.AddScript(script.Send(kOk).Hold());
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server.Address());
  ASSERT_TRUE(Pump([&] { return m_server.Request(0).find("\r\n\r\n") != std::string::npos; }));
  Idle();
  m_clock.AdvanceMs(10000);
  Idle();
  EXPECT_TRUE(m_client->IsValid());
  EXPECT_EQ(GetCameraErrorText(0), "");
  m_clock.AdvanceMs(1);
  ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) != ""; }));
  EXPECT_EQ(GetCameraErrorText(0), kNoJpegDataText);
  m_clock.AdvanceMs(5000);
  EXPECT_TRUE(Pump([&] { return m_server.ConnectionCount() == 2; }));
}

TEST_F(MJPEGCameraClientTest, OfflinePictureOnceAfterSixtyOneSecondsWithoutPictures) {
  const std::string jpeg = SyntheticJpeg(5);
  LoopbackCameraServer::Script picture;
  picture.Send(kOk + MultipartPart(jpeg)).Hold();
  LoopbackCameraServer::Script silent;
  silent.Hold();
  m_server.AddScript(picture);
  m_server.AddScript(silent);
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server.Address());
  ASSERT_TRUE(Pump([&] { return FrameCount() == 1; }));
  const std::string offline = Text(LoadOfflineImage());
  ASSERT_FALSE(offline.empty());

  // Second by second, the camera silent (and reconnected every 15 s).
  auto runSeconds = [&](int seconds) {
    for (int s = 0; s < seconds; ++s) {
      m_clock.AdvanceMs(1000);
      Idle(6);
    }
  };
  runSeconds(60);
  EXPECT_EQ(FrameCount(), 1u);
  runSeconds(1);
  ASSERT_EQ(FrameCount(), 2u);
  EXPECT_EQ(Frames()[1], offline);
  runSeconds(120);
  EXPECT_EQ(FrameCount(), 2u);  // once per outage

  // Pictures come back, then stop again: one more offline picture, 61 s
  // after the last real one.
  m_server.AddScript(picture);
  for (int s = 0; s < 20 && FrameCount() < 3; ++s) runSeconds(1);
  ASSERT_EQ(FrameCount(), 3u);
  EXPECT_EQ(Frames()[2], jpeg);
  m_server.AddScript(silent);
  runSeconds(60);
  EXPECT_EQ(FrameCount(), 3u);
  runSeconds(1);
  ASSERT_EQ(FrameCount(), 4u);
  EXPECT_EQ(Frames()[3], offline);
}

// The offline picture is the camera's live picture for the previews and the
// viewers, and nothing more: a picture of another size than the camera's
// would otherwise count as motion, start a motion event with it as its
// first frame and make a push notification due.
TEST_F(MJPEGCameraClientTest, OfflinePictureIsShownButNeitherAnalysedNorRecorded) {
  const std::string events = ::testing::TempDir() + "/mjpeg_offline_" + std::to_string(getpid());
  std::filesystem::remove_all(events);
  std::filesystem::create_directories(events);
  SaveCamera(m_server.Url("/video.mjpg"));
  {
    CameraSettings settings(0);
    settings.Load(0);
    settings.DetectMotion = true;
    settings.RecordMotionEvents = true;
    settings.SendMotionDetectionPushNotifications = true;
    settings.MotionEventsFolder = events;
    ASSERT_TRUE(settings.Save(0));
  }
  const std::vector<u8> encoded = EncodeJpeg(MakeSolidImage(320, 240, 90, 120, 150), 0.8f);
  const std::string still(encoded.begin(), encoded.end());
  LoopbackCameraServer::Script picture;
  picture.Send(kOk + MultipartPart(still)).Hold();
  LoopbackCameraServer::Script silent;
  silent.Hold();
  m_server.AddScript(picture);
  m_server.AddScript(silent);
  Start(m_server.Address());
  ASSERT_TRUE(Pump([&] { return FrameCount() == 1; }));
  for (int s = 0; s < 61; ++s) {
    m_clock.AdvanceMs(1000);
    Idle(6);
  }
  ASSERT_EQ(FrameCount(), 2u);
  EXPECT_EQ(Frames()[1], Text(LoadOfflineImage()));
  // Viewers are served the offline picture, at its own size.
  const ByteBuffer served = GetFrameJPEG(0, 640, 480);
  const Image shown = DecodeJpeg(served.Data(), served.Size());
  ASSERT_TRUE(shown.IsValid());
  EXPECT_EQ(shown.Width(), 640);
  EXPECT_EQ(shown.Height(), 480);
  EXPECT_EQ(GetMotionDetected(0), 0);
  EXPECT_EQ(TakePushNotificationPending(0), 0);

  // The camera comes back with the picture it showed before: compared with
  // that, not with the offline picture, nothing moved.
  m_server.AddScript(picture);
  for (int s = 0; s < 20 && FrameCount() < 3; ++s) {
    m_clock.AdvanceMs(1000);
    Idle(6);
  }
  ASSERT_EQ(FrameCount(), 3u);
  EXPECT_EQ(GetMotionDetected(0), 0);
  EXPECT_EQ(TakePushNotificationPending(0), 0);
  std::vector<std::string> recorded;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(events)) {
    recorded.push_back(entry.path().string());
  }
  EXPECT_EQ(recorded, std::vector<std::string>{});  // no motion event, not even the camera's folder
  std::filesystem::remove_all(events);
}

TEST_F(MJPEGCameraClientTest, OneRequestPerPictureReconnectsAfterEachPicture) {
  LoopbackCameraServer::Script script;
  m_server.AddScript(script.Send(ReplyHeader("HTTP/1.0 200 OK", "Content-Type: image/jpeg\r\n") + SyntheticJpeg(9)).Hold());
  SaveCamera(m_server.Url("/cgi/jpg/image.cgi"), "", "", 1);
  Start(m_server.Address());
  ASSERT_TRUE(Pump([&] { return FrameCount() == 3; }));
  EXPECT_GE(m_server.ConnectionCount(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(m_server.Request(k).rfind("GET /cgi/jpg/image.cgi HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(GetCameraErrorText(0), "");
}

TEST_F(MJPEGCameraClientTest, RefusedAndHangingConnectsShowTheConnectTextAndRetry) {
  SaveCamera("http://127.0.0.1/video.mjpg");
  {
    // The refusal is the connect's outcome, read from the socket's error.
    RefusingPort refusing;
    Start(refusing.Address());
    ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) != ""; }));
    EXPECT_EQ(GetCameraErrorText(0), kCameraConnectFailedText);
    EXPECT_EQ(ErrorPosts(), 1u);
    m_clock.AdvanceMs(5000);
    ASSERT_TRUE(Pump([&] { return ErrorPosts() == 2; }));
  }
  SetCameraErrorText(0, "");
  {
    HangingPort hanging;
    Start(hanging.Address());
    Idle();
    m_clock.AdvanceMs(10000);
    Idle();
    EXPECT_EQ(GetCameraErrorText(0), "");
    EXPECT_TRUE(m_client->IsValid());
    m_clock.AdvanceMs(1);
    ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) != ""; }, 10));
    EXPECT_EQ(GetCameraErrorText(0), kCameraConnectFailedText);
    EXPECT_FALSE(m_client->IsValid());
    m_clock.AdvanceMs(5000);
    Idle(1);
    EXPECT_TRUE(m_client->IsValid());  // connecting again
  }
}

TEST_F(MJPEGCameraClientTest, SocketThatCannotBeMadeIsTriedAgainOnTheNextReconnect) {
  LoopbackCameraServer::Script script;
  m_server.AddScript(script.Send(ReplyHeader("HTTP/1.1 401 Unauthorized")).Hold());
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server.Address());
  ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) != ""; }));

  // Use up every descriptor the process may have, so the reconnect's socket fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fillers.size() < 256; fd = open("/dev/null", O_RDONLY)) {
    fillers.push_back(fd);
  }
  m_clock.AdvanceMs(5000);
  m_client->Process();
  EXPECT_FALSE(m_client->IsValid());
  for (const int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  Idle();
  EXPECT_EQ(m_server.ConnectionCount(), 1u);
  m_clock.AdvanceMs(5000);
  EXPECT_TRUE(Pump([&] { return m_server.ConnectionCount() == 2; }));
}

}  // namespace
