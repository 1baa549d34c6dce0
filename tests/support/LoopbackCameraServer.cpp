#include "tests/support/LoopbackCameraServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

sockaddr_in LoopbackAddress(u16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

u16 BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(address.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choice.
int BoundLoopbackSocket(bool nonBlocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const sockaddr_in address = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

std::string LoopbackUrl(u16 port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

LoopbackCameraServer::Script& LoopbackCameraServer::Script::Send(std::string bytes, size_t slice) {
  m_steps.push_back({Kind::kSend, std::move(bytes), slice});
  return *this;
}

LoopbackCameraServer::Script& LoopbackCameraServer::Script::Hold() {
  m_steps.push_back({Kind::kHold, {}, 0});
  return *this;
}

LoopbackCameraServer::Script& LoopbackCameraServer::Script::Close() {
  m_steps.push_back({Kind::kClose, {}, 0});
  return *this;
}

LoopbackCameraServer::Script& LoopbackCameraServer::Script::Drip(size_t count, char filler) {
  m_steps.push_back({Kind::kDrip, std::string(count, filler), 1});
  return *this;
}

LoopbackCameraServer::LoopbackCameraServer() {
  m_listener = BoundLoopbackSocket(true);
  if (listen(m_listener, 16) != 0) {
    close(m_listener);
    throw std::runtime_error("listen failed");
  }
  m_port = BoundPort(m_listener);
}

LoopbackCameraServer::~LoopbackCameraServer() {
  for (Connection& connection : m_connections) CloseConnection(connection);
  close(m_listener);
}

sockaddr_in LoopbackCameraServer::Address() const { return LoopbackAddress(m_port); }

std::string LoopbackCameraServer::Url(const std::string& path) const { return LoopbackUrl(m_port, path); }

void LoopbackCameraServer::AddScript(Script script) { m_scripts.push_back(std::move(script)); }

size_t LoopbackCameraServer::OpenConnectionCount() const {
  size_t open = 0;
  for (const Connection& connection : m_connections) open += connection.fd >= 0 ? 1 : 0;
  return open;
}

std::string LoopbackCameraServer::Request(size_t k) const {
  return k < m_connections.size() ? m_connections[k].request : std::string();
}

bool LoopbackCameraServer::Finished(size_t k) const {
  if (k >= m_connections.size() || m_scripts.empty()) return false;
  const Connection& connection = m_connections[k];
  return connection.step >= m_scripts[connection.script].m_steps.size();
}

bool LoopbackCameraServer::Service() {
  bool busy = false;
  for (;;) {
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    // Slices leave as they are written, each in a segment of its own.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Connection connection;
    connection.fd = fd;
    connection.script = m_scripts.empty() ? 0 : std::min(m_connections.size(), m_scripts.size() - 1);
    m_connections.push_back(connection);
    busy = true;
  }
  for (Connection& connection : m_connections) busy |= Advance(connection);
  return busy;
}

void LoopbackCameraServer::CloseConnection(Connection& connection) {
  if (connection.fd >= 0) close(connection.fd);
  connection.fd = -1;
}

bool LoopbackCameraServer::Advance(Connection& connection) {
  if (connection.fd < 0) return false;
  bool busy = false;
  // Whatever the client sends is recorded; its end of stream closes ours.
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(connection.fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      connection.request.append(chunk, static_cast<size_t>(n));
      busy = true;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      CloseConnection(connection);
      return true;
    }
    break;
  }
  if (!connection.requestComplete) {
    if (connection.request.find("\r\n\r\n") == std::string::npos) return busy;
    connection.requestComplete = true;
  }
  if (m_scripts.empty()) return busy;
  const Script& script = m_scripts[connection.script];
  if (connection.step >= script.m_steps.size()) return busy;
  const Script::Step& step = script.m_steps[connection.step];
  switch (step.kind) {
    case Script::Kind::kHold:
      return busy;
    case Script::Kind::kClose:
      CloseConnection(connection);
      ++connection.step;
      return true;
    case Script::Kind::kSend:
    case Script::Kind::kDrip: {
      const size_t left = step.bytes.size() - connection.sent;
      const size_t slice = step.slice == 0 ? left : std::min(step.slice, left);
      if (slice > 0) {
        const ssize_t n = send(connection.fd, step.bytes.data() + connection.sent, slice, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) return busy;
          CloseConnection(connection);
          return true;
        }
        connection.sent += static_cast<size_t>(n);
      }
      if (connection.sent >= step.bytes.size()) {
        ++connection.step;
        connection.sent = 0;
      }
      return true;
    }
  }
  return busy;
}

RefusingPort::RefusingPort() {
  m_fd = BoundLoopbackSocket(false);
  m_port = BoundPort(m_fd);
}

RefusingPort::~RefusingPort() { close(m_fd); }

sockaddr_in RefusingPort::Address() const { return LoopbackAddress(m_port); }

std::string RefusingPort::Url(const std::string& path) const { return LoopbackUrl(m_port, path); }

HangingPort::HangingPort() {
  m_listener = BoundLoopbackSocket(false);
  // With a backlog of 0 the queue holds one connection; once the filler takes
  // it, the listener stops answering new connection requests.
  if (listen(m_listener, 0) != 0) throw std::runtime_error("listen failed");
  m_port = BoundPort(m_listener);
  m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(m_port);
  if (m_filler < 0 || connect(m_filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("filler connect failed");
  }
}

HangingPort::~HangingPort() {
  close(m_filler);
  close(m_listener);
}

sockaddr_in HangingPort::Address() const { return LoopbackAddress(m_port); }

std::string HangingPort::Url(const std::string& path) const { return LoopbackUrl(m_port, path); }

std::string MultipartPart(const std::string& jpeg, const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
         "\r\n\r\n" + jpeg + "\r\n";
}

std::string ReplyHeader(const std::string& status, const std::string& headers) {
  return status + "\r\n" + headers + "\r\n";
}

namespace {

// The picture's segments after its start marker, ending with its end marker.
std::string SyntheticJpegBody(u32 seed, size_t bodyBytes) {
  std::string jpeg;
  // A quantisation table segment: marker, length 67, table id, 64 values.
  jpeg += std::string("\xFF\xDB\x00\x43\x00", 5);
  for (int i = 0; i < 64; ++i) jpeg += static_cast<char>(1 + (seed + static_cast<u32>(i)) % 50);
  // A scan header of one component, then compressed bytes without any 0xFF.
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  u32 state = seed * 2654435761u + 1;
  for (size_t i = 0; i < bodyBytes; ++i) {
    state = state * 1103515245u + 12345u;
    jpeg += static_cast<char>((state >> 16) % 255);
  }
  jpeg += "\xFF\xD9";
  return jpeg;
}

}  // namespace

std::string SyntheticJpeg(u32 seed, size_t bodyBytes) { return "\xFF\xD8" + SyntheticJpegBody(seed, bodyBytes); }

std::string SyntheticJpegWithThumbnail(u32 seed, size_t bodyBytes) {
  const std::string payload = std::string("Exif\0\0", 6) + SyntheticJpeg(seed + 1000, 40);
  const size_t length = payload.size() + 2;
  std::string jpeg = "\xFF\xD8\xFF\xE1";
  jpeg += static_cast<char>(length >> 8);
  jpeg += static_cast<char>(length & 0xFF);
  return jpeg + payload + SyntheticJpegBody(seed, bodyBytes);
}
