#include "net/StreamSocketApi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

int Failure() { return errno != 0 ? -errno : -EIO; }

class LinuxStreamSocketApi final : public StreamSocketApi {
 public:
  int OpenStream() override {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure();
    // Without it a listening port stays unusable while connections of the
    // previous run wait out their closing time, and a restarted proxy could
    // not bind its port. Two listeners on one port are still refused.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
      const int error = Failure();
      close(fd);
      return error;
    }
    return fd;
  }

  int SetNonBlocking(int fd) override {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Failure();
    return 0;
  }

  int Bind(int fd, u16 port) override {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) return Failure();
    return 0;
  }

  int Listen(int fd, int backlog) override { return listen(fd, backlog) < 0 ? Failure() : 0; }

  int Accept(int fd, sockaddr_in* peer) override {
    std::memset(peer, 0, sizeof(*peer));
    socklen_t length = sizeof(*peer);
    const int accepted =
        accept4(fd, reinterpret_cast<sockaddr*>(peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return accepted < 0 ? Failure() : accepted;
  }

  int Connect(int fd, const sockaddr_in& to) override {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) return Failure();
    return 0;
  }

  i64 Send(int fd, const void* data, u32 length) override {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent < 0 ? Failure() : sent;
  }

  i64 Receive(int fd, void* buffer, u32 capacity) override {
    const ssize_t got = recv(fd, buffer, capacity, MSG_DONTWAIT);
    return got < 0 ? Failure() : got;
  }

  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override {
    *events = SocketEvents{};
    pollfd entry{};
    entry.fd = fd;
    entry.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    const int result = poll(&entry, 1, timeout_ms);
    if (result < 0) return Failure();
    if (result == 0) return 0;
    // A peer's close (POLLHUP) shows as readable, so that the read
    // of 0 bytes tells the socket.
    events->readable = (entry.revents & (POLLIN | POLLHUP)) != 0;
    events->writable = (entry.revents & POLLOUT) != 0;
    events->error = (entry.revents & (POLLERR | POLLNVAL)) != 0;
    return int{events->readable} + int{events->writable} + int{events->error};
  }

  int TakeError(int fd) override {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno != 0 ? errno : EIO;
    return error;
  }

  int GetLocalAddress(int fd, sockaddr_in* out) override {
    socklen_t length = sizeof(*out);
    std::memset(out, 0, sizeof(*out));
    if (getsockname(fd, reinterpret_cast<sockaddr*>(out), &length) < 0) return Failure();
    return 0;
  }

  void CloseDescriptor(int fd) override {
    if (fd >= 0) close(fd);
  }
};

LinuxStreamSocketApi g_linux_streams;
std::atomic<StreamSocketApi*> g_streams{nullptr};

}  // namespace

StreamSocketApi& CurrentStreamSocketApi() {
  StreamSocketApi* api = g_streams.load();
  return api != nullptr ? *api : g_linux_streams;
}

void SetStreamSocketApiForTesting(StreamSocketApi* api) { g_streams.store(api); }
