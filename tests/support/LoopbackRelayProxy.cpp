/*
 * Implements the framed loopback peers. EncodeFrame and FrameReader handle the 5-byte header
 * format, and RawFrameClient queues outgoing bytes and drains a non-blocking socket into a
 * FrameReader. LoopbackRelayProxy keeps one RawFrameClient per accepted connection. Each Pump
 * accepts new connections, pumps every client, records and dispatches its frames through OnFrame,
 * and closes both ends of a pair when one side goes. Partner links are indexes into m_clients,
 * which the shown code only appends to, so closed clients keep their slots. Nothing blocks, so the
 * test must call Pump repeatedly.
 */
#include "tests/support/LoopbackRelayProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tests/support/LoopbackAddress.h"

namespace {

// If F_GETFL fails, the socket stays blocking.
void MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::vector<u8> EncodeFrame(u8 type, const std::vector<u8>& body) {
  // Example: a 300-byte body gives the header type, 0, 0, 1, 0x2C, followed by the body.
  const u32 length = static_cast<u32>(body.size());
  std::vector<u8> bytes(5 + body.size());
  bytes[0] = type;
  bytes[1] = static_cast<u8>(length >> 24);
  bytes[2] = static_cast<u8>(length >> 16);
  bytes[3] = static_cast<u8>(length >> 8);
  bytes[4] = static_cast<u8>(length);
  if (!body.empty()) std::memcpy(bytes.data() + 5, body.data(), body.size());
  return bytes;
}

void FrameReader::Add(const u8* data, size_t length) {
  // The buffer is reset only when every buffered byte has been consumed, so it does not grow
  // without bound over a long stream. Bytes that are partly consumed stay where they are, and
  // m_start keeps pointing at them.
  if (m_start > 0 && m_start == m_bytes.size()) {
    m_bytes.clear();
    m_start = 0;
  }
  m_bytes.insert(m_bytes.end(), data, data + length);
}

bool FrameReader::Next(WireFrame* out) {
  const size_t available = m_bytes.size() - m_start;
  if (available < 5) return false;
  const u8* p = m_bytes.data() + m_start;
  const size_t length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
  // For an incomplete frame nothing is consumed. Example: a header announcing 10 bytes with only 7
  // buffered returns false until the rest is added.
  if (available < 5 + length) return false;
  out->type = p[0];
  out->body.assign(p + 5, p + 5 + length);
  m_start += 5 + length;
  return true;
}

RawFrameClient::~RawFrameClient() { Close(); }

// The members start at their defaults (m_fd is -1), so the Close inside the assignment has nothing
// to close.
RawFrameClient::RawFrameClient(RawFrameClient&& other) noexcept { *this = std::move(other); }

RawFrameClient& RawFrameClient::operator=(RawFrameClient&& other) noexcept {
  if (this != &other) {
    Close();
    // Leaving -1 in other means its destructor closes nothing.
    m_fd = std::exchange(other.m_fd, -1);
    m_peer_closed = other.m_peer_closed;
    m_reader = std::move(other.m_reader);
    m_out = std::move(other.m_out);
    frames = std::move(other.frames);
    bytes_read = other.bytes_read;
  }
  return *this;
}

bool RawFrameClient::Connect(u16 port, int receive_buffer) {
  Close();
  m_peer_closed = false;
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  // The receive buffer is set before connect, so it applies to the connection from the start.
  if (receive_buffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  const sockaddr_in to = LoopbackAddress(port);
  if (connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    Close();
    return false;
  }
  // connect runs blocking, and the socket is switched to non-blocking only afterwards.
  MakeNonBlocking(m_fd);
  return true;
}

void RawFrameClient::SendPairing(const std::vector<u8>& key, const std::vector<u8>& token) {
  std::vector<u8> body = key;
  body.insert(body.end(), token.begin(), token.end());
  SendFrame(0, body);
}

void RawFrameClient::SendBytes(const std::vector<u8>& bytes) {
  // After a close or a failed write, new bytes are dropped without notice.
  if (m_fd < 0 || m_peer_closed) return;
  m_out.insert(m_out.end(), bytes.begin(), bytes.end());
  Flush();
}

void RawFrameClient::Flush() {
  size_t done = 0;
  while (m_fd >= 0 && done < m_out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const ssize_t sent = send(m_fd, m_out.data() + done, m_out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    // A would-block or interrupt keeps the rest queued for the next Flush. Any other error, or a
    // send of 0, marks the peer closed and discards the queue.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    m_peer_closed = true;
    m_out.clear();
    return;
  }
  // The sent prefix is erased once, after the loop, instead of after every partial send.
  m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(done));
}

void RawFrameClient::Pump(bool read) {
  if (m_fd < 0) return;
  Flush();
  if (!read) return;
  u8 buffer[64 * 1024];
  while (m_fd >= 0 && !m_peer_closed) {
    const ssize_t got = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got > 0) {
      bytes_read += static_cast<size_t>(got);
      m_reader.Add(buffer, static_cast<size_t>(got));
      continue;
    }
    // A recv of 0 is an orderly close, and other errors count as a close too. Both end the loop.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    m_peer_closed = true;
  }
  // Frames completed before a close are still moved to frames, so a peer's last frames are not
  // lost.
  WireFrame frame;
  while (m_reader.Next(&frame)) frames.push_back(std::move(frame));
}

void RawFrameClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

u16 RawFrameClient::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  // Returns 0 when the socket is closed or getsockname fails.
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

LoopbackRelayProxy::LoopbackRelayProxy(std::vector<u8> key) : m_key(std::move(key)) {
  m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in any_port = LoopbackAddress(0);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  // On any failure the listening socket is closed and m_port stays 0, so Port() returns 0.
  if (m_listen_fd < 0 || bind(m_listen_fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof(any_port)) != 0 ||
      listen(m_listen_fd, 64) != 0 || getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    StopListening();
    return;
  }
  m_port = ntohs(bound.sin_port);
}

LoopbackRelayProxy::~LoopbackRelayProxy() { StopListening(); }

void LoopbackRelayProxy::StopListening() {
  if (m_listen_fd >= 0) close(m_listen_fd);
  m_listen_fd = -1;
}

void LoopbackRelayProxy::Pump() {
  while (m_listen_fd >= 0) {
    const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // accept4 fails with would-block once no connection waits, which ends this loop.
    if (fd < 0) break;
    // Each accepted connection starts unkeyed, with no token and no partner.
    m_clients.push_back(Client{RawFrameClient(fd), false, {}, -1, {}});
  }
  for (size_t i = 0; i < m_clients.size(); ++i) {
    Client& client = m_clients[i];
    if (!client.socket.IsOpen()) continue;
    // The unread client's queue is still flushed, but its incoming bytes stay in kernel buffers
    // until its sender backs up.
    client.socket.Pump(static_cast<int>(i) != unread_client);
    // The frames are moved out and cleared so that the next Pump does not deliver them again.
    std::vector<WireFrame> frames = std::move(client.socket.frames);
    client.socket.frames.clear();
    for (const WireFrame& frame : frames) {
      m_clients[i].received.push_back(frame);
      OnFrame(i, frame);
    }
    // A proxy ends a pair when either side goes.
    if (m_clients[i].socket.PeerClosed()) {
      m_clients[i].socket.Close();
      const int partner = m_clients[i].partner;
      if (partner >= 0) {
        // The partner is pumped once so that frames just relayed to it are written before it is
        // closed.
        m_clients[static_cast<size_t>(partner)].socket.Pump();
        m_clients[static_cast<size_t>(partner)].socket.Close();
      }
    }
  }
}

void LoopbackRelayProxy::OnFrame(size_t index, const WireFrame& frame) {
  Client& client = m_clients[index];
  switch (frame.type) {
    case 0: {
      // The body must begin with the exact key. On a mismatch the connection is counted and closed
      // but keeps its slot. An empty key accepts any body.
      if (frame.body.size() < m_key.size() || !std::equal(m_key.begin(), m_key.end(), frame.body.begin())) {
        ++wrong_keys;
        client.socket.Close();
        return;
      }
      client.keyed = true;
      client.token.assign(frame.body.begin() + static_cast<std::ptrdiff_t>(m_key.size()), frame.body.end());
      // The earliest open, keyed, unpaired client with an equal token becomes the partner. A third
      // client with the same token finds no free match and waits.
      for (size_t other = 0; other < m_clients.size(); ++other) {
        Client& candidate = m_clients[other];
        if (other == index || !candidate.keyed || candidate.partner >= 0 || !candidate.socket.IsOpen() ||
            candidate.token != client.token) {
          continue;
        }
        client.partner = static_cast<int>(other);
        candidate.partner = static_cast<int>(index);
        // Each end gets established_frames empty frames of type 1; with 0, neither end is told.
        for (int n = 0; n < established_frames; ++n) {
          client.socket.SendFrame(1, {});
          candidate.socket.SendFrame(1, {});
        }
        return;
      }
      // With no match, the client stays keyed and unpaired until a later client's pairing frame
      // finds it.
      return;
    }
    case 3:
    case 4:
      // Types 3 and 4 are relayed unchanged to the partner, and they are dropped while the client
      // is unpaired.
      if (client.partner >= 0) m_clients[static_cast<size_t>(client.partner)].socket.SendFrame(frame.type, frame.body);
      return;
    case 5:
      // A type 5 frame is answered with an empty type 6 frame to the sender alone.
      client.socket.SendFrame(6, {});
      return;
    // Other types get no action, although Pump has already recorded them in received.
    default:
      return;
  }
}
