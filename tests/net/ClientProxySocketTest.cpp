// A viewer link through a proxy: the client socket against a stand-in for
// the relay service's proxy on loopback, with a plain framed client as the
// viewer at the other end. Time comes from a fake clock.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "net/ClientProxySocket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackRelayProxy.h"
#include "tests/support/RecordingConnection.h"

namespace {

// Fills bytes first, first+1, and so on, wrapping at 256 through the u8 cast; Counting(0x40, 20)
// gives 0x40 to 0x53. The distinct runs make misplaced or reordered bytes show up in comparisons.
std::vector<u8> Counting(u8 first, size_t size) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(first + i);
  return bytes;
}

ByteBuffer Buffer(const std::vector<u8>& bytes) { return ByteBuffer(bytes.data(), static_cast<u32>(bytes.size())); }

std::vector<u8> Join(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The proxy and proxy_info share the key, and the token is what pairs the camera side with the
// viewer. Both are 20 bytes, so their join is the 40-byte body of a type-0 frame.
const std::vector<u8> kKey = Counting(0x40, 20);
const std::vector<u8> kToken = Counting(0x90, 20);

class ClientProxySocketTest : public ::testing::Test {
 protected:
  ClientProxySocketTest() {
    // The proxy listens on loopback, and owner receives the socket's connect, message and closing
    // callbacks.
    proxy_info.m_address = Address(0x7F000001, proxy.Port());
    proxy_info.m_key = Buffer(kKey);
    socket.SetOwner(&owner);
  }

  // A single round: the socket acts, the proxy relays what it has, then the viewer reads.
  void Step() {
    socket.Process();
    proxy.Pump();
    viewer.Pump();
  }
  // done is checked before each of up to 3000 steps and once more at the end, so a result already
  // true costs no step and a timeout returns false.
  bool StepUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  void Steps(int count) {
    for (int i = 0; i < count; ++i) Step();
  }
  void Start() {
    ASSERT_EQ(socket.Create(0), 0);
    socket.Connect(proxy_info, Buffer(kToken));
  }
  // The camera's side connects, then the viewer presents the same token.
  void Pair() {
    Start();
    ASSERT_TRUE(StepUntil([&] { return proxy.ClientCount() == 1 && !proxy.At(0).received.empty(); }));
    ASSERT_TRUE(viewer.Connect(proxy.Port()));
    viewer.SendFrame(0, Join(kKey, kToken));
    ASSERT_TRUE(StepUntil([&] { return socket.IsEstablished() && !viewer.frames.empty(); }));
    viewer.frames.clear();
  }

  FakeClock clock;
  ScopedClock use_clock{clock};
  LoopbackRelayProxy proxy{kKey};
  ProxyInfo proxy_info;
  RecordingConnection owner{nullptr, nullptr};
  ClientProxySocket socket;
  RawFrameClient viewer;
};

TEST_F(ClientProxySocketTest, PresentsKeyAndTokenThenCarriesFramesOncePaired) {
  Start();
  ASSERT_TRUE(StepUntil([&] { return proxy.ClientCount() == 1 && !proxy.At(0).received.empty(); }));
  // 45 bytes: type 0, length 40, the key, the token.
  EXPECT_EQ(proxy.At(0).received[0].type, 0);
  EXPECT_EQ(proxy.At(0).received[0].body, Join(kKey, kToken));
  EXPECT_EQ(EncodeFrame(0, proxy.At(0).received[0].body).size(), 45u);

  // Unpaired, the link carries nothing either way.
  Steps(20);
  EXPECT_FALSE(socket.IsEstablished());
  EXPECT_TRUE(owner.connect_results.empty());

  ASSERT_TRUE(viewer.Connect(proxy.Port()));
  viewer.SendFrame(0, Join(kKey, kToken));
  ASSERT_TRUE(StepUntil([&] { return !owner.connect_results.empty() && !viewer.frames.empty(); }));
  EXPECT_TRUE(socket.IsEstablished());
  EXPECT_EQ(owner.connect_results, std::vector<bool>{true});
  EXPECT_EQ(viewer.frames[0].type, 1);

  // Outgoing data travels as type 3. Incoming type 3 frames reach owner.messages, even an empty
  // one, while type 4 frames reach owner.raw.
  socket.SendData(Buffer({1, 2, 3}));
  viewer.SendFrame(3, {4, 5});
  viewer.SendFrame(4, {6});
  viewer.SendFrame(3, {});
  ASSERT_TRUE(StepUntil([&] { return viewer.frames.size() == 2 && owner.messages.size() == 2; }));
  EXPECT_EQ(viewer.frames[1].type, 3);
  EXPECT_EQ(viewer.frames[1].body, (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(owner.messages, (std::vector<std::vector<u8>>{{4, 5}, {}}));
  EXPECT_EQ(owner.raw, (std::vector<std::vector<u8>>{{6}}));

  // Out-of-band data leaves coalesced; the proxy acknowledges it.
  std::vector<u8> oob;
  // Six 1000-byte out-of-band sends leave as one type-4 frame of 6000 bytes. The socket waits for
  // the proxy's acknowledgement before it stops reporting IsWaitingForOOBOK.
  for (u8 i = 0; i < 6; ++i) {
    socket.SendOOB(Buffer(Counting(i, 1000)));
    oob = Join(oob, Counting(i, 1000));
  }
  ASSERT_TRUE(StepUntil([&] { return viewer.frames.size() == 3 && !socket.IsWaitingForOOBOK(); }));
  EXPECT_EQ(viewer.frames[2].type, 4);
  EXPECT_EQ(viewer.frames[2].body, oob);
}

TEST_F(ClientProxySocketTest, EveryEstablishedFrameIsReported) {
  // The proxy sends two type-1 frames, and each one is reported to the owner as a successful
  // connect.
  proxy.established_frames = 2;
  Pair();
  Steps(10);
  EXPECT_EQ(owner.connect_results, (std::vector<bool>{true, true}));
}

TEST_F(ClientProxySocketTest, FramesItDoesNotUseAreSteppedOver) {
  Pair();
  RawFrameClient& camera_end = proxy.At(0).socket;
  // Frames of types 2 and 9 are skipped. A type-1 frame with a body still counts as established
  // and adds a second true; only the type-3 frame is delivered, and the link stays open.
  camera_end.SendFrame(2, Counting(0, 7));
  camera_end.SendFrame(1, Counting(0, 3));  // an established frame with a stray body
  camera_end.SendFrame(9, {});
  camera_end.SendFrame(3, {7, 7});
  ASSERT_TRUE(StepUntil([&] { return !owner.messages.empty(); }));
  EXPECT_EQ(owner.messages, (std::vector<std::vector<u8>>{{7, 7}}));
  EXPECT_TRUE(owner.raw.empty());
  EXPECT_EQ(owner.connect_results, (std::vector<bool>{true, true}));
  EXPECT_TRUE(socket.IsOpen());
}

TEST_F(ClientProxySocketTest, OnlyAnEstablishedLinkTellsItsOwnerThatItClosed) {
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired);
    RecordingConnection watcher(nullptr, nullptr);
    ClientProxySocket link;
    link.SetOwner(&watcher);
    ASSERT_EQ(link.Create(0), 0);
    // The fixture's proxy may already hold earlier clients, so index marks this link's entry. An
    // unpaired link presents kKey as its token, so no partner ever matches it.
    const size_t index = proxy.ClientCount();
    link.Connect(proxy_info, Buffer(paired ? kToken : kKey));
    RawFrameClient partner;
    for (int i = 0; i < 3000 && (proxy.ClientCount() <= index || proxy.At(index).received.empty()); ++i) {
      link.Process();
      proxy.Pump();
    }
    ASSERT_GT(proxy.ClientCount(), index);
    if (paired) {
      ASSERT_TRUE(partner.Connect(proxy.Port()));
      partner.SendFrame(0, Join(kKey, kToken));
      for (int i = 0; i < 3000 && !link.IsEstablished(); ++i) {
        link.Process();
        proxy.Pump();
      }
      ASSERT_TRUE(link.IsEstablished());
    }
    proxy.At(index).socket.Close();
    // When the proxy closes the camera end, the link must notice and close itself; only an
    // established link reports that to its owner.
    for (int i = 0; i < 3000 && link.IsOpen(); ++i) link.Process();
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(watcher.closing_calls, paired ? 1 : 0);
    EXPECT_FALSE(link.IsEstablished());
  }
}

TEST_F(ClientProxySocketTest, AFailedConnectClosesWithoutAWordToTheOwner) {
  struct Case {
    const char* what;
    bool refused;
  };
  for (const Case& c : {Case{"refused", true}, Case{"timed out", false}}) {
    SCOPED_TRACE(c.what);
    RecordingConnection watcher(nullptr, nullptr);
    ClientProxySocket link;
    link.SetOwner(&watcher);
    ProxyInfo target = proxy_info;
    if (c.refused) {
      LoopbackRelayProxy gone(kKey);
      target.m_address.SetPort(gone.Port());
    }
    ASSERT_EQ(link.Create(0), 0);
    link.Connect(target, Buffer(kToken));
    // In the timed-out case the connect is aimed at the live proxy, but the clock jumps 6000 ms
    // before the link is processed, so it gives up waiting.
    if (!c.refused) clock.AdvanceMs(6000);
    for (int i = 0; i < 3000 && link.IsOpen(); ++i) link.Process();
    EXPECT_FALSE(link.IsOpen());
    // A closed link keeps returning -1 from Process, and the failed attempt produces neither a
    // connect result nor a closing call.
    EXPECT_EQ(link.Process(), -1);
    EXPECT_TRUE(watcher.connect_results.empty());
    EXPECT_EQ(watcher.closing_calls, 0);
  }
}

TEST_F(ClientProxySocketTest, AScheduledCloseComesSixWholeSecondsLaterWhateverTheTraffic) {
  // The clock starts at 3000000 seconds rather than zero. The close falls 6000 ms after
  // ScheduleClose: at 5999 ms the link is still open even though data was sent, and the last
  // millisecond closes it without telling the owner.
  clock.Set(3000000, 0);
  Pair();
  socket.ScheduleClose();
  clock.AdvanceMs(5999);
  socket.SendData(Buffer({1}));
  ASSERT_TRUE(StepUntil([&] { return !viewer.frames.empty(); }));
  EXPECT_TRUE(socket.IsOpen());

  clock.AdvanceMs(1);
  EXPECT_EQ(socket.Process(), -1);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_FALSE(socket.IsEstablished());
  EXPECT_EQ(owner.closing_calls, 0);
}

}  // namespace
