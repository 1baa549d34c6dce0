#include "engine/PtzClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/CameraHttp.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackCameraServer.h"
#include "tests/support/NetworkCameraSettings.h"
#include "tests/support/RecordingPosts.h"

namespace {

TEST(PtzRequestTest, EachFamilyHasItsSyntax) {
  struct Case {
    u32 command;
    std::string url, login, password;
    std::string requestLine;  // up to and including " HTTP/1.1\r\n"
  };
  const Case cases[] = {
      {3, "http://cam:8080/video.cgi", "admin", "secret",
       "GET /decoder_control.cgi?command=6&onestep=1&user=admin&pwd=secret HTTP/1.1\r\n"},
      {1, "http://cam/video.cgi", "", "", "GET /decoder_control.cgi?command=0&onestep=1&user=&pwd= HTTP/1.1\r\n"},
      {2, "http://cam/video.cgi", "", "", "GET /decoder_control.cgi?command=2&onestep=1&user=&pwd= HTTP/1.1\r\n"},
      {4, "http://cam/video.cgi", "", "", "GET /decoder_control.cgi?command=4&onestep=1&user=&pwd= HTTP/1.1\r\n"},
      {2, "http://cam/video.mjpg", "", "", "GET /?tilt=down HTTP/1.1\r\n"},
      {1, "http://cam/VIDEO.MJPG", "", "", "GET /?tilt=up HTTP/1.1\r\n"},
      {3, "http://cam/video.mjpg", "", "", "GET /?pan=left HTTP/1.1\r\n"},
      {4, "http://cam/video.mjpg", "", "", "GET /?pan=right HTTP/1.1\r\n"},
      // Both patterns: the video.cgi syntax wins.
      {1, "http://cam/nphMotionJpeg/video.cgi", "", "",
       "GET /decoder_control.cgi?command=0&onestep=1&user=&pwd= HTTP/1.1\r\n"},
      {1, "http://cam/nphMotionJpeg?Resolution=640x480", "", "",
       "GET /nphControlCamera?Language=0&Direction=TiltUp HTTP/1.1\r\n"},
      {2, "http://cam/nphMotionJpeg", "", "", "GET /nphControlCamera?Language=0&Direction=TiltDown HTTP/1.1\r\n"},
      {3, "http://cam/nphMotionJpeg", "", "", "GET /nphControlCamera?Language=0&Direction=PanLeft HTTP/1.1\r\n"},
      {4, "http://cam/nphMotionJpeg", "", "", "GET /nphControlCamera?Language=0&Direction=PanRight HTTP/1.1\r\n"},
      {1, "http://cam/cgi/mjpg/mjpg.cgi", "", "", "POST /admin/ptctl.cgi?move=up HTTP/1.1\r\n"},
      {2, "http://cam/cgi/mjpg/mjpg.cgi", "", "", "POST /admin/ptctl.cgi?move=down HTTP/1.1\r\n"},
      {3, "http://cam/cgi/mjpg/mjpg.cgi", "", "", "POST /admin/ptctl.cgi?move=left HTTP/1.1\r\n"},
      {4, "http://cam/cgi/mjpg/mjpg.cgi", "", "", "POST /admin/ptctl.cgi?move=right HTTP/1.1\r\n"},
      // A command outside 1 to 4 names no direction.
      {0, "http://cam/video.cgi", "a", "b", "GET /decoder_control.cgi?command=&user=a&pwd=b HTTP/1.1\r\n"},
      {5, "http://cam/video.mjpg", "", "", "GET /? HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.command));
    // Every request, GET or POST, ends its header lines with an empty body's length.
    EXPECT_EQ(FormatPanTiltRequest(c.command, c.url, c.login, c.password),
              c.requestLine + FormatCameraHeaderLines(c.url, c.login, c.password) + "Content-Length: 0\r\n\r\n");
  }
  EXPECT_EQ(FormatCameraHeaderLines("http://cam:8080/video.cgi", "admin", "secret"),
            "Host: cam:8080\r\nUser-Agent: TaviSource 2.7.2.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n");
}

TEST(PtzRequestTest, OnlyTheFourFamiliesTakeCommands) {
  EXPECT_TRUE(HasPanTilt("http://cam/cgi/mjpg/mjpeg.cgi"));
  EXPECT_TRUE(HasPanTilt("http://cam/video.cgi"));
  EXPECT_TRUE(HasPanTilt("http://cam/video.mjpg"));
  EXPECT_TRUE(HasPanTilt("http://cam/nphMotionJpeg"));
  EXPECT_FALSE(HasPanTilt("http://cam/snapshot.jpg"));
}

class PtzClientTest : public ::testing::Test {
 protected:
  PtzClientTest() {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
  }
  ~PtzClientTest() override {
    m_client.reset();
    SetCurrentSettingsStore(nullptr);
  }

  void SaveCamera(const std::string& url, const std::string& login = "", const std::string& password = "") {
    ASSERT_TRUE(SaveNetworkCamera(url, login, password));
  }

  // The connection manager's calling order.
  void Start(const sockaddr_in& address, u32 command) {
    m_client = std::make_unique<PtzClient>(0);
    ASSERT_EQ(m_client->CreateSocket(0, command), 0);
    m_client->Connect(address);
  }

  bool Pump(LoopbackCameraServer* server, const std::function<bool()>& done, int steps = 3000) {
    for (int i = 0; i < steps; ++i) {
      if (server != nullptr) server->Service();
      m_client->Process();
      if (done()) return true;
    }
    return false;
  }

  FakeClock m_clock;
  ScopedClock m_scopedClock{m_clock};
  ScopedPosts m_posts;
  std::unique_ptr<PtzClient> m_client;
};

TEST_F(PtzClientTest, AnyWholeResponseHeaderEndsTheCommand) {
  struct Case {
    std::string reply;
    size_t slice;
  };
  const Case cases[] = {
      {ReplyHeader("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n") + "ok", 0},
      // A refusal ends it too: the camera has heard the command.
      {ReplyHeader("HTTP/1.1 401 Unauthorized"), 0},
      {"HTTP/1.0 500 Internal Error\n\n", 0},
      // A header over many reads keeps the client open until its end arrives.
      {ReplyHeader("HTTP/1.1 200 OK", "Server: cam\r\nX-A: " + std::string(300, 'a') + "\r\n"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 30));
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    server.AddScript(script.Send(c.reply, c.slice));
    SaveCamera(server.Url("/video.cgi"), "admin", "secret");
    Start(server.Address(), PtzClient::kLeft);
    for (int i = 0; i < 5000 && !server.Finished(0); ++i) {
      // Until the header's last byte is on its way, the command is under way.
      ASSERT_TRUE(m_client->IsOpen());
      server.Service();
      m_client->Process();
    }
    Pump(&server, [&] { return !m_client->IsOpen(); });
    EXPECT_FALSE(m_client->IsOpen());
    EXPECT_EQ(m_client->Process(), -1);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(server.Request(0), FormatPanTiltRequest(PtzClient::kLeft, server.Url("/video.cgi"), "admin", "secret"));
    EXPECT_EQ(GetCameraErrorText(0), "");
    EXPECT_TRUE(m_posts->Posts().empty());
  }
}

TEST_F(PtzClientTest, FailuresRetryTheSameCommandFiveSecondsLater) {
  SaveCamera("http://127.0.0.1/video.mjpg");
  // Between whole seconds, so a retry timed by whole seconds would come early.
  m_clock.Set(1'000'000, 600'000);
  RefusingPort refusing;
  Start(refusing.Address(), PtzClient::kDown);
  ASSERT_TRUE(Pump(nullptr, [] { return GetCameraErrorText(0) != ""; }));
  EXPECT_EQ(GetCameraErrorText(0), kCameraConnectFailedText);
  // Still under way: the manager keeps the client and starts no other command.
  EXPECT_TRUE(m_client->IsOpen());
  const size_t errors = m_posts->Posts().size();
  m_clock.AdvanceMs(4999);
  EXPECT_EQ(m_client->Process(), 0);
  EXPECT_FALSE(m_client->IsValid());
  m_clock.AdvanceMs(1);
  EXPECT_EQ(m_client->Process(), 1);
  EXPECT_TRUE(m_client->IsOpen());
  ASSERT_TRUE(Pump(nullptr, [&] { return m_posts->Posts().size() > errors; }));
  EXPECT_EQ(m_client->GetCommand(), PtzClient::kDown);
}

TEST_F(PtzClientTest, CameraThatNeverAnswersIsAskedAgainAfterTenSeconds) {
  LoopbackCameraServer server;
  LoopbackCameraServer::Script silent;
  server.AddScript(silent.Hold());
  LoopbackCameraServer::Script answer;
  server.AddScript(answer.Send(ReplyHeader("HTTP/1.1 200 OK")).Hold());
  SaveCamera(server.Url("/nphMotionJpeg"));
  Start(server.Address(), PtzClient::kRight);
  ASSERT_TRUE(Pump(&server, [&] { return server.Request(0).find("\r\n\r\n") != std::string::npos; }));
  m_clock.AdvanceMs(10000);
  Pump(&server, [] { return false; }, 20);
  EXPECT_TRUE(m_client->IsValid());
  m_clock.AdvanceMs(1);
  ASSERT_TRUE(Pump(&server, [] { return GetCameraErrorText(0) != ""; }));
  EXPECT_EQ(GetCameraErrorText(0), kPtzNoResponseText);
  EXPECT_TRUE(m_client->IsOpen());
  m_clock.AdvanceMs(5000);
  ASSERT_TRUE(Pump(&server, [&] { return !m_client->IsOpen(); }));
  ASSERT_EQ(server.ConnectionCount(), 2u);
  EXPECT_EQ(server.Request(1), server.Request(0));
  EXPECT_NE(server.Request(1).find("Direction=PanRight"), std::string::npos);
}

// How a command ends with each kind of camera. It is done at the first try
// once the camera has it: it answered, or hung up after the whole request
// went out (cameras that carry the step out and close without a reply).
// Any other failure is tried again at most kMaxRetries times, 5 s apart,
// and then dropped, so that the command after it can go.
TEST_F(PtzClientTest, ACommandIsDoneOnceTheCameraHasItAndDroppedAfterThreeRetries) {
  enum class Camera { kAnswers, kClosesAfterRequest, kResetsAfterRequest, kResetsAtOnce, kRefuses, kSilent, kHangs };
  struct Case {
    const char* name;
    Camera camera;
    bool done;         // the command ended as delivered, not dropped
    std::string text;  // the camera's error text at the end
  };
  const std::string noResponse = kPtzNoResponseText;
  const std::string connectFailed = kCameraConnectFailedText;
  const Case cases[] = {
      {"answered", Camera::kAnswers, true, ""},
      {"closed after the request", Camera::kClosesAfterRequest, true, ""},
      {"reset after the request", Camera::kResetsAfterRequest, true, ""},
      {"reset before the request was written", Camera::kResetsAtOnce, false, connectFailed},
      {"connection refused", Camera::kRefuses, false, connectFailed},
      {"silent for 10 s after the request", Camera::kSilent, false, noResponse},
      {"connect never completes", Camera::kHangs, false, connectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCameraErrorText(0, "");
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    if (c.camera == Camera::kAnswers) script.Send(ReplyHeader("HTTP/1.1 200 OK")).Hold();
    if (c.camera == Camera::kClosesAfterRequest) script.Close();
    if (c.camera == Camera::kResetsAfterRequest) script.Reset();
    if (c.camera == Camera::kSilent) script.Hold();
    server.AddScript(script);
    ResettingPort resetting;
    RefusingPort refusing;
    HangingPort hanging;
    const sockaddr_in address = c.camera == Camera::kResetsAtOnce ? resetting.Address()
                                : c.camera == Camera::kRefuses    ? refusing.Address()
                                : c.camera == Camera::kHangs      ? hanging.Address()
                                                                  : server.Address();
    SaveCamera(server.Url("/video.mjpg"));
    Start(address, PtzClient::kUp);
    long elapsedMs = 0;
    // Polls in 100 ms steps of the fake clock, for at most five minutes.
    for (int step = 0; step < 3000 && m_client->IsOpen(); ++step) {
      server.Service();
      resetting.Service();
      m_client->Process();
      m_clock.AdvanceMs(100);
      elapsedMs += 100;
    }
    ASSERT_FALSE(m_client->IsOpen());
    EXPECT_EQ(m_client->GetRetries(), c.done ? 0 : PtzClient::kMaxRetries);
    EXPECT_EQ(GetCameraErrorText(0), c.text);
    // Every try that reached a camera shows there: one when done, four
    // when dropped.
    const size_t tries = c.done ? 1 : 1 + PtzClient::kMaxRetries;
    const size_t accepted = c.done || c.camera == Camera::kSilent ? tries : 0;
    const size_t resets = c.camera == Camera::kResetsAtOnce ? tries : 0;
    EXPECT_EQ(server.ConnectionCount(), accepted);
    EXPECT_EQ(resetting.ConnectionCount(), resets);
    if (c.done) {
      EXPECT_EQ(server.Request(0), FormatPanTiltRequest(PtzClient::kUp, server.Url("/video.mjpg"), "", ""));
      EXPECT_LT(elapsedMs, 1000);
    } else {
      // Four tries of up to 10 s each and the three waits of 5 s between
      // them: gone within a minute.
      EXPECT_GE(elapsedMs, 3 * 5000);
      EXPECT_LT(elapsedMs, 60000);
    }
    // Nothing more is sent, however long the camera is left alone.
    m_clock.AdvanceMs(60000);
    for (int step = 0; step < 20; ++step) {
      server.Service();
      resetting.Service();
      EXPECT_EQ(m_client->Process(), -1);
    }
    EXPECT_EQ(server.ConnectionCount(), accepted);
    EXPECT_EQ(resetting.ConnectionCount(), resets);
  }
}

}  // namespace
