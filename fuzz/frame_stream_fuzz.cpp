// Arbitrary byte streams from a peer into the framed TCP sockets: a proxy
// client link, or one connection of the public proxy whose other accepted
// connection behaves. Every header, length, cut and frame type must be
// handled within bounds; no body may be taken beyond the cap, and the
// out-of-band queue never holds more than its limit.
//
// Input: byte 0 picks the target (even: the proxy client; odd: the public
// proxy) and whether the stream ends with the peer closing (bit 1); byte 1
// sets how many bytes one read returns (1 to 256); byte 2 how many bytes one
// write takes (0: all; else that many, with every other write refused as
// would-block); the rest is what the peer sends. The public proxy's key is
// 20 zero bytes; its well-behaved connection presents the token of 20 bytes
// 0x54.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fuzz/FuzzSources.h"
#include "foundation/GlobalSettings.h"
#include "net/ClientConnection.h"
#include "net/ClientProxySocket.h"
#include "net/ListeningSocket.h"
#include "net/StreamSocketApi.h"
#include "platform/Clock.h"
#include "platform/RandomSource.h"
#include "platform/SettingsStore.h"

namespace {

struct Stream {
  std::vector<u8> in;
  size_t position = 0;
  bool close_at_end = false;
  bool closed = false;
  bool refuse_next_write = false;
  size_t written = 0;
};

// Scripted streams: reads come from each stream's input in pieces, writes
// are counted; a listening socket hands out the connections queued for it.
class ScriptedStreams final : public StreamSocketApi {
 public:
  int OpenStream() override {
    const int fd = m_next_fd++;
    streams[fd] = Stream{};
    return fd;
  }
  int SetNonBlocking(int) override { return 0; }
  int Bind(int, u16) override { return 0; }
  int Listen(int, int) override { return 0; }
  int Accept(int, sockaddr_in* peer) override {
    if (pending.empty()) return -EAGAIN;
    const int fd = pending.front();
    pending.erase(pending.begin());
    *peer = Address(0x7F000001u + static_cast<u32>(fd), static_cast<u16>(40000 + fd)).GetSockAddr();
    return fd;
  }
  int Connect(int, const sockaddr_in&) override { return -EINPROGRESS; }
  i64 Send(int fd, const void*, u32 length) override {
    Stream& stream = streams[fd];
    if (stream.closed) return -EPIPE;
    if (write_size == 0) {
      stream.written += length;
      return length;
    }
    stream.refuse_next_write = !stream.refuse_next_write;
    if (!stream.refuse_next_write) return -EAGAIN;
    const u32 taken = std::min<u32>(length, write_size);
    stream.written += taken;
    return taken;
  }
  i64 Receive(int fd, void* buffer, u32 capacity) override {
    Stream& stream = streams[fd];
    const size_t left = stream.in.size() - stream.position;
    if (left == 0) return stream.close_at_end ? 0 : -EAGAIN;
    const size_t count = std::min<size_t>({left, capacity, read_size});
    std::memcpy(buffer, stream.in.data() + stream.position, count);
    stream.position += count;
    return static_cast<i64>(count);
  }
  int Wait(int fd, bool want_write, int, SocketEvents* events) override {
    *events = SocketEvents{};
    const Stream& stream = streams[fd];
    events->readable = fd == listening_fd ? !pending.empty()
                                          : stream.position < stream.in.size() || stream.close_at_end;
    events->writable = want_write;
    return int{events->readable} + int{events->writable};
  }
  int TakeError(int) override { return 0; }
  int GetLocalAddress(int, sockaddr_in* out) override {
    *out = Address(0x7F000001, 12000).GetSockAddr();
    return 0;
  }
  void CloseDescriptor(int fd) override { streams[fd].closed = true; }

  std::map<int, Stream> streams;
  std::vector<int> pending;
  int listening_fd = -1;
  size_t read_size = 1;
  u32 write_size = 0;

