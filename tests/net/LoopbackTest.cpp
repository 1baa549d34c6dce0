// The camera side on real sockets, the test viewer on the other end and the
// lossy forwarder in between, all on 127.0.0.1 and the fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>

#include "net/SocketApi.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LossyForwarder.h"
#include "tests/support/RecordingManager.h"
#include "tests/support/TestViewer.h"

namespace {

using Bytes = std::vector<u8>;

const char kLogin[] = "viewer@example.com";
const char kPassword[] = "correct horse";

// Deterministic filler: the same size and seed always give the same bytes, and different seeds
// give different streams. Each byte is bits 16 to 23 of a 32-bit state that is stepped once per
// byte and wraps modulo 2^32.
Bytes Pattern(size_t size, u8 seed) {
  Bytes bytes(size);
  u32 state = seed * 2654435761u + 1;
  for (u8& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<u8>(state >> 16);
  }
  return bytes;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings store and the forced local address are set before the camera is built; TearDown
    // clears them only after the camera is gone.
    SetCurrentSettingsStore(SettingsStore::InMemory());
    SetForcedLocalIp(inet_addr("127.0.0.1"));
    camera = std::make_unique<RecordingManager>(kLogin, kPassword);
    // The camera's common socket must be bound, since its local port becomes the forwarder's
    // target.
    ASSERT_NE(camera->Common()->GetFD(), -1);
    ASSERT_TRUE(viewer.Open());
    const Address camera_address(0x7F000001, camera->Common()->GetLocalPort());
    // The seed comes through the virtual Seed() so that LossyLink cases can change the forwarder's
    // pattern of losses.
    forwarder = std::make_unique<LossyForwarder>(Seed());
    ASSERT_TRUE(forwarder->Open(camera_address.GetSockAddr(), viewer.LocalAddress()));
    // From here on, the viewer sends only to the forwarder's viewer-facing side.
    viewer.SetCamera(forwarder->ViewerFacing());
  }
  void TearDown() override {
    camera.reset();
    SetForcedLocalIp(std::nullopt);
    SetCurrentSettingsStore(nullptr);
  }

