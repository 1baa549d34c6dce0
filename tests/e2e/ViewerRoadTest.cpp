// The main road in one process, on loopback: the camera's connection
// manager registers with two fake relay servers, a relay announces the test
// viewer, the camera answers with where to reach it, the link opens, and the
// viewer agrees a key, proves the account and is served pictures handed to
// the frame store, camera information, a motion settings change and motion
// events. Then the gate's refusals: a wrong proof, a plain request where
// encryption is forced, a key offer where it is forbidden.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/FrameStore.h"
#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "net/SocketApi.h"
#include "platform/JpegCodec.h"
#include "platform/VideoFrame.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/MessagingViewer.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/TempSettings.h"
#include "tests/support/TestPictures.h"

namespace {

using Bytes = TestViewer::Bytes;
using Reply = MessagingViewer::Reply;

constexpr const char* kLogin = "owner@example.com";
constexpr const char* kPassword = "correct horse";
constexpr const char* kEvent = "2024-03-04_07.00.00";

// Decodes the whole JPEG and gives (-1, -1) when decoding fails, so comparing a bad reply with an
// expected size fails the test instead of reading an invalid image.
std::pair<int, int> JpegSize(const Bytes& jpeg) {
  const Image image = DecodeJpeg(jpeg.data(), jpeg.size());
  return image.IsValid() ? std::make_pair(image.Width(), image.Height()) : std::make_pair(-1, -1);
}

// Each test builds its own settings, fake clock, relays and viewer; the manager exists only after
// StartCamera, so Step, RunUntil, Collect, Ask and LinkAlive all need StartCamera to have run
// first.
class ViewerRoad : public ::testing::Test {
 protected:
  // Runs before any camera starts. TZ is set to UTC so the event timestamp the camera formats
  // matches the expected text on any host. The local address is forced to loopback so that this is
  // the address the camera announces. The frame store is reset so that no picture from an earlier
  // test is served.
  ViewerRoad() {
    setenv("TZ", "UTC", 1);
    tzset();
    ResetRelayServerAddressesForTesting();
    SetForcedLocalIp(htonl(INADDR_LOOPBACK));
    InitThreadData();
    ResetFrameStoreForTesting();
  }
  // The manager is destroyed first, while the relays, viewer and clock it talks to still exist,
  // since members outlive the destructor body; then the process-wide state set in the constructor
  // is undone for the next test.
  ~ViewerRoad() override {
    manager.reset();
    ResetFrameStoreForTesting();
    SetForcedLocalIp(std::nullopt);
    ResetRelayServerAddressesForTesting();
  }

  // The camera with its account and the relay servers configured, started.
  void StartCamera(int encryption) {
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(settings.Store().Set("RelayServers", SettingsValue::Array{first.Endpoint(), second.Endpoint()}));
    CameraSettings camera(-1);
    camera.Login = kLogin;
    camera.Password = kPassword;
    camera.Description = "Front door";
    camera.MotionEventsFolder = settings.Folder() + "/events";
    camera.Encryption = encryption;
    ASSERT_TRUE(camera.Save(0));
    first.pong_npat = 1;
    second.pong_npat = 1;
    manager = std::make_unique<MacConnectionManager>(0);
  }

  // The fake clock moves before Process, so the manager's timers see the time pass. With the
  // default of 20 ms a step, RunUntil's 400 steps bound a wait at 8 s of fake time.
  void Step(long ms = 20) {
    clock.AdvanceMs(ms);
    manager->Process();
    first.Step();
    second.Step();
    viewer.Step();
  }
  bool RunUntil(const std::function<bool()>& done, int max_steps = 400) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  // 80 steps gather replies over 1.6 s of fake time; the refusal tests count on nothing arriving
  // within it.
  std::vector<Reply> Collect(int steps = 80) {
    return viewer.CollectReplies([this] { Step(); }, steps);
  }
  // plain sends without encryption; it exists for the forced-encryption refusal.
  std::vector<Reply> Ask(const Bytes& request, bool plain = false) {
    if (plain) {
      viewer.SendPlain(request);
    } else {
      viewer.Request(request);
    }
    return Collect();
  }
  // Looks only at the first connection: false when none was made or when it has closed.
  bool LinkAlive() const { return !manager->v_connection.empty() && !manager->v_connection[0]->IsClosed(); }

