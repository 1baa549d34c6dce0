// The peer link's packets, handshake, NAT traversal, keep-alive, time-out
// and close, on the simulated network with the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "foundation/GlobalSettings.h"
#include "tests/net/LinkFixture.h"

namespace {

class Handshake : public LinkFixture {};

TEST_F(Handshake, CompletesWhetherThePeerOrThePierceComesFirst) {
  for (bool peer_first : {true, false}) {
    SCOPED_TRACE(peer_first ? "peer's SYN first" : "pierce first");
    RecordingConnection* link = manager.Accept(Peer());
    if (!peer_first) {
      const auto sent = Step();
      ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_PIERCE}));
      EXPECT_TRUE(sent[0].to.Equals(peer_external));
    }
    Deliver(FromPeer(Op::OP_SYN, AltHash()));
    EXPECT_EQ(link->GetConnectState(), ClientConnection::SENDING_SYN_ACK);

    // SYN_ACK at once, then once a second until the ACK comes.
    EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_SYN_ACK}));
    EXPECT_TRUE(Step(999).empty());
    EXPECT_EQ(Ops(Step(1)), (std::vector<u8>{Op::OP_SYN_ACK}));

    Deliver(FromPeer(Op::OP_ACK));
    EXPECT_TRUE(link->IsConnectedNow());
    EXPECT_EQ(link->connect_results, (std::vector<bool>{true}));
    EXPECT_TRUE(Step(1000).empty());
    link->Close();
    Step();
  }
  EXPECT_TRUE(manager.v_connection.empty());
}

TEST_F(Handshake, PiercesEverySecondAndGivesUpAfterThirtyTries) {
  RecordingConnection* link = manager.Accept(Peer());
  int pierces = 0;
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_PIERCE}));
  ++pierces;
  EXPECT_TRUE(Step(999).empty());
  for (int second = 1; second < 30; ++second) {
    const auto sent = Step(second == 1 ? 1 : 1000);
    pierces += static_cast<int>(sent.size());
  }
  EXPECT_EQ(pierces, 30);
  EXPECT_TRUE(link->connect_results.empty());

  // 29 s after Accept the next step reports the failure, and keeps doing so
  // until the owner closes.
  EXPECT_TRUE(Step(1000).empty());
  EXPECT_EQ(link->connect_results, (std::vector<bool>{false}));
  Step(1);
  EXPECT_EQ(link->connect_results.size(), 2u);
  link->close_on_failure = true;
  Step(1);
  EXPECT_TRUE(manager.v_connection.empty());
}

TEST_F(Handshake, SynAckRepeatsEverySecondAndGivesUpAfterThirtyTries) {
  RecordingConnection* link = manager.Accept(Peer());
  Deliver(FromPeer(Op::OP_SYN, AltHash()));
  int syn_acks = 0;
  for (int second = 0; second < 30; ++second) {
    if (second > 0) {
      EXPECT_TRUE(Step(999).empty());
    }
    const auto sent = Step(second == 0 ? 0 : 1);
    EXPECT_EQ(Ops(sent), (std::vector<u8>{Op::OP_SYN_ACK})) << second;
    syn_acks += static_cast<int>(sent.size());
  }
  EXPECT_EQ(syn_acks, 30);
  EXPECT_TRUE(link->connect_results.empty());

  // No ACK after the 30th: the next due step reports the failure and sends
  // nothing more.
  EXPECT_TRUE(Step(1000).empty());
  EXPECT_EQ(link->connect_results, (std::vector<bool>{false}));
  EXPECT_EQ(link->GetConnectState(), ClientConnection::SENDING_SYN_ACK);
}

