// The camera connection manager with its relay connection, on the simulated
// network with two fake relay servers and the fake clock: the answers to
// viewer announcements for each NAT class of this side (and their repeat for
// an announcement sent again), pushes started by the motion flag, the relay
// learning this side's address afresh after the socket is re-created, and
// camera 0's public proxy (on real loopback TCP): advertised in the pings
// only while it listens and is idle, and carrying a viewer that the relay
// sends to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "net/ListeningSocket.h"
#include "net/PortMapper.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "net/StreamSocketApi.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeNetwork.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/LoopbackRelayProxy.h"
#include "tests/support/MessagingViewer.h"
#include "tests/support/PortRemappingStreams.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/ScriptedRouter.h"

namespace {

using Datagram = FakeRelayServer::Datagram;

sockaddr_in SockAddr(u32 ip, u16 port) { return Address(ip, port).GetSockAddr(); }

u32 Big32(const std::vector<u8>& bytes, size_t at) {
  return (u32{bytes[at]} << 24) | (u32{bytes[at + 1]} << 16) | (u32{bytes[at + 2]} << 8) | bytes[at + 3];
}

class ManagerRelay : public ::testing::Test {
 protected:
  ManagerRelay() {
    ResetRelayServerAddressesForTesting();
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    first.Open();
    second.Open();
    CurrentSettingsStore()->Set("RelayServers", SettingsValue::Array{first.Endpoint(), second.Endpoint()});
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    camera.Password = "secret";
    camera.MotionEventsFolder = "/nonexistent";
    camera.Save(0);
    camera.Save(1);
    SetPublicProxyEnabled(false);
    SetPublicProxyAutoConfigRouter(false);
  }
  ~ManagerRelay() override {
    manager.reset();
    SetPortMapperFactory(nullptr);
    ResetRelayServerAddressesForTesting();
    SetCurrentSettingsStore(nullptr);
  }

  void Step(long ms = 50) {
    clock.AdvanceMs(ms);
    manager->Process();
    first.Step();
    second.Step();
    for (Datagram& d : first.Take()) at_first.push_back(d);
    for (Datagram& d : second.Take()) at_second.push_back(d);
  }
  // Starts the camera with the servers reporting NAT class npat, and steps
  // until it has learnt it.
  void StartRegistered(u8 npat, u32 camera = 0) {
    first.pong_npat = npat;
    second.pong_npat = npat;
    manager = std::make_unique<MacConnectionManager>(camera);
    for (int i = 0; i < 50 && manager->GetRelay()->GetLocalHost().GetNPATType() != npat; ++i) Step();
    ASSERT_EQ(manager->GetRelay()->GetLocalHost().GetNPATType(), npat);
    at_first.clear();
    at_second.clear();
  }
  std::vector<Datagram> TakeOps(std::vector<Datagram>& seen, int op) {
    std::vector<Datagram> found;
    for (const Datagram& d : seen) {
      if (d.Op() == op) found.push_back(d);
    }
    seen.clear();
    return found;
  }

  // Steps until the first server hears a ping (one is due every ten
  // seconds) and returns it, or an empty datagram when none came.
  Datagram NextPing() {
    TakeOps(at_first, ServerConnection::OP_SERVER_PING);
    for (int i = 0; i < 30; ++i) {
      Step(500);
      std::vector<Datagram> pings = TakeOps(at_first, ServerConnection::OP_SERVER_PING);
      if (!pings.empty()) return pings.back();
    }
    return {};
  }
  // Where the public proxy really listens (the port it was asked for is
  // bound as port 0).
  u16 PublicProxyPort() const {
    sockaddr_in bound{};
    const ListeningSocket* proxy = manager->GetPublicProxy();
    if (proxy == nullptr || CurrentStreamSocketApi().GetLocalAddress(proxy->GetFD(), &bound) != 0) return 0;
    return ntohs(bound.sin_port);
  }

