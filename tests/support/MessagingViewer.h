// MessagingViewer: the test viewer speaking the viewer messages on top of its
// link - the key offer and the camera's answer, the proof of the account,
// requests wrapped and encrypted once a key is agreed, and the replies
// unwrapped and parsed. Written from the description of the viewer's side
// with its own layouts and the reference cipher, sharing nothing with the
// camera's connection classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ReferenceLinkCrypto.h"
#include "tests/support/TestViewer.h"

class MessagingViewer : public TestViewer {
 public:
  struct Reply {
    Bytes message;
    bool encrypted = false;  // it came inside an encrypted wrapper
  };

  MessagingViewer(const std::string& login, const std::string& password);
  ~MessagingViewer();

  // Offers a key of the cipher type (0 DES, 1 AES-128, 2 AES-256); the
  // camera's own key, when it answers, keys this viewer during Step.
  void OfferKey(uint8_t type, uint64_t seed);
  // An offer of any bytes as the key; no answer is waited for.
  void OfferKeyBytes(uint8_t type, const Bytes& key);
  bool HasKey() const { return m_keyed; }
  // Proves the account: the encrypted digest of login, password, password,
  // login. AuthenticateWith sends any 20 bytes in its place.
  void Authenticate();
  void AuthenticateWith(const Bytes& digest);
  // A request: inside an encrypted wrapper once a key is agreed, else plain.
  void Request(const Bytes& message);
  // The encrypted wrapper around message, made as Request makes it (the
  // sending chain moves on) but not sent. Needs a key.
  Bytes Wrapped(const Bytes& message);
  // A message exactly as given, never wrapped.
  void SendPlain(const Bytes& message) { SendMessage(message); }

  // TestViewer's step, then every complete message is unwrapped: the
  // camera's key answers are taken here, everything else becomes a reply.
  void Step();
  std::vector<Reply> TakeReplies() { return std::exchange(m_replies, {}); }
  // Runs step until a reply has come (at most steps times), then five times
  // more for anything sent right behind it; every reply taken meanwhile.
  std::vector<Reply> CollectReplies(const std::function<void()>& step, int steps);
  int key_answers_seen = 0;
  int undecryptable_seen = 0;

  // --- Requests ---
  static Bytes PreviewRequest();
  static Bytes PreviewRequest(uint32_t width, uint32_t height);
  static Bytes LiveRequest(uint8_t stream);
  static Bytes LiveRequest(uint8_t stream, uint32_t width, uint32_t height);
  static Bytes MotionSettings(bool push, uint32_t sensitivity, std::optional<bool> record);
  static Bytes MotionUpdates(bool on);
  static Bytes ListEvents();
  static Bytes EventThumbnail(const std::string& event, std::optional<uint32_t> size);
  static Bytes EventFrame(const std::string& event, uint32_t index, std::optional<std::pair<uint32_t, uint32_t>> max);
  static Bytes EventFrameThumbnail(const std::string& event, uint32_t index, std::optional<uint32_t> size);
  static Bytes DeleteEvent(const std::string& event);
  static Bytes DeleteEventFrame(const std::string& event, uint32_t index);
  static Bytes DeleteAllEvents();
  static Bytes PanTilt(int8_t command);

  // --- Replies, each parsed strictly: nothing when the length or the type
  // does not match the layout.
  struct CameraInfo {
    bool push = false;
    uint32_t least = 0;
    uint32_t greatest = 0;
    uint32_t sensitivity = 0;
    bool record = false;
    std::string description;
    uint32_t time = 0;
  };
  struct EventFrameReply {
    std::string event;
    uint32_t index = 0;
    std::string timestamp;
    Bytes jpeg;
  };
  // type 0x10 (preview) or 0x11 (live): the JPEG.
  static std::optional<Bytes> ParsePicture(const Bytes& message, uint8_t type);
  static std::optional<CameraInfo> ParseCameraInfo(const Bytes& message);
  static std::optional<std::vector<std::pair<std::string, uint32_t>>> ParseEventList(const Bytes& message);
  static std::optional<std::pair<std::string, Bytes>> ParseEventThumbnail(const Bytes& message);
  // type 'U' (event frame) or 'Z' (event frame thumbnail).
  static std::optional<EventFrameReply> ParseEventFrame(const Bytes& message, uint8_t type);

  // A media datagram: the tag (' ' plain, 't' encrypted), the constant 1,
  // the packet header, then the payload, which an encrypted datagram holds
  // in counter mode with the packet's sequence number as the counter.
  struct Media {
    bool encrypted = false;
    uint32_t seq = 0;
    uint8_t type = 0;
    uint32_t rate = 0;
    uint8_t channels = 0;
    uint8_t bits = 0;
    uint32_t frames = 0;
    uint32_t flags = 0;
    Bytes carried;  // the payload as it travelled
    Bytes payload;  // the sound, opened with this viewer's key when encrypted
  };
  // Nothing when the layout does not hold, or when an encrypted payload
  // comes without an agreed key or does not open with it.
  std::optional<Media> ParseMedia(const Bytes& datagram) const;

 private:
  void Take(const Bytes& message);

  std::string m_login;
  std::string m_password;
  std::unique_ptr<ReferenceLinkCrypto> m_crypto;
  std::unique_ptr<ReferenceLinkCrypto> m_pending;  // offered, not yet answered
  bool m_keyed = false;
  std::vector<Reply> m_replies;
};
