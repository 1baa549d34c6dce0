// MacConnection: the camera's side of one remote viewer, a peer connection
// made by the camera's connection manager for every viewer the relay
// announces. Every message from the viewer passes one gate - key agreement,
// proof of the account by an encrypted digest, the encrypted wrapper - and
// is then answered: pictures (previews and live frames, pulled one request
// at a time), camera information, motion settings changed by the viewer,
// motion events and their frames, pan and tilt. Every reply leaves through
// SendMessage, encrypted once a key is agreed. Its tick reports the motion
// state, paces the playback of event frames and sends live audio as
// unreliable media datagrams.
#pragma once

#include <sys/time.h>

#include <vector>

#include "engine/AudioEncoding.h"
#include "engine/MotionEvents.h"
#include "engine/ReplyQueue.h"
#include "foundation/ByteBuffer.h"
#include "foundation/MediaPacket.h"
#include "foundation/Types.h"
#include "net/ClientConnection.h"
#include "net/ClientProxySocket.h"
#include "net/ProxyInfo.h"

class MacConnectionManager;
class USocket;

// The first byte of every viewer message.
enum ViewerOps : u8 {
  // viewer -> camera
  OP_PREVIEW_FRAME_REQUEST = 0x00,
  OP_LIVE_FRAME_REQUEST = 0x01,
  OP_SET_MOTION_SETTINGS = 0x40,
  OP_MOTION_UPDATES = 0x41,
  OP_LIST_MOTION_EVENTS = 0x50,
  OP_GET_EVENT_THUMBNAIL = 0x52,
  OP_GET_EVENT_FRAME = 0x54,
  OP_DELETE_MOTION_EVENT = 0x56,
  OP_DELETE_EVENT_FRAME = 0x57,
  OP_DELETE_ALL_MOTION_EVENTS = 0x58,
  OP_GET_EVENT_FRAME_THUMBNAIL = 0x59,
  OP_PAN_TILT = 0x60,
  OP_AUTHENTICATE = 0x72,
  // camera -> viewer
  OP_PREVIEW_FRAME = 0x10,
  OP_LIVE_FRAME = 0x11,
  OP_CAMERA_INFO = 0x40,
  OP_MOTION_STATE = 0x42,
  OP_MOTION_EVENT_LIST = 0x51,
  OP_EVENT_THUMBNAIL = 0x53,
  OP_EVENT_FRAME = 0x55,
  OP_EVENT_FRAME_THUMBNAIL = 0x5A,
  OP_AUTHENTICATION_REQUIRED = 0x71,
  // both ways
  OP_PUBLIC_KEY = 0x70,
  OP_ENCRYPTED_MESSAGE = 0x73,
};

class MacConnection : public ClientConnection {
 public:
  // Defaults of requests that name no size.
  static constexpr u32 kPreviewWidth = 200, kPreviewHeight = 150;
  static constexpr u32 kLiveWidth = 427, kLiveHeight = 320;
  static constexpr u32 kEventFrameWidth = 427, kEventFrameHeight = 320;
  static constexpr i32 kEventThumbnailSize = 55;
  static constexpr i32 kEventFrameThumbnailSize = 75;
  // The sensitivity range a viewer may set.
  static constexpr u32 kLeastSensitivity = 0, kGreatestSensitivity = 56;
  // An MPEG-1 Layer III frame at 32 kbit/s and 44100 Hz is this long, plus
  // one byte when its padding bit is set.
  static constexpr double kMp3FrameLength = 104.48979591836735;
  // Whole seconds after the link was accepted without UDP coming up before
  // the offered proxies are tried.
  static constexpr long kProxyFallbackSeconds = 6;
  // A media datagram: tag, the constant 1, then the packet's wire form.
  static constexpr u32 kMediaDatagramCapacity = 1536;
  static constexpr u32 kMediaHeaderLength = 5;
  // Bounds of the replies waiting behind the one in flight (picture replies
  // replace each other, so these hold the other replies). 4 MiB holds twice
  // the largest picture a network camera may send (2 MiB), and is more than
  // a minute of a lossy link's pace of about one 60-chunk window a second:
  // a viewer that far behind is not catching up. 4096 replies bound what
  // many tiny ones (motion states) cost in bookkeeping.
  static constexpr u64 kMaxQueuedReplyBytes = 4u * 1024 * 1024;
  static constexpr size_t kMaxQueuedReplies = 4096;

  MacConnection(USocket* socket, MacConnectionManager* manager, USocket* second_socket);
  ~MacConnection() override;

  // Starts the link with a viewer the relay announced.
  void Accept(const Host& remote, const std::vector<ProxyInfo>* proxies, const ByteBuffer* token);

  // Peer-connection hooks.
  void Process() override;
  void RequestServerConnect(USocket* socket, const Host& peer, i32 port) override;
  void OnOutgoingConnectResult(bool ok) override;
  void OnConnectResult(bool ok) override;
  void OnClosing() override;
  void SendDatagram(const ByteBuffer& data) override;
  void OnMessage(ByteBuffer message) override;
  void OnRawMessage(ByteBuffer data) override;
  void OnSendIdle() override;

