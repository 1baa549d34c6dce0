/*
 * Thin wrappers over Linux socket calls, each turning a failure into a negative errno through
 * LastSocketFailure. Two readers map one poll's revents onto SocketEvents; they differ only in
 * whether POLLHUP counts as readable or as an error.
 */
#include "net/LinuxSocketCalls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/SocketApi.h"

// errno may be 0 after a failure that did not set it; -EIO keeps the result negative, so callers
// can still test for < 0.
int LastSocketFailure() { return errno != 0 ? -errno : -EIO; }

int BindToAnyAddress(int fd, u16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) return LastSocketFailure();
  return 0;
}

int ReadLocalAddress(int fd, sockaddr_in* out) {
  socklen_t length = sizeof(*out);
  // Zeroed first, so a failed getsockname leaves *out all zero.
  std::memset(out, 0, sizeof(*out));
  if (getsockname(fd, reinterpret_cast<sockaddr*>(out), &length) < 0) return LastSocketFailure();
  return 0;
}

void CloseSocketDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

int PollDescriptor(int fd, bool want_write, int timeout_ms, short* revents) {
  *revents = 0;
  pollfd entry{};
  entry.fd = fd;
  entry.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
  const int result = poll(&entry, 1, timeout_ms);
  if (result < 0) return LastSocketFailure();
  if (result == 0) return 0;
  *revents = entry.revents;
  return result;
}

int ReadDatagramEvents(short revents, SocketEvents* events) {
  events->readable = (revents & POLLIN) != 0;
  events->writable = (revents & POLLOUT) != 0;
  events->error = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  // Each flag adds 1, so the result is 0 to 3.
  return int{events->readable} + int{events->writable} + int{events->error};
}

int ReadStreamEvents(short revents, SocketEvents* events) {
  events->readable = (revents & (POLLIN | POLLHUP)) != 0;
  events->writable = (revents & POLLOUT) != 0;
  events->error = (revents & (POLLERR | POLLNVAL)) != 0;
  return int{events->readable} + int{events->writable} + int{events->error};
}
