// A viewer that UDP cannot reach: six seconds after it was accepted the
// camera tries the proxies the relay offered, one a tick, and serves the
// viewer through the first that pairs - camera information at once, then
// its requests - and keeps it when the UDP handshake finally gives up.
#include <chrono>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/MediaPacket.h"
#include "foundation/ThreadData.h"
#include "net/ProxyInfo.h"
#include "tests/engine/ViewerLinkFixture.h"
#include "tests/support/LoopbackCameraServer.h"
#include "tests/support/LoopbackRelayProxy.h"

namespace {

std::vector<u8> Key() { return std::vector<u8>(20, 0x5A); }
std::vector<u8> Token() {
  std::vector<u8> token(20);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<u8>(i * 9 + 1);
  return token;
}

class ProxyFallback : public ViewerLinkFixture {
 protected:
  void Step(long ms = 100) {
    m_clock.AdvanceMs(ms);
    manager->Process();
    if (viewer_awake) viewer.Step();
    proxy.Pump();
    if (viewer_end.IsOpen()) viewer_end.Pump();
  }
  // The data frames the viewer's end has read, taken.
  std::vector<Bytes> TakeData() {
    std::vector<Bytes> data;
    for (const WireFrame& frame : viewer_end.frames) {
      if (frame.type == 3) data.push_back(frame.body);
    }
    viewer_end.frames.clear();
    return data;
  }
  // What loopback TCP may still hold after the steps that should have
  // delivered it (a small segment waits for the acknowledgement of the one
  // before, which the peer may delay) is waited for in real time, up to 5 s,
  // without moving the test's clock.
  static constexpr std::chrono::seconds kLoopbackGrace{5};
  // Steps until the viewer's end has read a frame: at most `steps` steps,
  // then the loopback grace.
  void StepUntilFrames(int steps) {
    for (int i = 0; i < steps && viewer_end.frames.empty(); ++i) Step();
    const auto until = std::chrono::steady_clock::now() + kLoopbackGrace;
    while (viewer_end.frames.empty() && std::chrono::steady_clock::now() < until) Step(0);
  }
  // Steps until data frames arrive (at most 50 steps, then the loopback
  // grace) and takes them.
  std::vector<Bytes> NextData() {
    std::vector<Bytes> data;
    for (int i = 0; i < 50 && data.empty(); ++i) {
      Step();
      data = TakeData();
    }
    const auto until = std::chrono::steady_clock::now() + kLoopbackGrace;
    while (data.empty() && std::chrono::steady_clock::now() < until) {
      Step(0);
      data = TakeData();
    }
    return data;
  }

  // Offers the viewer (or another, announced as remote) with two proxies,
  // the first refusing.
  MacConnection* AcceptWithProxies() { return AcceptWithProxies(Host(viewer.LocalAddress(), viewer.LocalAddress(), 1)); }
  MacConnection* AcceptWithProxies(const Host& remote) {
    std::vector<ProxyInfo> proxies(2);
    proxies[0].m_address = Address(refusing.Address());
    proxies[0].m_key = ByteBuffer(Key().data(), 20);
    proxies[1].m_address = Address(0x7F000001, proxy.Port());
    proxies[1].m_key = ByteBuffer(Key().data(), 20);
    const ByteBuffer token(Token().data(), 20);
    manager->AcceptConnection(remote, Host(), &proxies, &token);
    viewer.SetCamera(LoopbackAddress(Link()->p_socket->GetLocalPort()));
    return Link();
  }
  // The viewer's own end pairs with the camera at the proxy.
  void PairViewerEnd() {
    ASSERT_TRUE(viewer_end.Connect(proxy.Port()));
    viewer_end.SendPairing(Key(), Token());
  }


  // The usual road to a viewer served through a proxy: the relay offers the
  // proxies, the camera reaches the working one and the viewer's end pairs
  // with it there.
  MacConnection* ServeThroughProxy() {
    MacConnection* link = AcceptWithProxies();
    for (int i = 0; i < 80 && proxy.ClientCount() == 0; ++i) Step();
    PairViewerEnd();
    return link;
  }

