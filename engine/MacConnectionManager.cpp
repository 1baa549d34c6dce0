#include "engine/MacConnectionManager.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>

#include "engine/CameraUrl.h"
#include "engine/MJPEGCameraClient.h"
#include "engine/MacConnection.h"
#include "engine/NetworkAudioClient.h"
#include "engine/PtzClient.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/ListeningSocket.h"
#include "net/NetLog.h"
#include "net/PortMapper.h"
#include "net/PortRange.h"
#include "net/ServerConnection.h"
#include "platform/Clock.h"

namespace {

// Datagrams read in one go before the step moves on, so that a flood on one
// socket cannot keep the camera's other work from running.
constexpr int kMaxReadsPerPoll = 1000;

tm LocalTime(const timeval& now) {
  tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  return local;
}

// Whether a schedule item's day code covers weekday (0 Sunday to 6 Saturday).
bool DayMatches(i32 day, int weekday) {
  switch (day) {
    case -3:
      return true;
    case -2:
      return weekday >= 1 && weekday <= 5;
    case -1:
      return weekday == 0 || weekday == 6;
    default:
      return day >= 0 && day <= 6 && day == weekday;
  }
}

// The host and port of a network camera's URL as one Address (the name is
// resolved, which may take as long as the name service takes).
Address CameraAddress(const std::string& url) {
  const std::string host = GetUrlHost(url);
  const i32 port = GetUrlPort(url);
  Address address;
  address.Set(host.c_str(), static_cast<u16>(IsUsablePort(port) ? port : 0));
  return address;
}

}  // namespace

void MacSocket::OnReadable() {
  u8 buffer[kMaxDatagram];
  Address from;
  for (int i = 0; i < kMaxReadsPerPoll; ++i) {
    std::fill(std::begin(buffer), std::end(buffer), 0);
    const i32 got = ReceiveDatagram(buffer, sizeof(buffer), &from);
    if (got <= 0) return;
    p_owner->OnPacket(from, buffer, static_cast<u32>(got), this);
  }
}

MacConnectionManager::MacConnectionManager(u32 camera) : m_camera(camera), m_settings(static_cast<int>(camera)) {
  p_common = CreateSocket(nullptr);
  m_common_socket = p_common;

  const std::string login_password = m_settings.GetLoginPassword();
  const std::string password_login = m_settings.GetPasswordLogin();
  u8 digest[20];
  ComputeSha1(digest, login_password.data(), static_cast<u32>(login_password.size()));
  m_account_key.Set(digest, 20);
  ComputeSha1(digest, password_login.data(), static_cast<u32>(password_login.size()));
  m_alt_account_hash.Set(digest, 20);

  p_relay = std::make_unique<ServerConnection>(p_common, this, 1);
  m_server = p_relay.get();

  if (m_settings.Type == 1) {
    // A network camera: its pictures come through the video client, which
    // this manager polls on every step.
    const Address address = CameraAddress(m_settings.MJPEGURL);
    p_video_client = std::make_unique<MJPEGCameraClient>(camera);
    p_video_client->CreateSocket(0);
    p_video_client->Connect(address);
    // Its sound, on a second connection, in the form its URL family offers.
    u32 kind = 0;
    if (GetAudioKind(m_settings.MJPEGURL, kind)) {
      p_audio_client = std::make_unique<NetworkAudioClient>(camera, kind);
      p_audio_client->CreateSocket(0);
      p_audio_client->Connect(address);
    }
  }

  m_last_datagram = Now();
  CheckSchedule();

  // Viewers that neither UDP nor the relay service's proxies can reach may
  // still come in through a proxy of the camera's own; one machine runs one,
  // with the first camera.
  if (camera == 0 && GetPublicProxyEnabled()) p_public_proxy = std::make_unique<ListeningSocket>();
}

MacConnectionManager::~MacConnectionManager() {
  // The viewer connections go first: closing them still sends on the
  // common socket.
  CloseAll();
  m_server = nullptr;
  p_relay.reset();
  p_video_client.reset();
  p_audio_client.reset();
  p_ptz_client.reset();
  p_public_proxy.reset();
  if (p_common != nullptr) {
    p_common->Close();
    delete p_common;
  }
  p_common = nullptr;
  m_common_socket = nullptr;
}

MacConnection* MacConnectionManager::ConnectionAt(size_t index) const {
  return static_cast<MacConnection*>(v_connection[index]);
}

