/*
 * Plays the relay servers over either the FakeNetwork or real loopback sockets, chosen by whether
 * a network pointer was given. Open binds three sockets: a main port, the port just above it for
 * probes, and a porter port. Step drains all three and records every datagram for Take; only those
 * reaching the main socket are answered, and only pings, keep-alives and pushes. A ping registers
 * the camera and stores its key and nonce, which SendToCamera puts in front of every request the
 * server starts, so those requests return false until a ping has arrived.
 */
#include "tests/support/FakeRelayServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/FakeNetwork.h"
#include "tests/support/LoopbackAddress.h"

namespace {

// Ops of the relay protocol, as the servers' side knows them.
constexpr uint8_t kPing = 0, kPong = 1, kKeepAlive = 2, kPortProbeRequest = 5, kPierceRequest = 32,
                  kZipperGapPort = 35, kPorterRequest = 48, kPush = 80, kPushOk = 81;
// Datagrams from the camera: key, nonce, the sending socket's Address, op.
constexpr size_t kCameraHeader = 49;

}  // namespace

FakeRelayServer::FakeRelayServer(FakeNetwork* network) : m_network(network) {}

FakeRelayServer::~FakeRelayServer() {
  // CloseSocket passes over negative descriptors.
  for (int fd : m_fds) CloseSocket(fd);
}

int FakeRelayServer::OpenSocket(uint16_t port, uint16_t* bound) {
  if (m_network != nullptr) {
    const int fd = m_network->OpenDatagram();
    // Errors from the simulated network are negative errno values; both paths fold every failure
    // into -1.
    if (fd < 0) return -1;
    sockaddr_in address{};
    if (m_network->Bind(fd, port) < 0 || m_network->GetLocalAddress(fd, &address) < 0) {
      m_network->CloseDescriptor(fd);
      return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
  }
  // Opened non-blocking, so neither sends nor reads on it can hold up a test.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(port);
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

void FakeRelayServer::CloseSocket(int fd) {
  if (fd < 0) return;
  if (m_network != nullptr) {
    m_network->CloseDescriptor(fd);
  } else {
    close(fd);
  }
}

bool FakeRelayServer::Open(uint16_t port) {
  // A main port whose next port is free as well: a few tries when the
  // system chooses.
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t main_port = 0;
    const int main_fd = OpenSocket(port, &main_port);
    if (main_fd < 0) return false;
    uint16_t probe_port = 0;
    // At 65535 there is no next port, so the probe counts as failed.
    const int probe_fd = main_port < 0xFFFF ? OpenSocket(static_cast<uint16_t>(main_port + 1), &probe_port) : -1;
    if (probe_fd < 0) {
      CloseSocket(main_fd);
      // A fixed port that fails ends the attempt at once; only a system-chosen main port is
      // retried, up to 50 times.
      if (port != 0) return false;
      continue;
    }
    // The simulated network hands out ports in turn and may offer the one
    // just taken by the probe socket: a few tries.
    uint16_t porter_port = 0;
    int porter_fd = -1;
    // Each failed try leaves nothing open, because OpenSocket closes its socket when bind or the
    // address read fails.
    for (int i = 0; i < 10 && porter_fd < 0; ++i) porter_fd = OpenSocket(0, &porter_port);
    if (porter_fd < 0) {
      CloseSocket(main_fd);
      CloseSocket(probe_fd);
      return false;
    }
    m_fds[kMain] = main_fd;
    m_fds[kProbe] = probe_fd;
    m_fds[kPorter] = porter_fd;
    m_ports[kMain] = main_port;
    m_ports[kProbe] = probe_port;
    m_ports[kPorter] = porter_port;
    return true;
  }
  return false;
}

sockaddr_in FakeRelayServer::SocketAddress() const { return LoopbackAddress(Port()); }

std::string FakeRelayServer::Endpoint() const { return "127.0.0.1:" + std::to_string(Port()); }

// An empty socket gives a negative result on both paths: -EAGAIN from the simulated network, -1
// from recvfrom.
long FakeRelayServer::ReceiveOne(int fd, uint8_t* buffer, size_t capacity, sockaddr_in* from) {
  if (m_network != nullptr) {
    uint32_t to_ip = 0;
    return static_cast<long>(m_network->Receive(fd, buffer, static_cast<uint32_t>(capacity), from, &to_ip));
  }
  socklen_t size = sizeof(*from);
  return static_cast<long>(
      recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &size));
}