  bool viewer_awake = false;  // the viewer's UDP end answers
  LoopbackRelayProxy proxy{Key()};
  RefusingPort refusing;
  RawFrameClient viewer_end;
};

TEST_F(ProxyFallback, TheViewerIsServedThroughTheFirstProxyThatPairs) {
  StartCamera();
  StorePicture();
  ASSERT_TRUE(viewer.Open());  // never answers: UDP does not come up
  MacConnection* link = AcceptWithProxies();

  for (int i = 0; i < 50; ++i) Step();
  EXPECT_EQ(link->GetProxiesLeft(), 2u) << "no proxy before six whole seconds";
  EXPECT_EQ(proxy.ClientCount(), 0u);
  for (int i = 0; i < 20 && proxy.ClientCount() == 0; ++i) Step();
  EXPECT_EQ(link->GetProxiesLeft(), 0u) << "the refused proxy, then the next";
  ASSERT_EQ(proxy.ClientCount(), 1u);

  PairViewerEnd();
  std::vector<Bytes> data = NextData();
  ASSERT_EQ(data.size(), 1u);
  const auto info = MessagingViewer::ParseCameraInfo(data[0]);
  ASSERT_TRUE(info.has_value()) << "camera information once the proxy pairs";
  EXPECT_EQ(info->description, "Porch");
  EXPECT_TRUE(link->GetProxySocket().IsEstablished());

  viewer_end.SendFrame(3, MessagingViewer::LiveRequest(0));
  data = NextData();
  ASSERT_EQ(data.size(), 1u);
  const auto jpeg = MessagingViewer::ParsePicture(data[0], 0x11);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(JpegSize(*jpeg), std::make_pair(427, 320));

  // A viewer carried only by the proxy hears nothing of settings changes.
  SetSettingsChanged(0, 1);
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_TRUE(TakeData().empty());

  // The UDP handshake gives up after its tries; the proxy carries on alone.
  for (int i = 0; i < 400 && link->GetConnectState() != ClientConnection::PROXY_ONLY; ++i) Step();
  ASSERT_EQ(Link(), link);
  EXPECT_EQ(link->GetConnectState(), ClientConnection::PROXY_ONLY);
  viewer_end.SendFrame(3, MessagingViewer::PreviewRequest());
  data = NextData();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_TRUE(MessagingViewer::ParsePicture(data[0], 0x10).has_value());
}

// A settings change is announced over UDP only: of two viewers, the one
// whose UDP link is up gets the new camera information, while the one that
// only the proxy carries (its UDP handshake given up) gets nothing.
TEST_F(ProxyFallback, ASettingsChangeReachesTheUdpViewerButNotTheOneOnlyTheProxyCarries) {
  StartCamera();
  ASSERT_TRUE(viewer.Open());
  // The proxied viewer's UDP end never answers. Its internal address is
  // another loopback address, so that the UDP viewer, announced later from
  // the same IP, is not taken for it started again.
  TestViewer quiet(kLogin, kPassword);
  ASSERT_TRUE(quiet.Open());
  const u16 quiet_port = ntohs(quiet.LocalAddress().sin_port);
  MacConnection* proxied =
      AcceptWithProxies(Host(quiet.LocalAddress(), Address(0x7F000003, quiet_port).GetSockAddr(), 1));
  for (int i = 0; i < 80 && proxy.ClientCount() == 0; ++i) Step();
  PairViewerEnd();
  std::vector<Bytes> data = NextData();
  ASSERT_EQ(data.size(), 1u);
  ASSERT_TRUE(MessagingViewer::ParseCameraInfo(data[0]).has_value());
  for (int i = 0; i < 400 && proxied->GetConnectState() != ClientConnection::PROXY_ONLY; ++i) Step();
  ASSERT_EQ(proxied->GetConnectState(), ClientConnection::PROXY_ONLY);

  manager->AcceptConnection(Host(viewer.LocalAddress(), viewer.LocalAddress(), 1), Host(), nullptr, nullptr);
  MacConnection* direct = Link();
  ASSERT_NE(direct, proxied);
  viewer.SetCamera(LoopbackAddress(direct->p_socket->GetLocalPort()));
  viewer_awake = true;
  for (int i = 0; i < 50 && !(direct->IsConnectedNow() && viewer.IsConnected()); ++i) Step();
  ASSERT_TRUE(direct->IsConnectedNow());
  std::vector<Reply> replies;
  for (int i = 0; i < 50 && replies.empty(); ++i) {
    Step();
    replies = viewer.TakeReplies();
  }
  ASSERT_EQ(replies.size(), 1u) << "camera information as the UDP link opens";
  EXPECT_TRUE(TakeData().empty());

  CameraSettings changed(0);
  changed.Description = "Garden";
  ASSERT_TRUE(changed.Save(0));
  SetSettingsChanged(0, 1);
  replies.clear();
  for (int i = 0; i < 50 && replies.empty(); ++i) {
    Step();
    replies = viewer.TakeReplies();
  }
  for (int i = 0; i < 10; ++i) Step();
  for (Reply& reply : viewer.TakeReplies()) replies.push_back(std::move(reply));
  ASSERT_EQ(replies.size(), 1u);
  const auto info = MessagingViewer::ParseCameraInfo(replies[0].message);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description, "Garden");
  EXPECT_TRUE(TakeData().empty()) << "nothing for the viewer that only the proxy carries";
  ASSERT_EQ(manager->v_connection.size(), 2u);
  EXPECT_EQ(proxied->GetConnectState(), ClientConnection::PROXY_ONLY) << "it stays, still over the proxy";
}