TEST_F(Handshake, PierceShapeFollowsTheNatClasses) {
  struct Case {
    const char* name;
    u32 peer_type;
    u16 external_port;
    u16 internal_port;
    u32 local_type;
    size_t first_burst;
    size_t second_burst;
    bool ports_forwarded = false;
  };
  const std::vector<Case> cases = {
      {"porter, ports equal", 255, 7000, 7000, 2, 1, 1},
      {"porter, port remapped", 255, 7000, 7001, 0, 8, 16},
      {"local type 2", 1, 7000, 7000, 2, 8, 16},
      {"plain", 1, 7000, 7000, 0, 1, 1},
      {"peer port not yet known", 1, 0, 7000, 0, 0, 0},
      {"ports forwarded to this side", 1, 7000, 7000, 2, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.Relay()->local_host.SetNPATType(c.local_type);
    ASSERT_TRUE(SetPortRangeSet(c.ports_forwarded));
    const Host peer(Address(0x7F000001, c.external_port).GetSockAddr(),
                    Address(0x0A000002, c.internal_port).GetSockAddr(), c.peer_type);
    RecordingConnection* link = manager.Accept(peer);
    EXPECT_EQ(Step().size(), c.first_burst);
    EXPECT_EQ(Step(1000).size(), c.second_burst);
    EXPECT_EQ(link->m_retries, 28);  // both tries counted, sent or not
    link->Close();
    Step();
  }
}

// Where the relays class this side's NAT as 2, every pierce is a zipper
// burst, 1024 datagrams a second from the eighth try (so is the SYN of an
// outgoing link to a peer whose port is remapped). A burst waits until the
// last one has left: on a fast uplink the wire carries the bursts as ever,
// one a second; on an uplink slower than the bursts a new one is queued
// only once the queue is empty, so it never holds more than one burst and
// the link is not closed for it.
TEST_F(Handshake, ZipperBurstsWaitForTheLastOneToLeaveOnASlowUplink) {
  struct Case {
    const char* name;
    u32 uplink;  // bytes a second; 0: as fast as the socket takes them
    bool outgoing;
  };
  manager.Relay()->local_host.SetNPATType(2);
  network.PaceSocket(manager.Common()->GetFD());
  for (const Case& c : {Case{"fast", 0, false}, Case{"256 kbit/s", 32000, false}, Case{"64 kbit/s", 8000, false},
                        Case{"SYN, fast", 0, true}, Case{"SYN, 64 kbit/s", 8000, true}}) {
    SCOPED_TRACE(c.name);
    network.PaceUplink(c.uplink);
    RecordingConnection* link = nullptr;
    if (c.outgoing) {
      link = new RecordingConnection(manager.Common(), &manager);
      manager.v_connection.push_back(link);
      link->Connect(Host(peer_external.GetSockAddr(), Address(0x0A000002, 7001).GetSockAddr(), 255));
    } else {
      link = manager.Accept(Peer());
    }
    const u32 state = link->GetConnectState();
    std::vector<size_t> bursts_on_the_wire;
    i32 left = 0;  // queued after the last step
    i32 peak = 0;
    int topped_up = 0;
    for (int step = 0; step < 4000; ++step) {  // 40 s
      const size_t sent = Step(10).size();
      const i32 now_left = manager.Common()->GetQueuedCount(link);
      const i32 queued = std::max(now_left, 0) + static_cast<i32>(sent);  // before this step's sending
      if (queued > left && left > 0) ++topped_up;
      peak = std::max(peak, queued);
      left = std::max(now_left, 0);
      if (sent > 0) bursts_on_the_wire.push_back(sent);
    }
    ASSERT_EQ(manager.v_connection.size(), 1u) << "the link is kept";
    EXPECT_EQ(link->GetConnectState(), state);
    EXPECT_EQ(topped_up, 0) << "no burst on top of one still waiting";
    EXPECT_LE(peak, 1024);
    if (c.uplink == 0) {
      std::vector<size_t> expected = {8, 16, 32, 64, 128, 256, 512};
      expected.resize(30, 1024);
      EXPECT_EQ(bursts_on_the_wire, expected);
    } else {
      EXPECT_EQ(peak, 1024) << "whole bursts still go out";
    }
    link->Close();
    Step();
  }
}

// The peer's SYN may come while a burst still waits on a slow uplink: the
// pierces left of it go, so the SYN_ACK is the next datagram on the wire
// rather than one behind a burst.
TEST_F(Handshake, APeersSynDropsThePiercesStillWaitingBeforeItsSynAck) {
  manager.Relay()->local_host.SetNPATType(2);
  network.PaceSocket(manager.Common()->GetFD());
  network.PaceUplink(8000);
  RecordingConnection* link = manager.Accept(Peer());
  for (int step = 0; step < 1000 && manager.Common()->GetQueuedCount(link) < 512; ++step) Step(10);
  ASSERT_GE(manager.Common()->GetQueuedCount(link), 512);
  Deliver(FromPeer(Op::OP_SYN, AltHash()));
  ASSERT_EQ(link->GetConnectState(), ClientConnection::SENDING_SYN_ACK);
  EXPECT_EQ(manager.Common()->GetQueuedCount(link), -1);
  EXPECT_EQ(Ops(Step(10)), (std::vector<u8>{Op::OP_SYN_ACK}));
  Deliver(FromPeer(Op::OP_ACK));
  EXPECT_TRUE(link->IsConnectedNow());
}

TEST_F(Handshake, AWrongOrMissingAccountProofFailsTheConnect) {
  const std::vector<u8> proof = AltHash();
  std::vector<u8> wrong = proof;
  wrong[19] ^= 1;
  const std::vector<u8> short_proof(proof.begin(), proof.begin() + 19);
  for (const auto& bad : {wrong, short_proof}) {
    RecordingConnection* link = manager.Accept(Peer());
    EXPECT_FALSE(Offer(link, FromPeer(Op::OP_SYN, bad)));
    EXPECT_EQ(link->connect_results, (std::vector<bool>{false}));
    EXPECT_EQ(link->GetConnectState(), ClientConnection::PIERCING);
    link->Close();
    Step();
  }
  {
    // An empty SYN is a peer's zipper probe: ignored, and the real SYN that
    // follows still completes the handshake.
    RecordingConnection* link = manager.Accept(Peer());
    EXPECT_FALSE(Offer(link, FromPeer(Op::OP_SYN, {})));
    EXPECT_TRUE(link->connect_results.empty());
    EXPECT_TRUE(Offer(link, FromPeer(Op::OP_SYN, proof)));
    EXPECT_EQ(link->GetConnectState(), ClientConnection::SENDING_SYN_ACK);
    link->Close();
    Step();
  }
  // A SYN on a connected link is refused without a word.
  RecordingConnection* link = Connected();
  EXPECT_FALSE(Offer(link, FromPeer(Op::OP_SYN, AltHash())));
  EXPECT_EQ(link->connect_results, (std::vector<bool>{true}));
}

TEST_F(Handshake, EachOpIsTakenOnlyInItsStates) {
  RecordingConnection* piercing = manager.Accept(Peer());
  RecordingConnection* connected = Connected();
  RecordingConnection* proxied = manager.Accept(Peer());
  proxied->SetProxyOnly();
  struct Case {
    RecordingConnection* link;
    u8 op;
    bool taken;
  };
  const std::vector<Case> cases = {
      {piercing, Op::OP_ACK, false},         {piercing, Op::OP_SYN_ACK, false},
      {connected, Op::OP_SYN_ACK, false},    {piercing, Op::OP_FIN, false},
      {piercing, Op::OP_RAW_DATA, false},    {proxied, Op::OP_RAW_DATA, false},
      {piercing, Op::OP_KEEP_ALIVE, true},   {connected, Op::OP_KEEP_ALIVE, true},
      {proxied, Op::OP_PIERCE, true},        {connected, 99, true},
      {piercing, Op::OP_SEND_MSG_REQUEST, false}, {piercing, Op::OP_GAP_REPORT, false},
      {piercing, Op::OP_CHUNK_DATA, false},  {piercing, Op::OP_DONE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Offer(c.link, FromPeer(c.op, std::vector<u8>(40, 0))), c.taken) << int{c.op};
  }
  // A datagram that ends before its op byte is never taken.
  const std::vector<u8> header_only = FromPeer(0);
  EXPECT_FALSE(connected->OnReceive(Host(peer_external.GetSockAddr(), peer_internal.GetSockAddr(), 0),
                                    header_only.data() + 28, 0, manager.Common()));

  EXPECT_TRUE(Offer(connected, FromPeer(Op::OP_RAW_DATA, {1, 2, 3})));
  EXPECT_EQ(connected->raw, (std::vector<std::vector<u8>>{{1, 2, 3}}));
  EXPECT_EQ(piercing->GetConnectState(), ClientConnection::PIERCING);
}

TEST_F(Handshake, KeepAliveAfterFiveQuietSecondsAtMostOnePending) {
  RecordingConnection* link = Connected();
  // The last datagram left during the handshake step; five seconds on, one
  // keep-alive.
  EXPECT_TRUE(Step(4999).empty());
  EXPECT_EQ(Ops(Step(1)), (std::vector<u8>{Op::OP_KEEP_ALIVE}));
  EXPECT_TRUE(Step(4999).empty());

  // A socket that stalls: keep-alives do not pile up behind each other.
  network.writable = false;
  for (int i = 0; i < 10; ++i) Step(1000);
  EXPECT_EQ(manager.Common()->GetQueuedCount(link), 1);
  network.writable = true;
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_KEEP_ALIVE}));
}

