/*
 * Runs one camera's link to the two relay servers. It registers through pings, keep-alives and
 * push notifications, learns this side's public Host and NAT class, and drives a retried request
 * chain: state 1 account sources, 2 proxies, 3 connect requests, 4 waiting out retries. Process,
 * called on each tick, sends whatever is due and advances that state. OnReceive claims datagrams
 * from either relay, checks the account key and session nonce, and dispatches on the op byte.
 * Replies move the state on and hand peers to the ConnectionManager. Every sent datagram starts
 * with the 49-byte header from InitHeader.
 */
#include "net/ServerConnection.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "foundation/BigEndian.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/ConnectionManager.h"
#include "net/NetLog.h"
#include "net/PortRange.h"
#include "net/RelayServers.h"
#include "net/SocketApi.h"
#include "net/USocket.h"
#include "platform/Clock.h"
#include "platform/RandomSource.h"

namespace {

// Milliseconds between regular pings. Also the least gap between out-of-turn pings in
// MayPingOutOfTurn.
constexpr i32 kPingSpacingMs = 10001;
// Gap between the sends of one push-notification run.
constexpr i32 kPushSpacingMs = 5001;
// Gap between two retries of a request state.
constexpr i32 kRequestSpacingMs = 1001;
// Seconds since m_last_keep_alive before a keep-alive is sent. A keep-alive received from a server
// resets that mark.
constexpr long kKeepAliveAfterSeconds = 301;
constexpr long kKeepAliveRepeatSeconds = 5;
// Sends per run started by SchedulePushNotification, alternating between the two servers.
constexpr i32 kPushRun = 6;
// NAT class value that marks a porter host. In original-protocol mode this side announces it about
// itself.
constexpr u32 kPorterType = 255;

// Constants the relay servers expect as they stand: 0x00020702 and
// 0x00010302, each written least significant byte first.
constexpr u8 kPingVersion[4] = {0x02, 0x07, 0x02, 0x00};
constexpr u8 kRequestVersion[4] = {0x02, 0x03, 0x01, 0x00};

// A tv_sec of 0 marks a time never set, so a spacing check against it passes at once.
bool IsNever(const timeval& time) { return time.tv_sec == 0; }

// Reads the fields of one received datagram in order, never past its end.
class Reader {
 public:
  Reader(const u8* data, u32 length, u32 at) : m_data(data), m_length(length), m_at(at) {}

  // The first test guards the unsigned subtraction, which would wrap if m_at lay past m_length.
  // count is u64, so products such as 255 * 29 cannot overflow.
  bool Has(u64 count) const { return m_at <= m_length && m_length - m_at >= count; }
  bool U8(u8* out) {
    if (!Has(1)) return false;
    *out = m_data[m_at++];
    return true;
  }
  bool Big32(u32* out) {
    if (!Has(4)) return false;
    *out = GetBigEndian32(m_data + m_at);
    m_at += 4;
    return true;
  }
  // out is reset first, so no field of an earlier Host survives. The read advances by what
  // Deserialize reports it consumed.
  bool ReadHost(Host* out) {
    if (!Has(Host::kWireSize)) return false;
    *out = Host();
    m_at += out->Deserialize(m_data + m_at);
    return true;
  }
  // A count byte, that many proxies and, when there is one at least, the
  // pairing token. False when the datagram is too short for what it
  // announces.
  bool Proxies(std::vector<ProxyInfo>* proxies, ByteBuffer* token) {
    u8 count = 0;
    if (!U8(&count)) return false;
    if (count == 0) return true;
    // One check covers every proxy and the token, so the reads below need no further checks. For
    // example, 2 proxies need 2 * 29 + kTokenSize bytes after the count.
    if (!Has(u64{count} * ProxyInfo::kWireSize + ServerConnection::kTokenSize)) return false;
    proxies->resize(count);
    for (ProxyInfo& proxy : *proxies) m_at += proxy.Deserialize(m_data + m_at);
    token->Set(m_data + m_at, ServerConnection::kTokenSize);
    m_at += ServerConnection::kTokenSize;
    return true;
  }

 private:
  const u8* m_data;
  u32 m_length;
  u32 m_at;
};

// A throw-away UDP socket for NAT tests and port probes, closed when it goes
// out of scope. It lives for a few sends only, so it is never mapped on the
// router. A NAT test socket takes a port of the system's choosing; a probe
// socket takes its port by the camera's port range rule, since the probe
// shows the relay servers how a port of this side is seen from outside.
class PlainSocket {
 public:
  enum class Port { kAny, kInPortRange };

  // On any failure the error is logged at level 1 and m_fd stays -1. IsOpen is then false and
  // SendTo does nothing.
  PlainSocket(const char* open_error, const char* bind_error, Port rule) {
    SocketApi& api = CurrentSocketApi();
    const int fd = api.OpenDatagram();
    if (fd < 0) {
      Log(open_error, 1);
      return;
    }
    // Bind reports success as 0.
    const auto bind = [&api, fd](u16 port) { return api.Bind(fd, port) == 0; };
    // BindByPortRange already falls back to port 0, so a false result means even a port of the
    // system's choosing was not taken.
    const bool bound_ok = rule == Port::kInPortRange ? BindByPortRange(bind) : bind(0);
    sockaddr_in bound{};
    // The local address gives the port actually taken, which is the only way to learn it after
    // bind(0).
    if (!bound_ok || api.GetLocalAddress(fd, &bound) < 0) {
      // Without a port of its own the socket has nothing true to report.
      Log(bind_error, 1);
      api.CloseDescriptor(fd);
      return;
    }
    m_fd = fd;
    m_port = ntohs(bound.sin_port);
  }
  ~PlainSocket() {
    if (m_fd >= 0) CurrentSocketApi().CloseDescriptor(m_fd);
  }
  // Copies are barred so that one descriptor is never closed twice.
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  u16 Port() const { return m_port; }
  void SendTo(const u8* data, u32 length, const Address& to) const {
    // An empty Address, such as a relay whose name has not resolved, sends nothing.
    if (m_fd < 0 || to.IsEmpty()) return;
    CurrentSocketApi().SendTo(m_fd, data, length, to.GetSockAddr());
  }