 private:
  int m_next_fd = 10;
};

// The viewer connection's place: answers every message, so that sending
// runs while reading does.
class EchoOwner final : public ClientConnection {
 public:
  EchoOwner() : ClientConnection(nullptr, nullptr) {}
  void RequestServerConnect(USocket*, const Host&, i32) override {}
  void OnOutgoingConnectResult(bool) override {}
  void OnConnectResult(bool) override { ++results; }
  void OnClosing() override { ++closings; }
  void OnMessage(ByteBuffer message) override {
    Check(message);
    if (p_link != nullptr && p_link->IsEstablished()) p_link->SendData(message);
  }
  void OnRawMessage(ByteBuffer data) override {
    Check(data);
    if (p_link != nullptr && p_link->IsEstablished()) p_link->SendOOB(data);
    if (p_link != nullptr && p_link->GetOOBBytes() > TSocket::kOobQueueLimit) std::abort();
  }
  static void Check(const ByteBuffer& body) {
    if (body.Size() > TSocket::kMaxFrameLength) std::abort();
  }
  ClientProxySocket* p_link = nullptr;
  int results = 0;
  int closings = 0;
};

std::vector<u8> Frame(u8 type, const std::vector<u8>& body) {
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

constexpr int kMaxSteps = 3000;

void RunProxyClient(ScriptedStreams& streams, StepClock& clock, const std::vector<u8>& input, bool close_at_end) {
  EchoOwner owner;
  ClientProxySocket link;
  owner.p_link = &link;
  link.SetOwner(&owner);
  if (link.Create(0) != 0) return;
  ProxyInfo proxy;
  proxy.m_address = Address(0x7F000001, 12000);
  link.Connect(proxy, ByteBuffer(20));
  Stream& stream = streams.streams[link.GetFD()];
  stream.in = input;
  stream.close_at_end = close_at_end;
  for (int step = 0; step < kMaxSteps && link.IsOpen(); ++step) {
    clock.AdvanceMs(10);
    link.Process();
    if (step == 200) link.ScheduleClose();
  }
}

void RunPublicProxy(ScriptedStreams& streams, StepClock& clock, const std::vector<u8>& input, bool close_at_end) {
  ListeningSocket proxy;
  if (!proxy.IsListening()) return;
  streams.listening_fd = proxy.GetFD();
  const int camera = streams.OpenStream();
  const int viewer = streams.OpenStream();
  std::vector<u8> presented(20, 0);
  presented.insert(presented.end(), 20, 0x54);
  std::vector<u8> camera_bytes = Frame(0, presented);
  const std::vector<u8> data = Frame(3, std::vector<u8>(300, 0x33));
  const std::vector<u8> oob = Frame(4, std::vector<u8>(2000, 0x44));
  camera_bytes.insert(camera_bytes.end(), data.begin(), data.end());
  for (int i = 0; i < 4; ++i) camera_bytes.insert(camera_bytes.end(), oob.begin(), oob.end());
  streams.streams[camera].in = camera_bytes;
  streams.streams[viewer].in = input;
  streams.streams[viewer].close_at_end = close_at_end;
  streams.pending = {camera, viewer};
  for (int step = 0; step < kMaxSteps; ++step) {
    clock.AdvanceMs(150);
    proxy.Process();
    for (size_t i = 0; i < proxy.GetNumProxyConnections(); ++i) {
      for (size_t end = 0; end < 2; ++end) {
        if (proxy.GetPair(i)->GetSocket(end)->GetOOBBytes() > TSocket::kOobQueueLimit) std::abort();
      }
    }
    if (proxy.GetNumRawSockets() == 0 && proxy.GetNumProxyConnections() == 0 && streams.pending.empty()) break;
  }
  proxy.CollectStats();
  streams.listening_fd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedStreams streams;
  static StepClock clock;
  static SequenceRandom random(0, 0);  // every random byte 0
  static bool ready = false;
  if (!ready) {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    SetPublicProxyAutoConfigRouter(false);
    SetPublicProxyPort(12000);
    SetStreamSocketApiForTesting(&streams);
    SetClockForTesting(&clock);
    SetRandomForTesting(&random);
    ready = true;
  }
  if (size < 3) return 0;
  streams.streams.clear();
  streams.pending.clear();
  streams.read_size = 1 + data[1];
  streams.write_size = data[2];
  const std::vector<u8> input(data + 3, data + size);
  const bool close_at_end = (data[0] & 2) != 0;
  if ((data[0] & 1) == 0) {
    RunProxyClient(streams, clock, input, close_at_end);
  } else {
    RunPublicProxy(streams, clock, input, close_at_end);
  }
  return 0;
}
