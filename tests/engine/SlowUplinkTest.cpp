// Viewers of a camera whose uplink is slower than what it would send: its
// relays class its NAT as 2, so it pierces with zipper bursts of up to 1024
// datagrams a second, and a viewer may listen to sound that needs more than
// the uplink carries. The camera's UDP sockets send through a paced stand-in
// of the system's calls, at a rate on the test's clock; viewers, relays and
// the relay proxy are real loopback peers. A viewer served through the
// proxy keeps its link, one whose UDP answers come late still gets its
// link, and sound that cannot all leave loses its oldest datagrams, never
// the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/MediaPacket.h"
#include "foundation/ThreadData.h"
#include "net/ProxyInfo.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "tests/engine/ViewerLinkFixture.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/LoopbackRelayProxy.h"
#include "tests/support/PacedSocketApi.h"

namespace {

constexpr u32 k256kbit = 32000;  // bytes a second

std::vector<u8> Key() { return std::vector<u8>(20, 0x5A); }
std::vector<u8> Token() { return std::vector<u8>(20, 0x17); }

class SlowUplink : public ViewerLinkFixture {
 protected:
  SlowUplink() { ResetRelayServerAddressesForTesting(); }
  ~SlowUplink() override {
    manager.reset();
    ResetRelayServerAddressesForTesting();
  }

  // Camera 0, registered with relays that class its NAT as 2, sending
  // through an uplink of rate bytes a second.
  void StartClassTwo(u32 rate) {
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    CurrentSettingsStore()->Set("RelayServers", SettingsValue::Array{first.Endpoint(), second.Endpoint()});
    uplink.SetRate(rate);
    StartCamera();
    for (int i = 0; i < 100 && manager->GetRelay()->GetLocalHost().GetNPATType() != 2; ++i) Step();
    ASSERT_EQ(manager->GetRelay()->GetLocalHost().GetNPATType(), 2u);
  }

  void StoreFrameAndStart(u32 rate) {
    StorePicture();
    StartClassTwo(rate);
  }

  // Moves the clock, steps the camera and every peer, and notes the most
  // datagrams the newest link ever had waiting.
  void Step(long ms = 100) {
    m_clock.AdvanceMs(ms);
    manager->Process();
    first.Step();
    second.Step();
    if (viewer_awake) viewer.Step();
    proxy.Pump();
    if (viewer_end.IsOpen()) viewer_end.Pump();
    if (MacConnection* link = Link(); link != nullptr && link->p_socket != nullptr) {
      peak = std::max(peak, link->p_socket->GetQueuedCount(link));
    }
  }
  void StepFor(long ms, long step = 100) {
    for (long t = 0; t < ms; t += step) Step(step);
  }

  // The pictures the viewer's end has read at the proxy, taken.
  int TakePictures() {
    int pictures = 0;
    for (const WireFrame& frame : viewer_end.frames) {
      if (frame.type == 3 && MessagingViewer::ParsePicture(frame.body, 0x11).has_value()) ++pictures;
    }
    viewer_end.frames.clear();
    return pictures;
  }

  MacConnection* AcceptWithProxy() {
    std::vector<ProxyInfo> proxies(1);
    proxies[0].m_address = Address(0x7F000001, proxy.Port());
    proxies[0].m_key = ByteBuffer(Key().data(), 20);
    const ByteBuffer token(Token().data(), 20);
    manager->AcceptConnection(Host(viewer.LocalAddress(), viewer.LocalAddress(), 1), Host(), &proxies, &token);
    viewer.SetCamera(LoopbackAddress(Link()->p_socket->GetLocalPort()));
    return Link();
  }
  void PairViewerEnd() {
    ASSERT_TRUE(viewer_end.Connect(proxy.Port()));
    viewer_end.SendPairing(Key(), Token());
  }