 private:
  int m_fd = -1;
  u16 m_port = 0;
};

// Maps a request state to its failure log line. State 4 and any other value give the last text.
const char* FailureText(i32 state) {
  switch (state) {
    case 1:
      return "Server Account Sources Request FAILED";
    case 2:
      return "Server Proxy Requests FAILED";
    case 3:
      return "Server Connect Requests FAILED";
    default:
      return "Sending Push Notification Device Token FAILED";
  }
}

}  // namespace

// source_mode 0 starts at request state 1 (account sources); source_mode 1 starts at 0 (no
// request). Other values give other states, and ProcessRequestState acts only on 1 to 4.
ServerConnection::ServerConnection(USocket* socket, ConnectionManager* manager, u8 source_mode)
    : RelayConnection(socket),
      m_manager(manager),
      m_source_mode(source_mode),
      m_last_keep_alive(Now()),
      m_request_state(source_mode ^ 1),
      m_session_nonce(kNonceSize) {
  // Counted down one per send. Once a send leaves 15 or fewer, state 1 moves to the second server.
  m_retries = kTries;
  // In original-protocol mode this side announces itself as a porter host from the start.
  if (GetUseOriginalProtocol()) m_local_host.SetNPATType(kPorterType);
  // A random nonce for this connection. OnReceive drops every datagram that does not echo it at
  // byte 20.
  CurrentRandom().Fill(m_session_nonce.Data(), kNonceSize);

  // Read first: a lookup that ends meanwhile then still shows as new.
  m_relay_generation = GetRelayServerAddressesGeneration();
  const RelayServerAddresses relays = GetRelayServerAddresses();
  m_configured = relays.configured;
  if (m_configured) {
    m_relay[0] = relays.servers[0];
    m_relay[1] = relays.servers[1];
    // Both Hosts may be built from empty Addresses. Queue sends nothing to them until
    // RefreshRelayAddresses fills them.
    m_remote = Host(m_relay[0].GetSockAddr());
    m_second_server = Host(m_relay[1].GetSockAddr());
  } else if (m_source_mode != 0) {
    std::string text = "No relay servers are configured";
    if (!relays.problem.empty()) text += ": " + relays.problem;
    Log(text.c_str(), 1);
    // Shown where the camera's errors are, but no failure of the camera:
    // its pictures still come and it serves viewers on its own network.
    SetCameraErrorText(static_cast<int>(Camera()), text, CameraErrorSource::kRelay);
  }
}

ServerConnection::~ServerConnection() {
  // The socket must never stamp or call a connection that is gone.
  if (p_socket != nullptr) p_socket->RemoveConnection(this);
}

// Without a manager this reports camera 0.
u32 ServerConnection::Camera() const { return m_manager != nullptr ? m_manager->GetCameraIndex() : 0; }

// Layout: account key at 0 to 19, kNonceSize bytes of nonce from 20, the local Address at 40 to
// 47, op at 48. The buffer is zeroed first, so a missing manager or socket leaves zeros in its
// field.
u32 ServerConnection::InitHeader(u8* buffer, u8 op, USocket* socket) {
  std::memset(buffer, 0, kSendHeaderSize);
  if (m_manager != nullptr) m_manager->m_account_key.Read(buffer, 20, 0);
  m_session_nonce.Read(buffer + 20, kNonceSize, 0);
  const USocket* from = socket != nullptr ? socket : p_socket;
  if (from != nullptr) from->GetLocalAddress().Serialize(buffer + 40);
  buffer[48] = op;
  return kSendHeaderSize;
}

// Drops the datagram when the socket is gone or the Host has no active Address.
void ServerConnection::Queue(const u8* data, u32 length, const Host& to) {
  if (p_socket == nullptr || to.GetActiveAddress().IsEmpty()) return;
  p_socket->Send(this, data, length, to);
}

// The generation is read before the addresses, so a lookup that finishes in between is still seen
// as new on the next check.
u8 ServerConnection::RefreshRelayAddresses() {
  m_relay_generation = GetRelayServerAddressesGeneration();
  const RelayServerAddresses relays = GetRelayServerAddresses();
  if (!relays.configured) return 0;
  u8 took = 0;
  for (int i = 0; i < 2; ++i) {
    // Only slots still empty are filled; a known Address is never replaced. The result is a mask:
    // bit 1 for the first server, bit 2 for the second. For example, it is 2 when only the second
    // name has just resolved.
    if (!m_relay[i].IsEmpty() || relays.servers[i].IsEmpty()) continue;
    m_relay[i] = relays.servers[i];
    Host& slot = i == 0 ? m_remote : m_second_server;
    // A Host that already holds an external Address keeps it; only the remembered relay Address is
    // filled.
    if (slot.GetExternal().IsEmpty()) slot = Host(m_relay[i].GetSockAddr());
    took |= static_cast<u8>(1u << i);
  }
  return took;
}