TEST_F(Handshake, SixtySilentSecondsLoseTheLinkAndAnyDatagramRestartsThem) {
  RecordingConnection* link = Connected();
  Step(59999);
  // Any datagram from the peer counts, even one the link does not take.
  EXPECT_FALSE(Offer(link, FromPeer(Op::OP_ACK)));
  Step(59999);
  EXPECT_EQ(link->closing_calls, 0);
  Step(1);
  EXPECT_EQ(link->closing_calls, 1);
  Step(1);
  EXPECT_EQ(link->closing_calls, 2);  // until the owner closes

  link->close_on_closing = true;
  network.writable = false;  // the FIN leaves at once even so
  const auto sent = Step(1);
  EXPECT_EQ(Ops(sent), (std::vector<u8>{Op::OP_FIN}));
  EXPECT_TRUE(manager.v_connection.empty());
}

TEST_F(Handshake, CloseSendsFinOnlyOnAConnectedLink) {
  RecordingConnection* half = manager.Accept(Peer());
  Deliver(FromPeer(Op::OP_SYN, AltHash()));
  network.TakeSent();
  half->Close();
  EXPECT_TRUE(network.TakeSent().empty());
  EXPECT_TRUE(half->IsClosed());

  RecordingConnection* link = Connected();
  link->Close();
  EXPECT_EQ(Ops(network.TakeSent()), (std::vector<u8>{Op::OP_FIN}));
  Step();
  EXPECT_TRUE(manager.v_connection.empty());
}

