#include "engine/MacConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/FrameStore.h"
#include "engine/MacConnectionManager.h"
#include "foundation/BigEndian.h"
#include "foundation/CameraSettings.h"
#include "foundation/ConnectionCrypto.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/NetLog.h"
#include "net/USocket.h"
#include "platform/Clock.h"

namespace {

// Event frames may be sent at once after construction: the last one counts
// as an hour ago.
constexpr long kFirstEventFrameHeadStartSeconds = 3600;

void AppendU8(ByteBuffer& out, u8 value) { out.Append(&value, 1); }

void AppendBig32(ByteBuffer& out, u32 value) {
  u8 bytes[4];
  PutBigEndian32(bytes, value);
  out.Append(bytes, 4);
}

// The JPEG length of the two picture replies travels little-endian.
void AppendLittle32(ByteBuffer& out, u32 value) {
  const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 24)};
  out.Append(bytes, 4);
}

// A NUL-terminated text: the bytes up to the first NUL, then the NUL.
void AppendText(ByteBuffer& out, const std::string& text) {
  out.Append(text.c_str(), static_cast<u32>(std::strlen(text.c_str())) + 1);
}

void AppendBytes(ByteBuffer& out, const ByteBuffer& bytes) {
  if (bytes.Size() > 0) out.Append(bytes.Data(), bytes.Size());
}

// The event name that starts at offset 1, up to its NUL, which must lie
// inside the message. False when there is none.
bool ReadEventName(const ByteBuffer& message, std::string* name) {
  if (message.Size() < 2) return false;
  const u8* start = message.Data() + 1;
  const void* nul = std::memchr(start, 0, message.Size() - 1);
  if (nul == nullptr) return false;
  name->assign(reinterpret_cast<const char*>(start), static_cast<const u8*>(nul) - start);
  return true;
}

// The payload of a message whose u32 length sits at offset 1 and whose bytes
// follow at offset 5: false when the length names more bytes than arrived.
// Computed in 64 bits, so a length near 2^32 cannot wrap past the check.
bool ReadLengthPrefixed(const ByteBuffer& message, u32 length_offset, ByteBuffer* payload) {
  if (message.Size() < static_cast<u64>(length_offset) + 4) return false;
  const u32 length = GetBigEndian32(message.Data() + length_offset);
  const u64 start = static_cast<u64>(length_offset) + 4;
  if (start + length > message.Size()) return false;
  *payload = ByteBuffer(message.Data() + start, length);
  return true;
}