void ServerConnection::PingNewlyResolvedServers() {
  // Cheap enough for every tick. A ping goes only to the servers just filled, so mask 2 pings
  // m_second_server alone.
  if (GetRelayServerAddressesGeneration() == m_relay_generation) return;
  const u8 taken = RefreshRelayAddresses();
  if (taken != 0) SendServerPing(taken);
}

// ---- The tick ----

void ServerConnection::Process() {
  const timeval now = Now();
  // Only a connection with a non-zero source_mode and configured relays pings and notifies. The
  // request state advances in every case.
  if (m_source_mode != 0 && m_configured) {
    if (IsNever(m_last_ping) || ElapsedMs(now, m_last_ping) >= kPingSpacingMs) {
      m_last_ping = now;
      SendServerPing();
    }
    // After the regular ping, which takes any new Address itself.
    PingNewlyResolvedServers();
    if (IsNever(m_push_tick) || ElapsedMs(now, m_push_tick) >= kPushSpacingMs) {
      m_push_tick = now;
      // The countdown starts at kPushRun (6) and is decremented before the choice. Values 5, 3 and
      // 1 go to m_remote and 4, 2 and 0 to m_second_server, so each server gets three sends.
      if (m_push_countdown >= 1) {
        --m_push_countdown;
        SendServerPushNotification(m_push_countdown % 2 == 1 ? m_remote : m_second_server);
      } else if (m_push_no_tokens[0] != 0 || m_push_no_tokens[1] != 0) {
        m_push_no_tokens[0] = 0;
        m_push_no_tokens[1] = 0;
        PostNoPushNotificationTokens(static_cast<int>(Camera()));
      }
    }
    // The first send is due 301 s after the mark. The mark then moves 5 s per send, so while no
    // keep-alive comes back a send goes out every 5 s. For example, mark 1000 and now 1301 sends
    // and leaves mark 1005; the next send is due at 1306.
    if (now.tv_sec - m_last_keep_alive.tv_sec >= kKeepAliveAfterSeconds && GetSendServerKeepAlives()) {
      m_last_keep_alive.tv_sec += kKeepAliveRepeatSeconds;
      // After a long pause (a suspended computer, a clock set forward) one
      // keep-alive goes out and the next 5 s later, rather than one for
      // every 5 s that passed unseen.
      if (now.tv_sec - m_last_keep_alive.tv_sec >= kKeepAliveAfterSeconds) {
        // For example, at now 5000 with mark 1005 the mark becomes 4704, so the next send is due
        // at 5005.
        m_last_keep_alive.tv_sec = now.tv_sec - (kKeepAliveAfterSeconds - kKeepAliveRepeatSeconds);
      }
      SendServerKeepAlive();
    }
  }
  ProcessRequestState(now);
}

void ServerConnection::ProcessRequestState(const timeval& now) {
  // States outside 1 to 4 are idle.
  if (m_request_state < 1 || m_request_state > 4) return;
  // Every retry has been spent: the failure is logged once and the chain stops.
  if (m_retries < 1) {
    Log(FailureText(m_request_state), 1);
    m_request_state = 0;
    return;
  }
  // EnterRequestState stamps m_retry_time, so the first send of a new state waits one spacing. A
  // chain started by the constructor sends at once.
  if (!IsNever(m_retry_time) && ElapsedMs(now, m_retry_time) < kRequestSpacingMs) return;
  --m_retries;
  m_retry_time = now;
  switch (m_request_state) {
    case 1:
      // The first server has had its chances; the rest go to the second.
      if (m_retries <= 15) {
        m_remote = Host(m_relay[1].GetSockAddr());
        m_second_server = Host(m_relay[1].GetSockAddr());
      }
      SendAccountSourcesRequest();
      break;
    case 2:
      SendServerProxyRequest();
      break;
    case 3:
      SendServerConnectRequests();
      break;
    default:
      break;  // waits for its retries to run out
  }
}

void ServerConnection::EnterRequestState(i32 state) {
  m_request_state = state;
  // Each state gets a fresh allowance of kTries retries.
  m_retries = kTries;
  m_retry_time = Now();
}

// ---- Packets sent ----

void ServerConnection::UpdateLocalInternalAddress() {
  // Nothing happens until a pong or keep-alive has given a local Host. Only the internal Address
  // is swapped for the socket's current one; the public Address and NAT class are kept.
  if (m_local_host.IsEmpty() || p_socket == nullptr) return;
  m_local_host = Host(m_local_host.GetExternal().GetSockAddr(), p_socket->GetLocalAddress().GetSockAddr(),
                      m_local_host.GetNPATType());
}

