// A camera-side connection manager on the simulated network, and a peer
// played by the test itself: the test builds the peer's datagrams byte by
// byte and reads what the camera side sends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/ClientConnection.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeNetwork.h"
#include "tests/support/RecordingManager.h"

class LinkFixture : public ::testing::Test {
 protected:
  using Op = ClientConnection::ClientOps;
  using Sent = FakeNetwork::Sent;

  // The peer as the relay announces it: datagrams come from peer_external;
  // its own socket is peer_internal.
  Host Peer(u32 npat = 1) const {
    return Host(peer_external.GetSockAddr(), peer_internal.GetSockAddr(), npat);
  }
  u16 CameraPort() { return manager.Common()->GetLocalPort(); }

  static std::vector<u8> Big32(u32 v) {
    return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
  }
  static void Append(std::vector<u8>* to, const std::vector<u8>& bytes) {
    to->insert(to->end(), bytes.begin(), bytes.end());
  }
  static u32 ReadBig32(const std::vector<u8>& bytes, size_t at) {
    return (u32{bytes[at]} << 24) | (u32{bytes[at + 1]} << 16) | (u32{bytes[at + 2]} << 8) | bytes[at + 3];
  }
  std::vector<u8> AltHash() const {
    return std::vector<u8>(manager.m_alt_account_hash.Data(), manager.m_alt_account_hash.Data() + 20);
  }

  // A datagram of the peer: account key, its socket Address, op, payload.
  std::vector<u8> FromPeer(u8 op, const std::vector<u8>& payload = {}) const {
    std::vector<u8> bytes(manager.m_account_key.Data(), manager.m_account_key.Data() + 20);
    u8 address[8];
    peer_internal.Serialize(address);
    bytes.insert(bytes.end(), address, address + 8);
    bytes.push_back(op);
    Append(&bytes, payload);
    return bytes;
  }
  // Hands a datagram to the manager as its socket would.
  void Deliver(const std::vector<u8>& bytes, const Address& from) {
    manager.OnPacket(from, bytes.data(), static_cast<u32>(bytes.size()), manager.Common());
  }
  void Deliver(const std::vector<u8>& bytes) { Deliver(bytes, peer_external); }
  // Offers one datagram (from the op byte on) to a connection directly.
  bool Offer(ClientConnection* connection, const std::vector<u8>& datagram, const Address* from = nullptr) {
    const Host sender((from != nullptr ? *from : peer_external).GetSockAddr(), peer_internal.GetSockAddr(), 0);
    return connection->OnReceive(sender, datagram.data() + 28, static_cast<u32>(datagram.size() - 28),
                                 manager.Common());
  }
  // Moves the clock, runs one manager step and returns what left.
  std::vector<Sent> Step(long ms = 0) {
    clock.AdvanceMs(ms);
    manager.Process();
    return network.TakeSent();
  }
  static std::vector<u8> Ops(const std::vector<Sent>& sent) {
    std::vector<u8> ops;
    for (const Sent& s : sent) ops.push_back(s.bytes.size() > 28 ? s.bytes[28] : 0xFF);
    return ops;
  }
  // Accepts the peer and completes the handshake.
  RecordingConnection* Connected() {
    RecordingConnection* connection = manager.Accept(Peer());
    Offer(connection, FromPeer(Op::OP_SYN, AltHash()));
    Step();
    Offer(connection, FromPeer(Op::OP_ACK));
    EXPECT_TRUE(connection->IsConnectedNow());
    network.TakeSent();
    return connection;
  }

  // Settings the links read ("PortRangeSet") live in memory.
  struct ScopedStore {
    ScopedStore() { SetCurrentSettingsStore(SettingsStore::InMemory()); }
    ~ScopedStore() { SetCurrentSettingsStore(nullptr); }
  } scoped_store;
  FakeClock clock;
  ScopedClock scoped_clock{clock};
  FakeNetwork network;
  ScopedSocketApi scoped_api{network};
  RecordingManager manager{"viewer@example.com", "secret"};
  const Address peer_external{0x7F000001, 7000};
  const Address peer_internal{0x0A000002, 7000};
};