  PortRemappingStreams streams;
  FakeClock clock;
  ScopedClock scoped_clock{clock};
  FakeNetwork network;
  ScopedSocketApi scoped_api{network};
  ScopedPosts posts;
  FakeRelayServer first{&network};
  FakeRelayServer second{&network};
  std::vector<Datagram> at_first, at_second;
  std::unique_ptr<MacConnectionManager> manager;
};

TEST_F(ManagerRelay, AnnouncedViewersAreAnsweredForEachNatClassAndAgainWhenAnnouncedAgain) {
  const FakeRelayServer::PeerHost viewer{SockAddr(0x0B000001, 40000), SockAddr(0x0A000005, 50000)};
  struct Case {
    u8 npat;
    bool own_socket;
    bool answer;            // a pierce OK goes back
    bool from_second;       // ... from the second socket, naming port 1
  };
  const Case cases[] = {{1, true, true, false}, {2, false, false, false}, {3, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("this side's NAT class " + std::to_string(c.npat));
    manager.reset();
    StartRegistered(c.npat);
    for (int announcement = 0; announcement < 2; ++announcement) {
      ASSERT_TRUE(first.SendPierceRequest(viewer, 1, {}, {}));
      Step();
      ASSERT_EQ(manager->v_connection.size(), 1u) << "an announcement sent again makes no second link";
      auto* link = static_cast<MacConnection*>(manager->v_connection[0]);
      EXPECT_EQ(link->p_socket != manager->GetCommonSocket(), c.own_socket);
      EXPECT_EQ(manager->v_sockets.size(), c.npat == 3 ? 2u : c.own_socket ? 1u : 0u);
      const std::vector<Datagram> oks = TakeOps(at_first, ServerConnection::OP_SERVER_PIERCE_OK);
      if (!c.answer) {
        EXPECT_TRUE(oks.empty());
        continue;
      }
      ASSERT_EQ(oks.size(), 1u);
      ASSERT_EQ(oks[0].bytes.size(), 69u);
      const u16 from_port = ntohs(oks[0].from.sin_port);
      if (c.from_second) {
        ASSERT_NE(link->GetSecondSocket(), nullptr);
        EXPECT_EQ(Big32(oks[0].bytes, 65), 1u);
        EXPECT_EQ(from_port, link->GetSecondSocket()->GetLocalPort());
      } else {
        EXPECT_EQ(Big32(oks[0].bytes, 65), link->p_socket->GetLocalPort()) << "names the link's own socket";
        EXPECT_EQ(from_port, manager->GetCommonSocket()->GetLocalPort());
      }
    }
  }
}

// With NAT class 3 a viewer's link has a socket of its own and a second one
// for the answer to the relay: when the link goes, both go with it, however
// it went, so that viewers coming and going never pile up bound sockets.
TEST_F(ManagerRelay, ALinkThatGoesTakesBothItsSocketsWithIt) {
  StartRegistered(3);
  const auto announce = [&](u16 internal_port) {
    ASSERT_TRUE(first.SendPierceRequest({SockAddr(0x0B000001, 40000), SockAddr(0x0A000005, internal_port)}, 1, {}, {}));
    Step();
    Step();
  };
  const auto link = [&] { return static_cast<MacConnection*>(manager->v_connection.at(0)); };
  announce(50000);
  ASSERT_EQ(manager->v_connection.size(), 1u);
  std::vector<int> fds = {link()->p_socket->GetFD(), link()->GetSecondSocket()->GetFD()};
  ASSERT_EQ(manager->v_sockets.size(), 2u);

  // The viewer started again from another port: the old link is replaced.
  announce(50001);
  ASSERT_EQ(manager->v_connection.size(), 1u);
  EXPECT_EQ(manager->v_sockets.size(), 2u);
  for (const int fd : fds) EXPECT_FALSE(network.IsOpen(fd));
  fds = {link()->p_socket->GetFD(), link()->GetSecondSocket()->GetFD()};

  // The link closed.
  link()->Close();
  Step();
  EXPECT_TRUE(manager->v_connection.empty());
  EXPECT_TRUE(manager->v_sockets.empty());
  for (const int fd : fds) EXPECT_FALSE(network.IsOpen(fd));
}

TEST_F(ManagerRelay, AViewerSeenOnANewPortIsFollowedThere) {
  StartRegistered(2);
  const FakeRelayServer::PeerHost viewer{SockAddr(0x0B000001, 40000), SockAddr(0x0A000005, 50000)};
  ASSERT_TRUE(first.SendPierceRequest(viewer, 1, {}, {}));
  Step();
  ASSERT_EQ(manager->v_connection.size(), 1u);
  // The relay saw the viewer's NAT move it to another external port.
  ASSERT_TRUE(first.SendZipperGapPort({SockAddr(0x0B000001, 40007), SockAddr(0x0A000005, 50000)}));
  Step();
  EXPECT_EQ(manager->v_connection[0]->m_remote.GetExternal().GetPort(), 40007);
  // Another viewer is nobody's business here.
  ASSERT_TRUE(first.SendZipperGapPort({SockAddr(0x0C000001, 40009), SockAddr(0x0A000009, 50000)}));
  Step();
  EXPECT_EQ(manager->v_connection[0]->m_remote.GetExternal().GetPort(), 40007);
}

// With the router option on, the common socket is mapped on the router; a
// port probe's socket lives for two sends only, so it is never mapped, but
// it still takes its port by the range rule.
TEST_F(ManagerRelay, AProbeTakesAPortOfTheRangeAndNoRouterMapping) {
  ScriptedRouter router{ScriptedRouter::Protocol::kUdp};
  router.answers = {{12000, PortMapper::kMapped}};
  SetPortMapperFactory(router.Factory());
  ASSERT_TRUE(SetAutoConfigRouter(true));
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(20000, 20009));
  StartRegistered(1);
  ASSERT_EQ(manager->GetCommonSocket()->GetLocalPort(), 12000);

  ASSERT_TRUE(second.SendPortProbeRequest());
  Step();
  const std::vector<Datagram> probes = TakeOps(at_first, ServerConnection::OP_SERVER_PORT_PROBE);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].socket, FakeRelayServer::kProbe);
  const u16 port = ntohs(probes[0].from.sin_port);
  EXPECT_TRUE(port >= 20000 && port <= 20009) << port;
  EXPECT_EQ(Big32(probes[0].bytes, 49), port);
  EXPECT_EQ(router.asked, std::vector<int>{12000}) << "only the common socket's port is mapped";
}

