/*
 * Forwards datagram calls to the socket layer that was current at construction, pacing only the
 * descriptors opened through it: sends draw on the uplink budget, and waits hide writability that
 * the budget cannot serve yet.
 */
#include "tests/support/PacedSocketApi.h"

#include <cerrno>

// The current layer is captured before this object installs itself, so forwarded calls reach the
// previous layer and not this one.
PacedSocketApi::PacedSocketApi(u32 bytes_per_second) : m_system(CurrentSocketApi()) {
  m_uplink.SetRate(bytes_per_second);
  SetSocketApiForTesting(this);
}

PacedSocketApi::~PacedSocketApi() { SetSocketApiForTesting(nullptr); }

int PacedSocketApi::OpenDatagram() {
  const int fd = m_system.OpenDatagram();
  if (fd >= 0) m_paced.insert(fd);
  return fd;
}

void PacedSocketApi::CloseDescriptor(int fd) {
  m_paced.erase(fd);
  m_system.CloseDescriptor(fd);
}

int PacedSocketApi::Hold(int fd, int result, SocketEvents* events) {
  // Errors, read-only results and unpaced descriptors pass unchanged; otherwise the writable
  // condition is dropped from the count.
  if (result <= 0 || !events->writable || m_paced.count(fd) == 0 || m_uplink.CanSend()) return result;
  events->writable = false;
  return result - 1;
}

int PacedSocketApi::Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) {
  return Hold(fd, m_system.Wait(fd, want_write, timeout_ms, events), events);
}

int PacedSocketApi::WaitAll(std::vector<WaitEntry>& entries, int timeout_ms) {
  const int result = m_system.WaitAll(entries, timeout_ms);
  if (result < 0) return result;
  int ready = 0;
  for (WaitEntry& entry : entries) {
    // Stream entries are never paced, and ready is recounted because Hold may bring an entry down
    // to zero.
    if (!entry.stream) entry.result = Hold(entry.fd, entry.result, &entry.events);
    if (entry.result > 0) ++ready;
  }
  return ready;
}

i64 PacedSocketApi::SendTo(int fd, const void* data, u32 length, const sockaddr_in& to) {
  if (m_paced.count(fd) != 0 && !m_uplink.Take(length)) return -EAGAIN;
  return m_system.SendTo(fd, data, length, to);
}
