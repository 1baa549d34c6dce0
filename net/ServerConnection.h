// ServerConnection: the camera's link to the relay service, two relay servers
// reached over UDP through the camera's common socket. Through it the camera
// registers itself (the ping every 10 s), learns its public address and NAT
// class (answering NAT tests and port probes), keeps its NAT mapping open,
// asks for push notifications, and hears of viewers that want to connect,
// which it hands to its manager. The viewer's side of the same protocol
// (account sources, proxy and connect requests) runs in request states.
//
// Everything runs on the owning manager's thread. The relay servers'
// Addresses are shared by every camera (RelayServers.h); while they are not
// configured this connection sends nothing at all.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"
#include "net/Host.h"
#include "net/ProxyInfo.h"
#include "net/RelayConnection.h"

class ConnectionManager;
class USocket;

class ServerConnection : public RelayConnection {
 public:
  enum ServerOps : u8 {
    OP_SERVER_PING = 0,
    OP_SERVER_PONG = 1,
    OP_SERVER_KEEP_ALIVE = 2,
    OP_SERVER_NPAT_TEST = 3,
    OP_SERVER_PORT_PROBE = 4,
    OP_SERVER_PORT_PROBE_REQUEST = 5,
    OP_SERVER_CONNECT_REQUEST = 16,
    OP_SERVER_CONNECT_RESPONSE = 17,
    OP_SERVER_CONNECT_ERROR = 18,
    OP_SERVER_PROXY_REQUEST = 19,
    OP_SERVER_PROXY_RESPONSE = 20,
    OP_SERVER_PIERCE_REQUEST = 32,
    OP_SERVER_PIERCE_OK = 33,
    OP_SERVER_ZIPPER_PROBE = 34,
    OP_SERVER_ZIPPER_GAP_PORT = 35,
    OP_SERVER_PORTER_REQUEST = 48,
    OP_SERVER_PORTER_RESPONSE = 49,
    OP_SERVER_ACCOUNT_SOURCES_REQUEST = 64,
    OP_SERVER_ACCOUNT_SOURCES_RESPONSE = 65,
    OP_SERVER_PUSH_NOTIFICATION = 80,
    OP_SERVER_PUSH_NOTIFICATION_OK = 81,
    OP_SERVER_PUSH_NOTIFICATION_DEVICE_TOKEN = 82,
  };

  // Datagrams to a relay server start with the account key, the session
  // nonce, the sending socket's Address and the op; datagrams from one
  // carry no Address.
  static constexpr u32 kSendHeaderSize = 49;
  static constexpr u32 kReceiveHeaderSize = 41;
  static constexpr u32 kMaxDatagram = 1536;
  static constexpr u32 kTokenSize = 20;
  static constexpr u32 kNonceSize = 20;
  static constexpr i32 kTries = 30;

  // socket is the manager's common socket (not owned); source_mode 1 for
  // the camera source (pings, pushes and keep-alives), 0 for the viewer
  // side. Draws the session nonce and takes the relay servers' Addresses;
  // a camera without relay servers says so in its error text.
  ServerConnection(USocket* socket, ConnectionManager* manager, u8 source_mode);
  // Takes its queued datagrams off the common socket, which must outlive it.
  ~ServerConnection() override;

  // One tick: ping, push and keep-alive timers, then the request state.
  void Process() override;
  void OnQueueEmpty() override {}
  // Takes every datagram that comes from a relay server's Address (true),
  // acting on those that carry the account key and this session's nonce;
  // anything else is left to the peer connections (false).
  bool OnReceive(const Address& from, const u8* data, u32 length) override;
  const Host& GetLocalHost() const override { return m_local_host; }
  u32 InitHeader(u8* buffer, u8 op, USocket* socket) override;

  // Tells server that this side pierces for peer: 65 bytes, or 69 with a
  // port when port is not 0. Sent at once (ahead of anything queued) from
  // socket, or from the common socket when socket is null; the header names
  // the common socket's Address either way.
  void SendServerPierceOK(const Host& server, const Host& peer, u32 port, USocket* socket);
  // Starts a run of at most six pushes, 5 s apart, alternating between the
  // servers, first server first.
  void SchedulePushNotification();
  // Forgets this side's Addresses and NAT class; the next ping asks for
  // them again. For the manager after it re-created its socket.
  void ResetLocalHost();
  // Viewer side: asks the relay again for the account's sources.
  void RefreshSources();
  // Viewer side: registers a device token for push notifications with both
  // servers. A token longer than 255 bytes is refused.
  void SendServerPushNotificationDeviceToken(const ByteBuffer& token);

