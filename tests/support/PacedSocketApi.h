// PacedSocketApi: the system's datagram calls behind a slow uplink
// (UplinkPacer), for tests that run the camera over real loopback sockets
// and need its sending held to a rate on the test's clock. Every datagram
// socket opened through it is paced; a send the uplink cannot carry yet
// fails with EAGAIN, and a wait reports such a socket writable only when
// the uplink can take a datagram. Installed for the life of the object.
#pragma once

#include <set>
#include <vector>

#include "net/SocketApi.h"
#include "tests/support/UplinkPacer.h"

class PacedSocketApi final : public SocketApi {
 public:
  explicit PacedSocketApi(u32 bytes_per_second);
  ~PacedSocketApi() override;
  PacedSocketApi(const PacedSocketApi&) = delete;
  PacedSocketApi& operator=(const PacedSocketApi&) = delete;

  void SetRate(u32 bytes_per_second) { m_uplink.SetRate(bytes_per_second); }

  int OpenDatagram() override;
  int Bind(int fd, u16 port) override { return m_system.Bind(fd, port); }
  int GetLocalAddress(int fd, sockaddr_in* out) override { return m_system.GetLocalAddress(fd, out); }
  void CloseDescriptor(int fd) override;
  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override;
  int WaitAll(std::vector<WaitEntry>& entries, int timeout_ms) override;
  i64 SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) override;
  i64 Receive(int fd, void* buffer, u32 capacity, sockaddr_in* from, u32* to_ip) override {
    return m_system.Receive(fd, buffer, capacity, from, to_ip);
  }
  int TakeError(int fd) override { return m_system.TakeError(fd); }
  std::vector<InterfaceEntry> ListInterfaces() override { return m_system.ListInterfaces(); }
  bool Resolve(const char* name, u32* ip) override { return m_system.Resolve(name, ip); }

 private:
  // Takes back a writable condition that the uplink cannot serve yet;
  // returns the conditions left.
  int Hold(int fd, int result, SocketEvents* events);

  SocketApi& m_system;
  UplinkPacer m_uplink;
  std::set<int> m_paced;
};