  // Registration, the announcement and its answer, the link and the camera
  // information that its opening brings.
  void ReachTheCamera(std::optional<Reply>* info = nullptr) {
    ASSERT_TRUE(RunUntil([&] { return first.Registered() && second.Registered(); })) << "the camera registers";
    ASSERT_TRUE(viewer.Open());
    const FakeRelayServer::PeerHost announced{viewer.LocalAddress(), viewer.LocalAddress()};
    ASSERT_TRUE(first.SendPierceRequest(announced, 1, {}, {}));
    // On loopback the viewer shares the camera's public address, so the
    // camera serves it from the socket it registered, where the relay tells
    // the viewer to go.
    ASSERT_TRUE(RunUntil([&] { return !manager->v_connection.empty(); }));
    EXPECT_EQ(manager->v_connection[0]->p_socket, manager->GetCommonSocket());
    viewer.SetCamera(first.Camera());
    ASSERT_TRUE(RunUntil([&] { return viewer.IsConnected(); })) << "the link opens";
    // Opening the link brings exactly one reply, the camera information; no reply or a second one
    // fails here.
    const std::vector<Reply> opening = Collect();
    ASSERT_EQ(opening.size(), 1u);
    if (info != nullptr) *info = opening[0];
  }

  // Two copies of the same picture go into one event folder, so the list reports 2 frames. Frame
  // index 1 is the file whose stem ends in .600, which comes back as a timestamp ending 00.600. A
  // failed fopen makes ASSERT_NE return from this function.
  void WriteEvent() {
    const std::string folder = GetMotionEventsFolder(0) + "/" + kEvent;
    std::filesystem::create_directories(folder);
    const std::vector<u8> jpeg = EncodeJpeg(MakeTexturedImage(640, 480, 9), 0.7f);
    for (const char* stem : {"2024-03-04_07.00.00.000", "2024-03-04_07.00.00.600"}) {
      FILE* file = std::fopen((folder + "/" + stem + ".jpg").c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(jpeg.data(), 1, jpeg.size(), file);
      std::fclose(file);
    }
  }

  TempSettings settings;
  FakeClock clock{1709535600};  // 2024-03-04 07:00:00 UTC
  // Declared after clock, so it is destroyed before the clock it installs.
  ScopedClock scoped_clock{clock};
  // Records what the camera posts to the interface; read back after the motion settings change.
  ScopedPosts posts;
  FakeRelayServer first;
  FakeRelayServer second;
  MessagingViewer viewer{kLogin, kPassword};
  // Null until StartCamera.
  std::unique_ptr<MacConnectionManager> manager;
};

TEST_F(ViewerRoad, AViewerReachesTheCameraThroughTheRelayAndIsServed) {
  StartCamera(0);
  std::optional<Reply> opening;
  ReachTheCamera(&opening);
  const auto info = MessagingViewer::ParseCameraInfo(opening->message);
  ASSERT_TRUE(info.has_value()) << "camera information arrives when the link opens";
  EXPECT_EQ(info->description, "Front door");

  viewer.OfferKey(2, 4242);
  ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); })) << "a key is agreed";
  viewer.Authenticate();
  // Frames are handed over only after authentication is confirmed, so the live request below
  // cannot race the proof.
  ASSERT_TRUE(RunUntil([&] { return manager->v_connection.size() == 1 &&
                                    static_cast<MacConnection*>(manager->v_connection[0])->IsAuthenticated(); }));

  const VideoFrame frame(MakeTexturedImage(1280, 720, 4));
  // A 1280x720 frame for camera 0 goes into the frame store. The live request asks for 427x320 and
  // expects exactly that size, encrypted because a key was agreed.
  ProcessFrame(0, &frame, nullptr);
  std::vector<Reply> replies = Ask(MessagingViewer::LiveRequest(1, 427, 320));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].encrypted);
  auto jpeg = MessagingViewer::ParsePicture(replies[0].message, 0x11);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(JpegSize(*jpeg), std::make_pair(427, 320));

  replies = Ask(MessagingViewer::PreviewRequest(200, 150));
  ASSERT_EQ(replies.size(), 1u);
  jpeg = MessagingViewer::ParsePicture(replies[0].message, 0x10);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(JpegSize(*jpeg), std::make_pair(200, 150));

  // A change from the viewer is saved, and the interface is told.
  EXPECT_TRUE(Ask(MessagingViewer::MotionSettings(true, 12, true)).empty());
  // A new CameraSettings for camera 0 is built after the change, so the checks below read the
  // stored settings rather than an object the manager holds.
  const CameraSettings saved(0);
  EXPECT_TRUE(saved.SendMotionDetectionPushNotifications);
  EXPECT_EQ(saved.MotionSensitivity, 12);
  EXPECT_TRUE(saved.RecordMotionEvents);
  bool told = false;
  for (const std::string& post : posts->Posts()) told |= post == "MotionDetectionSettingsUpdated 0";
  EXPECT_TRUE(told);

  WriteEvent();
  replies = Ask(MessagingViewer::ListEvents());
  ASSERT_EQ(replies.size(), 1u);
  const std::vector<std::pair<std::string, uint32_t>> listed = {{kEvent, 2}};
  EXPECT_EQ(MessagingViewer::ParseEventList(replies[0].message), listed);
  replies = Ask(MessagingViewer::EventFrame(kEvent, 1, std::nullopt));
  ASSERT_EQ(replies.size(), 1u);
  const auto event_frame = MessagingViewer::ParseEventFrame(replies[0].message, 0x55);
  ASSERT_TRUE(event_frame.has_value());
  EXPECT_EQ(event_frame->timestamp, "2024-03-04 07:00:00.600");
  // The stored 640x480 event picture comes back at 427x320, although the request names no size.
  EXPECT_EQ(JpegSize(event_frame->jpeg), std::make_pair(427, 320));
}