void MacConnectionManager::ReloadSettings() { m_settings = CameraSettings(static_cast<int>(m_camera)); }

// ---------------------------------------------------------------------------
// Sockets

MacSocket* MacConnectionManager::CreateSocket(MacSocket* reuse) {
  MacSocket* socket = reuse != nullptr ? reuse : new MacSocket(this);

  if (GetAutoConfigRouter()) {
    std::unique_ptr<PortMapper> mapper = CreatePortMapper();
    for (int port = kDefaultFirstPort; mapper != nullptr && port <= kDefaultLastPort; ++port) {
      if (socket->Create(static_cast<u16>(port)) != 0) continue;
      const int result = mapper->AddUDPPortRoute(port);
      if (result == PortMapper::kMapped) {
        m_last_router_mapping = Now();
        return socket;
      }
      socket->Close();
      if (result == PortMapper::kDualNat || result == PortMapper::kNoRouter) break;
    }
  }

  BindByPortRange([socket](u16 port) { return socket->Create(port) == 0; });
  char line[64];
  std::snprintf(line, sizeof(line), "Listening on Port %u", static_cast<unsigned>(socket->GetLocalPort()));
  Log(line, 1);
  return socket;
}

// ---------------------------------------------------------------------------
// Viewers

void MacConnectionManager::ConnectToHost(const Host& /*peer*/, const std::vector<ProxyInfo>* /*proxies*/,
                                         const ByteBuffer* /*token*/) {}

void MacConnectionManager::AcceptConnection(const Host& remote, const Host& server,
                                            const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) {
  const u32 local_type = p_relay != nullptr ? p_relay->GetLocalHost().GetNPATType() : 0;

  for (size_t i = 0; i < v_connection.size(); ++i) {
    MacConnection* connection = ConnectionAt(i);
    if (connection->IsClosed()) continue;
    const Host& peer = connection->m_remote;
    if (peer.GetExternal().GetIP() != remote.GetExternal().GetIP() ||
        peer.GetInternal().GetIP() != remote.GetInternal().GetIP()) {
      continue;
    }
    if (peer.GetInternal().GetPort() == remote.GetInternal().GetPort()) {
      Log("Don't need to accept this host since we already have a connection to it ... this must just be a "
          "resent-request",
          1);
      // The relay did not hear this side's answer: it is given again.
      if (p_relay != nullptr) {
        if (local_type == 1 && connection->p_socket != nullptr) {
          p_relay->SendServerPierceOK(server, remote, connection->p_socket->GetLocalPort(), nullptr);
        }
        if (connection->GetSecondSocket() != nullptr) {
          p_relay->SendServerPierceOK(server, remote, 1, connection->GetSecondSocket());
        }
      }
      return;
    }
    connection->Close();
    break;
  }

  MakeRoomForOpeningLink();
  USocket* socket = m_common_socket;
  USocket* second_socket = nullptr;
  if (local_type != 2 && !remote.IsInternal() && !IsPortRangeSet() && remote.GetNPATType() != 255 &&
      !GetAutoConfigRouter()) {
    MacSocket* own = CreateSocket(nullptr);
    v_sockets.push_back(own);
    socket = own;
    if (local_type == 1 && p_relay != nullptr) {
      // This side's NAT keeps the port: the viewer is told where to reach
      // the link's own socket.
      p_relay->SendServerPierceOK(server, remote, own->GetLocalPort(), nullptr);
    }
    if (local_type == 3) {
      MacSocket* second = CreateSocket(nullptr);
      v_sockets.push_back(second);
      second_socket = second;
      if (p_relay != nullptr) p_relay->SendServerPierceOK(server, remote, 1, second);
    }
  }

  auto* connection = new MacConnection(socket, this, second_socket);
  v_connection.push_back(connection);
  connection->Accept(remote, proxies, token);
}

