/*
 * Forwards every stream call to the layer that was current at construction. Only bind changes: it
 * records the port, then either binds to 0 or refuses. Accepts and timed waits are counted for
 * tests to check.
 */
#include "tests/support/PortRemappingStreams.h"

#include <cerrno>

PortRemappingStreams::PortRemappingStreams() : m_real(CurrentStreamSocketApi()) {
  SetStreamSocketApiForTesting(this);
}

PortRemappingStreams::~PortRemappingStreams() { SetStreamSocketApiForTesting(nullptr); }

int PortRemappingStreams::OpenStream() { return m_real.OpenStream(); }

int PortRemappingStreams::SetNonBlocking(int fd) { return m_real.SetNonBlocking(fd); }

int PortRemappingStreams::Bind(int fd, u16 port) {
  // The port is recorded before the taken check, so refused ports also appear in bound, in the
  // order they were asked for.
  bound.push_back(port);
  if (taken.count(port) != 0) return -EADDRINUSE;
  return m_real.Bind(fd, 0);
}

int PortRemappingStreams::Listen(int fd, int backlog) { return m_real.Listen(fd, backlog); }

int PortRemappingStreams::Accept(int fd, sockaddr_in* peer) {
  ++accepts;
  // A failing accept returns the negated error without touching the real socket, so the pending
  // connection stays queued for a later accept.
  if (failing_accepts > 0) {
    --failing_accepts;
    return -accept_error;
  }
  return m_real.Accept(fd, peer);
}

int PortRemappingStreams::Connect(int fd, const sockaddr_in& to) { return m_real.Connect(fd, to); }

i64 PortRemappingStreams::Send(int fd, const void* data, u32 length) { return m_real.Send(fd, data, length); }

i64 PortRemappingStreams::Receive(int fd, void* buffer, u32 capacity) {
  return m_real.Receive(fd, buffer, capacity);
}

int PortRemappingStreams::Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) {
  // Only waits that may block are counted; a poll with a time-out of 0 is not.
  if (timeout_ms > 0) ++timed_waits;
  return m_real.Wait(fd, want_write, timeout_ms, events);
}

int PortRemappingStreams::TakeError(int fd) { return m_real.TakeError(fd); }

int PortRemappingStreams::GetLocalAddress(int fd, sockaddr_in* out) { return m_real.GetLocalAddress(fd, out); }

void PortRemappingStreams::CloseDescriptor(int fd) { m_real.CloseDescriptor(fd); }