bool SameBytes(const u8* a, const u8* b, u32 length) {
  u8 difference = 0;
  for (u32 i = 0; i < length; ++i) difference |= static_cast<u8>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

MacConnection::MacConnection(USocket* socket, MacConnectionManager* manager, USocket* second_socket)
    : ClientConnection(socket, manager),
      p_mac_manager(manager),
      m_camera(manager->GetCameraIndex()),
      p_second_socket(second_socket) {
  m_pending_event_frame.Clear();
  m_last_event_frame_time = Now();
  m_last_event_frame_time.tv_sec -= kFirstEventFrameHeadStartSeconds;
}

MacConnection::~MacConnection() { CloseEncoder(); }

void MacConnection::CloseEncoder() {
  CloseMp3Encoder(p_mp3_encoder);
  p_mp3_encoder = nullptr;
}

void MacConnection::Accept(const Host& remote, const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) {
  m_accept_time = Now();
  v_proxies.clear();
  if (proxies != nullptr) {
    v_proxies = *proxies;
    char line[64];
    std::snprintf(line, sizeof(line), "MacConnection::Accept() with %u proxies", static_cast<unsigned>(proxies->size()));
    Log(line, 1);
  } else {
    Log("MacConnection::Accept() with NULL proxies vector", 1);
  }
  if (token != nullptr) {
    m_proxy_token = *token;
  } else {
    Log("MacConnection::Accept() with NULL proxy token", 1);
  }
  ClientConnection::Accept(remote);
}

// ---------------------------------------------------------------------------
// Peer-connection hooks

void MacConnection::RequestServerConnect(USocket* /*socket*/, const Host& /*peer*/, i32 /*port*/) {}

void MacConnection::OnOutgoingConnectResult(bool /*ok*/) {}

void MacConnection::OnConnectResult(bool ok) {
  if (!ok) {
    // UDP failed: a paired proxy carries on alone.
    if (m_proxy_socket.IsEstablished()) {
      SetProxyOnly();
    } else {
      Close();
    }
    return;
  }
  if (IsConnectedNow()) {
    if (m_proxy_socket.IsEstablished()) {
      // The viewer has its camera information from the proxy link already.
      Log("Telling the proxy socket to close in 5 seconds because it is no longer needed as the UDP connection has "
          "been made",
          1);
      m_proxy_socket.ScheduleClose();
      return;
    }
    m_proxy_socket.Close();  // a pairing under way is no longer needed
  }
  SendCameraInfo();
}

void MacConnection::OnClosing() {
  // The proxy link's far end went while UDP carries the viewer: that link
  // was on its way out anyway, and the viewer stays.
  if (m_polling_proxy && IsConnectedNow()) {
    Log("MacConnection - the proxy link closed while the UDP connection carries the viewer - keeping it", 1);
    return;
  }
  Close();
}

void MacConnection::SendDatagram(const ByteBuffer& data) {
  if (IsConnectedNow()) {
    ClientConnection::SendDatagram(data);
  } else if (m_proxy_socket.IsEstablished()) {
    m_proxy_socket.SendOOB(data);
  }
}

void MacConnection::OnMessage(ByteBuffer message) { HandleMessage(message, false); }

void MacConnection::OnSendIdle() { PumpReplies(); }

void MacConnection::OnRawMessage(ByteBuffer /*data*/) {}

void MacConnection::Process() {
  ClientConnection::Process();
  if (IsClosed()) return;
  ProcessProxyFallback();
  if (IsClosed()) return;
  PumpReplies();
  ProcessMotionState();
  ProcessEventPlayback();
  ProcessMedia();
}

void MacConnection::ProcessProxyFallback() {
  if (m_proxy_socket.IsOpen()) {
    // Everything the proxy link reports reaches this connection from inside
    // its step.
    m_polling_proxy = true;
    m_proxy_socket.Process();
    m_polling_proxy = false;
    return;
  }
  // One proxy a tick: a try that fails leaves the socket closed, so the next
  // tick takes the next proxy.
  if (Now().tv_sec - m_accept_time.tv_sec < kProxyFallbackSeconds || IsConnectedNow() || v_proxies.empty()) return;
  const ProxyInfo proxy = v_proxies.front();
  v_proxies.erase(v_proxies.begin());
  char line[128];
  std::snprintf(line, sizeof(line), "UDP not connected yet, trying to connect through proxy %s",
                proxy.m_address.ToString().c_str());
  Log(line, 1);
  m_proxy_socket.SetOwner(this);
  m_proxy_socket.Close();
  if (m_proxy_socket.Create(0) != 0) return;
  m_proxy_socket.Connect(proxy, m_proxy_token);
}

void MacConnection::ProcessMotionState() {
  if (!m_motion_updates) return;
  const u8 state = GetMotionDetected(static_cast<int>(m_camera));
  if (state != m_last_motion_state) SendMotionState(state);
}

bool MacConnection::IsPlaybackDue() const {
  return ElapsedMs(Now(), m_last_event_frame_time) >= GetMotionEventPlaybackMinDelay();
}

void MacConnection::ProcessEventPlayback() {
  if (m_pending_event_frame.event_name.empty() || !IsPlaybackDue()) return;
  SendEventFrame(m_pending_event_frame);
  m_pending_event_frame.Clear();
}

void MacConnection::ProcessMedia() {
  if (!m_streaming) {
    // The end of a streaming period ends its encoder; the next period opens
    // a new one.
    v_outgoing_media.clear();
    CloseEncoder();
    return;
  }
  if (v_outgoing_media.empty()) return;
  const CameraSettings settings(static_cast<int>(m_camera));
  for (MediaPacket& packet : v_outgoing_media) {
    if (packet.sampleRate == 8000) {
      // Network-camera sound is 8 kHz 16-bit mono already.
      SendMediaPacket(packet);
    } else if (settings.AndroidAudio) {
      MediaPacket converted = ConvertTo8kHzMono(m_to_8khz, packet);
      if (converted.data.Size() > 0) SendMediaPacket(converted);
    } else {
      SendAsMp3(packet);
    }
  }
  v_outgoing_media.clear();
}

void MacConnection::SendAsMp3(const MediaPacket& packet) {
  constexpr u32 kBigEndianFlag = 2;
  const bool native = packet.channels == 1 && packet.bitsPerChannel == 16 &&
                      ((packet.formatFlags & kBigEndianFlag) != 0) == IsBigEndian();
  const MediaPacket pcm = native ? packet : ConvertToNativePcm(m_to_native, packet);
  if (pcm.data.Size() == 0) return;
  if (p_mp3_encoder == nullptr) {
    p_mp3_encoder = CreateMp3Encoder(pcm);
    m_first_mp3_output = true;
  }
  const MediaPacket mp3 = EncodeMp3(p_mp3_encoder, pcm);
  if (mp3.data.Size() == 0) return;
  if (m_first_mp3_output) {
    m_first_mp3_output = false;
    return;
  }
  // One frame a datagram. A frame's length comes from the padding bit of
  // its header; a shorter remainder at the end goes as it is.
  const u8* bytes = mp3.data.Data();
  const u32 size = mp3.data.Size();
  for (u32 at = 0; at < size;) {
    const bool padded = at + 2 < size && (bytes[at + 2] & 2) != 0;
    const u32 length = std::min(static_cast<u32>(kMp3FrameLength + (padded ? 1 : 0)), size - at);
    MediaPacket frame = mp3;
    frame.data = ByteBuffer(bytes + at, length);
    SendMediaPacket(frame);
    at += length;
  }
}

void MacConnection::SendMediaPacket(MediaPacket& packet) {
  packet.seq = m_media_sequence++;
  u8 buffer[kMediaDatagramCapacity] = {};
  const bool keyed = m_crypto.IsReady();
  buffer[0] = keyed ? 't' : ' ';
  buffer[4] = 1;  // bytes 1-4: the constant 1, big-endian
  // A media datagram must fit one raw peer datagram.
  const u32 capacity = ClientConnection::kMaxRawData - kMediaHeaderLength;
  const u32 packed = packet.Pack(buffer + kMediaHeaderLength, capacity, keyed ? &m_crypto : nullptr);
  if (packed == 0) {
    Log("MacConnection::SendMediaPacket() - the packet does not fit one datagram", 1);
    return;
  }
  SendDatagram(ByteBuffer(buffer, kMediaHeaderLength + packed));
}

// ---------------------------------------------------------------------------
// The gate

void MacConnection::HandleMessage(const ByteBuffer& message, bool decrypted) {
  if (message.Size() == 0) return;
  const u8 type = message.Data()[0];
  if (!m_crypto.IsReady()) {
    // Without an agreed key there is no proof of the account: every request
    // is served in plain, unless the camera insists on encryption.
    const CameraSettings settings(static_cast<int>(m_camera));
    if (settings.Encryption == 1 && type != OP_PUBLIC_KEY) {
      Log("encryption is required but the viewer did not offer a key - closing", 1);
      Close();
      return;
    }
  } else {
    // A wrapper is decrypted whether or not the account is proved yet: the
    // viewer's cipher chain has moved past it, so it must be consumed here to
    // keep the chain in step; what it carries meets this gate again.
    const bool wrapper = type == OP_ENCRYPTED_MESSAGE && !decrypted;
    if (!m_authenticated && type != OP_AUTHENTICATE && !wrapper) {
      if (type == OP_MOTION_UPDATES) SendAuthenticationRequired();
      return;
    }
    if (type != OP_AUTHENTICATE && type != OP_ENCRYPTED_MESSAGE && !decrypted) {
      Log("this message should be encrypted, bailing out", 1);
      return;
    }
  }
  Dispatch(message, decrypted);
}

void MacConnection::Dispatch(const ByteBuffer& message, bool decrypted) {
  const u8* data = message.Data();
  const u32 size = message.Size();
  switch (data[0]) {
    case OP_PREVIEW_FRAME_REQUEST:
      OnPictureRequest(message, false);
      return;
    case OP_LIVE_FRAME_REQUEST:
      OnPictureRequest(message, true);
      return;
    case OP_SET_MOTION_SETTINGS:
      if (size >= 6) OnSetMotionSettings(message);
      return;
    case OP_MOTION_UPDATES:
      if (size < 2) return;
      m_motion_updates = data[1] != 0;
      // The next tick reports any state other than "no motion".
      m_last_motion_state = 0;
      return;
    case OP_LIST_MOTION_EVENTS:
      m_streaming = false;
      SendMotionEventList();
      return;
    case OP_GET_EVENT_THUMBNAIL:
    case OP_GET_EVENT_FRAME:
    case OP_DELETE_MOTION_EVENT:
    case OP_DELETE_EVENT_FRAME:
    case OP_GET_EVENT_FRAME_THUMBNAIL:
      OnEventRequest(message);
      return;
    case OP_DELETE_ALL_MOTION_EVENTS:
      DeleteAllMotionEvents(m_camera);
      return;
    case OP_PAN_TILT:
      // The command byte is signed; it is widened with its sign.
      if (size >= 2) p_mac_manager->AddRequest(static_cast<u32>(static_cast<i32>(static_cast<i8>(data[1]))));
      return;
    case OP_PUBLIC_KEY:
      OnPublicKey(message);
      return;
    case OP_AUTHENTICATE:
      OnAuthenticate(message);
      return;
    case OP_ENCRYPTED_MESSAGE:
      OnEncryptedMessage(message, decrypted);
      return;
    default:
      return;
  }
}

void MacConnection::OnPictureRequest(const ByteBuffer& message, bool live) {
  u32 width = live ? kLiveWidth : kPreviewWidth;
  u32 height = live ? kLiveHeight : kPreviewHeight;
  if (message.Size() >= 11) {
    width = GetBigEndian32(message.Data() + 3);
    height = GetBigEndian32(message.Data() + 7);
  }
  if (live) {
    if (message.Size() >= 2) m_streaming = message.Data()[1] == 1;
  } else {
    m_streaming = false;
  }
  const ByteBuffer jpeg = GetFrameJPEG(m_camera, width, height);
  ByteBuffer reply;
  AppendU8(reply, live ? OP_LIVE_FRAME : OP_PREVIEW_FRAME);
  AppendLittle32(reply, jpeg.Size());
  AppendBytes(reply, jpeg);
  SendMessage(reply, true);
}

void MacConnection::OnSetMotionSettings(const ByteBuffer& message) {
  const u8* data = message.Data();
  CameraSettings settings(static_cast<int>(m_camera));
  settings.SendMotionDetectionPushNotifications = data[1] != 0;
  const u32 sensitivity = GetBigEndian32(data + 2);
  if (sensitivity <= kGreatestSensitivity) settings.MotionSensitivity = static_cast<i32>(sensitivity);
  if (message.Size() >= 7) settings.RecordMotionEvents = data[6] != 0;
  if (!settings.Save(m_camera)) {
    Log("MacConnection - the motion settings from the viewer could not be saved", 1);
    return;
  }
  ThreadData_PostMotionDetectionSettingsUpdated(static_cast<int>(m_camera));
}

void MacConnection::OnEventRequest(const ByteBuffer& message) {
  std::string name;
  if (!ReadEventName(message, &name)) return;
  const u8* data = message.Data();
  const u64 size = message.Size();
  const u64 after_name = name.size() + 2;  // type, name, NUL
  switch (data[0]) {
    case OP_GET_EVENT_THUMBNAIL: {
      const i32 side =
          size >= after_name + 4 ? static_cast<i32>(GetBigEndian32(data + after_name)) : kEventThumbnailSize;
      m_streaming = false;
      SendEventThumbnail(name, GetEventThumbnail(m_camera, name, side));
      return;
    }
    case OP_DELETE_MOTION_EVENT:
      DeleteMotionEvent(m_camera, name);
      return;
    default:
      break;
  }
  // The rest name a frame of the event.
  if (size < after_name + 4) return;
  EventFrameRequest request;
  request.event_name = name;
  request.frame_index = static_cast<i32>(GetBigEndian32(data + after_name));
  switch (data[0]) {
    case OP_GET_EVENT_FRAME: {
      i32 width = static_cast<i32>(kEventFrameWidth);
      i32 height = static_cast<i32>(kEventFrameHeight);
      if (size >= after_name + 12) {
        width = static_cast<i32>(GetBigEndian32(data + after_name + 4));
        height = static_cast<i32>(GetBigEndian32(data + after_name + 8));
      }
      m_streaming = false;
      GetEventFrame(m_camera, request, width, height);
      if (IsPlaybackDue()) {
        SendEventFrame(request);
      } else {
        // Playback is paced: the newest request waits for its turn and
        // replaces an older one still waiting.
        m_pending_event_frame = request;
      }
      return;
    }
    case OP_DELETE_EVENT_FRAME:
      DeleteEventFrame(m_camera, request);
      return;
    case OP_GET_EVENT_FRAME_THUMBNAIL: {
      const i32 side =
          size >= after_name + 8 ? static_cast<i32>(GetBigEndian32(data + after_name + 4)) : kEventFrameThumbnailSize;
      GetEventFrameThumbnail(m_camera, request, side);
      SendEventFrameThumbnail(request);
      return;
    }
    default:
      return;
  }
}

void MacConnection::OnPublicKey(const ByteBuffer& message) {
  const CameraSettings settings(static_cast<int>(m_camera));
  if (settings.Encryption == -1) return;  // encryption forbidden: no answer
  if (message.Size() < 6) return;
  ByteBuffer peer_key;
  if (!ReadLengthPrefixed(message, 2, &peer_key)) return;
  const bool had_key = m_crypto.IsReady();
  // A new key starts a new chain, and the viewer keeps its old one until it
  // has this side's answer: the replies waiting for the old key are
  // encrypted with it now, in order, ahead of the answer.
  if (had_key) m_replies.Seal([this](const ByteBuffer& plain) { return Sealed(plain); });
  if (!m_crypto.SetEncryptionType(message.Data()[1])) return;
  if (!m_crypto.Agree(peer_key)) {
    // A link that was encrypted must not carry on without its key, nor fall
    // back to plain messages: it ends here.
    if (had_key) {
      Log("MacConnection - a new key agreement failed on an encrypted link - closing", 1);
      Close();
    }
    return;
  }
  SendPublicKey();
}

void MacConnection::OnAuthenticate(const ByteBuffer& message) {
  if (!m_crypto.IsReady()) return;
  ByteBuffer cipher;
  if (!ReadLengthPrefixed(message, 1, &cipher)) return;
  const ByteBuffer plain = m_crypto.Decrypt(cipher);
  const CameraSettings settings(static_cast<int>(m_camera));
  const std::string proof = settings.GetLoginPassword() + settings.GetPasswordLogin();
  u8 expected[20];
  ComputeSha1(expected, proof.data(), static_cast<u32>(proof.size()));
  if (plain.Size() == 20 && SameBytes(plain.Data(), expected, 20)) {
    m_authenticated = true;
    return;
  }
  Log("MacConnection - wrong authentication - closing", 1);
  m_authenticated = false;
  Close();
}

void MacConnection::OnEncryptedMessage(const ByteBuffer& message, bool decrypted) {
  if (!m_crypto.IsReady()) {
    Log("received OP_ENCRYPTED_MESSAGE but crypt ain't yet ready!!!!", 1);
    return;
  }
  // Viewers wrap each message once; a wrapper inside a wrapper is dropped
  // rather than unwrapped again, so a message cannot make this side recurse.
  if (decrypted) {
    Log("MacConnection - dropping an encrypted message inside an encrypted message", 1);
    return;
  }
  ByteBuffer cipher;
  if (!ReadLengthPrefixed(message, 1, &cipher)) return;
  const ByteBuffer plain = m_crypto.Decrypt(cipher);
  if (plain.Size() == 0) return;
  HandleMessage(plain, true);
}

// ---------------------------------------------------------------------------
// Replies

void MacConnection::SendMessage(const ByteBuffer& message, bool encrypt) {
  if (message.Size() == 0 || IsClosed()) return;
  // Nothing can carry it: dropped.
  if (!IsConnectedNow() && !m_proxy_socket.IsEstablished()) return;
  // Whether it goes encrypted is settled now, with the key of this moment;
  // the encryption itself waits until it goes out.
  const u8 type = message.Data()[0];
  // Pictures and camera information are replaced by newer ones of their kind
  // while they wait: a viewer wants only the current one.
  const u8 kind = type == OP_PREVIEW_FRAME || type == OP_LIVE_FRAME || type == OP_CAMERA_INFO ? type : 0;
  if (!m_replies.Push(ReplyQueue::Reply{message, kind, encrypt && m_crypto.IsReady()})) {
    NetSay("camera %u: closing the link with %s: %u replies of %llu bytes already wait for a viewer that does not "
           "take them",
           m_camera, m_remote.ToString().c_str(), static_cast<unsigned>(m_replies.Count()),
           static_cast<unsigned long long>(m_replies.Bytes()));
    m_replies.Clear();
    Close();
    return;
  }
  PumpReplies();
}

void MacConnection::PumpReplies() {
  while (!m_replies.Empty()) {
    const bool udp = IsConnectedNow();
    if (udp) {
      if (IsSending()) return;
    } else if (m_proxy_socket.IsEstablished()) {
      if (m_proxy_socket.GetQueuedFrameCount() != 0) return;
    } else {
      m_replies.Clear();  // nothing can carry them any more
      return;
    }
    ReplyQueue::Reply reply = m_replies.Pop();
    const ByteBuffer out = reply.encrypt ? Sealed(reply.message) : std::move(reply.message);
    if (out.Size() == 0) continue;
    if (udp) {
      ClientConnection::SendMessage(out);
    } else {
      m_proxy_socket.SendData(out);
    }
  }
}

ByteBuffer MacConnection::Sealed(const ByteBuffer& message) {
  const ByteBuffer cipher = m_crypto.Encrypt(message);
  if (cipher.Size() == 0) return ByteBuffer();
  ByteBuffer out;
  AppendU8(out, OP_ENCRYPTED_MESSAGE);
  AppendBig32(out, cipher.Size());
  AppendBytes(out, cipher);
  return out;
}

void MacConnection::SendCameraInfo() {
  // The description goes whole. Only one too long for any message a link
  // carries (possible only from a hand-edited settings file) is cut, at a
  // whole character, so that the message with its fixed 20 bytes, the
  // encrypted wrapper's 5 and up to one block of padding still fits.
  constexpr u32 kMaxDescriptionBytes = ClientConnection::kMaxMessageLength - 20 - 5 - 16;
  const CameraSettings settings(static_cast<int>(m_camera));
  ByteBuffer message;
  AppendU8(message, OP_CAMERA_INFO);
  AppendU8(message, settings.SendMotionDetectionPushNotifications ? 1 : 0);
  AppendBig32(message, kLeastSensitivity);
  AppendBig32(message, kGreatestSensitivity);
  AppendBig32(message, static_cast<u32>(settings.MotionSensitivity));
  AppendU8(message, settings.RecordMotionEvents ? 1 : 0);
  AppendText(message, CutUtf8ToBytes(settings.Description, kMaxDescriptionBytes));
  AppendBig32(message, static_cast<u32>(WallNow().tv_sec));
  SendMessage(message, true);
}

void MacConnection::SendAuthenticationRequired() {
  ByteBuffer message;
  AppendU8(message, OP_AUTHENTICATION_REQUIRED);
  SendMessage(message, false);
}

void MacConnection::SendPublicKey() {
  const ByteBuffer key = m_crypto.GetPublicKey();
  ByteBuffer message;
  AppendU8(message, OP_PUBLIC_KEY);
  AppendU8(message, m_crypto.GetEncryptionType());
  AppendBig32(message, key.Size());
  AppendBytes(message, key);
  SendMessage(message, false);
}

void MacConnection::SendMotionEventList() {
  std::vector<MotionEventEntry> events;
  ListMotionEvents(m_camera, events);
  // Newest first: the names are the events' local start times.
  std::sort(events.begin(), events.end(), [](const MotionEventEntry& a, const MotionEventEntry& b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) > 0;
  });
  ByteBuffer message;
  AppendU8(message, OP_MOTION_EVENT_LIST);
  AppendBig32(message, static_cast<u32>(events.size()));
  for (const MotionEventEntry& event : events) {
    AppendText(message, event.name);
    AppendBig32(message, event.frame_count);
  }
  SendMessage(message, true);
}

