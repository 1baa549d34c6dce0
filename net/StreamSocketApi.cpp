/*
 * Implements the stream calls with Linux TCP sockets and picks which implementation the process
 * uses. LinuxStreamSocketApi maps each call to one system call and turns failures into negative
 * errno values through LastSocketFailure. Binding, address reading, polling and closing go to the
 * LinuxSocketCalls helpers. CurrentStreamSocketApi returns an installed replacement if there is
 * one, else the single Linux instance.
 */
#include "net/StreamSocketApi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/LinuxSocketCalls.h"

namespace {

class LinuxStreamSocketApi final : public StreamSocketApi {
 public:
  int OpenStream() override {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastSocketFailure();
    // Without it a listening port stays unusable while connections of the
    // previous run wait out their closing time, and a restarted proxy could
    // not bind its port. Two listeners on one port are still refused.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
      // The failure is read before close, which may overwrite errno.
      const int error = LastSocketFailure();
      close(fd);
      return error;
    }
    return fd;
  }

  int SetNonBlocking(int fd) override {
    const int flags = fcntl(fd, F_GETFL, 0);
    // OR-ing keeps the descriptor's other status flags; a failed F_GETFL skips the set.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return LastSocketFailure();
    return 0;
  }

  int Bind(int fd, u16 port) override { return BindToAnyAddress(fd, port); }

  int Listen(int fd, int backlog) override { return listen(fd, backlog) < 0 ? LastSocketFailure() : 0; }

  int Accept(int fd, sockaddr_in* peer) override {
    // accept4 sets the new descriptor non-blocking and close-on-exec in the same call, so it never
    // exists without them.
    std::memset(peer, 0, sizeof(*peer));
    socklen_t length = sizeof(*peer);
    const int accepted =
        accept4(fd, reinterpret_cast<sockaddr*>(peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return accepted < 0 ? LastSocketFailure() : accepted;
  }

  int Connect(int fd, const sockaddr_in& to) override {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) return LastSocketFailure();
    return 0;
  }

  i64 Send(int fd, const void* data, u32 length) override {
    // MSG_DONTWAIT keeps even a descriptor that is still blocking from stalling the write; a
    // closed peer yields -EPIPE, not a signal.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent < 0 ? LastSocketFailure() : sent;
  }

  i64 Receive(int fd, void* buffer, u32 capacity) override {
    const ssize_t got = recv(fd, buffer, capacity, MSG_DONTWAIT);
    return got < 0 ? LastSocketFailure() : got;
  }

  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override {
    *events = SocketEvents{};
    short revents = 0;
    const int result = PollDescriptor(fd, want_write, timeout_ms, &revents);
    // A failed or empty poll is returned as it is, with events all false.
    if (result <= 0) return result;
    return ReadStreamEvents(revents, events);
  }

  bool UsesSystemDescriptors() const override { return true; }

  int TakeError(int fd) override {
    int error = 0;
    socklen_t length = sizeof(error);
    // The answer is a positive errno, and EIO when errno is 0, so a failed query never reads as no
    // error.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno != 0 ? errno : EIO;
    return error;
  }

  int GetLocalAddress(int fd, sockaddr_in* out) override { return ReadLocalAddress(fd, out); }

  void CloseDescriptor(int fd) override { CloseSocketDescriptor(fd); }
};

LinuxStreamSocketApi g_linux_streams;
// Atomic, so an install from one thread is seen whole by threads that read it.
std::atomic<StreamSocketApi*> g_streams{nullptr};

}  // namespace

StreamSocketApi& CurrentStreamSocketApi() {
  StreamSocketApi* api = g_streams.load();
  return api != nullptr ? *api : g_linux_streams;
}

void SetStreamSocketApiForTesting(StreamSocketApi* api) { g_streams.store(api); }