// Live sound for a viewer that only the proxy carries goes as out-of-band
// frames: held until more than 5120 bytes wait, then one frame carrying every
// media datagram in order.
TEST_F(ProxyFallback, LiveSoundReachesAProxiedViewerAsOneOutOfBandFrame) {
  StartCamera();
  StorePicture();
  ASSERT_TRUE(viewer.Open());
  ServeThroughProxy();
  ASSERT_EQ(NextData().size(), 1u) << "camera information";
  viewer_end.SendFrame(3, MessagingViewer::LiveRequest(1));
  ASSERT_EQ(NextData().size(), 1u) << "the live picture; streaming from now on";

  // 348-byte datagrams, 353 bytes framed: fourteen are held, fifteen leave.
  const Bytes pcm(320, 0x11);
  const auto queue = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      ASSERT_TRUE(ThreadData_QueuePacket(0, MediaPacket(pcm.data(), 320, 0, 8000, 1, 16, 160, 12, 2, 2)));
    }
  };
  queue(14);
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_TRUE(viewer_end.frames.empty());
  queue(1);
  StepUntilFrames(10);
  ASSERT_EQ(viewer_end.frames.size(), 1u);
  EXPECT_EQ(viewer_end.frames[0].type, 4);
  const Bytes& body = viewer_end.frames[0].body;
  ASSERT_EQ(body.size(), 15u * 348);
  for (u8 n = 0; n < 15; ++n) {
    SCOPED_TRACE(int{n});
    const auto datagram = body.begin() + n * 348;
    EXPECT_EQ(Bytes(datagram, datagram + 9), (Bytes{' ', 0, 0, 0, 1, 0, 0, 0, n})) << "numbered from 0";
    EXPECT_EQ(Bytes(datagram + 28, datagram + 348), pcm);
  }
}

