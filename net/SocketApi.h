// SocketApi: the operating system's datagram calls behind one small
// interface. The process uses the Linux calls (non-blocking UDP, recvmsg
// with IP_PKTINFO, poll, getifaddrs, getaddrinfo); tests install a simulated
// network so that every send, failure and interface list is exact.
// Failures are returned as negative errno values, compared by name.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/Types.h"

// One address of the interface list, in system order.
struct InterfaceEntry {
  std::string name;
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, IFF_POINTOPOINT, ...
  bool has_ipv4 = false;
  u32 ip = 0;  // network order, when has_ipv4
};

// What one wait on a descriptor saw.
struct SocketEvents {
  bool readable = false;
  bool writable = false;
  bool error = false;
};

// One descriptor of a wait over several, with what the wait saw on it.
struct WaitEntry {
  int fd = -1;
  bool want_write = false;
  // A descriptor of the stream calls (StreamSocketApi) rather than of these:
  // a TCP socket waited on together with the datagram sockets. Its events
  // read as StreamSocketApi::Wait reports them.
  bool stream = false;
  SocketEvents events;
  // As Wait would answer for this descriptor alone: -errno, 0 when nothing
  // happened, else the number of conditions seen.
  int result = 0;
};

class SocketApi {
 public:
  virtual ~SocketApi() = default;

  // A non-blocking UDP socket that reports the destination address of every
  // datagram it reads. The descriptor, or -errno.
  virtual int OpenDatagram() = 0;
  // Binds to the any-address and port (0: the system chooses). 0 or -errno.
  virtual int Bind(int fd, u16 port) = 0;
  // The bound address (getsockname). 0 or -errno.
  virtual int GetLocalAddress(int fd, sockaddr_in* out) = 0;
  virtual void CloseDescriptor(int fd) = 0;
  // Waits at most timeout_ms for the descriptor to become readable (or
  // writable, when asked). -errno on failure, 0 when nothing happened, else
  // the number of conditions seen, with events filled.
  virtual int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) = 0;
  // One wait of at most timeout_ms over every descriptor of entries, ended
  // by the first that becomes ready; fills each entry's events and result.
  // -errno when the wait as a whole failed (every entry then holds it), else
  // the number of descriptors with a condition. The system's calls wait on
  // stream entries in the same wait when the stream calls use the system's
  // descriptors too. The default looks at each descriptor in turn without
  // waiting (stream entries through the stream calls), for stand-ins that
  // never block; the system's calls do the same beside stream calls whose
  // descriptors are their own.
  virtual int WaitAll(std::vector<WaitEntry>& entries, int timeout_ms);
  // Sends one datagram at once. The bytes sent, or -errno.
  virtual i64 SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) = 0;
  // Reads one waiting datagram: its length, or -errno (-EAGAIN when none
  // waits). to_ip receives the destination IP the datagram was sent to
  // (network order), or 0 when the system did not say.
  virtual i64 Receive(int fd, void* buffer, u32 capacity, sockaddr_in* from, u32* to_ip) = 0;
  // Takes (and so clears) a pending socket error; 0 when none.
  virtual int TakeError(int fd) = 0;
  virtual std::vector<InterfaceEntry> ListInterfaces() = 0;
  // The first IPv4 address of a name (network order); false when it does
  // not resolve. Blocks for as long as the name service takes.
  virtual bool Resolve(const char* name, u32* ip) = 0;
};

// The process's socket calls: the Linux ones unless a test installed others.
SocketApi& CurrentSocketApi();
// Installs calls for the whole process (null restores the Linux ones).
void SetSocketApiForTesting(SocketApi* api);

// The IP a socket announces as its own on this network, chosen from the
// interface list by flags, never by name: the first IPv4 address of an
// interface that is up, not loopback and not point-to-point; else of one
// that is up and not loopback (a tunnel); else the first IPv4 address of
// all. fallback (network order) when the list holds no IPv4 address.
u32 ChooseLocalIp(const std::vector<InterfaceEntry>& interfaces, u32 fallback);

// Forces the announced IP (network order) of every socket created or read
// from afterwards, whatever the interfaces; tests use 127.0.0.1. Also set
// from the environment variable TAVI_LOCAL_ADDRESS (a dotted address) when
// the process starts. nullopt lifts the force.
void SetForcedLocalIp(std::optional<u32> ip);
std::optional<u32> GetForcedLocalIp();
