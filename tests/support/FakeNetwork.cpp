/*
 * Keeps sockets in a map from descriptor to port, bound flag, pacing flag and inbox, handing out
 * descriptors from 1000 and system-chosen ports from 50000. SendTo records each datagram and,
 * while delivery is on, appends it to the inbox of the first bound socket on the destination port,
 * where Wait and Receive find it. Scripted queues are consumed from the front, one entry per call,
 * before the socket state is consulted. Paced sockets share one UplinkPacer for their sends and
 * writability.
 */
#include "tests/support/FakeNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

FakeNetwork::FakeNetwork() {
  InterfaceEntry loopback;
  loopback.name = "lo";
  loopback.flags = IFF_UP | IFF_LOOPBACK;
  loopback.has_ipv4 = true;
  loopback.ip = htonl(0x7F000001);
  interfaces.push_back(loopback);
}

int FakeNetwork::OpenDatagram() {
  if (open_failures > 0) {
    --open_failures;
    // Failures come back as negative errno values, the convention every call here follows.
    return -EMFILE;
  }
  const int fd = m_next_fd++;
  m_sockets[fd] = Socket{};
  // Pacing is fixed when a socket opens, so PaceUplink reaches only later sockets.
  m_sockets[fd].paced = m_pace_new_sockets;
  return fd;
}

int FakeNetwork::Bind(int fd, u16 port) {
  auto found = m_sockets.find(fd);
  if (found == m_sockets.end()) return -EBADF;
  if (found->second.bound) return -EINVAL;
  if (refused_ports.count(port) != 0) return -EACCES;
  // The counter moves even if the bind then fails, and its port is checked like any other, so it
  // can meet an explicitly bound port and give EADDRINUSE.
  if (port == 0) port = m_next_port++;
  for (const auto& [other_fd, socket] : m_sockets) {
    if (socket.bound && socket.port == port) return -EADDRINUSE;
  }
  found->second.port = port;
  found->second.bound = true;
  return 0;
}

int FakeNetwork::GetLocalAddress(int fd, sockaddr_in* out) {
  auto found = m_sockets.find(fd);
  if (found == m_sockets.end()) return -EBADF;
  *out = Address(0, found->second.port).GetSockAddr();
  return 0;
}

void FakeNetwork::CloseDescriptor(int fd) { m_sockets.erase(fd); }

int FakeNetwork::WaitAll(std::vector<WaitEntry>& entries, int timeout_ms) {
  wait_all_sizes.push_back(entries.size());
  return SocketApi::WaitAll(entries, timeout_ms);
}

int FakeNetwork::Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) {
  *events = SocketEvents{};
  if (timeout_ms > 0) ++timed_waits;
  waits_with_write.push_back(want_write ? 1 : 0);
  // Every call uses up one entry; only a negative entry is returned, and any other lets the socket
  // state decide.
  if (!wait_results.empty()) {
    const int scripted = wait_results.front();
    wait_results.pop_front();
    if (scripted < 0) return scripted;
  }
  auto found = m_sockets.find(fd);
  if (found == m_sockets.end()) return -EBADF;
  events->readable = !found->second.inbox.empty();
  // A paced socket reads as writable only while the uplink can take a datagram now.
  events->writable = want_write && writable && (!found->second.paced || m_uplink.CanSend());
  events->error = fd == pending_error_fd;
  return int{events->readable} + int{events->writable} + int{events->error};
}

i64 FakeNetwork::SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) {
  auto found = m_sockets.find(fd);
  if (found == m_sockets.end()) return -EBADF;
  if (!send_results.empty()) {
    const i64 scripted = send_results.front();
    send_results.pop_front();
    if (scripted < 0) return scripted;
  }
  // Pacing is checked after the script, so a scripted error spends no uplink budget.
  if (found->second.paced && !m_uplink.Take(length)) return -EAGAIN;
  Sent record;
  record.fd = fd;
  record.from = Address(0x7F000001, found->second.port);
  record.to = Address(to);
  const u8* bytes = static_cast<const u8*>(data);
  record.bytes.assign(bytes, bytes + length);
  if (deliver) {
    for (auto& [other_fd, socket] : m_sockets) {
      if (socket.bound && socket.port == record.to.GetPort()) {
        socket.inbox.push_back(Inbound{record.from.GetSockAddr(), to.sin_addr.s_addr, record.bytes});
        break;
      }
    }
  }
  m_sent.push_back(std::move(record));
  return length;
}

i64 FakeNetwork::Receive(int fd, void* buffer, u32 capacity, sockaddr_in* from, u32* to_ip) {
  auto found = m_sockets.find(fd);
  if (found == m_sockets.end()) return -EBADF;
  if (found->second.inbox.empty()) return -EAGAIN;
  Inbound datagram = std::move(found->second.inbox.front());
  found->second.inbox.pop_front();
  // A datagram longer than capacity is cut short and the rest is dropped.
  const u32 count = std::min<u32>(capacity, static_cast<u32>(datagram.bytes.size()));
  if (count > 0) std::memcpy(buffer, datagram.bytes.data(), count);
  *from = datagram.from;
  *to_ip = datagram.to_ip;
  return count;
}

int FakeNetwork::TakeError(int fd) {
  if (fd != pending_error_fd) return 0;
  pending_error_fd = -1;
  // The pending error is reported once, then cleared.
  return ECONNREFUSED;
}

bool FakeNetwork::Resolve(const char* name, u32* ip) {
  ++resolve_calls;
  // The hook runs before the table is searched, so names added while it runs are seen by this
  // lookup.
  if (while_resolving) while_resolving();
  auto found = names.find(name);
  if (found == names.end()) return false;
  *ip = found->second;
  return true;
}

void FakeNetwork::Inject(u16 port, const Address& from, const std::vector<u8>& bytes, u32 to_ip_host) {
  for (auto& [fd, socket] : m_sockets) {
    if (socket.bound && socket.port == port) {
      // Only the first bound socket on the port gets it; with none bound there, the datagram is
      // dropped.
      socket.inbox.push_back(Inbound{from.GetSockAddr(), htonl(to_ip_host), bytes});
      return;
    }
  }
}

void FakeNetwork::PaceUplink(u32 bytes_per_second) {
  m_uplink.SetRate(bytes_per_second);
  m_pace_new_sockets = true;
}

void FakeNetwork::PaceSocket(int fd) {
  auto found = m_sockets.find(fd);
  if (found != m_sockets.end()) found->second.paced = true;
}

std::vector<FakeNetwork::Sent> FakeNetwork::TakeSent() {
  std::vector<Sent> taken;
  taken.swap(m_sent);
  return taken;
}

size_t FakeNetwork::InboxSize(u16 port) const {
  for (const auto& [fd, socket] : m_sockets) {
    if (socket.bound && socket.port == port) return socket.inbox.size();
  }
  return 0;
}
