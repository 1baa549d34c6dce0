// The camera's relay connection on real sockets against the two fake relay
// servers and the test viewer, all on 127.0.0.1 and the fake clock: the
// probe sockets one port above each server, the porter socket, and a viewer
// announced by a pierce request that completes its handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>

#include "net/SocketApi.h"
#include "tests/net/RelayFixture.h"
#include "tests/support/TestViewer.h"

namespace {

class RelayLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRelayServerAddressesForTesting();
    SetForcedLocalIp(inet_addr("127.0.0.1"));
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(temp.Store().Set("RelayServers", SettingsValue::Array{first.Endpoint(), second.Endpoint()}));
    ASSERT_TRUE(viewer.Open());
  }
  void TearDown() override {
    manager.reset();
    SetForcedLocalIp(std::nullopt);
    ResetRelayServerAddressesForTesting();
  }

  void Step(long ms = 50) {
    clock.AdvanceMs(ms);
    manager->Process();
    first.Step(1);
    second.Step(1);
    viewer.Step();
  }
  // Steps until done() holds; false when max_steps ran out first.
  bool RunUntil(const std::function<bool()>& done, int max_steps) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  // Keeps what the servers read, so that conditions can look back.
  bool Got(FakeRelayServer& server, FakeRelayServer::SocketKind socket, int op) {
    for (auto& d : server.Take()) seen[&server == &first ? 0 : 1].push_back(d);
    for (const auto& d : seen[&server == &first ? 0 : 1]) {
      if (d.socket == socket && d.Op() == op) return true;
    }
    return false;
  }

  TempSettings temp;
  FakeClock clock;
  ScopedClock scoped_clock{clock};
  ScopedPosts posts;
  FakeRelayServer first;
  FakeRelayServer second;
  std::vector<FakeRelayServer::Datagram> seen[2];
  TestViewer viewer{"cam@example.com", "secret"};
  std::unique_ptr<RelayTestManager> manager;
};

TEST_F(RelayLoopback, ProbesReachTheNextPortAndAnAnnouncedViewerConnects) {
  first.pong_npat = 1;
  second.pong_npat = 1;
  manager = std::make_unique<RelayTestManager>("cam@example.com", "secret", 0, 1);
  ServerConnection& relay = *manager->Relay();
  ASSERT_NE(manager->Common()->GetFD(), -1);

  // Registered with both; each pong asks for a probe, which reaches the
  // other server one port above its own.
  ASSERT_TRUE(RunUntil(
      [&] {
        return Got(first, FakeRelayServer::kProbe, ServerConnection::OP_SERVER_PORT_PROBE) &&
               Got(second, FakeRelayServer::kProbe, ServerConnection::OP_SERVER_PORT_PROBE);
      },
      200));
  EXPECT_EQ(relay.GetLocalHost().GetNPATType(), 1u);
  EXPECT_EQ(ntohs(first.Camera().sin_port), manager->Common()->GetLocalPort());

  // A porter request is answered at the server's porter socket.
  const FakeRelayServer::PeerHost elsewhere{viewer.LocalAddress(), viewer.LocalAddress()};
  ASSERT_TRUE(second.SendPorterRequest(elsewhere, {}, {}));
  ASSERT_TRUE(
      RunUntil([&] { return Got(second, FakeRelayServer::kPorter, ServerConnection::OP_SERVER_PORTER_RESPONSE); },
               200));
  ASSERT_EQ(manager->accepted.size(), 1u);
  EXPECT_EQ(manager->accepted[0].host.GetNPATType(), 255u);

  // The viewer announced by a pierce request is accepted and completes the
  // handshake with the camera.
  manager->accept_connections = true;
  viewer.SetCamera(Address(0x7F000001, manager->Common()->GetLocalPort()).GetSockAddr());
  ASSERT_TRUE(first.SendPierceRequest(elsewhere, 2, {}, {}));
  ASSERT_TRUE(RunUntil([&] { return manager->v_connection.size() == 1; }, 200));
  auto* link = static_cast<RecordingConnection*>(manager->v_connection[0]);
  ASSERT_TRUE(RunUntil([&] { return link->IsConnectedNow() && viewer.IsConnected(); }, 400));
  EXPECT_EQ(link->connect_results, std::vector<bool>{true});
}

}  // namespace
