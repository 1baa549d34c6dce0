// MacConnectionManager: the connection manager of one running camera, built
// and driven by the camera's connection thread. It owns the camera's common
// UDP socket (MacSocket), the relay-server connection, the viewer
// connections with their own sockets and the network-camera clients; one
// Process step is the whole of the camera's network work: it ticks all of
// them, applies the flags other threads raised, re-creates the socket after a
// long silence, refreshes the router mapping and applies the schedule.
// Camera 0's manager also runs the public proxy when it is enabled, and tells
// the relay servers of it while it is idle.
//
// MacSocket is the camera's UDP socket: it reads every waiting datagram,
// with the local address it was sent to, and hands it to its manager.
#pragma once

#include <sys/time.h>

#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/Types.h"
#include "net/ConnectionManager.h"
#include "net/USocket.h"

class ListeningSocket;
class MacConnection;
class MJPEGCameraClient;
class NetworkAudioClient;
class PtzClient;
class ServerConnection;
class TSocket;

class MacSocket : public USocket {
 public:
  explicit MacSocket(ConnectionManager* owner) : p_owner(owner) {}
  void OnReadable() override;

 private:
  ConnectionManager* p_owner;
};

class MacConnectionManager : public ConnectionManager {
 public:
  // Pan/tilt commands waiting for their turn beyond this many are dropped:
  // a viewer holding a button down must not grow the queue without end.
  static constexpr size_t kMaxPanTiltRequests = 16;
  // Seconds without any datagram after which the common socket is made
  // again (when keep-alives are on), and between router refreshes.
  static constexpr long kSilenceSeconds = 331;
  static constexpr long kRouterRefreshSeconds = 3591;
  // At most this many viewer links are being opened at once; a viewer opens
  // one at a time, so this leaves room for many viewers together, while a
  // relay announcing viewers that never answer cannot use up descriptors.
  // A link is being opened until its viewer proved the account: by the UDP
  // handshake, or by authenticating over the link. One that a proxy paired
  // is still being opened until then, since pairing proves nothing.
  static constexpr size_t kMaxOpeningLinks = 64;
  // A schedule change whose save failed is tried again this much later.
  static constexpr long kScheduleRetrySeconds = 5;

  explicit MacConnectionManager(u32 camera);
  ~MacConnectionManager() override;

  // One step of the camera's network work; non-zero when anything happened.
  int Process() override;
  void OnPacket(const Address& from, const u8* data, u32 length, USocket* socket) override;
  // The camera source never connects out.
  void ConnectToHost(const Host& peer, const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) override;
  // A viewer announced by the relay: a resent announcement repeats the
  // answer to the relay; anything else makes a new viewer connection.
  void AcceptConnection(const Host& remote, const Host& server, const std::vector<ProxyInfo>* proxies,
                        const ByteBuffer* token) override;
  // The relay saw a known viewer on a new port: the first connection whose
  // peer takes the host adopts it.
  void FindConnection(const Host& host) override;
  // This side offers no extra sockets for zipper probes.
  USocket* CreateZipperSocket() override { return nullptr; }

  // Binds reuse (closed by the caller) again, or a new socket when null,
  // on a port of the configured range (mapped on the router when that
  // option is on); any free port when the range has none left. A new
  // socket belongs to the caller.
  MacSocket* CreateSocket(MacSocket* reuse);
  // Queues a pan/tilt command of a viewer (1 up, 2 down, 3 left, 4 right).
  void AddRequest(u32 command);
  // Applies the schedule items due at the current local minute (the last
  // one gives the settings). When the save fails, the settings stay as
  // stored, nothing is posted, and the change is tried again every
  // kScheduleRetrySeconds, past its minute, until it is saved or a later
  // item falls due; it is posted once, when saved.
  void CheckSchedule();

  u32 GetCameraIndex() const override { return m_camera; }
  // The public proxy's port and key, while it listens and carries no pair.
  bool GetIdlePublicProxy(u32* port, ByteBuffer* key) const override;
  // The camera's settings as this manager last read them: at construction,
  // whenever the settings-changed flag was raised, and after this manager
  // saved them itself.
  const CameraSettings& GetSettings() const { return m_settings; }
  MacSocket* GetCommonSocket() const { return p_common; }
  ServerConnection* GetRelay() const { return p_relay.get(); }
  const std::deque<u32>& GetPanTiltRequests() const { return v_pan_tilt_requests; }
  const timeval& GetLastRouterMapping() const { return m_last_router_mapping; }
  // The network camera's clients: video (null for a capture device), sound
  // (null when its URL family has none) and the pan/tilt step under way.
  MJPEGCameraClient* GetVideoClient() const { return p_video_client.get(); }
  NetworkAudioClient* GetAudioClient() const { return p_audio_client.get(); }
  PtzClient* GetPanTiltClient() const { return p_ptz_client.get(); }
  // The public proxy: camera 0's only, and only when it is enabled.
  ListeningSocket* GetPublicProxy() const { return p_public_proxy.get(); }

 private:
  MacConnection* ConnectionAt(size_t index) const;
  // The public proxy's sockets join the step's one wait.
  void AddStreamSocketsToWait() override;
  // Leaves room for one more link being opened: while kMaxOpeningLinks or
  // more are, the oldest is closed, its sockets' descriptors at once.
  void MakeRoomForOpeningLink();
  // Closes and frees the second sockets of viewer links that are gone.
  void ReleaseSecondSockets();
  void ReloadSettings();
  int ProcessPanTilt();
  void ProcessFlags();
  void WatchSilence(const timeval& now);
  void RefreshRouter(const timeval& now);

  u32 m_camera;
  CameraSettings m_settings;
  MacSocket* p_common = nullptr;
  std::unique_ptr<ServerConnection> p_relay;
  std::unique_ptr<MJPEGCameraClient> p_video_client;
  std::unique_ptr<NetworkAudioClient> p_audio_client;
  std::unique_ptr<PtzClient> p_ptz_client;
  std::unique_ptr<ListeningSocket> p_public_proxy;
  timeval m_last_datagram{};
  timeval m_last_router_mapping{};
  tm m_last_schedule_check{};
  // The schedule change whose save failed, and when it is tried again
  // (meaningful only while there is one).
  std::optional<ScheduleItem> m_schedule_change;
  timeval m_schedule_retry{};
  std::deque<u32> v_pan_tilt_requests;
  // Kept between steps so that a step allocates nothing.
  std::vector<TSocket*> m_proxy_sockets;
};
