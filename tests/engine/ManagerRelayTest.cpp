// The camera connection manager with its relay connection, on the simulated
// network with two fake relay servers and the fake clock: the answers to
// viewer announcements for each NAT class of this side (and their repeat for
// an announcement sent again), pushes started by the motion flag, and the
// relay learning this side's address afresh after the socket is re-created.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeNetwork.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/RecordingPosts.h"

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
  }
  ~ManagerRelay() override {
    manager.reset();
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
  void StartRegistered(u8 npat) {
    first.pong_npat = npat;
    second.pong_npat = npat;
    manager = std::make_unique<MacConnectionManager>(0);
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

}  // namespace