void FakeRelayServer::SendTo(const Bytes& bytes, const sockaddr_in& to) {
  if (m_network != nullptr) {
    // Every datagram the server sends leaves from the main socket, so the camera sees it come from
    // the relay's main port.
    m_network->SendTo(m_fds[kMain], bytes.data(), static_cast<uint32_t>(bytes.size()), to);
    return;
  }
  sendto(m_fds[kMain], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

int FakeRelayServer::Step(int wait_ms) {
  // Only real sockets are polled, and poll's result is ignored, because each socket is drained
  // below in any case.
  if (m_network == nullptr && wait_ms > 0) {
    pollfd entries[3];
    for (int i = 0; i < 3; ++i) entries[i] = pollfd{m_fds[i], POLLIN, 0};
    poll(entries, 3, wait_ms);
  }
  int count = 0;
  for (int kind = kMain; kind <= kPorter; ++kind) {
    if (m_fds[kind] < 0) continue;
    // Bounded: a flood cannot keep a test in here.
    for (int i = 0; i < 10000; ++i) {
      uint8_t buffer[2048];
      Datagram datagram;
      datagram.socket = static_cast<SocketKind>(kind);
      const long got = ReceiveOne(m_fds[kind], buffer, sizeof(buffer), &datagram.from);
      // Any negative result, an empty socket included, ends the drain of this socket.
      if (got < 0) break;
      // Datagrams are cut to the 2048-byte buffer.
      datagram.bytes.assign(buffer, buffer + got);
      ++count;
      // Answering comes before recording, and datagrams on the probe and porter sockets are only
      // recorded.
      if (kind == kMain) Answer(datagram);
      m_received.push_back(std::move(datagram));
    }
  }
  return count;
}

std::vector<FakeRelayServer::Datagram> FakeRelayServer::Take() {
  std::vector<Datagram> taken;
  taken.swap(m_received);
  return taken;
}

void FakeRelayServer::PutBig32(Bytes* out, uint32_t value) {
  // Most significant byte first: 0x01020304 gives 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void FakeRelayServer::PutAddress(Bytes* out, const sockaddr_in& address) {
  // The IP goes in as stored, already in network order, followed by the port widened to four
  // big-endian bytes: port 8000 gives 00 00 1F 40.
  const auto* ip = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
  out->insert(out->end(), ip, ip + 4);
  PutBig32(out, ntohs(address.sin_port));
}

void FakeRelayServer::PutPeer(Bytes* out, const PeerHost& peer) {
  PutAddress(out, peer.external);
  PutAddress(out, peer.internal);
}

FakeRelayServer::Bytes FakeRelayServer::ReplyHeader(const Bytes& request, uint8_t op) const {
  // Copies bytes 0 to 39, so the request must hold at least 40; Answer checks for 49 before
  // calling.
  Bytes reply(request.begin(), request.begin() + 40);  // the camera's key and nonce
  reply.push_back(op);
  return reply;
}

void FakeRelayServer::Answer(const Datagram& datagram) {
  const Bytes& bytes = datagram.bytes;
  if (bytes.size() < kCameraHeader) return;
  // The Address the camera's header names for its socket.
  sockaddr_in internal{};
  internal.sin_family = AF_INET;
  // The camera names its socket by four IP bytes at 40 and a big-endian port at 46 and 47; bytes
  // 44 and 45 are not read. Bytes 1F and 40 give port 8000.
  std::memcpy(&internal.sin_addr.s_addr, bytes.data() + 40, 4);
  internal.sin_port = htons(static_cast<uint16_t>(bytes[46] << 8 | bytes[47]));
  const PeerHost seen{datagram.from, internal};

  switch (bytes[48]) {
    case kPing: {
      m_registered = true;
      // Each ping registers again, so the latest source address, key and nonce replace the earlier
      // ones.
      m_camera = datagram.from;
      m_camera_internal = internal;
      m_key.assign(bytes.begin(), bytes.begin() + 20);
      m_nonce.assign(bytes.begin() + 20, bytes.begin() + 40);
      if (!answer_pings) return;
      Bytes pong = ReplyHeader(bytes, kPong);
      // The external half is the source address as seen here; the internal half is the header's
      // address unless a test overrides it.
      PutPeer(&pong, PeerHost{datagram.from, override_internal ? pong_internal : internal});
      pong.push_back(pong_npat);
      SendTo(pong, datagram.from);
      return;
    }
    case kKeepAlive: {
      if (!answer_keep_alives) return;
      Bytes reply = ReplyHeader(bytes, kKeepAlive);
      PutPeer(&reply, seen);
      SendTo(reply, datagram.from);
      return;
    }
    case kPush: {
      if (!answer_pushes) return;
      Bytes reply = ReplyHeader(bytes, kPushOk);
      // One byte follows the op, taken from push_no_tokens.
      reply.push_back(push_no_tokens);
      SendTo(reply, datagram.from);
      return;
    }
    default:
      return;  // recorded only
  }
}

bool FakeRelayServer::SendRawToCamera(const Bytes& bytes) {
  // Registration is needed only to know where the camera is; the bytes are sent as given.
  if (!m_registered) return false;
  SendTo(bytes, m_camera);
  return true;
}

bool FakeRelayServer::SendToCamera(uint8_t op, const Bytes& payload) {
  if (!m_registered) return false;
  // The stored 20-byte key, the 20-byte nonce, then the op and payload: a 41-byte header that
  // carries no socket address.
  Bytes datagram = m_key;
  datagram.insert(datagram.end(), m_nonce.begin(), m_nonce.end());
  datagram.push_back(op);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return SendRawToCamera(datagram);
}

namespace {

void PutProxies(FakeRelayServer::Bytes* out, const std::vector<FakeRelayServer::Proxy>& proxies,
                const FakeRelayServer::Bytes& token) {
  // The count takes one byte. Each proxy then takes 29 bytes: address (4 IP, 4 port), flag, and
  // key padded with zeros or cut to 20. A 20-byte token follows only when there is at least one
  // proxy.
  out->push_back(static_cast<uint8_t>(proxies.size()));
  for (const FakeRelayServer::Proxy& proxy : proxies) {
    FakeRelayServer::PutAddress(out, proxy.address);
    out->push_back(proxy.private_flag);
    FakeRelayServer::Bytes key = proxy.key;
    key.resize(20);
    out->insert(out->end(), key.begin(), key.end());
  }
  if (!proxies.empty()) {
    FakeRelayServer::Bytes padded = token;
    padded.resize(20);
    out->insert(out->end(), padded.begin(), padded.end());
  }
}

}  // namespace

bool FakeRelayServer::SendPierceRequest(const PeerHost& viewer, uint8_t npat, const std::vector<Proxy>& proxies,
                                        const Bytes& token) {
  Bytes payload;
  PutPeer(&payload, viewer);
  // The viewer's npat byte follows its two addresses and comes before the proxy list.
  payload.push_back(npat);
  PutProxies(&payload, proxies, token);
  return SendToCamera(kPierceRequest, payload);
}

bool FakeRelayServer::SendPorterRequest(const PeerHost& viewer, const std::vector<Proxy>& proxies,
                                        const Bytes& token) {
  Bytes payload;
  // The porter port leads as four big-endian bytes, before the viewer's addresses.
  PutBig32(&payload, PorterPort());
  PutPeer(&payload, viewer);
  PutProxies(&payload, proxies, token);
  return SendToCamera(kPorterRequest, payload);
}

bool FakeRelayServer::SendZipperGapPort(const PeerHost& viewer) {
  Bytes payload;
  PutPeer(&payload, viewer);
  return SendToCamera(kZipperGapPort, payload);
}

// No payload: the datagram is the 41-byte header alone.
bool FakeRelayServer::SendPortProbeRequest() { return SendToCamera(kPortProbeRequest, {}); }