void ServerConnection::SendServerPing(u8 servers) {
  // Any newly resolved relay is taken before this ping, so it is pinged too. RefreshRelayAddresses
  // also updates m_relay_generation, so PingNewlyResolvedServers does not ping that relay a second
  // time.
  if (m_relay[0].IsEmpty() || m_relay[1].IsEmpty()) RefreshRelayAddresses();
  UpdateLocalInternalAddress();
  const CameraSettings settings(static_cast<int>(Camera()));

  u8 packet[kSendHeaderSize + 37];
  u32 length = InitHeader(packet, OP_SERVER_PING, nullptr);
  const u32 npat = m_local_host.GetNPATType();
  // After the header: byte 49 is 1 while the NAT class is 0 or no local Host is known, and byte 50
  // is always 1. The version follows at 51 to 54.
  packet[49] = npat == 0 ? 1 : (m_local_host.IsEmpty() ? 1 : 0);
  packet[50] = 1;
  std::memcpy(packet + 51, kPingVersion, 4);
  const bool forwarded = IsPortRangeSet() || GetAutoConfigRouter();
  // The socket port goes out only when a port range or router mapping is set; otherwise it is 0.
  PutBigEndian32(packet + 55, forwarded && p_socket != nullptr ? p_socket->GetLocalPort() : 0);
  packet[59] = settings.Type == 1 ? 1 : 0;
  packet[60] = static_cast<u8>(npat);
  packet[61] = static_cast<u8>(settings.SortOrderIndex);
  length = 62;
  u32 proxy_port = 0;
  ByteBuffer proxy_key;
  // An idle public proxy adds its port at 62 and its key at 66 to 85, making the ping 86 bytes
  // instead of 62.
  if (m_manager != nullptr && m_manager->GetIdlePublicProxy(&proxy_port, &proxy_key)) {
    PutBigEndian32(packet + 62, proxy_port);
    std::memset(packet + 66, 0, ProxyInfo::kKeySize);
    proxy_key.Read(packet + 66, ProxyInfo::kKeySize, 0);
    length = 86;
  }
  // servers is a mask: bit 1 sends to m_remote, bit 2 to m_second_server.
  if ((servers & 1) != 0) Queue(packet, length, m_remote);
  if ((servers & 2) != 0) Queue(packet, length, m_second_server);
}

bool ServerConnection::MayPingOutOfTurn(const timeval& now) const {
  return IsNever(m_last_out_of_turn_ping) || ElapsedMs(now, m_last_out_of_turn_ping) >= kPingSpacingMs;
}

void ServerConnection::CorrectInternalAddress() {
  if (p_socket == nullptr) return;
  const Address own = p_socket->GetLocalAddress();
  const Address named = m_local_host.GetInternal();
  if (named.Equals(own)) return;
  // A mismatch that has already been corrected is not pinged for again. A server that keeps
  // reporting the same stale internal Address therefore causes one extra ping, not one per pong.
  if (m_corrected_internal.Equals(named) && m_corrected_own.Equals(own)) return;
  const timeval now = Now();
  // Out-of-turn pings are limited to one per kPingSpacingMs.
  if (!MayPingOutOfTurn(now)) return;
  m_last_out_of_turn_ping = now;
  m_corrected_internal = named;
  m_corrected_own = own;
  // Told an internal Address that is not the socket's own: the right one is
  // registered at once (the NAT class is still unknown, so the ping asks for
  // the address again). The regular pings go on as before.
  SendServerPing();
}

void ServerConnection::SendServerKeepAlive() {
  Log("ServerConnection::SendServerKeepAlive()", 2);
  // The header alone, sent to both servers.
  u8 packet[kSendHeaderSize];
  InitHeader(packet, OP_SERVER_KEEP_ALIVE, nullptr);
  Queue(packet, kSendHeaderSize, m_remote);
  Queue(packet, kSendHeaderSize, m_second_server);
}

// Writes the description up to its first NUL, then a newline with the local date and time, then a
// NUL. It returns the bytes written, or 0 when the date does not fit.
u32 ServerConnection::MakePushText(u8* out, u32 capacity, const std::string& description, const tm& local) {
  char date[64];
  const size_t date_length = std::strftime(date, sizeof(date), "\n%Y-%m-%d   %H:%M:%S", &local);
  if (date_length == 0 || capacity < date_length + 1) return 0;
  // The text ends at its first NUL, as the receiver reads it.
  std::string text = description.substr(0, description.find('\0'));
  // The date part is 22 bytes (a newline, a 10-character date, three spaces and an 8-character
  // time). A capacity of 100 therefore leaves room for 77 bytes of text.
  const size_t room = capacity - date_length - 1;
  if (text.size() > room) text = CutUtf8ToBytes(text, room);
  std::memcpy(out, text.data(), text.size());
  std::memcpy(out + text.size(), date, date_length);
  out[text.size() + date_length] = 0;
  return static_cast<u32>(text.size() + date_length + 1);
}

void ServerConnection::SendServerPushNotification(const Host& server) {
  Log("ServerConnection::SendServerPushNotification()", 1);
  const CameraSettings settings(static_cast<int>(Camera()));
  // Wall-clock time, for the date shown to the user; timing elsewhere uses Now.
  const time_t seconds = WallNow().tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  u8 packet[kMaxDatagram];
  u32 length = InitHeader(packet, OP_SERVER_PUSH_NOTIFICATION, nullptr);
  const u32 text = MakePushText(packet + length, kMaxDatagram - length, settings.Description, local);
  // Nothing is sent when even the date does not fit.
  if (text == 0) return;
  length += text;
  Queue(packet, length, server);
}

void ServerConnection::SendNpatTest(const Host& server, u8 pong_flag) {
  // Two sockets on ports of the system's choosing, closed when this method returns. A socket that
  // failed to open is skipped; the other still sends.
  const PlainSocket sockets[2] = {
      {"Error creating NPAT Test socket", "Error binding NPAT Test socket", PlainSocket::Port::kAny},
      {"Error creating NPAT Test socket", "Error binding NPAT Test socket", PlainSocket::Port::kAny}};
  const u32 number = CurrentRandom().NextU32();
  for (u8 index = 0; index < 2; ++index) {
    if (!sockets[index].IsOpen()) continue;
    u8 packet[kSendHeaderSize + 10];
    InitHeader(packet, OP_SERVER_NPAT_TEST, nullptr);
    // After the header: byte 49 is pong_flag, byte 50 the socket index, 51 to 54 its port, and 55
    // to 58 a random number shared by both packets.
    packet[49] = pong_flag;
    packet[50] = index;
    PutBigEndian32(packet + 51, sockets[index].Port());
    PutBigEndian32(packet + 55, number);
    Log("Sending NPAT Test packet", 1);
    sockets[index].SendTo(packet, sizeof(packet), server.GetActiveAddress());
  }
}