  // The proxy pairing token of a connection between two hosts: SHA-1 of
  // their two 16-byte wire forms.
  static ByteBuffer MakeKey(const Host& first, const Host& second);
  // Writes the text of a push - the description (up to any NUL in it), a
  // newline and the local date and time as "%Y-%m-%d   %H:%M:%S", then a
  // NUL - into out. The description is cut, at a whole UTF-8 character, so
  // that everything fits in capacity bytes. Returns the bytes written, NUL
  // included; 0 when not even the date fits.
  static u32 MakePushText(u8* out, u32 capacity, const std::string& description, const tm& local);

  // For the owner and for tests.
  bool HasRelayServers() const { return m_configured; }
  const Host& GetSecondServer() const { return m_second_server; }
  i32 GetRequestState() const { return m_request_state; }
  const std::vector<AccountSource>& GetAccountSources() const { return m_account_sources; }
  const std::vector<ProxyInfo>& GetPublicProxies() const { return m_public_proxies; }
  const std::vector<ProxyInfo>& GetPrivateProxies() const { return m_private_proxies; }

 private:
  // A viewer or source as a relay datagram describes it, with the proxies
  // offered for it and the pairing token (20 zero bytes when none came).
  struct Announcement {
    Host host;
    std::vector<ProxyInfo> proxies;
    ByteBuffer token{kTokenSize};
  };

  // The servers a ping goes to: bit 0 the first, bit 1 the second.
  static constexpr u8 kBothServers = 3;
  void SendServerPing(u8 servers = kBothServers);
  // Whether a ping may go out of turn now to correct the internal Address:
  // at most one a ping period, so that nothing a relay does can make this
  // side ping faster than its regular pings and that one.
  bool MayPingOutOfTurn(const timeval& now) const;
  // Sends a ping at once when a pong named an internal Address that is not
  // the socket's own, out of turn and only for a new pair of Addresses: a
  // relay that keeps naming another one (or a host whose replies arrive on
  // another local address) would otherwise have every pong answered by two
  // pings, without end.
  void CorrectInternalAddress();
  // Registers at once, out of turn, with a server whose name has resolved
  // since the last tick, rather than up to a ping period later. Only that
  // server is pinged; each server's Address is taken once, so this happens
  // at most once for each.
  void PingNewlyResolvedServers();
  void UpdateLocalInternalAddress();
  void SendServerKeepAlive();
  void SendServerPushNotification(const Host& server);
  void SendNpatTest(const Host& server, u8 pong_flag);
  void SendPortProbe(const Host& server);
  void SendServerPorterResponse(const Address& to);
  void SendAccountSourcesRequest();
  void SendServerProxyRequest();
  void SendServerConnectRequests();
  void ProcessRequestState(const timeval& now);
  void EnterRequestState(i32 state);
  // Takes the Addresses of servers whose names have resolved since (the
  // lookups run away from this thread; see RelayServers.h). The servers it
  // took, as for SendServerPing.
  u8 RefreshRelayAddresses();
  // Queues a datagram on the common socket; nothing goes to an empty
  // Address (a server whose name has not resolved).
  void Queue(const u8* data, u32 length, const Host& to);
  u32 Camera() const;

  void OnPong(const Host& server, const u8* data, u32 length);
  void OnKeepAlive(const u8* data, u32 length);
  void OnPierceRequest(const Host& server, const u8* data, u32 length);
  void OnPorterRequest(const Host& server, const u8* data, u32 length);
  void OnZipperGapPort(const u8* data, u32 length);
  void OnPushNotificationOK(const Host& server, const u8* data, u32 length);
  void OnProxyResponse(const u8* data, u32 length);
  void OnConnectResponse(const u8* data, u32 length);
  void OnAccountSourcesResponse(const u8* data, u32 length);

  // This side as the relay sees it.
  Host m_local_host;
  ConnectionManager* m_manager;
  u8 m_source_mode;
  timeval m_last_ping{};
  timeval m_last_keep_alive{};
  timeval m_push_tick{};
  i32 m_request_state = 0;
  ByteBuffer m_session_nonce;
  std::vector<ProxyInfo> m_public_proxies;
  std::vector<ProxyInfo> m_private_proxies;
  std::vector<AccountSource> m_account_sources;
  Host m_second_server;
  i32 m_push_countdown = 0;
  // Opaque bytes that ops 64 and 82 carry; nothing fills them.
  ByteBuffer m_request_bytes;
  u8 m_push_no_tokens[2] = {0, 0};

  // "RelayServers" is set; and the two servers' Addresses as resolved so far.
  bool m_configured = false;
  Address m_relay[2];
  // The lookups' generation (GetRelayServerAddressesGeneration) when the
  // Addresses were last taken.
  u64 m_relay_generation = 0;

  // When the last ping went out of turn.
  timeval m_last_out_of_turn_ping{};
  // The last ping sent at once because a pong named another internal
  // Address: the Address the pong named and the socket's own then.

  Address m_corrected_internal;
  Address m_corrected_own;
};