TEST_F(Handshake, TheCameraClosesWhenThePeerSendsFin) {
  RecordingConnection* link = Connected();
  link->close_on_closing = true;
  Deliver(FromPeer(Op::OP_FIN));
  EXPECT_EQ(link->closing_calls, 1);
  EXPECT_TRUE(link->IsClosed());
}

TEST_F(Handshake, APeersNewAddressIsAdoptedOnlyFromADatagramThatIsTaken) {
  RecordingConnection* link = Connected();
  const Address moved(0x7F000001, 7005);
  // Refused (an ACK on a connected link): the link keeps its address.
  EXPECT_FALSE(Offer(link, FromPeer(Op::OP_ACK), &moved));
  EXPECT_EQ(link->m_remote.GetExternal().GetPort(), 7000);
  // Taken: the new port is adopted and used.
  EXPECT_TRUE(Offer(link, FromPeer(Op::OP_KEEP_ALIVE), &moved));
  EXPECT_EQ(link->m_remote.GetExternal().GetPort(), 7005);
  link->SendKeepAlive();
  const auto sent = Step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.GetPort(), 7005);
  // A sender on another network is another peer altogether.
  const Address elsewhere(0x08080808, 7000);
  EXPECT_FALSE(Offer(link, FromPeer(Op::OP_KEEP_ALIVE), &elsewhere));
  EXPECT_EQ(link->m_remote.GetExternal().ToString(), "127.0.0.1:7005");
}

TEST_F(Handshake, EveryPacketHasItsWireSizeAndCommonHeader) {
  RecordingConnection* link = Connected();
  struct Case {
    const char* name;
    std::function<void()> send;
    u8 op;
    size_t size;
  };
  const ByteBuffer raw(100);
  const std::vector<Case> cases = {
      {"pierce", [&] { link->SendPierce(30); }, Op::OP_PIERCE, 29},
      {"syn", [&] { link->SendSyn(30); }, Op::OP_SYN, 49},
      {"syn ack", [&] { link->SendSynAck(); }, Op::OP_SYN_ACK, 29},
      {"ack", [&] { link->SendAck(); }, Op::OP_ACK, 29},
      {"keep-alive", [&] { link->SendKeepAlive(); }, Op::OP_KEEP_ALIVE, 29},
      {"raw data", [&] { link->SendDatagram(raw); }, Op::OP_RAW_DATA, 129},
      {"largest raw data", [&] { link->SendDatagram(ByteBuffer(1507)); }, Op::OP_RAW_DATA, 1536},
      {"message request", [&] { link->SendMessage(ByteBuffer(3000)); }, Op::OP_SEND_MSG_REQUEST, 57},
      {"empty gap report", [&] { link->SendGapReport(); }, Op::OP_GAP_REPORT, 53},
      {"last chunk", [&] { link->SendChunkData(2); }, Op::OP_CHUNK_DATA, 53 + 952},
      {"chunk", [&] { link->SendChunkData(0); }, Op::OP_CHUNK_DATA, 53 + 1024},
      {"done", [&] { link->SendDone(); }, Op::OP_DONE, 49},
      {"fin", [&] { link->SendFin(); }, Op::OP_FIN, 29},
  };
  u8 camera_address[8];
  manager.Common()->GetLocalAddress().Serialize(camera_address);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    const auto sent = Step();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), c.size);
    EXPECT_EQ(sent[0].bytes[28], c.op);
    EXPECT_EQ(0, std::memcmp(sent[0].bytes.data(), manager.m_account_key.Data(), 20));
    EXPECT_EQ(0, std::memcmp(sent[0].bytes.data() + 20, camera_address, 8));
  }
  // A raw datagram that does not fit is refused.
  link->SendDatagram(ByteBuffer(1508));
  EXPECT_TRUE(Step().empty());
}