TEST_F(ManagerRelay, TheMotionFlagStartsARunOfPushes) {
  StartRegistered(2);
  first.answer_pushes = false;
  second.answer_pushes = false;
  for (int i = 0; i < 20; ++i) Step(1000);
  EXPECT_TRUE(TakeOps(at_first, ServerConnection::OP_SERVER_PUSH_NOTIFICATION).empty());

  SetPushNotificationPending(0, 1);
  for (int i = 0; i < 40; ++i) Step(1000);
  EXPECT_EQ(TakeOps(at_first, ServerConnection::OP_SERVER_PUSH_NOTIFICATION).size(), 3u);
  EXPECT_EQ(TakeOps(at_second, ServerConnection::OP_SERVER_PUSH_NOTIFICATION).size(), 3u);
  EXPECT_EQ(TakePushNotificationPending(0), 0);
}

TEST_F(ManagerRelay, AfterALongSilenceTheSocketIsMadeAgainAndTheRelayAsksForItsAddress) {
  ASSERT_TRUE(CurrentSettingsStore()->Set("SendServerKeepAlives", SettingsValue(true)));
  StartRegistered(2);
  first.answer_pings = false;
  second.answer_pings = false;
  first.answer_keep_alives = false;
  second.answer_keep_alives = false;
  const int fd = manager->GetCommonSocket()->GetFD();
  // Pings go on; with the address known they do not ask for it.
  for (int i = 0; i < 3; ++i) Step(10 * 1000);
  std::vector<Datagram> pings = TakeOps(at_first, ServerConnection::OP_SERVER_PING);
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings.back().bytes[49], 0);

  for (int i = 0; i < 31; ++i) Step(10 * 1000);
  ASSERT_NE(manager->GetCommonSocket()->GetFD(), fd) << "re-created after 331 s without a datagram";
  EXPECT_EQ(manager->GetRelay()->GetLocalHost().GetNPATType(), 0u);
  TakeOps(at_first, ServerConnection::OP_SERVER_PING);
  Step(10 * 1000);
  pings = TakeOps(at_first, ServerConnection::OP_SERVER_PING);
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings.back().bytes[49], 1) << "the next ping asks for this side's address";
}

