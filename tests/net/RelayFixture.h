// A camera's relay connection on the simulated network, with two fake relay
// servers and a manager that records what the relay connection asks of it.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Utilities.h"
#include "net/ConnectionManager.h"
#include "net/ProxyInfo.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeNetwork.h"
#include "tests/support/FakeRelayServer.h"
#include "tests/support/RecordingManager.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TempSettings.h"

// A manager built the way the camera's is - keys from a login and password,
// a common socket, a relay connection over it - whose hooks record their
// calls. With accept_connections it also accepts each announced viewer on a
// peer connection over the common socket.
class RelayTestManager : public ConnectionManager {
 public:
  // One recorded hook call. had_token tells a null token apart from an empty one that was passed.
  struct Call {
    Host host;
    Host server;
    std::vector<ProxyInfo> proxies;
    ByteBuffer token;
    bool had_token = false;
  };

  // The account key is the SHA-1 of login followed by password; the alternate hash is the SHA-1 of
  // password followed by login. The base class's common-socket and server pointers alias objects
  // owned by this class's unique_ptrs.
  RelayTestManager(const std::string& login, const std::string& password, u32 camera, u8 source_mode)
      : m_camera(camera) {
    u8 digest[20];
    const std::string forward = login + password;
    const std::string backward = password + login;
    ComputeSha1(digest, forward.data(), static_cast<u32>(forward.size()));
    m_account_key.Set(digest, 20);
    ComputeSha1(digest, backward.data(), static_cast<u32>(backward.size()));
    m_alt_account_hash.Set(digest, 20);
    m_socket = std::make_unique<ManagerSocket>(this);
    m_socket->Create(0);
    m_common_socket = m_socket.get();
    m_relay = std::make_unique<ServerConnection>(m_socket.get(), this, source_mode);
    m_server = m_relay.get();
  }
  // CloseAll runs while the socket and relay still exist. Afterwards the members are destroyed in
  // reverse order, so the relay connection goes before the socket it was built on.
  ~RelayTestManager() override {
    CloseAll();
    m_server = nullptr;
    m_common_socket = nullptr;
  }

  void ConnectToHost(const Host& peer, const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) override {
    connects.push_back(Record(peer, Host(), proxies, token));
  }
  // on_accept runs before any connection is created. With accept_connections set, a
  // RecordingConnection on the common socket is added to v_connection and accepts the remote.
  void AcceptConnection(const Host& remote, const Host& server, const std::vector<ProxyInfo>* proxies,
                        const ByteBuffer* token) override {
    accepted.push_back(Record(remote, server, proxies, token));
    if (on_accept) on_accept();
    if (accept_connections) {
      auto* connection = new RecordingConnection(m_common_socket, this);
      v_connection.push_back(connection);
      connection->Accept(remote);
    }
  }
  // Records the call and refuses every unlisted response.
  bool OnUnlistedConnectResponse(const Host& peer, const ByteBuffer* token) override {
    unlisted.push_back(Record(peer, Host(), nullptr, token));
    return false;
  }
  void FindConnection(const Host& host) override { found.push_back(host); }
  USocket* CreateZipperSocket() override { return nullptr; }
  u32 GetCameraIndex() const override { return m_camera; }
  // The out-parameters are written only when public_proxy_idle is set.
  bool GetIdlePublicProxy(u32* port, ByteBuffer* key) const override {
    if (!public_proxy_idle) return false;
    *port = public_proxy_port;
    *key = public_proxy_key;
    return true;
  }

  ServerConnection* Relay() { return m_relay.get(); }
  ManagerSocket* Common() { return m_socket.get(); }

  std::vector<Call> accepted;
  std::vector<Call> connects;
  std::vector<Call> unlisted;
  std::vector<Host> found;
  std::function<void()> on_accept;
  bool accept_connections = false;
  bool public_proxy_idle = false;
  u32 public_proxy_port = 0;
  ByteBuffer public_proxy_key;

 private:
  // A null proxy list or token leaves the Call's default empty value, and had_token stays false.
  static Call Record(const Host& host, const Host& server, const std::vector<ProxyInfo>* proxies,
                     const ByteBuffer* token) {
    Call call;
    call.host = host;
    call.server = server;
    if (proxies != nullptr) call.proxies = *proxies;
    if (token != nullptr) {
      call.token = *token;
      call.had_token = true;
    }
    return call;
  }

  u32 m_camera;
  std::unique_ptr<ManagerSocket> m_socket;
  std::unique_ptr<ServerConnection> m_relay;
};

class RelayFixture : public ::testing::Test {
 protected:
  using Bytes = std::vector<u8>;
  using Sent = FakeNetwork::Sent;
  using Ops = ServerConnection::ServerOps;

