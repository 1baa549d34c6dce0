// Data frames between two proxy client links paired by a relay-style proxy
// on loopback (the camera's side sends, the viewer's side receives; every
// socket polled the way the connection thread polls it, waiting at most 1 ms
// when idle), next to a raw TCP copy of the same bytes over one loopback
// connection (the floor: no framing, no proxy hop, no idle waits).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "bench/CountingLink.h"
#include "net/ClientConnection.h"
#include "net/ClientProxySocket.h"
#include "tests/support/LoopbackRelayProxy.h"

namespace {

// One 20-byte key builds both the proxy and the ProxyInfo the links connect with.
std::vector<u8> Key() { return std::vector<u8>(20, 0x4B); }

// Two client links paired through the proxy.
struct ProxyPair {
  // Members are destroyed in reverse order: viewer and camera go first, then their owners, and the
  // proxy last.
  LoopbackRelayProxy proxy{Key()};
  CountingLink camera_owner;
  CountingLink viewer_owner;
  ClientProxySocket camera;
  ClientProxySocket viewer;

  // Both links connect to the proxy with the same 20-byte token. Open steps all three parties up
  // to 5000 times until both links are established, and returns whether they are.
  bool Open() {
    ProxyInfo info;
    info.m_address = Address(0x7F000001, proxy.Port());
    info.m_key = ByteBuffer(Key().data(), 20);
    const ByteBuffer token(std::vector<u8>(20, 0x77).data(), 20);
    camera.SetOwner(&camera_owner);
    viewer.SetOwner(&viewer_owner);
    if (camera.Create(0) != 0 || viewer.Create(0) != 0) return false;
    camera.Connect(info, token);
    viewer.Connect(info, token);
    for (int i = 0; i < 5000 && !(camera.IsEstablished() && viewer.IsEstablished()); ++i) Step();
    return camera.IsEstablished() && viewer.IsEstablished();
  }
  // A fixed order each round: the camera writes, the proxy pumps, and the viewer reads. Bytes the
  // camera sends can therefore be forwarded and read within the same round.
  void Step() {
    camera.Process();
    proxy.Pump();
    viewer.Process();
  }
};

void BM_DataFramesThroughLoopbackProxy(benchmark::State& state) {
  const u32 size = static_cast<u32>(state.range(0));
  ProxyPair pair;
  if (!pair.Open()) {
    state.SkipWithError("the proxy did not pair the links");
    return;
  }
  const ByteBuffer message(std::vector<u8>(size, 0x5A).data(), size);
  for (auto _ : state) {
    // Waits for one more message at the viewer's owner. The loop also stops if either link closes,
    // so a dropped link ends the iteration instead of spinning forever.
    const u64 wanted = pair.viewer_owner.messages + 1;
    pair.camera.SendData(message);
    while (pair.viewer_owner.messages < wanted && pair.camera.IsOpen() && pair.viewer.IsOpen()) pair.Step();
  }
  // Catches iterations that ended on a closed link rather than on delivery, since the viewer's
  // byte total then falls short.
  if (pair.viewer_owner.bytes != static_cast<u64>(state.iterations()) * size) {
    state.SkipWithError("bytes were lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DataFramesThroughLoopbackProxy)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// One loopback TCP connection, both ends non-blocking.
struct RawConnection {
  int writer = -1;
  int reader = -1;
  ~RawConnection() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
  // Listens on a system-chosen loopback port, connects while still blocking, accepts, and closes
  // the listener. Only then are both ends made non-blocking.
  bool Open() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
      writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = writer >= 0 && connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (ok) reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (listener >= 0) close(listener);
    if (!ok || reader < 0) return false;
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL, 0) | O_NONBLOCK);
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL, 0) | O_NONBLOCK);
    return true;
  }
};

void BM_RawTcpCopyOfTheSameBytes(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RawConnection connection;
  if (!connection.Open()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::vector<u8> bytes(size, 0x5A);
  std::vector<u8> buffer(256 * 1024);
  for (auto _ : state) {
    size_t sent = 0;
    size_t received = 0;
    // Send and receive alternate on one thread. A 1 MiB copy does not fit the socket buffers at
    // once, so each side takes what it can, and would-block on either end just loops again.
    while (received < size) {
      if (sent < size) {
        const ssize_t n = send(connection.writer, bytes.data() + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      const ssize_t got = recv(connection.reader, buffer.data(), buffer.size(), 0);
      if (got > 0) received += static_cast<size_t>(got);
      // A zero from recv means the writing end closed. Any error other than would-block also ends
      // the run.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        state.SkipWithError("the connection failed");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_RawTcpCopyOfTheSameBytes)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