void ServerConnection::SendPortProbe(const Host& server) {
  const PlainSocket probe("Error creating Port Probe socket", "Error binding Port Probe socket",
                          PlainSocket::Port::kInPortRange);
  if (!probe.IsOpen()) return;
  u8 packet[kSendHeaderSize + 4];
  InitHeader(packet, OP_SERVER_PORT_PROBE, nullptr);
  // The probe socket's own port, taken by the port range rule.
  PutBigEndian32(packet + 49, probe.Port());
  // The other server listens for probes one port above its own.
  Address other = m_relay[0].Equals(server.GetExternal()) ? m_relay[1] : m_relay[0];
  if (!other.IsEmpty() && other.GetPort() != 0xFFFF) {
    other.SetPort(static_cast<u16>(other.GetPort() + 1));
    probe.SendTo(packet, sizeof(packet), other);
  }
  probe.SendTo(packet, sizeof(packet), server.GetActiveAddress());
}

void ServerConnection::SendServerPierceOK(const Host& server, const Host& peer, u32 port, USocket* socket) {
  Log("ServerConnection::SendServerPierceOK()", 1);
  // The peer Host follows the header, then a 4-byte port only when port is non-zero.
  u8 packet[kSendHeaderSize + Host::kWireSize + 4];
  u32 length = InitHeader(packet, OP_SERVER_PIERCE_OK, nullptr);
  length += peer.Serialize(packet + length);
  if (port != 0) {
    PutBigEndian32(packet + length, port);
    length += 4;
  }
  USocket* from = socket != nullptr ? socket : p_socket;
  // The packet is built before this check. Without a socket, or when the server has no active
  // Address, nothing is sent.
  if (from == nullptr || server.GetActiveAddress().IsEmpty()) return;
  // At once, so that it reaches the server ahead of anything the accepted
  // connection queues.
  from->SendNow(packet, length, server);
}

void ServerConnection::SendServerPorterResponse(const Address& to) {
  Log("ServerConnection::SendServerPorterResponse()", 1);
  u8 packet[kSendHeaderSize];
  // The header alone. It goes to the Address the caller names, which need not be a relay's own
  // port.
  InitHeader(packet, OP_SERVER_PORTER_RESPONSE, nullptr);
  Log("Sending Porter Response", 1);
  Queue(packet, kSendHeaderSize, Host(to.GetSockAddr()));
}

void ServerConnection::SendAccountSourcesRequest() {
  std::vector<u8> packet(kSendHeaderSize);
  InitHeader(packet.data(), OP_SERVER_ACCOUNT_SOURCES_REQUEST, nullptr);
  // After the header come the 4 request-version bytes, m_request_bytes and this side's NAT class.
  // It goes to m_remote, which the retries may have moved to the second server.
  packet.insert(packet.end(), kRequestVersion, kRequestVersion + 4);
  packet.insert(packet.end(), m_request_bytes.Data(), m_request_bytes.Data() + m_request_bytes.Size());
  packet.push_back(static_cast<u8>(m_local_host.GetNPATType()));
  NetLog(1, "sending to %s", m_remote.ToString().c_str());
  Queue(packet.data(), static_cast<u32>(packet.size()), m_remote);
}

void ServerConnection::SendServerProxyRequest() {
  u8 packet[kSendHeaderSize + 4];
  InitHeader(packet, OP_SERVER_PROXY_REQUEST, nullptr);
  // The number of pending account sources, as a 32-bit big-endian value at 49.
  PutBigEndian32(packet + 49, static_cast<u32>(m_account_sources.size()));
  Queue(packet, sizeof(packet), m_remote);
}

void ServerConnection::SendServerPushNotificationDeviceToken(const ByteBuffer& token) {
  // The token's length travels in one byte, which is where the 255 limit comes from.
  if (token.Size() > 255) {
    Log("Push notification device token too long", 1);
    return;
  }
  NetLog(1, "ServerConnection::SendServerPushNotificationDeviceToken(%s)", token.ToHex().c_str());
  std::vector<u8> packet(kSendHeaderSize);
  InitHeader(packet.data(), OP_SERVER_PUSH_NOTIFICATION_DEVICE_TOKEN, nullptr);
  // The order differs from the account sources request: length, token, m_request_bytes, then the
  // version. It goes to both relays by their remembered Addresses rather than through m_remote.
  packet.push_back(static_cast<u8>(token.Size()));
  packet.insert(packet.end(), token.Data(), token.Data() + token.Size());
  packet.insert(packet.end(), m_request_bytes.Data(), m_request_bytes.Data() + m_request_bytes.Size());
  packet.insert(packet.end(), kRequestVersion, kRequestVersion + 4);
  Queue(packet.data(), static_cast<u32>(packet.size()), Host(m_relay[0].GetSockAddr()));
  Queue(packet.data(), static_cast<u32>(packet.size()), Host(m_relay[1].GetSockAddr()));
}

