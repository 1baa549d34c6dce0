// FakeRelayServer: one relay server for tests, written from the description
// of the servers' side of the relay protocol. It shares no code with the
// camera's relay connection - its own datagram layouts, its own Address and
// Host bytes - so that a misreading cannot hide on both ends. Tests run two
// of them, as the camera expects.
//
// What it does, as a relay server must: answers a ping with a pong that
// tells the camera its public and internal Address and a NAT class the test
// chooses; answers keep-alives and push notifications; listens for port
// probes on a second socket one port above its own; announces viewers to the
// registered camera with pierce and porter requests (a porter request names
// a third socket of its own, where the porter response arrives). It records
// every datagram it reads.
//
// It runs either on real UDP sockets on 127.0.0.1 or, given the simulated
// network, on that network's sockets.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

class FakeNetwork;

class FakeRelayServer {
 public:
  using Bytes = std::vector<uint8_t>;

  enum SocketKind { kMain = 0, kProbe = 1, kPorter = 2 };

  // One datagram read, with the socket it arrived on.
  struct Datagram {
    SocketKind socket = kMain;
    sockaddr_in from{};
    Bytes bytes;
    // The op of a datagram from the camera (offset 48), or -1 when too short.
    int Op() const { return bytes.size() > 48 ? bytes[48] : -1; }
  };
  // A peer as the relay describes it: its public endpoint and the endpoint
  // of its own socket.
  struct PeerHost {
    sockaddr_in external{};
    sockaddr_in internal{};
  };
  // A TCP proxy offered with an announcement.
  struct Proxy {
    sockaddr_in address{};
    uint8_t private_flag = 0;
    Bytes key;  // 20 bytes
  };

  // network null: real sockets on 127.0.0.1.
  explicit FakeRelayServer(FakeNetwork* network = nullptr);
  ~FakeRelayServer();
  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;

  // Binds the main socket at port (0: any port whose next port is free too),
  // the probe socket at port + 1 and the porter socket anywhere.
  bool Open(uint16_t port = 0);
  uint16_t Port() const { return m_ports[kMain]; }
  uint16_t PorterPort() const { return m_ports[kPorter]; }
  sockaddr_in SocketAddress() const;
  // "127.0.0.1:port", as the "RelayServers" setting names it.
  std::string Endpoint() const;

  // Reads and answers every datagram waiting on the three sockets. With
  // real sockets, waits up to wait_ms for the first. Returns how many came.
  int Step(int wait_ms = 0);
  // The datagrams read so far, oldest first; Take also forgets them.
  std::vector<Datagram> Take();

  // The camera as its last ping registered it: where its datagrams come
  // from, its key and session nonce, and the Address its header named.
  bool Registered() const { return m_registered; }
  sockaddr_in Camera() const { return m_camera; }
  sockaddr_in CameraInternal() const { return m_camera_internal; }
  Bytes Nonce() const { return m_nonce; }

  // Behaviour.
  uint8_t pong_npat = 2;
  bool answer_pings = true;
  bool answer_keep_alives = true;
  bool answer_pushes = true;
  uint8_t push_no_tokens = 0;  // the flag of every push answer
  // When set, pongs report this internal Address instead of the one the
  // ping named.
  bool override_internal = false;
  sockaddr_in pong_internal{};

  // Announcements to the registered camera, from the main socket. False
  // when no camera is registered yet.
  bool SendPierceRequest(const PeerHost& viewer, uint8_t npat, const std::vector<Proxy>& proxies,
                         const Bytes& token);
  // Names the porter socket's port.
  bool SendPorterRequest(const PeerHost& viewer, const std::vector<Proxy>& proxies, const Bytes& token);
  bool SendZipperGapPort(const PeerHost& viewer);
  bool SendPortProbeRequest();
  // op and payload behind the registered camera's key and nonce.
  bool SendToCamera(uint8_t op, const Bytes& payload);
  // Any bytes, as one datagram to the registered camera.
  bool SendRawToCamera(const Bytes& bytes);

  // Wire helpers, for tests that build datagrams of their own.
  static void PutAddress(Bytes* out, const sockaddr_in& address);
  static void PutPeer(Bytes* out, const PeerHost& peer);
  static void PutBig32(Bytes* out, uint32_t value);

 private:
  int OpenSocket(uint16_t port, uint16_t* bound);
  void CloseSocket(int fd);
  long ReceiveOne(int fd, uint8_t* buffer, size_t capacity, sockaddr_in* from);
  void SendTo(const Bytes& bytes, const sockaddr_in& to);
  void Answer(const Datagram& datagram);
  Bytes ReplyHeader(const Bytes& request, uint8_t op) const;

  FakeNetwork* m_network;
  int m_fds[3] = {-1, -1, -1};
  uint16_t m_ports[3] = {0, 0, 0};
  std::vector<Datagram> m_received;

  bool m_registered = false;
  sockaddr_in m_camera{};
  sockaddr_in m_camera_internal{};
  Bytes m_key;
  Bytes m_nonce;
};
