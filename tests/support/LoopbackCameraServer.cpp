/*
 * Provides loopback TCP peers for tests and the bytes they serve. LoopbackCameraServer accepts on
 * a non-blocking listener and drives each connection through a Script: it records the request
 * until a blank line ends the header, then performs one step at a time. Service accepts and
 * advances, Wait blocks until something can progress, and Feed hands bytes to connections at a
 * stream step. RefusingPort, HangingPort and ResettingPort refuse, stall or reset connections. The
 * free functions build multipart parts, reply headers, synthetic JPEGs, PCM and IMA ADPCM audio,
 * and ASF headers and packets.
 */
#include "tests/support/LoopbackCameraServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tests/support/LoopbackAddress.h"

namespace {

// Returns the port the system assigned after a bind to port 0, in host byte order; it throws
// rather than return 0.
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
  // Binding to port 0 lets the system pick a free port, so tests need no fixed ports. On a bind
  // failure the descriptor is closed before throwing.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const sockaddr_in address = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

// A non-blocking TCP socket listening on 127.0.0.1, on a port of the
// system's choice.
int ListeningLoopbackSocket() {
  const int fd = BoundLoopbackSocket(true);
  // A backlog of 16 lets several client connects queue up between calls to Service.
  if (listen(fd, 16) != 0) {
    close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

// A zero linger time makes the socket's close send a reset.
void ResetOnClose(int fd) {
  // setsockopt errors are ignored; the socket then closes in the usual way.
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

std::string LoopbackUrl(u16 port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

// A slice of 0 sends the whole step in one write. Send(reply, 10) with a 25-byte reply goes out as
// writes of 10, 10 and 5, one per Advance.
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

LoopbackCameraServer::Script& LoopbackCameraServer::Script::Reset() {
  m_steps.push_back({Kind::kReset, {}, 0});
  return *this;
}

// A send of count filler bytes, one byte per Advance.
LoopbackCameraServer::Script& LoopbackCameraServer::Script::Drip(size_t count, char filler) {
  m_steps.push_back({Kind::kDrip, std::string(count, filler), 1});
  return *this;
}

// A stream step forwards only what Feed queues and never completes, so later steps in the script
// are never reached.
LoopbackCameraServer::Script& LoopbackCameraServer::Script::Stream() {
  m_steps.push_back({Kind::kStream, {}, 0});
  return *this;
}

// Throws from the constructor if the listener cannot be set up.
LoopbackCameraServer::LoopbackCameraServer() {
  m_listener = ListeningLoopbackSocket();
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

// k is the connection's accept order; an unknown k gives an empty string.
std::string LoopbackCameraServer::Request(size_t k) const {
  return k < m_connections.size() ? m_connections[k].request : std::string();
}

bool LoopbackCameraServer::Finished(size_t k) const {
  // With no scripts, no connection ever counts as finished.
  if (k >= m_connections.size() || m_scripts.empty()) return false;
  const Connection& connection = m_connections[k];
  return connection.step >= m_scripts[connection.script].m_steps.size();
}

bool LoopbackCameraServer::Service() {
  bool busy = false;
  for (;;) {
    // The listener is non-blocking, so accept4 fails once the queue is empty, and the loop ends.
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    // Slices leave as they are written, each in a segment of its own.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Connection connection;
    connection.fd = fd;
    // Connection k gets script k, and connections past the last script reuse the last one. With
    // two scripts, the first three connections get scripts 0, 1 and 1. With no scripts the index
    // is unused.
    connection.script = m_scripts.empty() ? 0 : std::min(m_connections.size(), m_scripts.size() - 1);
    m_connections.push_back(connection);
    busy = true;
  }
  // Each connection gets one Advance per Service. Closed connections stay in the list, so the
  // indexes used by Request and Finished stay stable.
  for (Connection& connection : m_connections) busy |= Advance(connection);
  return busy;
}

const LoopbackCameraServer::Script::Step* LoopbackCameraServer::CurrentStep(const Connection& connection) const {
  // Nothing is due before the request header is complete, so a script never answers early.
  if (!connection.requestComplete || m_scripts.empty()) return nullptr;
  const Script& script = m_scripts[connection.script];
  return connection.step < script.m_steps.size() ? &script.m_steps[connection.step] : nullptr;
}

bool LoopbackCameraServer::Wait(int timeout_ms) const {
  std::vector<pollfd> fds;
  fds.push_back({m_listener, POLLIN, 0});
  for (const Connection& connection : m_connections) {
    if (connection.fd < 0) continue;
    short events = POLLIN;
    const Script::Step* step = CurrentStep(connection);
    // Room to send matters only when something is due; a close is due at once.
    if (step != nullptr) {
      // A close or reset needs no readiness, so Wait returns true without polling, and the next
      // Service performs it.
      if (step->kind == Script::Kind::kClose || step->kind == Script::Kind::kReset) return true;
      const bool due =
          step->kind == Script::Kind::kStream ? !connection.fed.empty() : step->kind != Script::Kind::kHold;
      if (due) events |= POLLOUT;
    }
    fds.push_back({connection.fd, events, 0});
  }
  // A negative timeout counts as 0. True means the listener or some connection is ready, not that
  // Service will have work to do.
  return poll(fds.data(), fds.size(), std::max(timeout_ms, 0)) > 0;
}

size_t LoopbackCameraServer::Feed(const std::string& bytes) {
  size_t took = 0;
  for (Connection& connection : m_connections) {
    // Only open connections at a stream step take the bytes, and each gets its own copy.
    const Script::Step* step = connection.fd >= 0 ? CurrentStep(connection) : nullptr;
    if (step == nullptr || step->kind != Script::Kind::kStream) continue;
    // A connection whose backlog is already past kMaxFeedBacklog skips this chunk. A client that
    // stops reading loses data instead of growing memory, though the backlog can exceed the limit
    // by up to one chunk.
    if (connection.fed.size() > kMaxFeedBacklog) continue;
    connection.fed += bytes;
    ++took;
  }
  return took;
}

void LoopbackCameraServer::CloseConnection(Connection& connection) {
  // Sets fd to -1 so Advance, Wait and Feed skip the connection and a second call does nothing.
  if (connection.fd >= 0) close(connection.fd);
  connection.fd = -1;
}

bool LoopbackCameraServer::Advance(Connection& connection) {
  if (connection.fd < 0) return false;
  bool busy = false;
  // Whatever the client sends is recorded; its end of stream closes ours.
  char chunk[4096];
  // Drains all input first. A read of 0 (client closed) or a hard error closes the connection
  // before any step runs; EINTR ends this round as EAGAIN does.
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
    // The request is complete at its first blank line; any body after it is recorded but not
    // waited for.
    if (connection.request.find("\r\n\r\n") == std::string::npos) return busy;
    connection.requestComplete = true;
  }
  if (m_scripts.empty()) return busy;
  const Script& script = m_scripts[connection.script];
  if (connection.step >= script.m_steps.size()) return busy;
  const Script::Step& step = script.m_steps[connection.step];
  // At most one step does work per call, so a test can watch the state between steps by calling
  // Service one time at a time.
  switch (step.kind) {
    case Script::Kind::kHold:
      return busy;
    case Script::Kind::kReset:
    case Script::Kind::kClose:
      // The linger setting must come before close so the close sends a reset.
      if (step.kind == Script::Kind::kReset) ResetOnClose(connection.fd);
      CloseConnection(connection);
      ++connection.step;
      return true;
    case Script::Kind::kStream: {
      if (connection.fed.empty()) return busy;
      // MSG_NOSIGNAL turns a send to a vanished peer into an EPIPE error instead of a SIGPIPE that
      // would kill the test process; such errors close the connection.
      const ssize_t n = send(connection.fd, connection.fed.data(), connection.fed.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return busy;
        CloseConnection(connection);
        return true;
      }
      // After a partial send, the rest stays at the front of fed for the next call.
      connection.fed.erase(0, static_cast<size_t>(n));
      return true;
    }
    case Script::Kind::kSend:
    case Script::Kind::kDrip: {
      // sent counts the bytes of the current step already written. A 25-byte step with slice 10
      // has sent 20 after two writes, so left is 5 and the slice is 5.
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
      // An empty Send completes without a write, and the next step starts on the next Advance.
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
  // Bound but never listening, so connection attempts are refused. Keeping the socket open keeps
  // the port from going to another socket.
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
  // The blocking connect succeeds because the queue still has its one slot. Nothing here ever
  // accepts, so the filler keeps that slot while the object lives.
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

ResettingPort::ResettingPort() {
  m_listener = ListeningLoopbackSocket();
  m_port = BoundPort(m_listener);
}

ResettingPort::~ResettingPort() { close(m_listener); }

sockaddr_in ResettingPort::Address() const { return LoopbackAddress(m_port); }

bool ResettingPort::Service() {
  bool any = false;
  for (;;) {
    // The listener is non-blocking, so accept4 returns -1 once no connection is waiting.
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return any;
    // Each accepted connection is reset at once, and m_count counts them.
    ResetOnClose(fd);
    close(fd);
    ++m_count;
    any = true;
  }
}

std::string MultipartPart(const std::string& jpeg, const std::string& boundary) {
  // Builds one multipart part: boundary line, type and length headers, blank line, the picture,
  // and a CRLF before the next boundary.
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
         "\r\n\r\n" + jpeg + "\r\n";
}

std::string ReplyHeader(const std::string& status, const std::string& headers) {
  // headers go in as given, so each must end with its own CRLF. ReplyHeader("HTTP/1.0 200 OK",
  // "Content-Type: a\r\n") gives "HTTP/1.0 200 OK\r\nContent-Type: a\r\n\r\n".
  return status + "\r\n" + headers + "\r\n";
}

namespace {

// The picture's segments after its start marker, ending with its end marker.
std::string SyntheticJpegBody(u32 seed, size_t bodyBytes) {
  // The output is deterministic: the same seed and bodyBytes give the same bytes, and another seed
  // changes both the table and the scan data.
  std::string jpeg;
  // A quantisation table segment: marker, length 67, table id, 64 values.
  jpeg += std::string("\xFF\xDB\x00\x43\x00", 5);
  // Table values range from 1 to 50, never 0.
  for (int i = 0; i < 64; ++i) jpeg += static_cast<char>(1 + (seed + static_cast<u32>(i)) % 50);
  // A scan header of one component, then compressed bytes without any 0xFF.
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  // A linear congruential generator. (state >> 16) % 255 gives 0 to 254, so no scan byte is 0xFF
  // and no marker appears before the end.
  u32 state = seed * 2654435761u + 1;
  for (size_t i = 0; i < bodyBytes; ++i) {
    state = state * 1103515245u + 12345u;
    jpeg += static_cast<char>((state >> 16) % 255);
  }
  jpeg += "\xFF\xD9";
  return jpeg;
}

}  // namespace

// The size is bodyBytes + 83: 2 + 5 + 64 + 10 + bodyBytes + 2.
std::string SyntheticJpeg(u32 seed, size_t bodyBytes) { return "\xFF\xD8" + SyntheticJpegBody(seed, bodyBytes); }

std::string SyntheticJpegWithThumbnail(u32 seed, size_t bodyBytes) {
  // The thumbnail uses seed + 1000 and a 40-byte body, so it differs from the main picture. It is
  // 123 bytes, which with the 6-byte prefix makes a 129-byte payload.
  const std::string payload = std::string("Exif\0\0", 6) + SyntheticJpeg(seed + 1000, 40);
  // The two big-endian length bytes count themselves: 129 + 2 = 131, written as 0x00 0x83.
  const size_t length = payload.size() + 2;
  std::string jpeg = "\xFF\xD8\xFF\xE1";
  jpeg += static_cast<char>(length >> 8);
  jpeg += static_cast<char>(length & 0xFF);
  // The main picture follows with no second start marker; its body matches SyntheticJpeg(seed,
  // bodyBytes).
  return jpeg + payload + SyntheticJpegBody(seed, bodyBytes);
}

// lengthName sets the length header's name, so a test can send a part whose length uses another
// header.
std::string AudioPart(const std::string& body, const std::string& boundary, const std::string& lengthName) {
  return "--" + boundary + "\r\nContent-Type: audio/basic\r\n" + lengthName + ": " + std::to_string(body.size()) +
         "\r\n\r\n" + body + "\r\n";
}

std::string PcmBytes(const std::vector<i16>& samples) {
  // Writes little-endian 16-bit PCM: -2 becomes 0xFFFE and is written FE FF.
  std::string bytes;
  for (const i16 sample : samples) {
    const u16 value = static_cast<u16>(sample);
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
  }
  return bytes;
}

std::vector<i16> SineSamples(size_t count, size_t first, double hertz, double amplitude) {
  std::vector<i16> samples;
  for (size_t i = first; i < first + count; ++i) {
    // Assumes 8000 samples per second. A call with first = n continues the wave where a call for
    // samples 0 to n-1 stopped; 1000 hertz gives a period of 8 samples.
    const double phase = 2 * M_PI * hertz * static_cast<double>(i) / 8000.0;
    samples.push_back(static_cast<i16>(std::lround(amplitude * std::sin(phase))));
  }
  return samples;
}

namespace {

// Indexed by the 4-bit code; gives the change to the step index after each sample, which
// ImaAdpcmBlock clamps to 0..88.
const int kImaIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// Holds 89 step sizes, one for each index from 0 to 88.
const int kImaStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,    31,
    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,   130,   143,
    157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,   544,   598,   658,
    724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,
    3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487, 12635, 13899,
    15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// PutLe(out, 0x1234, 2) appends 0x34 and then 0x12.
void PutLe(std::string& out, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The 16 stored bytes of a GUID written "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX":
// the first three groups little-endian, the last two as written.
std::string GuidBytes(const std::string& text) {
  // std::stoull throws on text that is not hex, so a malformed GUID string ends the test with an
  // exception.
  auto hex = [&](size_t at, size_t digits) { return std::stoull(text.substr(at, digits), nullptr, 16); };
  std::string out;
  PutLe(out, hex(0, 8), 4);
  PutLe(out, hex(9, 4), 2);
  PutLe(out, hex(14, 4), 2);
  // Skips the hyphen at 23: the fourth group gives two bytes, the fifth gives six.
  for (size_t at : {19u, 21u, 24u, 26u, 28u, 30u, 32u, 34u}) out += static_cast<char>(hex(at, 2));
  return out;
}

// An object: GUID, 64-bit size counting these 24 bytes, then the body.
std::string AsfObject(const std::string& guid, const std::string& body) {
  // An empty body gives a 24-byte object whose size field is 24.
  std::string object = GuidBytes(guid);
  PutLe(object, 24 + body.size(), 8);
  return object + body;
}

// With no error correction unless its type and data are given.
std::string StreamProperties(const std::string& streamType, u8 stream, const std::string& typeSpecific,
                             const std::string& errorCorrection = "20FB5700-5B55-11CF-A8FD-00805F5C442B",
                             const std::string& errorCorrectionData = "") {
  // The fixed part is 54 bytes: two 16-byte GUIDs, an 8-byte offset, two 4-byte lengths, a 2-byte
  // stream number and 4 reserved bytes. The two lengths describe the data appended after it.
  std::string body = GuidBytes(streamType);
  body += GuidBytes(errorCorrection);
  PutLe(body, 0, 8);  // time offset
  PutLe(body, typeSpecific.size(), 4);
  PutLe(body, errorCorrectionData.size(), 4);
  PutLe(body, stream, 2);
  PutLe(body, 0, 4);  // reserved
  return AsfObject("B7DC0791-A9B7-11CF-8EE6-00C00C205365", body + typeSpecific + errorCorrectionData);
}

}  // namespace

std::string ImaAdpcmBlock(const std::vector<i16>& samples, u16 blockAlign, u8 startIndex, std::vector<i16>* decoded) {
  // The header sample plus two nibbles for each of the blockAlign - 4 following bytes: 1 + 2 *
  // (blockAlign - 4) = 2 * blockAlign - 7. blockAlign 256 gives 505 samples.
  const size_t count = 2 * static_cast<size_t>(blockAlign) - 7;
  // Samples past the end of the input are encoded as silence.
  auto sample = [&](size_t i) { return i < samples.size() ? samples[i] : i16{0}; };
  std::string block;
  // The first sample is stored exactly in the 4-byte block header, so decoded starts with it
  // unchanged.
  int predictor = sample(0);
  int index = startIndex;
  PutLe(block, static_cast<u16>(predictor), 2);
  block += static_cast<char>(startIndex);
  block += '\0';
  if (decoded != nullptr) decoded->push_back(static_cast<i16>(predictor));
  u8 pending = 0;
  // count - 1 nibbles follow, an even number, so the block ends on a full byte and is exactly
  // blockAlign bytes long.
  for (size_t i = 1; i < count; ++i) {
    const int step = kImaStepTable[index];
    int difference = sample(i) - predictor;
    int nibble = 0;
    if (difference < 0) {
      nibble = 8;
      difference = -difference;
    }
    int part = step;
    // Quantises greedily, comparing the difference against step, step/2 and step/4 to set bits 4,
    // 2 and 1.
    for (int bit = 4; bit > 0; bit >>= 1) {
      if (difference >= part) {
        nibble |= bit;
        difference -= part;
      }
      part >>= 1;
    }
    // The decoder's view of the nibble, which the encoder follows.
    int change = step >> 3;
    if (nibble & 4) change += step;
    if (nibble & 2) change += step >> 1;
    if (nibble & 1) change += step >> 2;
    predictor += (nibble & 8) ? -change : change;
    predictor = std::max(-32768, std::min(32767, predictor));
    // predictor and index are clamped as a decoder clamps them, so decoded holds what a decoder
    // rebuilds from this block.
    index = std::max(0, std::min(88, index + kImaIndexTable[nibble]));
    if (decoded != nullptr) decoded->push_back(static_cast<i16>(predictor));
    // In each pair, the earlier nibble fills the low four bits and the later one the high four.
    if ((i - 1) % 2 == 0) {
      pending = static_cast<u8>(nibble);
    } else {
      block += static_cast<char>(pending | nibble << 4);
    }
  }
  return block;
}

// One header object holds the child count, two fixed bytes, and the children in order: file
// properties, an optional video stream, the audio stream chosen by audio, an extension object and
// a codec list.
std::string AsfStream::Header() const {
  std::string children;
  // File Properties: file ID, sizes and times, flags, then the packet sizes.
  std::string file(16, '\x11');
  PutLe(file, 0, 8);   // file size
  PutLe(file, 0, 8);   // creation date
  PutLe(file, 0, 8);   // data packets count
  PutLe(file, 0, 8);   // play duration
  PutLe(file, 0, 8);   // send duration
  PutLe(file, 0, 8);   // preroll
  PutLe(file, 1, 4);   // flags: broadcast
  // Minimum and maximum packet size are both packetSize, so every packet has the one length that
  // Packet pads to.
  PutLe(file, packetSize, 4);
  PutLe(file, packetSize, 4);
  PutLe(file, 64000, 4);  // maximum bitrate
  children += AsfObject("8CABDCA1-A947-11CF-8EE4-00C00C205365", file);
  // Video with plain audio gives 1 + 1 + 1 + 2 = 5 children. An audio value other than kPlain or
  // kSpread adds no audio stream.
  u32 count = 1;
  if (withVideoStream) {
    children += StreamProperties("BC19EFC0-5B4D-11CF-A8FD-00805F5B442B", 1, std::string(40, '\x22'));
    ++count;
  }
  // The audio format record: IMA ADPCM, mono, 8000 Hz, 4 bits, two extra
  // bytes holding the samples per block.
  std::string format;
  PutLe(format, 0x11, 2);
  PutLe(format, 1, 2);
  PutLe(format, 8000, 4);
  PutLe(format, 4055, 4);
  PutLe(format, blockAlign, 2);
  PutLe(format, 4, 2);
  PutLe(format, 2, 2);
  // Samples per block, matching the count ImaAdpcmBlock encodes for the same blockAlign.
  PutLe(format, 2 * blockAlign - 7, 2);
  if (audio == Audio::kPlain) {
    children += StreamProperties("F8699E40-5B4D-11CF-A8FD-00805F5C442B", audioStream, format);
    ++count;
  } else if (audio == Audio::kSpread) {
    // The spread record: span, virtual packet and chunk lengths, and one
    // byte of silence data.
    std::string spread;
    // Span 1, then both lengths set to blockAlign, a silence-data length of 1 and its one zero
    // byte.
    spread += '\x01';
    PutLe(spread, blockAlign, 2);
    PutLe(spread, blockAlign, 2);
    PutLe(spread, 1, 2);
    spread += '\0';
    children += StreamProperties("F8699E40-5B4D-11CF-A8FD-00805F5C442B", audioStream, format,
                                 "BFC3CD50-618F-11CF-8BB2-00AA00B4E220", spread);
    ++count;
  }
  std::string extension = GuidBytes("ABD3D211-A9BA-11CF-8EE6-00C00C205365");
  PutLe(extension, 6, 2);
  PutLe(extension, 0, 4);
  children += AsfObject("5FBF03B5-A92E-11CF-8EE3-00C00C205365", extension);
  children += AsfObject("86D15240-311D-11D0-A3A4-00A0C90348F6", std::string(20, '\x33'));  // a codec list
  count += 2;
  std::string body;
  PutLe(body, count, 4);
  body += "\x01\x02";
  return AsfObject("75B22630-668E-11CF-A6D9-00AA0062CE6C", body + children);
}

// 50 bytes in all: GUID 16, size 8, file ID 16, packet count 8 and two fixed bytes. dataSize is
// written as given.
std::string AsfStream::DataObjectHeader(u64 dataSize) const {
  std::string object = GuidBytes("75B22636-668E-11CF-A6D9-00AA0062CE6C");
  PutLe(object, dataSize, 8);
  object += std::string(16, '\x11');  // file ID
  PutLe(object, 0, 8);                // packet count
  object += "\x01\x01";
  return object;
}

// Each packet carries the whole of blocks as one payload.
std::string AsfStream::Packet(u8 stream, const std::string& blocks) const {
  std::string packet;
  packet += "\x82";
  packet += std::string(2, '\0');  // error correction data
  packet += "\x10";                // padding length as a WORD
  packet += "\x7D";                // BYTE replicated length, DWORD offset and object number, BYTE stream
  // 31 bytes come before the payload: 13 before the stream byte and 18 from it through the
  // presentation time. A packetSize of 1024 with a 256-byte payload gives padding 737.
  const size_t used = 31 + blocks.size();
  PutLe(packet, used < packetSize ? packetSize - used : 0, 2);  // padding
  PutLe(packet, 1000, 4);                                        // send time
  PutLe(packet, 100, 2);                                         // duration
  packet += static_cast<char>(0x80 | stream);                    // key-frame bit and stream number
  PutLe(packet, 7, 4);                                           // media object number
  PutLe(packet, 0, 4);                                           // offset into the media object
  packet += '\x08';                                              // replicated data length
  PutLe(packet, blocks.size(), 4);                               // replicated: object size
  PutLe(packet, 1000, 4);                                        // replicated: presentation time
  packet += blocks;
  // Pads with zeros to packetSize, matching the padding length written above. A payload too big
  // for the packet gets padding 0, and the packet ends up longer than packetSize.
  if (packet.size() < packetSize) packet += std::string(packetSize - packet.size(), '\0');
  return packet;
}
