// The public proxy: a TCP proxy that the camera source runs itself, so that
// a viewer that reaches the camera neither over UDP nor through the relay
// service's proxies can still be served. It listens on a TCP port (mapped on
// the router when asked), whose number and random key the relay servers
// learn from the camera's pings while the proxy is idle; it checks the key
// that each connection presents, pairs the two connections that present the
// same token (the camera's own proxy client and the viewer), and relays
// frames between them, one pair at a time.
//
// ListeningSocket is the listening socket and the pairing, ProxySocket one
// accepted connection, ProxyConnection one pair, ProxyStats a pair's
// statistics. Everything runs on the thread that calls Process.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"
#include "net/TSocket.h"

class ListeningSocket;
class ProxyConnection;

// A pair's addresses, and per socket (first, then second) its current rates
// and the sums of the rates collected so far.
struct ProxyStats {
  timeval m_time{};
  Address m_first_address;
  Address m_second_address;
  u32 m_receive_rate[2] = {0, 0};
  u32 m_send_rate[2] = {0, 0};
  u32 m_send_total[2] = {0, 0};
  u32 m_receive_total[2] = {0, 0};
};

// One accepted connection: raw until it presents the right key and a token
// that a second connection presents too, then one end of a pair.
class ProxySocket : public TSocket {
 public:
  // Each relayed socket is held to this many bytes a second.
  static constexpr i32 kBandwidthLimit = 10240;
  // A raw connection is dropped after more than this many whole seconds.
  static constexpr long kTokenTimeoutSeconds = 10;

  explicit ProxySocket(ListeningSocket* owner);

  void Attach(int fd, const sockaddr_in& address) override;
  void OnAccept() override {}
  void OnConnect(i32 /*result*/) override {}
  void OnHeader() override;
  void OnMessage() override;

  // Joins the pair and tells the peer with an established frame.
  void SetPair(ProxyConnection* pair);
  ProxyConnection* GetPair() const { return p_pair; }
  bool IsTokenTimedOut() const;
  // A valid key came with the token below.
  bool HasToken() const { return m_has_token; }
  const ByteBuffer& GetToken() const { return m_token; }

 private:
  ByteBuffer m_token;
  ListeningSocket* p_owner = nullptr;
  ProxyConnection* p_pair = nullptr;
  timeval m_accept_time{};
  bool m_has_token = false;
};

// Two paired connections; owns both.
class ProxyConnection {
 public:
  // A pair is closed this many whole seconds after it was formed, busy or not.
  static constexpr long kLifetimeSeconds = 301;

  ProxyConnection(ListeningSocket* owner, ProxySocket* first, ProxySocket* second);
  ~ProxyConnection();
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // Polls both ends and closes both once the pair's time is up. True when
  // either poll saw something.
  bool Process();
  // Both ends are open.
  bool IsConnected() const;
  // Queues a copy of a whole frame on the end that did not send it.
  void Relay(const ByteBuffer& frame, const ProxySocket* from);
  void RelayOOB(const ByteBuffer& frame, const ProxySocket* from);
  // Refreshes the rates, adds them to the sums and returns a copy.
  ProxyStats GetStats();
  ProxySocket* GetSocket(size_t index) const { return index < v_sockets.size() ? v_sockets[index] : nullptr; }
  ListeningSocket* GetOwner() const { return p_owner; }

 private:
  ProxySocket* Other(const ProxySocket* from) const;

  ListeningSocket* p_owner = nullptr;
  std::vector<ProxySocket*> v_sockets;
  ProxyStats m_stats;
  timeval m_created{};
};

class ListeningSocket : public TSocket {
 public:
  // Ports tried, in order, when the router is asked to forward one.
  static constexpr int kRouterFirstPort = 12000;
  static constexpr int kRouterLastPort = 12100;
  // A router mapping is renewed after this many whole seconds.
  static constexpr long kRemapSeconds = 3591;
  static constexpr u32 kKeySize = 20;
  // At most this many accepted connections wait to pair. Two make a pair,
  // so this leaves room for several viewers trying at once, while a flood
  // can neither use up the descriptors nor slow each step by a wait on
  // every connection it holds. When all are taken, a newcomer takes the
  // place of the oldest waiting connection that has not shown the key; it
  // is refused only when every waiting connection has.
  static constexpr size_t kMaxRawSockets = 16;

  // Draws the key and starts listening: on the first port from 12000 to
  // 12100 that the router forwards when "PublicProxyAutoConfigRouter" is on
  // (and a port mapper is installed), else on "PublicProxyPort", reporting
  // the outcome in the global status text.
  ListeningSocket();
  ~ListeningSocket() override;

  // Remembers the port, then opens the socket.
  i32 Create(u16 port) override;
  void OnAccept() override;
  void OnConnect(i32 /*result*/) override {}
  void OnHeader() override {}
  void OnMessage() override {}

  // One step: accepts, reads and relays, drops pairs that closed and raw
  // connections that waited too long, collects statistics once a second and
  // renews the router mapping when it is due. True when anything happened.
  bool Process();
  // Appends every socket of the proxy - this listening one, the accepted
  // connections waiting to pair and both ends of each pair - for an owner
  // that waits once over all its sockets (TSocket::SetWaitedByOwner); a
  // connection accepted later is waited by the owner too.
  void GetSockets(std::vector<TSocket*>* sockets);
  // The relay servers are told of the proxy only while this is 0.
  size_t GetNumProxyConnections() const { return v_pairs.size(); }
  size_t GetNumRawSockets() const { return v_raw.size(); }
  u32 GetPort() const { return m_port; }
  ByteBuffer GetKey() const { return m_key; }
  bool CheckKey(const ByteBuffer& key) const;
  // A raw connection presented the right key and a token: pairs it with
  // another raw connection that presented the same token, if any, and then
  // closes every other raw connection.
  void OnToken(ProxySocket* socket);
  std::vector<ProxyStats> CollectStats();
  ProxyConnection* GetPair(size_t index) const { return index < v_pairs.size() ? v_pairs[index] : nullptr; }

 private:
  void MakeKey();
  void OnIncoming(ProxySocket* socket);
  // Closes and removes one waiting connection to make room: a closed one,
  // else the oldest without the key. False when every one showed the key.
  bool DropOneWaiting();
  void ListenOnConfiguredPort();

  u32 m_port = 0;
  // Accepted connections not yet paired, newest first; owned.
  std::vector<ProxySocket*> v_raw;
  std::vector<ProxyConnection*> v_pairs;
  ByteBuffer m_key;
  timeval m_stats_time{};
  // When the port was forwarded by the router; zero when it is not renewed.
  timeval m_mapping_time{};
  // Counts pairings, so that a step notices the raw list changed under it.
  u64 m_pairings = 0;
};
