// PortRemappingStreams: the Linux stream calls for tests that run proxies on
// real loopback TCP, except that a port asked for is bound as port 0 (so
// that no test holds a fixed port) and the ports listed in taken refuse.
// Installed for the process while it lives.
#pragma once

#include <cerrno>
#include <set>
#include <vector>

#include "net/StreamSocketApi.h"

class PortRemappingStreams final : public StreamSocketApi {
 public:
  PortRemappingStreams();
  ~PortRemappingStreams() override;
  PortRemappingStreams(const PortRemappingStreams&) = delete;
  PortRemappingStreams& operator=(const PortRemappingStreams&) = delete;

  int OpenStream() override;
  int SetNonBlocking(int fd) override;
  int Bind(int fd, u16 port) override;
  int Listen(int fd, int backlog) override;
  int Accept(int fd, sockaddr_in* peer) override;
  int Connect(int fd, const sockaddr_in& to) override;
  i64 Send(int fd, const void* data, u32 length) override;
  i64 Receive(int fd, void* buffer, u32 capacity) override;
  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override;
  // Its descriptors are the system's, so a wait over datagram sockets takes
  // them in.
  bool UsesSystemDescriptors() const override { return true; }
  int TakeError(int fd) override;
  int GetLocalAddress(int fd, sockaddr_in* out) override;
  void CloseDescriptor(int fd) override;

  // Ports that refuse with EADDRINUSE.
  std::set<u16> taken;
  // Every port asked for, in order, taken ones included.
  std::vector<u16> bound;
  // Waits on one socket that may block (a time-out above 0).
  int timed_waits = 0;
  // Accepts that fail with accept_error (EMFILE: the process is out of
  // descriptors) before they work again, the connection staying waiting;
  // and every accept asked for.
  int failing_accepts = 0;
  int accept_error = EMFILE;
  int accepts = 0;

 private:
  StreamSocketApi& m_real;
};