void ServerConnection::SendServerConnectRequests() {
  // Copies, so each call starts the rotation from the stored order.
  std::vector<ProxyInfo> public_proxies = m_public_proxies;
  std::vector<ProxyInfo> private_proxies = m_private_proxies;
  // Each source is offered up to two proxies of each kind, and the next
  // source the next ones.
  const auto offer = [](std::vector<ProxyInfo>* from, std::vector<ProxyInfo>* to) {
    for (int i = 0; i < 2 && !from->empty(); ++i) {
      if (i == 1 && from->size() < 2) break;
      to->push_back(from->front());
      from->erase(from->begin());
      from->push_back(to->back());
    }
  };
  // i advances only for porter sources. Erasing any other source leaves i pointing at the next
  // one.
  for (size_t i = 0; i < m_account_sources.size();) {
    const Host source = static_cast<const Host&>(m_account_sources[i]);
    std::vector<ProxyInfo> proxies;
    offer(&public_proxies, &proxies);
    offer(&private_proxies, &proxies);
    // Derived from the source first and this side second; MakeKey depends on that order.
    const ByteBuffer token = MakeKey(source, m_local_host);
    if (source.GetNPATType() == kPorterType) {
      // Layout: header, source Host, the kPorterType byte, four zero bytes, a proxy count, 29
      // bytes per proxy, and the token only when at least one proxy is offered. This is the same
      // shape Reader::Proxies reads.
      std::vector<u8> packet(kSendHeaderSize + Host::kWireSize);
      InitHeader(packet.data(), OP_SERVER_CONNECT_REQUEST, nullptr);
      source.Serialize(packet.data() + kSendHeaderSize);
      packet.push_back(static_cast<u8>(kPorterType));
      packet.insert(packet.end(), 4, 0);
      packet.push_back(static_cast<u8>(proxies.size()));
      for (size_t p = 0; p < proxies.size(); ++p) {
        u8 wire[ProxyInfo::kWireSize];
        proxies[p].Serialize(wire);
        packet.insert(packet.end(), wire, wire + ProxyInfo::kWireSize);
        NetLog(1, "SendServerConnectRequests() to server with proxy %d key %s", static_cast<int>(p),
               proxies[p].m_key.ToHex().c_str());
      }
      if (!proxies.empty()) packet.insert(packet.end(), token.Data(), token.Data() + token.Size());
      NetLog(1, "sending connect request to %s", source.ToString().c_str());
      Queue(packet.data(), static_cast<u32>(packet.size()), m_remote);
      ++i;
      continue;
    }
    // A non-porter source leaves the list and is handed straight to the manager with its share of
    // proxies. State 4 follows once no source remains.
    m_account_sources.erase(m_account_sources.begin() + static_cast<std::ptrdiff_t>(i));
    if (m_account_sources.empty()) EnterRequestState(4);
    if (m_manager != nullptr) m_manager->ConnectToHost(source, &proxies, &token);
  }
}

// The 20-byte digest ComputeSha1 gives over both Hosts' wire forms, first then second, so swapping
// the arguments gives a different key.
ByteBuffer ServerConnection::MakeKey(const Host& first, const Host& second) {
  u8 both[2 * Host::kWireSize];
  first.Serialize(both);
  second.Serialize(both + Host::kWireSize);
  u8 digest[20];
  ComputeSha1(digest, both, sizeof(both));
  return ByteBuffer(digest, sizeof(digest));
}

void ServerConnection::SchedulePushNotification() {
  // Process sends the run's first notification at its next push tick. Reports of no tokens from an
  // earlier run are forgotten.
  m_push_countdown = kPushRun;
  m_push_no_tokens[0] = 0;
  m_push_no_tokens[1] = 0;
}

// With no local Host, the next ping sets byte 49 and UpdateLocalInternalAddress does nothing.
void ServerConnection::ResetLocalHost() { m_local_host.Clear(); }

void ServerConnection::RefreshSources() {
  Log("Refreshing Sources", 1);
  // Restarts the chain at state 1 with fresh retries. The first send waits one kRequestSpacingMs.
  EnterRequestState(1);
}

// ---- Packets received ----

bool ServerConnection::OnReceive(const Address& from, const u8* data, u32 length) {
  // A Host matches only on a non-empty external Address, so an unresolved server never claims a
  // datagram.
  const auto is = [&](const Host& server) {
    return !server.GetExternal().IsEmpty() && server.GetExternal().Equals(from);
  };
  // When both Hosts hold the same Address, as after the state 1 switch, the datagram counts as
  // from the second server.
  const bool from_second = is(m_second_server);
  if (!from_second && !is(m_remote)) return false;
  const Host server = from_second ? m_second_server : m_remote;
  // Stamped even for datagrams that are dropped below.
  m_last_receive = Now();

  // From here on the datagram is the relay's, whatever it holds.
  if (data == nullptr || length < kReceiveHeaderSize || m_manager == nullptr) return true;
  // Bytes 0 to 19 must be the account key and the bytes from 20 the session nonce. The op is read
  // at byte 40, so a received header carries no local Address before its op as a sent one does.
  if (m_manager->m_account_key.Size() != 20 || std::memcmp(data, m_manager->m_account_key.Data(), 20) != 0) {
    return true;
  }
  if (std::memcmp(data + 20, m_session_nonce.Data(), kNonceSize) != 0) return true;

  switch (data[40]) {
    case OP_SERVER_PONG:
      OnPong(server, data, length);
      break;
    case OP_SERVER_KEEP_ALIVE:
      OnKeepAlive(data, length);
      break;
    case OP_SERVER_PORT_PROBE_REQUEST:
      SendPortProbe(server);
      break;
    case OP_SERVER_PIERCE_REQUEST:
      OnPierceRequest(server, data, length);
      break;
    case OP_SERVER_PORTER_REQUEST:
      OnPorterRequest(server, data, length);
      break;
    case OP_SERVER_ZIPPER_GAP_PORT:
      OnZipperGapPort(data, length);
      break;
    case OP_SERVER_PUSH_NOTIFICATION_OK:
      OnPushNotificationOK(server, data, length);
      break;
    case OP_SERVER_PROXY_RESPONSE:
      OnProxyResponse(data, length);
      break;
    case OP_SERVER_CONNECT_RESPONSE:
      OnConnectResponse(data, length);
      break;
    case OP_SERVER_CONNECT_ERROR:
      Log("OP_SERVER_CONNECT_ERROR", 1);
      break;
    case OP_SERVER_ACCOUNT_SOURCES_RESPONSE:
      OnAccountSourcesResponse(data, length);
      break;
    default:
      break;
  }
  return true;
}

