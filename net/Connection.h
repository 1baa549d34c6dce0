// Connection: what every link on a UDP socket has in common - the peer
// connection and the relay-server connection both derive from it. The socket
// stamps m_last_send and asks for more data through OnQueueEmpty.
#pragma once

#include <sys/time.h>

#include "foundation/Types.h"
#include "net/Host.h"

class USocket;

class Connection {
 public:
  explicit Connection(USocket* socket) : p_socket(socket) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One tick of the link's timers, called once per step of its manager.
  virtual void Process() = 0;
  // The socket has sent every datagram this link queued; the link may queue
  // more.
  virtual void OnQueueEmpty() = 0;
  // The socket holds as many datagrams of this link as it keeps for one and
  // dropped one more; the link decides what to do about it.
  virtual void OnQueueFull() {}

  // The socket this link sends on; owned by the manager.
  USocket* p_socket = nullptr;
  // The other end.
  Host m_remote;
  // Tries left in the current state.
  i32 m_retries = 0;
  // Time of the last try; seconds 0 means none yet, so the next is due.
  timeval m_retry_time{};
  // Set by the socket whenever it takes a queued datagram of this link off
  // its queue (sent, or dropped after a send error).
  timeval m_last_send{};
  // Set by every datagram whose sender is this link's peer.
  timeval m_last_receive{};
};
