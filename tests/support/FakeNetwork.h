// FakeNetwork: a simulated network standing in for the system's socket
// calls. Sockets live in memory; every datagram sent is recorded and, when
// a fake socket holds the destination port, delivered to it. Tests script
// send results, wait failures, interface lists and name lookups, so that
// each behaviour of the socket layer can be shown exactly.
#pragma once

#include <netinet/in.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/Types.h"
#include "net/Address.h"
#include "net/SocketApi.h"
#include "tests/support/UplinkPacer.h"

class FakeNetwork final : public SocketApi {
 public:
  // A datagram that left a fake socket.
  struct Sent {
    int fd = -1;
    Address from;  // 127.0.0.1 and the sending socket's port
    Address to;
    std::vector<u8> bytes;
  };

  FakeNetwork();

  int OpenDatagram() override;
  int Bind(int fd, u16 port) override;
  int GetLocalAddress(int fd, sockaddr_in* out) override;
  void CloseDescriptor(int fd) override;
  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override;
  // Records the call, then looks at each descriptor in turn, without waiting.
  int WaitAll(std::vector<WaitEntry>& entries, int timeout_ms) override;
  i64 SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) override;
  i64 Receive(int fd, void* buffer, u32 capacity, sockaddr_in* from, u32* to_ip) override;
  int TakeError(int fd) override;
  std::vector<InterfaceEntry> ListInterfaces() override { return interfaces; }
  bool Resolve(const char* name, u32* ip) override;

  // Puts a datagram in the inbox of the socket bound to port.
  void Inject(u16 port, const Address& from, const std::vector<u8>& bytes, u32 to_ip_host = 0x7F000001);
  // Takes the datagrams recorded so far.
  std::vector<Sent> TakeSent();
  bool IsOpen(int fd) const { return m_sockets.count(fd) != 0; }
  // A slow uplink (UplinkPacer) shared by the sockets it paces: a datagram
  // it cannot carry yet is refused with EAGAIN, as a full send buffer
  // refuses it, and a paced socket reads as writable only while the uplink
  // can take a datagram. PaceUplink paces every socket opened from then on;
  // PaceSocket one that is open already. A rate of 0 lifts the pacing.
  void PaceUplink(u32 bytes_per_second);
  void PaceSocket(int fd);
  size_t OpenCount() const { return m_sockets.size(); }
  size_t InboxSize(u16 port) const;

  // Scripting.
  std::vector<InterfaceEntry> interfaces;   // default: lo with 127.0.0.1
  std::map<std::string, u32> names;         // name -> IP, network order
  int resolve_calls = 0;
  // Runs inside every lookup, on the lookup's thread, before it answers:
  // a test holds lookups there to play a slow name service.
  std::function<void()> while_resolving;
  bool writable = true;                     // what Wait reports when asked
  bool deliver = true;                      // hand datagrams to fake sockets
  std::deque<i64> send_results;             // next SendTo results; 0 = send normally
  std::deque<int> wait_results;             // next Wait results when negative
  std::set<u16> refused_ports;              // Bind fails with EACCES
  int open_failures = 0;                    // next OpenDatagram calls that fail
  std::vector<int> waits_with_write;        // want_write of each Wait
  int timed_waits = 0;                      // Wait calls that may block (a time-out above 0)
  std::vector<size_t> wait_all_sizes;       // descriptors of each WaitAll
  int pending_error_fd = -1;                // a socket with an error pending

 private:
  struct Inbound {
    sockaddr_in from{};
    u32 to_ip = 0;
    std::vector<u8> bytes;
  };
  struct Socket {
    u16 port = 0;
    bool bound = false;
    bool paced = false;
    std::deque<Inbound> inbox;
  };
  int m_next_fd = 1000;
  u16 m_next_port = 50000;
  std::map<int, Socket> m_sockets;
  std::vector<Sent> m_sent;
  UplinkPacer m_uplink;
  bool m_pace_new_sockets = false;
};

// Installs a socket layer for the life of a scope.
class ScopedSocketApi {
 public:
  explicit ScopedSocketApi(SocketApi& api) { SetSocketApiForTesting(&api); }
  ~ScopedSocketApi() { SetSocketApiForTesting(nullptr); }
  ScopedSocketApi(const ScopedSocketApi&) = delete;
  ScopedSocketApi& operator=(const ScopedSocketApi&) = delete;
};