void ServerConnection::OnPong(const Host& server, const u8* data, u32 length) {
  // Body: this side's Host as the server sees it, then its NAT class byte.
  Reader reader(data, length, kReceiveHeaderSize);
  Host host;
  u8 npat = 0;
  if (!reader.ReadHost(&host) || !reader.U8(&npat)) return;
  m_local_host = host;
  // Runs after m_local_host takes the reported Host and before its NAT class is set from the byte
  // that follows.
  CorrectInternalAddress();
  m_local_host.SetNPATType(npat);
  // Class 0 starts a NAT test with pong flag 1, and class 1 starts a port probe. Any other class
  // needs neither.
  if (npat == 0) {
    SendNpatTest(server, 1);
  } else if (npat == 1) {
    SendPortProbe(server);
  }
  NetLog(1, "Received OP_SERVER_PONG : m_local_host is %s and NPAT Type is %u", m_local_host.ToString().c_str(),
         m_local_host.GetNPATType());
  PostReceivedPong();
}

void ServerConnection::OnKeepAlive(const u8* data, u32 length) {
  Log("Received OP_SERVER_KEEP_ALIVE", 2);
  Reader reader(data, length, kReceiveHeaderSize);
  Host host;
  if (!reader.ReadHost(&host)) return;
  // A new public IP: this side is learnt again, its NAT class with the next
  // pong.
  if (host.GetExternal().GetIP() != m_local_host.GetExternal().GetIP()) m_local_host = host;
  // Any well-formed keep-alive resets the mark, so Process sends its own only after 301 s without
  // one.
  m_last_keep_alive = Now();
}

void ServerConnection::OnPierceRequest(const Host& server, const u8* data, u32 length) {
  Log("ServerOps::OP_SERVER_PIERCE_REQUEST", 1);
  Reader reader(data, length, kReceiveHeaderSize);
  Announcement viewer;
  u8 npat = 0;
  // Body: the viewer Host, its NAT class byte, then the proxy list with its token. m_manager is
  // non-null here, as OnReceive checked.
  if (!reader.ReadHost(&viewer.host) || !reader.U8(&npat) || !reader.Proxies(&viewer.proxies, &viewer.token)) {
    return;
  }
  viewer.host.SetNPATType(npat);
  viewer.host.SetInternalIfSameExternalIP(m_local_host);
  // A porter viewer is answered before its connection exists.
  if (npat == kPorterType) SendServerPierceOK(server, viewer.host, 0, nullptr);
  m_manager->AcceptConnection(viewer.host, server, &viewer.proxies, &viewer.token);
}

void ServerConnection::OnPorterRequest(const Host& server, const u8* data, u32 length) {
  Reader reader(data, length, kReceiveHeaderSize);
  u32 port = 0;
  Announcement viewer;
  // Body: a 32-bit port, the viewer Host, then the proxies and token.
  if (!reader.Big32(&port) || !reader.ReadHost(&viewer.host) ||
      !reader.Proxies(&viewer.proxies, &viewer.token)) {
    return;
  }
  viewer.host.SetNPATType(kPorterType);
  viewer.host.SetInternalIfSameExternalIP(m_local_host);
  // Only the low 16 bits of the port are used, so 70000 gives port 4464 on the asking server's IP.
  SendServerPorterResponse(Address(server.GetExternal().GetIP(), static_cast<u16>(port & 0xFFFF)));
  m_manager->AcceptConnection(viewer.host, server, &viewer.proxies, &viewer.token);
}

void ServerConnection::OnZipperGapPort(const u8* data, u32 length) {
  Reader reader(data, length, kReceiveHeaderSize);
  Host host;
  if (!reader.ReadHost(&host)) return;
  NetLog(1, "Received zipper gap port from %s", host.ToString().c_str());
  m_manager->FindConnection(host);
}

void ServerConnection::OnPushNotificationOK(const Host& server, const u8* data, u32 length) {
  Log("Received OP_SERVER_PUSH_NOTIFICATION_OK", 1);
  Reader reader(data, length, kReceiveHeaderSize);
  u8 no_tokens = 0;
  // A zero byte means this server holds a token: the run ends at once.
  if (!reader.U8(&no_tokens)) return;
  if (no_tokens == 0) {
    m_push_countdown = 0;
    return;
  }
  // The replying server's flag is set: index 0 when m_remote.Update(server, true) is true, else
  // index 1. The report is posted, and the run stopped, only when both flags are set.
  m_push_no_tokens[m_remote.Update(server, true) ? 0 : 1] = 1;
  if (m_push_no_tokens[0] != 0 && m_push_no_tokens[1] != 0) {
    m_push_no_tokens[0] = 0;
    m_push_no_tokens[1] = 0;
    PostNoPushNotificationTokens(static_cast<int>(Camera()));
    m_push_countdown = 0;
  }
}