TEST_F(Handshake, OutgoingLinkToAPorterGoesStraightToSyn) {
  auto* link = new RecordingConnection(manager.Common(), &manager);
  manager.v_connection.push_back(link);
  link->Connect(Peer(255));
  EXPECT_EQ(link->GetConnectState(), ClientConnection::SENDING_SYN);
  EXPECT_TRUE(link->connect_requests.empty());
  EXPECT_TRUE(Step(999).empty());
  const auto sent = Step(1);
  ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_SYN}));
  EXPECT_EQ(std::vector<u8>(sent[0].bytes.begin() + 29, sent[0].bytes.end()), AltHash());

  Deliver(FromPeer(Op::OP_SYN_ACK));
  EXPECT_TRUE(link->IsConnectedNow());
  EXPECT_EQ(link->outgoing_results, (std::vector<bool>{true}));
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_ACK}));
}

TEST_F(Handshake, OutgoingLinkAsksTheRelayThenSynsOnItsAnswer) {
  auto* link = new RecordingConnection(manager.Common(), &manager);
  manager.v_connection.push_back(link);
  link->Connect(Peer(1), 3);
  ASSERT_EQ(link->connect_requests.size(), 1u);
  EXPECT_EQ(link->connect_requests[0].port, 0);
  EXPECT_EQ(link->connect_requests[0].socket, manager.Common());
  EXPECT_TRUE(Step().empty());

  EXPECT_FALSE(link->OnConnectResponse(Host(Address(0x08080808, 1).GetSockAddr())));  // someone else
  EXPECT_TRUE(link->OnConnectResponse(Peer(1)));
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_SYN}));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Ops(Step(1000)), (std::vector<u8>{Op::OP_SYN}));
  EXPECT_TRUE(link->outgoing_results.empty());
  EXPECT_TRUE(Step(1000).empty());
  EXPECT_EQ(link->outgoing_results, (std::vector<bool>{false}));
}

TEST_F(Handshake, ZipperProbesGoFromTheManagersExtraSockets) {
  manager.Relay()->local_host.SetNPATType(3);
  manager.zipper_sockets_to_offer = 5;
  auto* link = new RecordingConnection(manager.Common(), &manager);
  manager.v_connection.push_back(link);
  link->Connect(Peer(1));
  ASSERT_TRUE(link->OnConnectResponse(Peer(1)));
  EXPECT_EQ(link->GetConnectState(), ClientConnection::SENDING_ZIPPER_PACKETS);
  const auto sent = network.TakeSent();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(sent[i].bytes.size(), 29u);
      EXPECT_EQ(sent[i].bytes[28], Op::OP_SYN);
      EXPECT_TRUE(sent[i].to.Equals(peer_external));
    } else {
      EXPECT_EQ(sent[i].bytes.size(), 69u);
      EXPECT_EQ(sent[i].bytes[48], 34);
      EXPECT_EQ(ReadBig32(sent[i].bytes, 65), i / 2);
      EXPECT_EQ(sent[i].to.GetPort(), 12613);
    }
  }
  // Without extra sockets nothing is sent; a pierce on any socket moves the
  // link on to SYN.
  Step(3000);
  EXPECT_TRUE(network.TakeSent().empty());
  Offer(link, FromPeer(Op::OP_PIERCE));
  EXPECT_EQ(link->GetConnectState(), ClientConnection::SENDING_SYN);
}

}  // namespace
