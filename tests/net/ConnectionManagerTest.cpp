// Routing, ticking, reaping and polling of the connection manager.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/net/LinkFixture.h"

namespace {

class Manager : public LinkFixture {};

TEST_F(Manager, RoutesByAccountKeyToTheRelayFirstThenToTheFirstConnectionThatTakes) {
  RecordingConnection* first = manager.Accept(Peer());
  RecordingConnection* second = manager.Accept(Peer());
  Offer(second, FromPeer(Op::OP_SYN, AltHash()));  // only the second awaits an ACK

  // A wrong key, or too few bytes for one, reaches nobody.
  std::vector<u8> stranger = FromPeer(Op::OP_ACK);
  stranger[0] ^= 1;
  Deliver(stranger);
  const std::vector<u8> ack = FromPeer(Op::OP_ACK);
  Deliver(std::vector<u8>(ack.begin(), ack.begin() + 19));
  const Address relay = manager.Relay()->m_remote.GetExternal();
  Deliver(stranger, relay);
  EXPECT_TRUE(manager.Relay()->received.empty());
  EXPECT_TRUE(second->connect_results.empty());

  // The relay's datagrams stop at the relay, whatever they hold.
  Deliver(FromPeer(Op::OP_ACK), relay);
  EXPECT_EQ(manager.Relay()->received.size(), 1u);
  EXPECT_TRUE(second->connect_results.empty());

  // The first connection refuses an ACK while piercing; the second takes it.
  Deliver(FromPeer(Op::OP_ACK));
  EXPECT_EQ(first->GetConnectState(), ClientConnection::PIERCING);
  EXPECT_TRUE(second->IsConnectedNow());

  // Too short for a peer datagram: dropped.
  const std::vector<u8> full = FromPeer(Op::OP_KEEP_ALIVE);
  const std::vector<u8> cut(full.begin(), full.begin() + 27);
  const timeval before = first->m_last_receive;
  clock.AdvanceMs(10);
  Deliver(cut);
  EXPECT_EQ(first->m_last_receive.tv_usec, before.tv_usec);
  Deliver(full);  // taken by the first connection that matches
  EXPECT_NE(first->m_last_receive.tv_usec, before.tv_usec);
}

TEST_F(Manager, ClosedConnectionsAreReapedInTheStepThatClosedThem) {
  RecordingConnection* a = manager.Accept(Host(Address(0x7F000001, 7100).GetSockAddr()));
  RecordingConnection* b = manager.AcceptOnOwnSocket(Peer());
  RecordingConnection* c = manager.Accept(Peer());
  EXPECT_EQ(network.OpenCount(), 2u);
  // b gives up and closes itself inside its own tick; c still gets its tick.
  b->m_retries = 0;
  b->close_on_failure = true;
  Step();
  ASSERT_EQ(manager.v_connection.size(), 2u);
  EXPECT_EQ(manager.v_connection[0], a);
  EXPECT_EQ(manager.v_connection[1], c);
  EXPECT_EQ(c->process_calls, 1);
  EXPECT_TRUE(manager.v_sockets.empty());
  EXPECT_EQ(network.OpenCount(), 1u);  // b's socket went with it

  // A closed connection's queued datagrams never leave the common socket.
  network.writable = false;
  Step(1000);  // a and c queue a pierce each
  a->Close();
  network.writable = true;
  const auto sent = Step();
  ASSERT_EQ(sent.size(), 1u);  // c's pierce; nothing of a
  EXPECT_EQ(sent[0].to.GetPort(), 7000);
  EXPECT_EQ(manager.v_connection.size(), 1u);
  EXPECT_EQ(manager.Relay()->process_calls, 3);
}

TEST_F(Manager, AReapedConnectionLeavesNothingQueuedOnAnySocket) {
  // An outgoing link on a socket of its own queues its SYN there; its peer's
  // pierce then comes in on a zipper socket, and the link moves to that one.
  manager.Relay()->local_host.SetNPATType(3);
  manager.zipper_sockets_to_offer = 5;
  auto* own = new ManagerSocket(&manager);
  ASSERT_EQ(own->Create(0), 0);
  manager.v_sockets.push_back(own);
  auto* link = new RecordingConnection(own, &manager);
  manager.v_connection.push_back(link);
  network.writable = false;
  link->Connect(Peer(2));
  ASSERT_EQ(own->GetQueuedCount(link), 1);
  ASSERT_TRUE(link->OnConnectResponse(Peer(2)));
  USocket* zipper = manager.v_sockets.back();
  const std::vector<u8> pierce = FromPeer(Op::OP_PIERCE);
  ASSERT_TRUE(link->OnReceive(Peer(0), pierce.data() + 28, 1, zipper));
  ASSERT_EQ(link->p_socket, zipper);

  link->Close();
  Step();
  EXPECT_TRUE(manager.v_connection.empty());
  // The first socket must not keep a datagram that stamps the deleted link
  // when it finally leaves.
  EXPECT_EQ(own->GetQueuedCount(link), -1);
  network.writable = true;
  Step();
}

TEST_F(Manager, OnlyRealSocketEventsCountAsWork) {
  EXPECT_EQ(manager.Process(), 0);
  network.Inject(CameraPort(), peer_external, FromPeer(Op::OP_KEEP_ALIVE));
  EXPECT_EQ(manager.Process(), 1);
  // A failing poll is not work: the thread must be free to sleep.
  network.wait_results = {-EBADF};
  EXPECT_EQ(manager.Process(), 0);
  // Every socket is polled; the results are combined.
  manager.AcceptOnOwnSocket(Peer());
  network.TakeSent();
  network.wait_results = {-ENOMEM, 0};
  network.Inject(CameraPort(), peer_external, FromPeer(Op::OP_KEEP_ALIVE));
  EXPECT_EQ(manager.Process(), 1);
}

TEST_F(Manager, CloseAllSendsFinToConnectedPeersAndDeletesEverything) {
  Connected();
  manager.Accept(Peer());
  manager.AcceptOnOwnSocket(Peer());
  network.writable = false;
  manager.CloseAll();
  EXPECT_EQ(Ops(network.TakeSent()), (std::vector<u8>{Op::OP_FIN}));
  EXPECT_TRUE(manager.v_connection.empty());
  EXPECT_TRUE(manager.v_sockets.empty());
  EXPECT_EQ(network.OpenCount(), 1u);
  network.writable = true;
  EXPECT_TRUE(Step().empty());  // the common socket holds nothing for them
}

}  // namespace