void MacConnectionManager::MakeRoomForOpeningLink() {
  // Still being opened: not closed, and its viewer has not proved the
  // account - neither by the UDP handshake, whose SYN carries the proof, nor
  // by authenticating. A proxy's pairing proves nothing: anyone given the
  // token could hold such links open.
  const auto opening = [](MacConnection* connection) {
    return !connection->IsClosed() && !connection->IsConnectedNow() && !connection->IsAuthenticated();
  };
  size_t count = 0;
  for (size_t i = 0; i < v_connection.size(); ++i) {
    if (opening(ConnectionAt(i))) ++count;
  }
  for (size_t i = 0; i < v_connection.size() && count >= kMaxOpeningLinks; ++i) {
    MacConnection* oldest = ConnectionAt(i);
    if (!opening(oldest)) continue;
    NetSay("camera %u: closing the link with %s: %u viewer links are being opened and this is the oldest", m_camera,
           oldest->m_remote.ToString().c_str(), static_cast<unsigned>(count));
    oldest->Close();
    // Its descriptors go now; the objects go with the link in the next step.
    if (oldest->p_socket != m_common_socket && oldest->p_socket != nullptr) oldest->p_socket->Close();
    if (oldest->GetSecondSocket() != nullptr) oldest->GetSecondSocket()->Close();
    --count;
  }
}

void MacConnectionManager::AddStreamSocketsToWait() {
  if (p_public_proxy == nullptr) return;
  m_proxy_sockets.clear();
  p_public_proxy->GetSockets(&m_proxy_sockets);
  for (TSocket* socket : m_proxy_sockets) AddToWait(socket);
}

