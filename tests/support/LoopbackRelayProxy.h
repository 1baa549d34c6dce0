// Test peers for proxy links on loopback, written from the description of the
// proxy protocol as the other side sees it, with plain POSIX calls and none
// of the camera's own classes, so that a misreading cannot hide on both ends:
// - FrameReader and EncodeFrame: the frame format (u8 type, u32 big-endian
//   body length, body);
// - RawFrameClient: a plain TCP client speaking frames, standing in for a
//   viewer or a camera in front of a proxy;
// - LoopbackRelayProxy: a stand-in for one of the relay service's proxies.
//   It checks the key that each connection presents, pairs the two that
//   present the same token, tells both with an established frame, relays
//   data and out-of-band frames between them unchanged and acknowledges
//   out-of-band requests.
// Everything listens and connects on 127.0.0.1 only, and nothing blocks:
// the test pumps the peers in its own loop.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/Types.h"

struct WireFrame {
  u8 type = 0;
  std::vector<u8> body;
};

std::vector<u8> EncodeFrame(u8 type, const std::vector<u8>& body);

// Cuts a byte stream into frames.
class FrameReader {
 public:
  void Add(const u8* data, size_t length);
  // The next whole frame, when one has arrived.
  bool Next(WireFrame* out);
  size_t Buffered() const { return m_bytes.size() - m_start; }

 private:
  std::vector<u8> m_bytes;
  size_t m_start = 0;
};

// A plain framed client: a non-blocking loopback TCP socket with a write
// buffer. The relay proxy keeps one for each connection it accepted.
class RawFrameClient {
 public:
  RawFrameClient() = default;
  explicit RawFrameClient(int fd) : m_fd(fd) {}
  ~RawFrameClient();
  RawFrameClient(RawFrameClient&& other) noexcept;
  RawFrameClient& operator=(RawFrameClient&& other) noexcept;
  RawFrameClient(const RawFrameClient&) = delete;
  RawFrameClient& operator=(const RawFrameClient&) = delete;

  // Connects to 127.0.0.1:port (loopback answers at once). A receive_buffer
  // above 0 fixes the socket's receive buffer to about that many bytes, so
  // that a writer fills it quickly. False on failure.
  bool Connect(u16 port, int receive_buffer = 0);
  void SendFrame(u8 type, const std::vector<u8>& body) { SendBytes(EncodeFrame(type, body)); }
  // The frame that pairs this end at a proxy: the proxy's key, then the
  // pair's token.
  void SendPairing(const std::vector<u8>& key, const std::vector<u8>& token);
  // Queues raw bytes and writes what the system takes now.
  void SendBytes(const std::vector<u8>& bytes);
  // Writes what is queued and, unless read is false, reads what waits; the
  // frames read are added to frames. Notices the peer's close.
  void Pump(bool read = true);
  void Close();

  bool IsOpen() const { return m_fd >= 0; }
  // The peer closed (or a read or write failed).
  bool PeerClosed() const { return m_peer_closed; }
  u16 LocalPort() const;
  size_t Unsent() const { return m_out.size(); }
  int Fd() const { return m_fd; }

  std::vector<WireFrame> frames;
  // Every byte read, in order.
  size_t bytes_read = 0;

 private:
  void Flush();

  int m_fd = -1;
  bool m_peer_closed = false;
  FrameReader m_reader;
  std::vector<u8> m_out;
};

class LoopbackRelayProxy {
 public:
  struct Client {
    RawFrameClient socket;
    bool keyed = false;  // presented the right key
    std::vector<u8> token;
    int partner = -1;    // index of the paired client
    std::vector<WireFrame> received;  // every frame this client sent
  };

  explicit LoopbackRelayProxy(std::vector<u8> key);
  ~LoopbackRelayProxy();
  LoopbackRelayProxy(const LoopbackRelayProxy&) = delete;
  LoopbackRelayProxy& operator=(const LoopbackRelayProxy&) = delete;

  u16 Port() const { return m_port; }
  const std::vector<u8>& Key() const { return m_key; }
  // One pass: accepts, reads, pairs, relays and writes whatever is waiting.
  void Pump();
  // Stops listening: later connects are refused.
  void StopListening();

  Client& At(size_t index) { return m_clients[index]; }
  size_t ClientCount() const { return m_clients.size(); }
  int wrong_keys = 0;
  // Scripting: how many established frames each end of a new pair gets.
  int established_frames = 1;
  // Scripting: the index of a client whose bytes are left unread (a proxy
  // that stopped relaying that way), so that its sends back up; -1: none.
  int unread_client = -1;

 private:
  void OnFrame(size_t index, const WireFrame& frame);

  std::vector<u8> m_key;
  int m_listen_fd = -1;
  u16 m_port = 0;
  std::vector<Client> m_clients;
};