// The ping names the public proxy's port and key (86 bytes) only for camera
// 0 with the proxy enabled, listening and idle; otherwise it stops at 62.
TEST_F(ManagerRelay, PingsAdvertiseThePublicProxyOnlyWhileItListensIdle) {
  ASSERT_TRUE(SetPublicProxyPort(12345));
  struct Case {
    const char* name;
    u32 camera;
    bool enabled;
    bool port_taken;
    bool has_proxy;
    size_t ping_size;
  };
  const Case cases[] = {
      {"camera 0, proxy listening", 0, true, false, true, 86},
      {"another camera", 1, true, false, false, 62},
      {"proxy disabled", 0, false, false, false, 62},
      {"proxy port taken", 0, true, true, true, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    ASSERT_TRUE(SetPublicProxyEnabled(c.enabled));
    streams.taken.clear();
    if (c.port_taken) streams.taken.insert(12345);
    TakeGlobalStatusText();
    StartRegistered(2, c.camera);
    ASSERT_EQ(manager->GetPublicProxy() != nullptr, c.has_proxy);
    if (c.has_proxy) {
      EXPECT_EQ(manager->GetPublicProxy()->IsListening(), !c.port_taken);
      EXPECT_EQ(TakeGlobalStatusText(), c.port_taken ? "ERROR binding to port 12345" : "Listening on port 12345");
    }
    const Datagram ping = NextPing();
    ASSERT_EQ(ping.bytes.size(), c.ping_size);
    if (c.ping_size == 86) {
      EXPECT_EQ(Big32(ping.bytes, 62), 12345u);
      const ByteBuffer key = manager->GetPublicProxy()->GetKey();
      ASSERT_EQ(key.Size(), 20u);
      EXPECT_EQ(std::vector<u8>(ping.bytes.begin() + 66, ping.bytes.end()),
                std::vector<u8>(key.Data(), key.Data() + key.Size()));
    }
  }
}

// While the proxy carries a pair the relay servers stop offering it, and
// offer it again once the pair is gone.
TEST_F(ManagerRelay, APairedPublicProxyIsNotAdvertisedUntilThePairEnds) {
  ASSERT_TRUE(SetPublicProxyEnabled(true));
  StartRegistered(2);
  ASSERT_EQ(NextPing().bytes.size(), 86u);
  const ByteBuffer key = manager->GetPublicProxy()->GetKey();
  std::vector<u8> key_and_token(key.Data(), key.Data() + key.Size());
  key_and_token.insert(key_and_token.end(), 20, 0x42);

  RawFrameClient ends[2];
  for (RawFrameClient& end : ends) {
    ASSERT_TRUE(end.Connect(PublicProxyPort()));
    end.SendFrame(0, key_and_token);
  }
  const auto established = [&](RawFrameClient& end) {
    for (const WireFrame& frame : end.frames) {
      if (frame.type == 1) return true;
    }
    return false;
  };
  for (int i = 0; i < 100 && !(established(ends[0]) && established(ends[1])); ++i) {
    Step();
    for (RawFrameClient& end : ends) end.Pump();
  }
  ASSERT_EQ(manager->GetPublicProxy()->GetNumProxyConnections(), 1u);
  EXPECT_EQ(NextPing().bytes.size(), 62u);

  ends[0].Close();
  for (int i = 0; i < 100 && manager->GetPublicProxy()->GetNumProxyConnections() != 0; ++i) Step();
  ASSERT_EQ(manager->GetPublicProxy()->GetNumProxyConnections(), 0u);
  EXPECT_EQ(NextPing().bytes.size(), 86u);
}

// A viewer that UDP cannot reach, sent by the relay to the camera's own
// public proxy with the key from the camera's ping: six seconds on, the
// camera's link joins it there and serves it through the pair.
TEST_F(ManagerRelay, AViewerIsServedThroughTheCamerasOwnPublicProxy) {
  ASSERT_TRUE(SetPublicProxyEnabled(true));
  StartRegistered(2);
  const Datagram ping = NextPing();
  ASSERT_EQ(ping.bytes.size(), 86u);
  FakeRelayServer::Proxy own;
  own.address = SockAddr(INADDR_LOOPBACK, PublicProxyPort());
  own.key.assign(ping.bytes.begin() + 66, ping.bytes.end());
  const FakeRelayServer::Bytes token(20, 0x17);
  const FakeRelayServer::PeerHost unreachable{SockAddr(0x0B000001, 40000), SockAddr(0x0A000005, 50000)};
  ASSERT_TRUE(first.SendPierceRequest(unreachable, 1, {own}, token));
  Step();
  ASSERT_EQ(manager->v_connection.size(), 1u);
  auto* link = static_cast<MacConnection*>(manager->v_connection[0]);

  // The viewer's own end at the proxy.
  RawFrameClient viewer_end;
  ASSERT_TRUE(viewer_end.Connect(PublicProxyPort()));
  std::vector<u8> key_and_token = own.key;
  key_and_token.insert(key_and_token.end(), token.begin(), token.end());
  viewer_end.SendFrame(0, key_and_token);
  const auto next_data = [&] {
    for (int i = 0; i < 200; ++i) {
      Step(100);
      viewer_end.Pump();
      for (size_t f = 0; f < viewer_end.frames.size(); ++f) {
        if (viewer_end.frames[f].type != 3) continue;
        const std::vector<u8> body = viewer_end.frames[f].body;
        viewer_end.frames.erase(viewer_end.frames.begin(), viewer_end.frames.begin() + static_cast<long>(f) + 1);
        return body;
      }
    }
    return std::vector<u8>{};
  };
  const auto info = MessagingViewer::ParseCameraInfo(next_data());
  ASSERT_TRUE(info.has_value()) << "camera information once the link pairs at the proxy";
  EXPECT_TRUE(link->GetProxySocket().IsEstablished());
  EXPECT_EQ(manager->GetPublicProxy()->GetNumProxyConnections(), 1u);

  viewer_end.SendFrame(3, MessagingViewer::ListEvents());
  const auto events = MessagingViewer::ParseEventList(next_data());
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());

  // A step waits once, over the common socket and every TCP socket - the
  // listening one, both ends of the pair and the link's own end - and no
  // socket waits on its own. (Steps over a second apart, so that no end of
  // the pair rests over its bandwidth limit.)
  Step(1100);
  network.wait_all_sizes.clear();
  network.timed_waits = 0;
  streams.timed_waits = 0;
  Step(1100);
  Step(1100);
  EXPECT_EQ(network.wait_all_sizes, (std::vector<size_t>{1 + 4, 1 + 4}));
  EXPECT_EQ(network.timed_waits, 0);
  EXPECT_EQ(streams.timed_waits, 0);

  // While it carries this viewer the proxy is offered to nobody else.
  EXPECT_EQ(NextPing().bytes.size(), 62u);

  // Paired, but its viewer has proved nothing: the link is still being
  // opened, and viewers announced meanwhile push it out in its turn.
  ASSERT_EQ(manager->v_connection.size(), 1u);
  for (u32 i = 1; i < MacConnectionManager::kMaxOpeningLinks; ++i) {
    manager->AcceptConnection(Host(SockAddr(0x0B000100 + i, 40000), SockAddr(0x0A000005, 50000), 1), Host(), nullptr,
                              nullptr);
  }
  EXPECT_FALSE(link->IsClosed());
  manager->AcceptConnection(Host(SockAddr(0x0B000200, 40000), SockAddr(0x0A000005, 50000), 1), Host(), nullptr,
                            nullptr);
  EXPECT_TRUE(link->IsClosed());
}

}  // namespace
