// ConnectionManager: the owner of one endpoint's UDP networking - the
// account keys that open every datagram, the common socket, the relay-server
// connection, the peer connections and their own sockets. One step of
// Process ticks everything, deletes the connections that have closed and
// waits once over every socket, the connections' TCP proxy links included;
// OnPacket routes each datagram read to the relay
// connection first, then to the peer connections by sender.
//
// The camera side's subclass creates the keys, the common socket and the
// relay connection (it owns those two and must call CloseAll before it
// deletes them) and fills the pure hooks.
#pragma once

#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"
#include "net/Host.h"
#include "net/SocketApi.h"

class ClientConnection;
class RelayConnection;
class TSocket;
class USocket;
struct ProxyInfo;

class ConnectionManager {
 public:
  ConnectionManager();
  virtual ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // One step. Non-zero when any socket had an event; a failed poll is not
  // an event, so a broken socket never keeps the thread from sleeping.
  virtual int Process();
  // One datagram read by any socket of this endpoint, with its sender.
  virtual void OnPacket(const Address& from, const u8* data, u32 length, USocket* socket);
  // A connect request of this side was answered (outgoing side).
  virtual void ConnectToHost(const Host& peer, const std::vector<ProxyInfo>* proxies,
                             const ByteBuffer* token) = 0;
  // A peer asks to connect: create a connection, add it to v_connection
  // (its own socket, if any, to v_sockets) and call its Accept.
  virtual void AcceptConnection(const Host& remote, const Host& server, const std::vector<ProxyInfo>* proxies,
                                const ByteBuffer* token) = 0;
  // A connect response named a host that is not an account source.
  virtual bool OnUnlistedConnectResponse(const Host& peer, const ByteBuffer* token);
  // The relay reports a new port for a known peer.
  virtual void FindConnection(const Host& host);
  // An extra socket for zipper probes of an outgoing connection, owned by
  // the manager; null when this side offers none.
  virtual USocket* CreateZipperSocket() = 0;
  // The camera this endpoint serves (0 to 15): the relay connection loads
  // that camera's settings for its pings and pushes and names it in posts.
  virtual u32 GetCameraIndex() const { return 0; }
  // The public proxy that the relay servers may offer to viewers: true, with
  // its port and 20-byte key, while this endpoint runs one that has no proxy
  // pair at the moment; false otherwise.
  virtual bool GetIdlePublicProxy(u32* /*port*/, ByteBuffer* /*key*/) const { return false; }

  // Closes and deletes every connection (connected peers are sent OP_FIN at
  // once), then closes and deletes every socket of v_sockets.
  void CloseAll();

 protected:
  // Adds the TCP sockets that the subclass drives itself (beyond its
  // connections' proxy links) to the step's wait, each through AddToWait.
  virtual void AddStreamSocketsToWait() {}
  // Takes a TCP socket into the step's one wait: from now on it never waits
  // itself, and its next Poll acts on what this wait saw.
  void AddToWait(TSocket* socket);

 public:

  // Starts every datagram this endpoint sends and accepts.
  ByteBuffer m_account_key;
  // Proves the account in a peer's OP_SYN.
  ByteBuffer m_alt_account_hash;
  // The socket registered with the relay servers; not in v_sockets, not
  // owned here.
  USocket* m_common_socket = nullptr;
  // The relay-server connection; not owned here.
  RelayConnection* m_server = nullptr;
  // The peer connections, owned, in order of creation.
  std::vector<ClientConnection*> v_connection;
  // The peer connections' own sockets, owned.
  std::vector<USocket*> v_sockets;

 private:
  void Reap(size_t index);
  // One wait over every open socket of this endpoint, then each socket
  // handles what the wait saw on it. The work, as Process counts it: the
  // TCP sockets' events too, though each acts on them in its own Poll.
  int PollSockets();

  // Kept between steps so that a step allocates nothing. The wait's
  // entries are m_polled's, then m_polled_streams'.
  std::vector<USocket*> m_polled;
  std::vector<TSocket*> m_polled_streams;
  std::vector<WaitEntry> m_wait_entries;
};