// A viewer behind a proxy that stops passing the camera's data on while the
// viewer keeps asking: the camera keeps one frame on the proxy link and one
// waiting picture, and once data flows again the link carries on and the
// last picture the viewer gets is the current one.
TEST_F(ProxyFallback, AStalledProxyLinkKeepsOneWaitingPictureAndEndsWithTheCurrentOne) {
  StartCamera();
  StorePicture();
  ASSERT_TRUE(viewer.Open());
  MacConnection* link = ServeThroughProxy();
  ASSERT_EQ(NextData().size(), 1u) << "camera information";

  // A request larger than every picture gets it whole: its size tells which.
  const Bytes whole = MessagingViewer::LiveRequest(0, 4000, 3000);
  proxy.unread_client = 0;  // the camera's end
  size_t most_waiting = 0;
  for (int request = 0; request < 1200; ++request) {
    if (request == 1100) {
      const VideoFrame frame(MakeTexturedImage(800, 600, 8));
      ProcessFrame(0, &frame, nullptr);
    }
    viewer_end.SendFrame(3, whole);
    Step();
    ASSERT_EQ(Link(), link) << request;
    most_waiting = std::max(most_waiting, link->GetQueuedReplyCount());
    ASSERT_LE(link->GetQueuedReplyCount(), 1u) << request;
    ASSERT_LE(link->GetProxySocket().GetQueuedFrameCount(), 1u) << request;
  }
  EXPECT_EQ(most_waiting, 1u) << "the proxy link backed up";

  proxy.unread_client = -1;
  std::vector<Bytes> data;
  for (int quiet = 0, i = 0; quiet < 20 && i < 2000; ++i) {
    Step();
    std::vector<Bytes> more = TakeData();
    quiet = more.empty() && link->GetQueuedReplyCount() == 0 ? quiet + 1 : 0;
    for (Bytes& body : more) data.push_back(std::move(body));
  }
  // What loopback TCP still held when the steps fell quiet.
  for (auto last = std::chrono::steady_clock::now(), until = last + kLoopbackGrace;
       std::chrono::steady_clock::now() - last < std::chrono::milliseconds(300) &&
       std::chrono::steady_clock::now() < until;) {
    Step(0);
    std::vector<Bytes> more = TakeData();
    if (!more.empty()) last = std::chrono::steady_clock::now();
    for (Bytes& body : more) data.push_back(std::move(body));
  }
  ASSERT_FALSE(data.empty());
  EXPECT_LT(data.size(), 1200u) << "waiting pictures were replaced";
  for (const Bytes& body : data) ASSERT_TRUE(MessagingViewer::ParsePicture(body, 0x11).has_value());
  EXPECT_EQ(JpegSize(*MessagingViewer::ParsePicture(data.back(), 0x11)), std::make_pair(800, 600));

  viewer_end.SendFrame(3, whole);
  data = NextData();
  ASSERT_EQ(data.size(), 1u);
  const auto jpeg = MessagingViewer::ParsePicture(data[0], 0x11);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(JpegSize(*jpeg), std::make_pair(800, 600));
}

// A description longer than any message a link carries (only a hand-edited
// settings file can hold one) is cut so that the camera information, even
// encrypted and padded, still fits; a long one of ordinary size goes whole
// (the viewer messages' tests show that).
TEST_F(ProxyFallback, ADescriptionTooLongForAnyMessageIsCutToFit) {
  const std::string huge(ClientConnection::kMaxMessageLength, 'd');
  StartCamera([&](CameraSettings& settings) { settings.Description = huge; });
  ASSERT_TRUE(viewer.Open());
  ServeThroughProxy();
  std::vector<Bytes> data;
  for (int i = 0; i < 300 && data.empty(); ++i) {
    Step();
    data = TakeData();
  }
  ASSERT_EQ(data.size(), 1u);
  // Room for the encrypted wrapper (5 bytes) and a block of padding (16).
  EXPECT_EQ(data[0].size(), ClientConnection::kMaxMessageLength - 5 - 16);
  const auto info = MessagingViewer::ParseCameraInfo(data[0]);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description, huge.substr(0, info->description.size()));
}

TEST_F(ProxyFallback, WhenUdpComesUpLaterItTakesOverAndTheProxyCloses) {
  StartCamera();
  StorePicture();
  ASSERT_TRUE(viewer.Open());
  MacConnection* link = ServeThroughProxy();
  std::vector<Bytes> data = NextData();
  ASSERT_EQ(data.size(), 1u);
  ASSERT_TRUE(MessagingViewer::ParseCameraInfo(data[0]).has_value());

  viewer_awake = true;
  for (int i = 0; i < 50 && !(link->IsConnectedNow() && viewer.IsConnected()); ++i) Step();
  ASSERT_TRUE(link->IsConnectedNow());
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_TRUE(viewer.TakeReplies().empty()) << "no second camera information";
  EXPECT_TRUE(TakeData().empty());

  // Requests now go both ways over UDP.
  viewer.Request(MessagingViewer::LiveRequest(0));
  std::vector<Reply> replies;
  for (int i = 0; i < 50 && replies.empty(); ++i) {
    Step();
    replies = viewer.TakeReplies();
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x11).has_value());
  EXPECT_TRUE(TakeData().empty());
  // The proxy link goes six whole seconds after UDP took over.
  EXPECT_TRUE(link->GetProxySocket().IsOpen());
  for (int i = 0; i < 70 && link->GetProxySocket().IsOpen(); ++i) Step();
  EXPECT_FALSE(link->GetProxySocket().IsOpen());
  EXPECT_EQ(Link(), link) << "the viewer stays, over UDP";
}

