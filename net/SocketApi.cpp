/*
 * The Linux socket calls behind SocketApi: non-blocking IPv4 datagram sockets that report each
 * datagram's local destination IP, polling, interface listing and name lookup. CurrentSocketApi
 * returns the Linux implementation unless SetSocketApiForTesting has installed another, and the
 * pointer swap is atomic. WaitAll polls datagram and stream descriptors together when the stream
 * calls use system descriptors; otherwise the base version checks each entry once without waiting.
 * ChooseLocalIp picks an interface address. A forced local IP comes from the TAVI_LOCAL_ADDRESS
 * environment variable, read once under a lock, unless SetForcedLocalIp has set one first.
 */
#include "net/SocketApi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/LinuxSocketCalls.h"
#include "net/StreamSocketApi.h"

namespace {

// Asks the stream calls about each stream entry of entries, without
// waiting; the number with a condition.
int LookAtStreamEntries(std::vector<WaitEntry>& entries) {
  StreamSocketApi& streams = CurrentStreamSocketApi();
  int ready = 0;
  for (WaitEntry& entry : entries) {
    if (!entry.stream) continue;
    entry.result = streams.Wait(entry.fd, entry.want_write, 0, &entry.events);
    if (entry.result > 0) ++ready;
  }
  return ready;
}

class LinuxSocketApi final : public SocketApi {
 public:
  int OpenDatagram() override {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastSocketFailure();
    const int flags = fcntl(fd, F_GETFL, 0);
    const int on = 1;
    // IP_PKTINFO makes recvmsg report the local address each datagram was sent to, which Receive
    // hands back as to_ip. On any setup failure the descriptor is closed and the failure value is
    // returned in its place, so no half-set-up socket stays open.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0) {
      const int error = LastSocketFailure();
      close(fd);
      return error;
    }
    return fd;
  }

  int Bind(int fd, u16 port) override { return BindToAnyAddress(fd, port); }

  int GetLocalAddress(int fd, sockaddr_in* out) override { return ReadLocalAddress(fd, out); }

  void CloseDescriptor(int fd) override { CloseSocketDescriptor(fd); }

  int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) override {
    *events = SocketEvents{};
    short revents = 0;
    const int result = PollDescriptor(fd, want_write, timeout_ms, &revents);
    // A timeout or a failure from PollDescriptor is returned unchanged, with events left cleared.
    if (result <= 0) return result;
    return ReadDatagramEvents(revents, events);
  }

  int WaitAll(std::vector<WaitEntry>& entries, int timeout_ms) override {
    // Stream descriptors that are not the system's (a stand-in's) cannot
    // join the poll: every descriptor is then looked at in turn, without
    // waiting.
    if (!CurrentStreamSocketApi().UsesSystemDescriptors()) return SocketApi::WaitAll(entries, timeout_ms);
    // Kept per thread, so that a step allocates nothing.
    thread_local std::vector<pollfd> polled;
    // assign resizes the array and zeroes every pollfd, so no revents from an earlier call carry
    // over.
    polled.assign(entries.size(), pollfd{});
    for (size_t i = 0; i < entries.size(); ++i) {
      polled[i].fd = entries[i].fd;
      polled[i].events = static_cast<short>(POLLIN | (entries[i].want_write ? POLLOUT : 0));
    }
    const int result = poll(polled.data(), polled.size(), timeout_ms);
    // A poll failure is copied into every entry's result and also returned. Otherwise poll's count
    // of descriptors with events is returned.
    const int failure = result < 0 ? LastSocketFailure() : 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      WaitEntry& entry = entries[i];
      entry.events = SocketEvents{};
      if (failure != 0) {
        entry.result = failure;
      } else if (entry.stream) {
        entry.result = ReadStreamEvents(polled[i].revents, &entry.events);
      } else {
        entry.result = ReadDatagramEvents(polled[i].revents, &entry.events);
      }
    }
    return failure != 0 ? failure : result;
  }

  i64 SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) override {
    const ssize_t sent = sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                sizeof(to));
    if (sent < 0) return LastSocketFailure();
    return sent;
  }

  i64 Receive(int fd, void* buffer, u32 capacity, sockaddr_in* from, u32* to_ip) override {
    iovec io{buffer, capacity};
    // The control buffer is aligned for cmsghdr and receives the ancillary data. Only the
    // IP_PKTINFO message is read from it.
    alignas(cmsghdr) char control[1024];
    msghdr message{};
    std::memset(from, 0, sizeof(*from));
    message.msg_name = from;
    message.msg_namelen = sizeof(*from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    *to_ip = 0;
    const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
    if (got < 0) return LastSocketFailure();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof(info));
        *to_ip = info.ipi_addr.s_addr;
        break;
      }
    }
    // A datagram cut to the buffer is still handed on at the buffer's size;
    // the protocol layers check every length they read.
    return got;
  }

  int TakeError(int fd) override {
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears the socket's pending error, so each error is reported once.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return LastSocketFailure();
    return error;
  }

  std::vector<InterfaceEntry> ListInterfaces() override {
    std::vector<InterfaceEntry> list;
    ifaddrs* head = nullptr;
    // When getifaddrs fails, an empty list is returned.
    if (getifaddrs(&head) != 0) return list;
    for (ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
      // Every entry is listed, including entries without IPv4. has_ipv4 and ip are set only for
      // AF_INET addresses.
      InterfaceEntry item;
      item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
      item.flags = entry->ifa_flags;
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        item.has_ipv4 = true;
        item.ip = address.sin_addr.s_addr;
      }
      list.push_back(item);
    }
    freeifaddrs(head);
    return list;
  }

  bool Resolve(const char* name, u32* ip) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // Only the first IPv4 result is used. When the result is false, *ip is left untouched.
    if (name == nullptr || getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
    bool found = false;
    for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof(address));
        *ip = address.sin_addr.s_addr;
        found = true;
        break;
      }
    }
    freeaddrinfo(result);
    return found;
  }
};