void ServerConnection::OnProxyResponse(const u8* data, u32 length) {
  Log("Received OP_SERVER_PROXY_RESPONSE", 1);
  Reader reader(data, length, kReceiveHeaderSize);
  u8 count = 0;
  // Body: a count byte, then that many 29-byte proxies. A short datagram leaves both lists and the
  // state untouched.
  if (!reader.U8(&count) || !reader.Has(u64{count} * ProxyInfo::kWireSize)) return;
  m_request_state = 0;
  m_public_proxies.clear();
  m_private_proxies.clear();
  const u8* at = data + kReceiveHeaderSize + 1;
  // Both lists are replaced, each proxy going by its private flag. A count of 0 leaves both lists
  // empty.
  for (u8 i = 0; i < count; ++i, at += ProxyInfo::kWireSize) {
    ProxyInfo proxy;
    proxy.Deserialize(at);
    NetLog(1, "Received %s proxy %s with key %s", proxy.m_private != 0 ? "Private" : "Public",
           proxy.m_address.ToString().c_str(), proxy.m_key.ToHex().c_str());
    (proxy.m_private != 0 ? m_private_proxies : m_public_proxies).push_back(proxy);
  }
  NetLog(1, "Received %d proxies from the server", static_cast<int>(count));
  // Entering state 3 before sending lets SendServerConnectRequests move on to 4 when it hands
  // every source to the manager. The requests go out now rather than after a retry spacing.
  EnterRequestState(3);
  SendServerConnectRequests();
}

void ServerConnection::OnConnectResponse(const u8* data, u32 length) {
  Log("ServerOps::OP_SERVER_CONNECT_RESPONSE", 1);
  Reader reader(data, length, kReceiveHeaderSize);
  Announcement peer;
  if (!reader.ReadHost(&peer.host) || !reader.Proxies(&peer.proxies, &peer.token)) return;
  for (const ProxyInfo& proxy : peer.proxies) {
    NetLog(1, "Received OP_SERVER_CONNECT_RESPONSE proxy with key %s", proxy.m_key.ToHex().c_str());
  }
  peer.host.SetInternalIfSameExternalIP(m_local_host);
  // A source matches when Update(peer.host, false) is true. The match gives the peer its NAT
  // class, leaves the list and goes to the manager; state 4 follows once the list is empty.
  for (size_t i = 0; i < m_account_sources.size(); ++i) {
    AccountSource& source = m_account_sources[i];
    if (!source.Update(peer.host, false)) {
      NetLog(2, "%s is not equal to %s", source.ToString().c_str(), peer.host.ToString().c_str());
      continue;
    }
    NetLog(1, "Removing account source %s from the vector", source.ToString().c_str());
    peer.host.SetNPATType(source.GetNPATType());
    m_account_sources.erase(m_account_sources.begin() + static_cast<std::ptrdiff_t>(i));
    if (m_account_sources.empty()) EnterRequestState(4);
    m_manager->ConnectToHost(peer.host, &peer.proxies, &peer.token);
    return;
  }
  // An unmatched peer is offered as an unlisted response, with the token only when proxies came
  // with it, since Reader::Proxies sets a token only then.
  if (m_manager->OnUnlistedConnectResponse(peer.host, peer.proxies.empty() ? nullptr : &peer.token)) {
    Log("found existing new-way connection with the server connect response", 1);
  } else {
    Log("Source not found in the vector, breaking", 1);
  }
}

void ServerConnection::OnAccountSourcesResponse(const u8* data, u32 length) {
  Log("Received OP_SERVER_ACCOUNT_SOURCES_RESPONSE", 1);
  Reader reader(data, length, kReceiveHeaderSize);
  Host local;
  u32 count = 0;
  // Body: this side's Host, a 32-bit count, then per source its Host and a NAT class byte.
  if (!reader.ReadHost(&local) || !reader.Big32(&count)) return;
  constexpr u32 kEntrySize = Host::kWireSize + 1;
  // One check covers every entry, so the reads in the loop cannot fail. The u64 product cannot
  // overflow even for a count near 2^32, and a short datagram leaves the state and the sources
  // untouched.
  if (!reader.Has(u64{count} * kEntrySize)) return;
  // The state returns to 0; nothing in this method moves it on to 2.
  m_request_state = 0;
  m_local_host = local;
  NetLog(1, "Local Host is: %s", m_local_host.ToString().c_str());
  NetLog(1, "%d hosts", static_cast<int>(count));
  std::vector<AccountSource> sources;
  // count has been checked against the datagram's length, so the reservation is bounded by what
  // was received.
  sources.reserve(count);
  for (u32 i = 0; i < count; ++i) {
    Host host;
    u8 npat = 0;
    reader.ReadHost(&host);
    reader.U8(&npat);
    host.SetNPATType(npat);
    host.SetInternalIfSameExternalIP(m_local_host);
    sources.emplace_back(host);
  }
  // The new list replaces the old one whole, dropping any source still pending.
  m_account_sources = std::move(sources);
  if (m_local_host.GetNPATType() != kPorterType) {
    NetLog(1, "Received account sources: %lu of them - NPAT Type %u",
           static_cast<unsigned long>(m_account_sources.size()), m_local_host.GetNPATType());
  } else {
    NetLog(1, "Received account sources: %lu of them", static_cast<unsigned long>(m_account_sources.size()));
  }
}