  // Relay addresses are reset and both fake servers opened, and their endpoints are stored under
  // RelayServers. Start can then build a manager that reads them.
  void SetUp() override {
    ResetRelayServerAddressesForTesting();
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    ConfigureRelays({first.Endpoint(), second.Endpoint()});
  }
  // The manager is destroyed before the addresses are reset, while the fake network and clock
  // members still exist.
  void TearDown() override {
    manager.reset();
    ResetRelayServerAddressesForTesting();
  }

  void ConfigureRelays(const std::vector<std::string>& servers) {
    SettingsValue::Array texts;
    for (const std::string& server : servers) texts.emplace_back(server);
    ASSERT_TRUE(temp.Store().Set("RelayServers", texts));
  }
  void Start(u32 camera = 0, u8 source_mode = 1) {
    manager = std::make_unique<RelayTestManager>("cam@example.com", "secret", camera, source_mode);
  }
  ServerConnection& Relay() { return *manager->Relay(); }

  // Moves the clock, then runs the camera side and both servers until their
  // exchange settles (a few rounds without the clock moving, as the camera's
  // loop would within a millisecond). Returns what the camera side sent.
  std::vector<Sent> Step(long ms = 0) {
    // Three rounds at one clock value let a request, its answer and the reply to that answer all
    // happen within one step.
    clock.AdvanceMs(ms);
    for (int round = 0; round < 3; ++round) {
      manager->Process();
      first.Step();
      second.Step();
    }
    return CameraSent();
  }
  // What left the camera side's sockets (the servers' answers left out).
  std::vector<Sent> CameraSent() {
    std::vector<Sent> camera;
    for (Sent& sent : network.TakeSent()) {
      const u16 port = sent.from.GetPort();
      // Anything sent from either server's port counts as a server answer and is dropped.
      // Everything else counts as camera traffic.
      if (port != first.Port() && port != second.Port()) camera.push_back(std::move(sent));
    }
    return camera;
  }
  // Starts the camera and lets it register with both servers.
  void StartRegistered(u32 camera = 0) {
    // Two steps are enough for registration with both servers. Take then clears what the servers
    // read, so later checks see only new datagrams.
    Start(camera);
    Step();
    Step();
    ASSERT_TRUE(first.Registered());
    ASSERT_TRUE(second.Registered());
    first.Take();
    second.Take();
  }

  static std::vector<int> OpsOf(const std::vector<FakeRelayServer::Datagram>& datagrams) {
    std::vector<int> ops;
    for (const auto& datagram : datagrams) ops.push_back(datagram.Op());
    return ops;
  }
  static std::vector<Sent> WithOp(const std::vector<Sent>& sent, u8 op) {
    std::vector<Sent> matching;
    for (const Sent& s : sent) {
      // The size check keeps index 48 in range, so shorter datagrams are skipped rather than read
      // past their end.
      if (s.bytes.size() > 48 && s.bytes[48] == op) matching.push_back(s);
    }
    return matching;
  }
  // Reads a big-endian u32: the bytes 00 00 30 39 give 12345.
  static u32 Big32(const Bytes& bytes, size_t at) {
    return (u32{bytes[at]} << 24) | (u32{bytes[at + 1]} << 16) | (u32{bytes[at + 2]} << 8) | bytes[at + 3];
  }
  static sockaddr_in Endpoint(const char* ip, u16 port) {
    // The zero-initialized sockaddr stays all zero in its address if inet_pton rejects the text;
    // the port is stored in network order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    address.sin_port = htons(port);
    return address;
  }
  Address FirstAddress() const { return Address(0x7F000001, first.Port()); }
  Address SecondAddress() const { return Address(0x7F000001, second.Port()); }
  // A datagram as a relay server sends it, for this session.
  Bytes FromRelay(u8 op, const Bytes& payload = {}) const {
    // Layout: the 20-byte account key, then the first server's nonce, the op and the payload. The
    // first server's nonce is used even for datagrams offered as coming from the second server.
    Bytes bytes(manager->m_account_key.Data(), manager->m_account_key.Data() + 20);
    const Bytes nonce = first.Nonce();
    bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    bytes.push_back(op);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  bool Offer(const Bytes& bytes, const Address& from) {
    // Feeds the datagram straight to the relay connection and returns whether it accepted it,
    // without running a step.
    return Relay().OnReceive(from, bytes.data(), static_cast<u32>(bytes.size()));
  }

  TempSettings temp;
  // The clock, random source, network and posts are scoped before the servers and manager are
  // built. Because they are declared first, they are destroyed last.
  FakeClock clock;
  ScopedClock scoped_clock{clock};
  // A fixed seed makes the random choices repeat from run to run.
  SeededRandom random{20240305};
  ScopedRandom scoped_random{random};
  FakeNetwork network;
  ScopedSocketApi scoped_api{network};
  ScopedPosts posts;
  FakeRelayServer first{&network};
  FakeRelayServer second{&network};
  std::unique_ptr<RelayTestManager> manager;
};