LinuxSocketApi g_linux_api;
// A null pointer here selects g_linux_api.
std::atomic<SocketApi*> g_api{nullptr};

std::mutex g_forced_lock;
bool g_forced_read_environment = false;
std::optional<u32> g_forced_ip;

// Callers hold g_forced_lock. The flag limits the environment read to once. SetForcedLocalIp also
// sets the flag, so a value set there is never overridden by the environment.
void ReadEnvironmentOnce() {
  if (g_forced_read_environment) return;
  g_forced_read_environment = true;
  const char* text = std::getenv("TAVI_LOCAL_ADDRESS");
  in_addr address{};
  // Text that inet_pton cannot parse as a dotted IPv4 address leaves no forced IP.
  if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) g_forced_ip = address.s_addr;
}

}  // namespace

// Ignores the timeout: each entry is checked with a zero timeout, stream entries through the
// stream calls, and the count of entries with a positive result is returned.
int SocketApi::WaitAll(std::vector<WaitEntry>& entries, int /*timeout_ms*/) {
  int ready = LookAtStreamEntries(entries);
  for (WaitEntry& entry : entries) {
    if (entry.stream) continue;
    entry.result = Wait(entry.fd, entry.want_write, 0, &entry.events);
    if (entry.result > 0) ++ready;
  }
  return ready;
}

SocketApi& CurrentSocketApi() {
  SocketApi* api = g_api.load();
  return api != nullptr ? *api : g_linux_api;
}

void SetSocketApiForTesting(SocketApi* api) { g_api.store(api); }

// Preference order: an up, non-loopback, non-point-to-point interface; then any up, non-loopback
// one; then any with IPv4. Within each tier, the first in list order wins. Example: [lo
// up+loopback, ppp0 up+pointtopoint, eth0 up] gives eth0; with only lo, lo's IP. When no entry has
// IPv4, the fallback is returned.
u32 ChooseLocalIp(const std::vector<InterfaceEntry>& interfaces, u32 fallback) {
  const auto first = [&](auto&& wanted) -> const InterfaceEntry* {
    for (const InterfaceEntry& entry : interfaces) {
      if (entry.has_ipv4 && wanted(entry.flags)) return &entry;
    }
    return nullptr;
  };
  const auto up_not_loopback = [](unsigned flags) {
    return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0;
  };
  const InterfaceEntry* chosen = first([&](unsigned flags) {
    return up_not_loopback(flags) && (flags & IFF_POINTOPOINT) == 0;
  });
  if (chosen == nullptr) chosen = first(up_not_loopback);
  if (chosen == nullptr) chosen = first([](unsigned) { return true; });
  return chosen != nullptr ? chosen->ip : fallback;
}

void SetForcedLocalIp(std::optional<u32> ip) {
  std::lock_guard<std::mutex> hold(g_forced_lock);
  // Once marked as read, a later GetForcedLocalIp keeps this value, nullopt included, instead of
  // reading the environment.
  g_forced_read_environment = true;
  g_forced_ip = ip;
}

std::optional<u32> GetForcedLocalIp() {
  std::lock_guard<std::mutex> hold(g_forced_lock);
  ReadEnvironmentOnce();
  return g_forced_ip;
}
