// RelayConnection: what the connection manager and the peer connections need
// of the link to the relay servers. The relay-server connection derives from
// it; its remote Host (Connection::m_remote) is the first relay server.
#pragma once

#include "foundation/Types.h"
#include "net/Address.h"
#include "net/Connection.h"
#include "net/Host.h"

class RelayConnection : public Connection {
 public:
  using Connection::Connection;

  // Offered every datagram that carries the account key, before any peer
  // connection. True when the datagram came from a relay server; it is then
  // not offered further. length counts every byte of data.
  virtual bool OnReceive(const Address& from, const u8* data, u32 length) = 0;
  // This side as the relay servers see it: public and internal Address and
  // NAT class (0 until learned). Its NAT class steers the peer handshake.
  virtual const Host& GetLocalHost() const = 0;
  // Writes the header of a datagram to a relay server for op into buffer
  // (at least 49 bytes) and returns the payload offset, 49. The header
  // carries the local Address of socket, or of the common socket when null.
  virtual u32 InitHeader(u8* buffer, u8 op, USocket* socket) = 0;
};