  PacedSocketApi uplink{0};
  FakeRelayServer first;
  FakeRelayServer second;
  LoopbackRelayProxy proxy{Key()};
  RawFrameClient viewer_end;
  bool viewer_awake = false;  // the viewer's UDP end answers
  i32 peak = 0;
};

// 40 s of a viewer that UDP never reaches, served through the relay's proxy
// from its sixth second with a live picture asked for every second, on a
// 256 kbit/s uplink: the pierce bursts that go on meanwhile never wait more
// than one burst deep, the link is kept all along, and every picture asked
// for comes.
TEST_F(SlowUplink, AViewerServedThroughTheRelayProxyKeepsItsLink) {
  StoreFrameAndStart(k256kbit);
  ASSERT_TRUE(viewer.Open());  // never answers
  MacConnection* link = AcceptWithProxy();
  for (int i = 0; i < 80 && proxy.ClientCount() == 0; ++i) Step();
  ASSERT_EQ(proxy.ClientCount(), 1u);
  PairViewerEnd();
  StepFor(1000);
  viewer_end.frames.clear();  // the camera information

  int asked = 0;
  int pictures = 0;
  for (int at = 7; at < 40; ++at) {
    viewer_end.SendFrame(3, MessagingViewer::LiveRequest(0));
    ++asked;
    StepFor(1000);
    pictures += TakePictures();
    ASSERT_EQ(Link(), link) << "closed at second " << at;
  }
  // What loopback TCP still holds is waited for in real time, without
  // moving the test's clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pictures < asked && std::chrono::steady_clock::now() < until) {
    Step(0);
    pictures += TakePictures();
  }
  EXPECT_EQ(pictures, asked);
  EXPECT_EQ(link->GetConnectState(), ClientConnection::PROXY_ONLY) << "UDP gave up; the proxy carries on";
  EXPECT_LE(peak, 1024) << "never a burst on top of another";
}

// A viewer whose UDP end starts answering 14 s after the relay announced it,
// on a 256 kbit/s uplink: the camera is still piercing then, and the link
// opens.
TEST_F(SlowUplink, AViewerWhoseAnswersComeLateStillGetsItsLink) {
  StoreFrameAndStart(k256kbit);
  ASSERT_TRUE(viewer.Open());
  AcceptViewer();
  MacConnection* link = Link();
  StepFor(14000);
  ASSERT_EQ(Link(), link);
  viewer_awake = true;
  for (int i = 0; i < 150 && !(link->IsConnectedNow() && viewer.IsConnected()); ++i) Step();
  ASSERT_EQ(Link(), link);
  EXPECT_TRUE(link->IsConnectedNow());
  EXPECT_TRUE(viewer.IsConnected());
  EXPECT_LE(peak, 1024);
}

// A viewer listening to 8 kHz sound (some 24 KB a second on the wire) over a
// 32 kbit/s uplink for 40 s: the sound that cannot leave gives way, oldest
// first, so the link stays, the queue stays short, and what the viewer hears
// last is the newest sound.
TEST_F(SlowUplink, SoundSlowerThanTheLinkDropsItsOldestNotTheLink) {
  StoreFrameAndStart(0);
  viewer_awake = true;
  Connect();
  MacConnection* link = Link();
  viewer.Request(MessagingViewer::LiveRequest(1));
  ASSERT_EQ(Collect().size(), 1u) << "the live picture; sound from now on";
  ASSERT_TRUE(link->IsStreaming());
  viewer.TakeRaw();

  uplink.SetRate(4000);
  const std::vector<u8> pcm(160, 0x22);  // 10 ms
  u32 queued = 0;
  for (int step = 0; step < 2000; ++step) {  // 40 s
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ThreadData_QueuePacket(0, MediaPacket(pcm.data(), 160, 0, 8000, 1, 16, 80, 12, 2, 2)));
      ++queued;
    }
    Step(20);
    ASSERT_EQ(Link(), link) << "closed after " << step * 20 << " ms";
  }
  StepFor(5000);
  ASSERT_EQ(Link(), link);
  EXPECT_TRUE(link->IsConnectedNow());
  // Within the bytes a link keeps of them (a datagram of 10 ms is 217
  // bytes), however long the sound went on.
  EXPECT_LE(peak, static_cast<i32>(ClientConnection::kMaxWaitingRawBytes / 217) + 1);

  std::vector<u32> heard;
  for (const TestViewer::Bytes& datagram : viewer.TakeRaw()) {
    if (datagram.size() < 9) continue;
    heard.push_back((u32{datagram[5]} << 24) | (u32{datagram[6]} << 16) | (u32{datagram[7]} << 8) | datagram[8]);
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_LT(heard.size(), queued / 2) << "most of it could not leave";
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_EQ(heard.back(), queued - 1) << "the newest sound is never the one dropped";
}

}  // namespace
