// A NAT-PMP gateway on a loopback address for tests: it listens on the
// protocol's port 5351 of an address picked at random in 127.0.0.0/8 (so
// that tests running side by side do not meet) and answers the public
// address and mapping requests from a script, noting each request. It runs
// on a thread of its own, since the NAT-PMP library's client blocks the
// test's thread while it waits.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Types.h"

class LoopbackNatPmp {
 public:
  struct Request {
    u8 op = 0;  // 0 public address, 1 UDP mapping, 2 TCP mapping
    u16 private_port = 0;
    u16 public_port = 0;
    u32 lifetime = 0;
  };

  // The script; set before Start.
  u32 public_address = 0xCB007109;  // 203.0.113.9, host order
  u16 result_code = 0;              // for every answer
  // The public port granted for a mapping request; by default the one asked.
  std::function<u16(const Request&)> grant = [](const Request& request) { return request.public_port; };
  // When not 0, every answer is preceded by a datagram of its first
  // short_copy bytes (a truncated answer).
  size_t short_copy = 0;
  // The public address answer is sent this many times (a duplicating
  // network), so a copy can arrive while a mapping answer is awaited.
  int address_copies = 1;

  LoopbackNatPmp() = default;
  ~LoopbackNatPmp();
  LoopbackNatPmp(const LoopbackNatPmp&) = delete;
  LoopbackNatPmp& operator=(const LoopbackNatPmp&) = delete;

  // Binds and starts answering; false when no address could be had.
  bool Start();
  // The gateway's dotted address.
  const std::string& GatewayAddress() const { return m_address; }
  std::vector<Request> Requests() const;

  // A loopback address of the same kind with nothing listening on it.
  static std::string UnusedAddress();

 private:
  void Serve();

  int m_fd = -1;
  std::string m_address;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  mutable std::mutex m_lock;
  std::vector<Request> m_requests;
};