  // The gate and the dispatch of one viewer message; decrypted tells that it
  // came out of an encrypted wrapper.
  void HandleMessage(const ByteBuffer& message, bool decrypted);
  // The only exit of messages: wrapped and encrypted when encrypt is on and
  // a key is agreed; dropped when no link can carry it. A message waits in
  // the link's bounded reply queue while its carrier is busy; a picture
  // reply replaces a waiting one of its kind, and a queue that would pass
  // its bounds closes the link.
  void SendMessage(const ByteBuffer& message, bool encrypt);

  void SendCameraInfo();
  void SendAuthenticationRequired();
  void SendPublicKey();
  void SendMotionEventList();
  void SendEventThumbnail(const std::string& event_name, const ByteBuffer& jpeg);
  void SendEventFrame(const EventFrameRequest& request);
  void SendEventFrameThumbnail(const EventFrameRequest& request);
  void SendMotionState(u8 state);

  // Live audio: the manager queues the camera's packets here while the
  // viewer streams; the tick sends them.
  void QueueMediaPacket(const MediaPacket& packet) { v_outgoing_media.push_back(packet); }
  // Numbers the packet and sends it as one media datagram.
  void SendMediaPacket(MediaPacket& packet);

  bool IsKeyAgreed() const { return m_crypto.IsReady(); }
  bool IsAuthenticated() const { return m_authenticated; }
  bool IsStreaming() const { return m_streaming; }
  bool WantsMotionUpdates() const { return m_motion_updates; }
  USocket* GetSecondSocket() const { return p_second_socket; }
  const EventFrameRequest& GetPendingEventFrame() const { return m_pending_event_frame; }
  size_t GetQueuedMediaCount() const { return v_outgoing_media.size(); }
  const ClientProxySocket& GetProxySocket() const { return m_proxy_socket; }
  // The proxy link, waited on by the manager with its other sockets.
  TSocket* GetStreamSocket() override { return &m_proxy_socket; }
  size_t GetProxiesLeft() const { return v_proxies.size(); }
  size_t GetQueuedReplyCount() const { return m_replies.Count(); }
  u64 GetQueuedReplyBytes() const { return m_replies.Bytes(); }

 private:
  // Dispatch of a message that passed the gate.
  void Dispatch(const ByteBuffer& message, bool decrypted);
  void OnPictureRequest(const ByteBuffer& message, bool live);
  void OnSetMotionSettings(const ByteBuffer& message);
  void OnPublicKey(const ByteBuffer& message);
  void OnAuthenticate(const ByteBuffer& message);
  void OnEncryptedMessage(const ByteBuffer& message, bool decrypted);
  void OnEventRequest(const ByteBuffer& message);
  // Hands waiting replies to the carrier while it is free: one reliable
  // message in flight at a time, or a proxy link with nothing left to write.
  void PumpReplies();
  // message encrypted and wrapped; empty when it cannot be encrypted.
  ByteBuffer Sealed(const ByteBuffer& message);
  void SendEventFrameMessage(u8 type, const EventFrameRequest& request);
  void ProcessProxyFallback();
  void ProcessMotionState();
  void ProcessEventPlayback();
  void ProcessMedia();
  // Encodes a packet of sound that is not 8 kHz to MP3 and sends the
  // output one frame a datagram.
  void SendAsMp3(const MediaPacket& packet);
  void CloseEncoder();
  bool IsPlaybackDue() const;

  MacConnectionManager* p_mac_manager;
  u32 m_camera;
  u32 m_media_sequence = 0;
  // The encoder of the current streaming period, and whether its first
  // output is still to come (that one is dropped).
  Mp3Encoder p_mp3_encoder = nullptr;
  bool m_first_mp3_output = false;
  // The sound stream's converters: to 8 kHz for the Android viewers' option,
  // and to this host's 16-bit mono for the encoder.
  PcmConverter m_to_8khz;
  PcmConverter m_to_native;
  EventFrameRequest m_pending_event_frame;
  timeval m_last_event_frame_time{};
  bool m_authenticated = false;
  timeval m_accept_time{};
  // The TCP proxies the relay offered for this viewer, and their pairing
  // token, for a fallback when UDP does not come up; the link through the
  // proxy being tried or in use.
  std::vector<ProxyInfo> v_proxies;
  ByteBuffer m_proxy_token;
  ClientProxySocket m_proxy_socket;
  // Set while the proxy link is stepped, so that a loss it reports can be
  // told from a loss of the UDP link.
  bool m_polling_proxy = false;
  bool m_streaming = false;
  std::vector<MediaPacket> v_outgoing_media;
  ReplyQueue m_replies{kMaxQueuedReplyBytes, kMaxQueuedReplies};
  bool m_motion_updates = false;
  u8 m_last_motion_state = 0;
  USocket* p_second_socket;
};