// The proof is 20 bytes of 0x42 rather than one made from the account. The live request that
// follows gets no reply, the link closes, and the viewer sees exactly one FIN.
TEST_F(ViewerRoad, AWrongProofIsServedNothingAndTheLinkCloses) {
  StartCamera(0);
  ReachTheCamera();
  const VideoFrame frame(MakeTexturedImage(640, 480, 4));
  ProcessFrame(0, &frame, nullptr);
  viewer.OfferKey(1, 99);
  ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); }));
  viewer.AuthenticateWith(Bytes(20, 0x42));
  viewer.Request(MessagingViewer::LiveRequest(0));
  EXPECT_TRUE(Collect().empty());
  EXPECT_FALSE(LinkAlive());
  EXPECT_EQ(viewer.fins_seen, 1);
}

// Encryption 1 with no key offered: a plain live request is answered with nothing, and the link is
// closed.
TEST_F(ViewerRoad, ForcedEncryptionRefusesAPlainRequest) {
  StartCamera(1);
  ReachTheCamera();
  const VideoFrame frame(MakeTexturedImage(640, 480, 4));
  ProcessFrame(0, &frame, nullptr);
  EXPECT_TRUE(Ask(MessagingViewer::LiveRequest(0), true).empty());
  EXPECT_FALSE(LinkAlive());
}

// Encryption -1: the key offer gets no answer within 40 steps, and none is ever counted. The link
// stays usable, so the plain request that follows is served unencrypted.
TEST_F(ViewerRoad, ForbiddenEncryptionRefusesAKeyOffer) {
  StartCamera(-1);
  ReachTheCamera();
  const VideoFrame frame(MakeTexturedImage(640, 480, 4));
  ProcessFrame(0, &frame, nullptr);
  viewer.OfferKey(2, 7);
  EXPECT_TRUE(Collect(40).empty());
  EXPECT_FALSE(viewer.HasKey());
  EXPECT_EQ(viewer.key_answers_seen, 0);
  // The viewer carries on in plain and is served.
  const std::vector<Reply> replies = Ask(MessagingViewer::LiveRequest(0));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].encrypted);
  EXPECT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x11).has_value());
}

}  // namespace