void MacConnectionManager::ReleaseSecondSockets() {
  // A link's own socket goes with the link; its second socket is not the
  // link's, so it is freed here once no link holds it any more.
  for (size_t i = 0; i < v_sockets.size();) {
    USocket* socket = v_sockets[i];
    const bool held = std::any_of(v_connection.begin(), v_connection.end(), [socket](ClientConnection* connection) {
      return connection->p_socket == socket || static_cast<MacConnection*>(connection)->GetSecondSocket() == socket;
    });
    if (held) {
      ++i;
      continue;
    }
    socket->Close();
    delete socket;
    v_sockets.erase(v_sockets.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void MacConnectionManager::FindConnection(const Host& host) {
  for (ClientConnection* connection : v_connection) {
    if (connection->m_remote.Update(host, false)) return;
  }
}

void MacConnectionManager::OnPacket(const Address& from, const u8* data, u32 length, USocket* socket) {
  m_last_datagram = Now();
  ConnectionManager::OnPacket(from, data, length, socket);
}

void MacConnectionManager::AddRequest(u32 command) {
  if (v_pan_tilt_requests.size() >= kMaxPanTiltRequests) {
    Log("MacConnectionManager - too many pan/tilt commands waiting, dropping one", 1);
    return;
  }
  v_pan_tilt_requests.push_back(command);
}

// ---------------------------------------------------------------------------
// The step

int MacConnectionManager::Process() {
  const int camera = static_cast<int>(m_camera);
  std::vector<MediaPacket> packets = TakeQueuedPackets(camera);
  if (!packets.empty()) {
    for (size_t i = 0; i < v_connection.size(); ++i) {
      MacConnection* connection = ConnectionAt(i);
      if (!connection->IsStreaming()) continue;
      for (const MediaPacket& packet : packets) connection->QueueMediaPacket(packet);
    }
  }
  SetNumConnected(camera, static_cast<u32>(v_connection.size()));

  int did = ConnectionManager::Process();
  ReleaseSecondSockets();
  // A client without a socket answers -1: not work, or the thread would
  // never rest.
  if (p_video_client != nullptr) did |= std::max(0, p_video_client->Process());
  if (p_audio_client != nullptr) did |= std::max(0, p_audio_client->Process());
  did |= ProcessPanTilt();
  ProcessFlags();
  const timeval now = Now();
  WatchSilence(now);
  RefreshRouter(now);
  const tm local = LocalTime(WallNow());
  const bool retry_due = m_schedule_change.has_value() && ElapsedMs(now, m_schedule_retry) >= 0;
  if (retry_due || local.tm_hour != m_last_schedule_check.tm_hour || local.tm_min != m_last_schedule_check.tm_min) {
    CheckSchedule();
  }
  if (p_public_proxy != nullptr) did |= p_public_proxy->Process() ? 1 : 0;
  return did;
}

bool MacConnectionManager::GetIdlePublicProxy(u32* port, ByteBuffer* key) const {
  // A proxy that could not take its port is not offered: viewers sent there
  // would find nothing. One that carries a pair takes no other viewer.
  if (p_public_proxy == nullptr || !p_public_proxy->IsListening() || p_public_proxy->GetNumProxyConnections() != 0) {
    return false;
  }
  *port = p_public_proxy->GetPort();
  *key = p_public_proxy->GetKey();
  return true;
}

int MacConnectionManager::ProcessPanTilt() {
  int did = 0;
  if (p_ptz_client != nullptr) {
    if (p_ptz_client->IsOpen()) {
      did = std::max(0, p_ptz_client->Process());
    } else {
      p_ptz_client.reset();  // the step is done (or given up)
    }
  }
  // One command at a time, the next one started once the last is done.
  if (p_ptz_client != nullptr || v_pan_tilt_requests.empty()) return did;
  const u32 command = v_pan_tilt_requests.front();
  v_pan_tilt_requests.pop_front();
  if (m_settings.Type != 1 || !HasPanTilt(m_settings.MJPEGURL)) {
    Log("MacConnectionManager - this camera takes no pan/tilt commands, command dropped", 1);
    return did;
  }
  p_ptz_client = std::make_unique<PtzClient>(m_camera);
  p_ptz_client->CreateSocket(0, command);
  p_ptz_client->Connect(CameraAddress(m_settings.MJPEGURL));
  return did;
}

void MacConnectionManager::ProcessFlags() {
  const int camera = static_cast<int>(m_camera);
  if (TakePushNotificationPending(camera) != 0 && p_relay != nullptr) p_relay->SchedulePushNotification();
  TakeSoundNotificationPending(camera);
  if (TakeSettingsChanged(camera) != 0) {
    ReloadSettings();
    for (size_t i = 0; i < v_connection.size(); ++i) {
      MacConnection* connection = ConnectionAt(i);
      if (connection->IsConnected()) connection->SendCameraInfo();
    }
  }
}

void MacConnectionManager::WatchSilence(const timeval& now) {
  if (!GetSendServerKeepAlives() || now.tv_sec - m_last_datagram.tv_sec < kSilenceSeconds) return;
  Log("Haven't received data is way too long, maybe IP has changed, re-creating Mac socket", 1);
  m_last_datagram = now;
  if (p_common != nullptr) {
    p_common->Close();
    CreateSocket(p_common);
  } else {
    p_common = CreateSocket(nullptr);
    m_common_socket = p_common;
  }
  // The relay connection learns this side's address afresh.
  if (p_relay != nullptr) p_relay->ResetLocalHost();
}

void MacConnectionManager::RefreshRouter(const timeval& now) {
  if (m_last_router_mapping.tv_sec == 0 || now.tv_sec - m_last_router_mapping.tv_sec < kRouterRefreshSeconds) return;
  m_last_router_mapping = now;
  std::unique_ptr<PortMapper> mapper = CreatePortMapper();
  if (mapper != nullptr && p_common != nullptr) mapper->AddUDPPortRoute(p_common->GetLocalPort());
}

void MacConnectionManager::CheckSchedule() {
  const timeval now = Now();
  const tm local = LocalTime(WallNow());
  m_last_schedule_check = local;
  CameraSettings settings(static_cast<int>(m_camera));
  // The items due at this minute apply in order, so the last one gives the
  // settings; it takes the place of a change still waiting to be saved.
  for (const ScheduleItem& item : settings.ScheduleItems) {
    if (item.Hour == local.tm_hour && item.Minute == local.tm_min && DayMatches(item.Day, local.tm_wday)) {
      m_schedule_change = item;
    }
  }
  if (!m_schedule_change) return;
  settings.SendMotionDetectionPushNotifications = m_schedule_change->SendPushNotifications;
  settings.RecordMotionEvents = m_schedule_change->RecordMotionEvents;
  if (!settings.Save(m_camera)) {
    // The store has taken the change back: the settings stay as stored and
    // the viewers are told nothing; the change is tried again shortly, even
    // once its minute is past.
    char line[128];
    std::snprintf(line, sizeof(line), "camera index %u - the schedule's settings could not be saved, trying again",
                  static_cast<unsigned>(m_camera));
    Log(line, 1);
    m_schedule_retry = now;
    m_schedule_retry.tv_sec += kScheduleRetrySeconds;
    return;
  }
  char line[128];
  std::snprintf(line, sizeof(line),
                "camera index %u changing settings - send push notifications %u - record motion events %u",
                static_cast<unsigned>(m_camera), static_cast<unsigned>(m_schedule_change->SendPushNotifications),
                static_cast<unsigned>(m_schedule_change->RecordMotionEvents));
  Log(line, 1);
  m_schedule_change.reset();
  m_settings = settings;
  ThreadData_PostMotionDetectionSettingsUpdated(static_cast<int>(m_camera));
}