// UDP comes up while the proxy has not paired the link yet: the pairing is
// abandoned and the camera information goes over UDP.
TEST_F(ProxyFallback, UdpComingUpBeforeThePairingAbandonsIt) {
  StartCamera();
  ASSERT_TRUE(viewer.Open());
  MacConnection* link = AcceptWithProxies();
  for (int i = 0; i < 80 && !(proxy.ClientCount() == 1 && !proxy.At(0).received.empty()); ++i) Step();
  ASSERT_TRUE(link->GetProxySocket().IsOpen());

  viewer_awake = true;
  std::vector<Reply> replies;
  for (int i = 0; i < 50 && replies.empty(); ++i) {
    Step();
    replies = viewer.TakeReplies();
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(MessagingViewer::ParseCameraInfo(replies[0].message).has_value());
  EXPECT_TRUE(link->IsConnectedNow());
  EXPECT_FALSE(link->GetProxySocket().IsOpen());
}

// The far end of the proxy link goes (the viewer dropped its end, and the
// proxy ends the pair): while the proxy alone carries the viewer the link is
// lost, but once UDP carries it the viewer stays.
TEST_F(ProxyFallback, AProxyLinkLostAtItsFarEndEndsTheViewerOnlyWhenUdpIsNotUp) {
  for (const bool udp_up : {false, true}) {
    SCOPED_TRACE(udp_up ? "UDP up" : "proxy only");
    manager.reset();
    ResetViewer();
    viewer_awake = false;
    proxy.Pump();
    StartCamera();
    ASSERT_TRUE(viewer.Open());
    MacConnection* link = AcceptWithProxies();
    for (int i = 0; i < 80 && !link->GetProxySocket().IsOpen(); ++i) Step();
    viewer_end = RawFrameClient();
    PairViewerEnd();
    ASSERT_EQ(NextData().size(), 1u) << "camera information over the proxy";
    if (udp_up) {
      viewer_awake = true;
      for (int i = 0; i < 50 && !(link->IsConnectedNow() && viewer.IsConnected()); ++i) Step();
      ASSERT_TRUE(link->IsConnectedNow());
    }

    // A second is well inside the six that a scheduled close waits.
    viewer_end.Close();
    for (int i = 0; i < 10; ++i) Step();
    if (!udp_up) {
      EXPECT_EQ(Link(), nullptr) << "nothing carries the viewer any more";
      continue;
    }
    ASSERT_EQ(Link(), link);
    EXPECT_FALSE(link->GetProxySocket().IsOpen());
    EXPECT_TRUE(link->IsConnectedNow());
    viewer.TakeReplies();
    viewer.Request(MessagingViewer::ListEvents());
    std::vector<Reply> replies;
    for (int i = 0; i < 50 && replies.empty(); ++i) {
      Step();
      replies = viewer.TakeReplies();
    }
    ASSERT_EQ(replies.size(), 1u) << "still served over UDP";
    EXPECT_TRUE(MessagingViewer::ParseEventList(replies[0].message).has_value());
  }
}

TEST_F(ProxyFallback, WithoutAProxyThatPairsAnUnreachableViewerIsDropped) {
  StartCamera();
  ASSERT_TRUE(viewer.Open());
  std::vector<ProxyInfo> proxies(1);
  proxies[0].m_address = Address(refusing.Address());
  manager->AcceptConnection(Host(viewer.LocalAddress(), viewer.LocalAddress(), 1), Host(), &proxies, nullptr);
  for (int i = 0; i < 400 && Link() != nullptr; ++i) Step();
  EXPECT_EQ(Link(), nullptr) << "the UDP handshake's tries ran out";
}

}  // namespace