  // The viewer as the relay would announce it: seen from outside at the
  // forwarder, its own socket on 127.0.0.1.
  RecordingConnection* AcceptViewer(u16 external_port = 0) {
    // The forwarder's camera-facing side stands for the viewer's external address. A nonzero
    // external_port replaces that port with one nothing listens on, as the stale-port test does
    // with 9.
    sockaddr_in external = forwarder->CameraFacing();
    if (external_port != 0) external.sin_port = htons(external_port);
    link = camera->Accept(Host(external, viewer.LocalAddress(), 1));
    link->close_on_closing = true;
    link->close_on_failure = true;
    return link;
  }
  // The forwarder is pumped after the camera and again after the viewer, so that what either side
  // sent in this step is passed on before the next step. Each step moves the fake clock 50 ms by
  // default.
  void Step(long ms = 50) {
    clock.AdvanceMs(ms);
    camera->Process();
    forwarder->Pump();
    viewer.Step();
    forwarder->Pump();
  }
  // Steps until done() holds; false when max_steps ran out first.
  bool RunUntil(const std::function<bool()>& done, int max_steps) {
    // done() is checked before each step, so nothing steps once it holds; at most max_steps steps
    // run, and done() decides at the end. Example: 200 steps are 10 s of fake time.
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  bool Connect() {
    return RunUntil([&] { return link->IsConnectedNow() && viewer.IsConnected(); }, 200);
  }

  virtual uint64_t Seed() const { return 20240607; }

  FakeClock clock;
  ScopedClock scoped_clock{clock};
  std::unique_ptr<RecordingManager> camera;
  TestViewer viewer{kLogin, kPassword};
  std::unique_ptr<LossyForwarder> forwarder;
  RecordingConnection* link = nullptr;
};

TEST_F(Loopback, TheViewerAnswersThePierce) {
  AcceptViewer();
  ASSERT_TRUE(Connect());
  EXPECT_GE(viewer.pierces_seen, 1);
  EXPECT_EQ(link->connect_results, (std::vector<bool>{true}));
  EXPECT_EQ(viewer.refused_seen, 0);

  // Raw datagrams both ways, then a close the viewer hears at once.
  link->SendDatagram(ByteBuffer("media", 5));
  viewer.SendRaw({1, 2, 3});
  // Two steps give each raw datagram time to cross the forwarder in its direction.
  Step();
  Step();
  EXPECT_EQ(viewer.TakeRaw(), (std::vector<Bytes>{{'m', 'e', 'd', 'i', 'a'}}));
  EXPECT_EQ(link->raw, (std::vector<Bytes>{{1, 2, 3}}));
  link->Close();
  Step();
  EXPECT_EQ(viewer.fins_seen, 1);
  EXPECT_TRUE(camera->v_connection.empty());
}

TEST_F(Loopback, TheCameraAnswersAViewersSynFromAPortItDidNotKnow) {
  // The relay named a stale port: every pierce goes astray, and the viewer's
  // own SYN opens the link; its real port is adopted.
  AcceptViewer(9);
  viewer.StartSyn();
  ASSERT_TRUE(Connect());
  EXPECT_EQ(viewer.pierces_seen, 0);
  EXPECT_EQ(link->m_remote.GetExternal().GetPort(), ntohs(forwarder->CameraFacing().sin_port));
}

TEST_F(Loopback, AViewerThatFallsSilentIsDroppedAfterSixtySeconds) {
  AcceptViewer();
  ASSERT_TRUE(Connect());
  forwarder->SetProfile(LossProfile{100, 0, 0, 0});
  // 60000 / 50 + 2 = 1202 steps: sixty seconds at 50 ms a step, with two steps to spare.
  EXPECT_TRUE(RunUntil([&] { return camera->v_connection.empty(); }, 60000 / 50 + 2));
  EXPECT_GE(clock.Now().tv_sec - 1'000'000, 60);
}

struct LossCase {
  int loss;
  uint64_t seed;
};

class LossyLink : public Loopback, public ::testing::WithParamInterface<LossCase> {
 protected:
  // Each parameter's seed feeds the forwarder, so the two 30% cases see different damage.
  uint64_t Seed() const override { return GetParam().seed; }
};

TEST_P(LossyLink, MessagesOfEverySizeArriveExactAndInOrderBothWays) {
  AcceptViewer();
  ASSERT_TRUE(Connect());
  forwarder->SetProfile(LossProfile{GetParam().loss, 5, 10, 2});

  // 1024 and 61440 each appear next to one byte more, so both sides of those sizes are covered,
  // along with a single byte and a 200000-byte message.
  const std::vector<size_t> sizes = {1, 1024, 1025, 61440, 61441, 200000};
  std::vector<Bytes> to_viewer, to_camera;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Seeds i and 100 + i keep any message in one direction from matching a message in the other.
    to_viewer.push_back(Pattern(sizes[i], static_cast<u8>(i)));
    to_camera.push_back(Pattern(sizes[i], static_cast<u8>(100 + i)));
    link->SendMessage(ByteBuffer(to_viewer.back().data(), static_cast<u32>(sizes[i])));
    viewer.SendMessage(to_camera.back());
  }
  std::vector<Bytes> at_viewer;
  // 6000 steps of 50 ms are 300 s of fake time for every message to arrive both ways.
  const bool done = RunUntil(
      [&] {
        for (Bytes& m : viewer.TakeMessages()) at_viewer.push_back(std::move(m));
        return at_viewer.size() == sizes.size() && link->messages.size() == sizes.size();
      },
      6000);
  ASSERT_TRUE(done) << "viewer has " << at_viewer.size() << ", camera has " << link->messages.size();
  EXPECT_EQ(at_viewer, to_viewer);
  EXPECT_EQ(link->messages, to_camera);
  EXPECT_TRUE(link->IsConnectedNow());
  EXPECT_EQ(link->closing_calls, 0);
  // At any loss above zero, the forwarder must have dropped, duplicated, reordered and truncated
  // at least once; otherwise the exact delivery checked above would prove little.
  if (GetParam().loss > 0) {
    EXPECT_GT(forwarder->counters.dropped, 0);
    EXPECT_GT(forwarder->counters.duplicated, 0);
    EXPECT_GT(forwarder->counters.reordered, 0);
    EXPECT_GT(forwarder->counters.truncated, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyLink,
                         ::testing::Values(LossCase{0, 1}, LossCase{10, 2}, LossCase{30, 3}, LossCase{30, 4}),
                         [](const auto& param_info) {
                           // For example, LossCase{30, 4} is named loss30_seed4, which keeps the
                           // two 30% cases apart.
                           return "loss" + std::to_string(param_info.param.loss) + "_seed" +
                                  std::to_string(param_info.param.seed);
                         });

TEST_F(Loopback, HostileDatagramsNeitherCrashNorWedgeTheLink) {
  AcceptViewer();
  ASSERT_TRUE(Connect());
  // Big-endian encoding: 8 * 1024 * 1024 + 1 = 8388609 becomes the bytes 0x00 0x80 0x00 0x01.
  const auto u32be = [](u32 v) {
    return Bytes{static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes hash(20, 0x5A);
  struct Case {
    u8 op;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {48, join({u32be(0xFFFFFFFF), hash, u32be(7)})},         // 4 GiB announced
      {48, join({u32be(8 * 1024 * 1024 + 1), hash, u32be(8)})},  // just above the cap
      {48, join({u32be(0), hash, u32be(9)})},                  // nothing announced
      {48, Bytes(27, 1)},                                       // request cut short
      {49, join({hash, u32be(0xFFFFFFFF)})},                    // ranges announced, none present
      {49, Bytes(23, 0)},                                       // report cut short
      {50, join({hash, u32be(0xFFFFFFFF), Bytes(1024, 1)})},    // chunk of no message
      {50, Bytes(10, 0)},                                       // chunk cut short
      {51, Bytes(5, 0)},                                        // done cut short
      {17, {}},                                                 // SYN without proof on a live link
      {127, Bytes(1507, 3)},                                    // largest raw datagram
  };
  for (const Case& c : cases) viewer.SendDatagram(c.op, c.payload);
  viewer.SendBytes({});                                     // an empty datagram
  viewer.SendBytes(Bytes(19, 0));                           // shorter than a key
  Bytes wrong_key = viewer.AccountKey();
  wrong_key[0] ^= 0xFF;
  // The account key with its first byte inverted, padded to 200 bytes with 0x30.
  wrong_key.resize(200, 0x30);
  viewer.SendBytes(wrong_key);
  // Half a message: a request whose chunks never come from this sender
  // would block nothing else either.
  for (int i = 0; i < 3; ++i) Step();

  // The link must survive every case above, and only one datagram may have been handed up as raw.
  ASSERT_TRUE(link->IsConnectedNow());
  EXPECT_EQ(link->raw.size(), 1u);
  // A full exchange afterwards, 70000 bytes one way and 3000 the other within 2000 steps, shows
  // that nothing sent before left the link wedged.
  const Bytes there = Pattern(70000, 1), back = Pattern(3000, 2);
  link->SendMessage(ByteBuffer(there.data(), static_cast<u32>(there.size())));
  viewer.SendMessage(back);
  std::vector<Bytes> at_viewer;
  ASSERT_TRUE(RunUntil(
      [&] {
        for (Bytes& m : viewer.TakeMessages()) at_viewer.push_back(std::move(m));
        return at_viewer.size() == 1 && link->messages.size() == 1;
      },
      2000));
  EXPECT_EQ(at_viewer[0], there);
  EXPECT_EQ(link->messages[0], back);
}

}  // namespace
