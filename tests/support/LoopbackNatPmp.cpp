/*
 * Runs a scripted NAT-PMP gateway on a loopback UDP socket. Start binds an address through
 * BindGateway and then runs Serve on a worker thread, which polls, decodes each request, records
 * it under m_lock and answers it from the public script fields. Requests copies the record under
 * the same lock, so the test thread can read it while Serve runs. The destructor sets m_stop and
 * joins the thread before it closes the socket, so Serve never polls a closed descriptor. Serve
 * reads the script fields without a lock, so they must be set before Start.
 */
#include "tests/support/LoopbackNatPmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr u16 kNatPmpPort = 5351;

// A UDP socket on port 5351 of a loopback address away from 127.0.0.1,
// chosen from the process id and a counter so that concurrent test programs
// pick different ones; -1 when none could be bound.
int BindGateway(std::string& dotted) {
  static std::atomic<unsigned> counter{0};
  const unsigned pid = static_cast<unsigned>(getpid());
  for (int attempt = 0; attempt < 32; ++attempt) {
    const unsigned n = counter.fetch_add(1);
    // The second and third octets come from the process id, and only the last octet changes
    // between attempts. Example: pid 0x012345 gives b=2 and c=35, and with n=0, d=1+(0x45%254)=70,
    // so the address is 127.2.35.70. Because b is at least 1, the address is never in 127.0.x.x.
    const unsigned b = 1 + ((pid >> 16) & 0x3f);
    const unsigned c = (pid >> 8) & 0xff;
    const unsigned d = 1 + ((pid & 0xff) + 37 * n) % 254;
    const u32 address = (127u << 24) | (b << 16) | (c << 8) | d;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket failure ends the whole search instead of trying another address.
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kNatPmpPort);
    local.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
      dotted = text;
      return fd;
    }
    // The address is taken, for example by a concurrent test. The next attempt moves the last
    // octet by 37 through the shared counter.
    close(fd);
  }
  return -1;
}

void PutU16(u8* at, u16 value) {
  at[0] = static_cast<u8>(value >> 8);
  at[1] = static_cast<u8>(value);
}

void PutU32(u8* at, u32 value) {
  PutU16(at, static_cast<u16>(value >> 16));
  PutU16(at + 2, static_cast<u16>(value));
}

u16 GetU16(const u8* at) { return static_cast<u16>(at[0] << 8 | at[1]); }

}  // namespace

LoopbackNatPmp::~LoopbackNatPmp() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) close(m_fd);
}

bool LoopbackNatPmp::Start() {
  m_fd = BindGateway(m_address);
  if (m_fd < 0) return false;
  m_thread = std::thread([this] { Serve(); });
  return true;
}

std::vector<LoopbackNatPmp::Request> LoopbackNatPmp::Requests() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_requests;
}

std::string LoopbackNatPmp::UnusedAddress() {
  std::string dotted;
  const int fd = BindGateway(dotted);
  if (fd >= 0) close(fd);
  return dotted;
}

void LoopbackNatPmp::Serve() {
  while (!m_stop) {
    pollfd entry{m_fd, POLLIN, 0};
    // The 20 ms timeout lets the loop see m_stop soon after the destructor sets it. Timeouts and
    // poll errors simply loop again.
    if (poll(&entry, 1, 20) <= 0) continue;
    u8 in[64];
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const ssize_t got = recvfrom(m_fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // Datagrams shorter than two bytes, or whose version byte is not 0, get no answer and are not
    // recorded.
    if (got < 2 || in[0] != 0) continue;
    Request request;
    request.op = in[1];
    u8 out[16] = {};
    size_t out_size = 0;
    // The answer's opcode is the request's opcode plus 128, so a request with op 1 is answered
    // with 129.
    out[1] = static_cast<u8>(128 + request.op);
    PutU16(out + 2, result_code);
    PutU32(out + 4, 1000);  // seconds since the gateway's start
    if (request.op == 0) {
      PutU32(out + 8, public_address);
      out_size = 12;
    } else if ((request.op == 1 || request.op == 2) && got >= 12) {
      request.private_port = GetU16(in + 4);
      request.public_port = GetU16(in + 6);
      // The lifetime is rebuilt from two big-endian halves, which makes it a big-endian u32 read
      // from bytes 8 to 11.
      request.lifetime = static_cast<u32>(GetU16(in + 8)) << 16 | GetU16(in + 10);
      PutU16(out + 8, request.private_port);
      // grant runs on Serve's thread, so whatever it captures is touched from that thread.
      PutU16(out + 10, grant(request));
      PutU32(out + 12, request.lifetime);
      out_size = 16;
    } else {
      // Mapping requests shorter than 12 bytes and any other opcode are dropped here, unanswered
      // and unrecorded.
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_requests.push_back(request);
    }
    // The truncated copy goes out first and is clipped to the real answer's size.
    if (short_copy != 0) {
      sendto(m_fd, out, std::min(short_copy, out_size), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
    // Only public address answers are repeated; mapping answers go out once.
    for (int copy = 0; copy < (request.op == 0 ? address_copies : 1); ++copy) {
      sendto(m_fd, out, out_size, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
}