void MacConnection::SendEventThumbnail(const std::string& event_name, const ByteBuffer& jpeg) {
  ByteBuffer message;
  AppendU8(message, OP_EVENT_THUMBNAIL);
  AppendText(message, event_name);
  AppendBig32(message, jpeg.Size());
  AppendBytes(message, jpeg);
  SendMessage(message, true);
}

void MacConnection::SendEventFrameMessage(u8 type, const EventFrameRequest& request) {
  ByteBuffer message;
  AppendU8(message, type);
  AppendText(message, request.event_name);
  AppendBig32(message, static_cast<u32>(request.frame_index));
  AppendText(message, request.timestamp);
  AppendBig32(message, request.jpeg.Size());
  AppendBytes(message, request.jpeg);
  SendMessage(message, true);
}

void MacConnection::SendEventFrame(const EventFrameRequest& request) {
  SendEventFrameMessage(OP_EVENT_FRAME, request);
  m_last_event_frame_time = Now();
}

void MacConnection::SendEventFrameThumbnail(const EventFrameRequest& request) {
  SendEventFrameMessage(OP_EVENT_FRAME_THUMBNAIL, request);
}

void MacConnection::SendMotionState(u8 state) {
  ByteBuffer message;
  AppendU8(message, OP_MOTION_STATE);
  AppendU8(message, state);
  SendMessage(message, true);
  m_last_motion_state = state;
}
