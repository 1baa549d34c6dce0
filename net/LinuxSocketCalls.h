// LinuxSocketCalls: the Linux socket steps that the datagram calls
// (SocketApi) and the stream calls (StreamSocketApi) take alike: a failure
// read from errno, the bind to the any-address, the bound address, the close
// and one wait on one descriptor, and how each reads a poll's conditions.
// Failures are negative errno values.
#pragma once

#include <netinet/in.h>

#include "foundation/Types.h"

struct SocketEvents;

// The failure of the call just made, as -errno (-EIO when errno is not set).
int LastSocketFailure();
// Binds to the any-address and port (0: the system chooses). 0 or -errno.
int BindToAnyAddress(int fd, u16 port);
// The bound address (getsockname). 0 or -errno.
int ReadLocalAddress(int fd, sockaddr_in* out);
// Closes the descriptor; nothing for a negative one.
void CloseSocketDescriptor(int fd);
// Waits at most timeout_ms for the descriptor to become readable (or
// writable, when asked): -errno on failure, 0 when nothing happened, else 1
// with the poll conditions seen in revents.
int PollDescriptor(int fd, bool want_write, int timeout_ms, short* revents);
// The conditions of a datagram socket's revents, filled in events; their
// number.
int ReadDatagramEvents(short revents, SocketEvents* events);
// The same for a stream socket, where a peer's close (POLLHUP) reads as
// readable, so that the read of 0 bytes tells the socket.
int ReadStreamEvents(short revents, SocketEvents* events);
