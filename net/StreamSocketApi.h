// StreamSocketApi: the operating system's TCP calls behind one small
// interface, the stream counterpart of SocketApi. The process uses the Linux
// calls (non-blocking sockets, poll, MSG_NOSIGNAL); tests and fuzz targets may
// install scripted streams so that every short write, error and close can be
// shown exactly. It is kept apart from the datagram calls so that a test can
// simulate its datagrams while its proxy links run on real loopback TCP.
// Failures are returned as negative errno values, compared by name.
#pragma once

#include <netinet/in.h>

#include "foundation/Types.h"
#include "net/SocketApi.h"

class StreamSocketApi {
 public:
  virtual ~StreamSocketApi() = default;

  // A non-blocking TCP socket whose port can be bound again at once after a
  // restart (connections of the last run may still linger). The descriptor,
  // or -errno.
  virtual int OpenStream() = 0;
  // Makes a descriptor handed over from elsewhere (an accepted connection)
  // non-blocking. 0 or -errno.
  virtual int SetNonBlocking(int fd) = 0;
  // Binds to the any-address and port (0: the system chooses). 0 or -errno.
  virtual int Bind(int fd, u16 port) = 0;
  virtual int Listen(int fd, int backlog) = 0;
  // Takes one waiting connection: its non-blocking descriptor with the
  // peer's address, or -errno (-EAGAIN when none waits).
  virtual int Accept(int fd, sockaddr_in* peer) = 0;
  // Starts a connect: 0 when it completed at once, -EINPROGRESS while it is
  // under way, else -errno.
  virtual int Connect(int fd, const sockaddr_in& to) = 0;
  // Writes what the system takes at once, never raising SIGPIPE. The bytes
  // written, or -errno (-EAGAIN when the system takes nothing now).
  virtual i64 Send(int fd, const void* data, u32 length) = 0;
  // Reads what waits. The bytes read, 0 when the peer closed, or -errno.
  virtual i64 Receive(int fd, void* buffer, u32 capacity) = 0;
  // As SocketApi::Wait, except that a peer's close (POLLHUP) shows as
  // readable, so that the read of 0 bytes tells the socket.
  virtual int Wait(int fd, bool want_write, int timeout_ms, SocketEvents* events) = 0;
  // Whether the descriptors are the system's, so that a wait over datagram
  // sockets can take these in too (SocketApi::WaitAll). Stand-ins whose
  // descriptors are their own answer false.
  virtual bool UsesSystemDescriptors() const { return false; }
  // Takes (and so clears) a pending socket error: a positive errno, 0 when
  // none.
  virtual int TakeError(int fd) = 0;
  // The bound address (getsockname). 0 or -errno.
  virtual int GetLocalAddress(int fd, sockaddr_in* out) = 0;
  virtual void CloseDescriptor(int fd) = 0;
};

// The process's stream calls: the Linux ones unless a test installed others.
StreamSocketApi& CurrentStreamSocketApi();
// Installs calls for the whole process (null restores the Linux ones).
void SetStreamSocketApiForTesting(StreamSocketApi* api);
