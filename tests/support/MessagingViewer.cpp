/*
 * Extends TestViewer with the camera's message protocol. Builders make request payloads, and
 * Request sends them plain or, once a key is agreed, wrapped and encrypted. Step feeds every
 * incoming message to Take, which completes key agreement, decrypts wrapped replies and stores
 * everything else as a plain reply. The Parse functions decode reply bodies and media datagrams
 * and reject any length that does not match exactly. OfferKey must come first: only a key answer
 * that arrives while m_pending exists sets m_crypto and m_keyed, and Authenticate and Wrapped do
 * nothing before that.
 */
#include "tests/support/MessagingViewer.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr uint8_t kPreviewRequest = 0x00, kLiveRequest = 0x01, kSetMotionSettings = 0x40, kMotionUpdates = 0x41;
constexpr uint8_t kListEvents = 0x50, kGetEventThumbnail = 0x52, kGetEventFrame = 0x54, kDeleteEvent = 0x56;
constexpr uint8_t kDeleteEventFrame = 0x57, kDeleteAllEvents = 0x58, kGetEventFrameThumbnail = 0x59;
constexpr uint8_t kPanTilt = 0x60, kPublicKey = 0x70, kAuthenticate = 0x72, kEncrypted = 0x73;
// kCameraInfo has the same value as kSetMotionSettings. The first is only compared against
// replies, and the second is only sent.
constexpr uint8_t kCameraInfo = 0x40, kEventList = 0x51, kEventThumbnail = 0x53;

using Bytes = TestViewer::Bytes;

// Writes big-endian. Example: 0x01020304 appends 01 02 03 04.
void Put32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void PutText(Bytes* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
  out->push_back(0);
}

// A NUL-terminated text at *at, which moves past the NUL; false when the
// message ends first.
bool GetText(const Bytes& message, size_t* at, std::string* text) {
  if (*at >= message.size()) return false;
  const auto begin = message.begin() + static_cast<long>(*at);
  const auto nul = std::find(begin, message.end(), uint8_t{0});
  if (nul == message.end()) return false;
  text->assign(begin, nul);
  *at = static_cast<size_t>(nul - message.begin()) + 1;
  return true;
}

bool Get32At(const Bytes& message, size_t* at, uint32_t* value) {
  if (message.size() < *at + 4) return false;
  *value = Get32(message.data() + *at);
  *at += 4;
  return true;
}

// The layout is the type, a big-endian 32-bit payload length and the payload. It is used for the
// authenticate message and for the encrypted wrapper.
Bytes WithLength(uint8_t type, const Bytes& payload) {
  Bytes out = {type};
  Put32(&out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ByteBuffer ToBuffer(const Bytes& bytes) { return ByteBuffer(bytes.data(), static_cast<u32>(bytes.size())); }

Bytes FromBuffer(const ByteBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); }

}  // namespace

MessagingViewer::MessagingViewer(const std::string& login, const std::string& password)
    : TestViewer(login, password), m_login(login), m_password(password) {}

MessagingViewer::~MessagingViewer() = default;

void MessagingViewer::OfferKey(uint8_t type, uint64_t seed) {
  // A new offer replaces any pending one, so an answer to an earlier offer completes the latest
  // one.
  m_pending = std::make_unique<ReferenceLinkCrypto>(type, seed);
  const ByteBuffer key = m_pending->PublicValue();
  OfferKeyBytes(type, Bytes(key.Data(), key.Data() + key.Size()));
}

void MessagingViewer::OfferKeyBytes(uint8_t type, const Bytes& key) {
  // The layout is kPublicKey, the key type, a big-endian key length and the key bytes.
  Bytes message = {kPublicKey, type};
  Put32(&message, static_cast<uint32_t>(key.size()));
  message.insert(message.end(), key.begin(), key.end());
  // A new offer on a keyed link travels inside the wrapper.
  Request(message);
}

void MessagingViewer::Authenticate() {
  // The digest input is login, password, password and login joined together. Example: login "a"
  // and password "b" give "abba".
  const std::string text = m_login + m_password + m_password + m_login;
  Bytes digest(CryptoPP::SHA1::DIGESTSIZE);
  CryptoPP::SHA1().CalculateDigest(digest.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  AuthenticateWith(digest);
}

void MessagingViewer::AuthenticateWith(const Bytes& digest) {
  // Before a key is agreed, nothing is sent.
  if (!m_keyed) return;
  SendMessage(WithLength(kAuthenticate, FromBuffer(m_crypto->Encrypt(ToBuffer(digest)))));
}

Bytes MessagingViewer::Wrapped(const Bytes& message) {
  // Returns an empty message when there is no key. Request only calls this once keyed.
  if (!m_keyed) return {};
  return WithLength(kEncrypted, FromBuffer(m_crypto->Encrypt(ToBuffer(message))));
}

void MessagingViewer::Request(const Bytes& message) { SendMessage(m_keyed ? Wrapped(message) : message); }

void MessagingViewer::Step() {
  TestViewer::Step();
  for (const Bytes& message : TakeMessages()) Take(message);
}

void MessagingViewer::Take(const Bytes& message) {
  if (message.empty()) return;
  // A key message that arrives with no pending offer falls through and is stored as a plain reply.
  if (message[0] == kPublicKey && m_pending != nullptr) {
    // The camera's answer: type, key length, key.
    ++key_answers_seen;
    // The answer is accepted only if the length field exactly covers the rest and the type byte is
    // below 3. Example: a 32-byte key needs 38 bytes in all. A rejected answer still clears
    // m_pending and leaves any earlier key in use.
    if (message.size() >= 6 && message.size() == 6 + size_t{Get32(message.data() + 2)} && message[1] < 3) {
      m_pending->Agree(ByteBuffer(message.data() + 6, static_cast<u32>(message.size() - 6)));
      m_crypto = std::move(m_pending);
      m_keyed = true;
    }
    m_pending.reset();
    return;
  }
  if (message[0] == kEncrypted && m_keyed) {
    const size_t block = m_crypto->BlockSize();
    // The ciphertext must be non-empty, match its length field and be a whole number of blocks.
    // Example: with 16-byte blocks, 5+32 bytes pass and 5+20 are counted as undecryptable.
    if (message.size() < 5 || message.size() != 5 + size_t{Get32(message.data() + 1)} ||
        (message.size() - 5) % block != 0 || message.size() == 5) {
      ++undecryptable_seen;
      return;
    }
    const ByteBuffer plain =
        m_crypto->Decrypt(ByteBuffer(message.data() + 5, static_cast<u32>(message.size() - 5)));
    if (plain.Size() == 0) {
      ++undecryptable_seen;  // bad padding: the chains are out of step
      return;
    }
    m_replies.push_back(Reply{FromBuffer(plain), true});
    return;
  }
  // Everything else is stored unflagged, including wrapped messages that arrive before a key
  // exists.
  m_replies.push_back(Reply{message, false});
}

// --- Requests ---

Bytes MessagingViewer::PreviewRequest() { return {kPreviewRequest}; }

Bytes MessagingViewer::PreviewRequest(uint32_t width, uint32_t height) {
  // The two zero bytes sit where LiveRequest puts its stream and zero bytes, so width and height
  // start at the same offset in both.
  Bytes out = {kPreviewRequest, 0, 0};
  Put32(&out, width);
  Put32(&out, height);
  return out;
}

Bytes MessagingViewer::LiveRequest(uint8_t stream) { return {kLiveRequest, stream, 0}; }

Bytes MessagingViewer::LiveRequest(uint8_t stream, uint32_t width, uint32_t height) {
  Bytes out = {kLiveRequest, stream, 0};
  Put32(&out, width);
  Put32(&out, height);
  return out;
}

Bytes MessagingViewer::MotionSettings(bool push, uint32_t sensitivity, std::optional<bool> record) {
  Bytes out = {kSetMotionSettings, static_cast<uint8_t>(push ? 1 : 0)};
  Put32(&out, sensitivity);
  // Without a record value, the message is 6 bytes long.
  if (record) out.push_back(*record ? 1 : 0);
  return out;
}

Bytes MessagingViewer::MotionUpdates(bool on) { return {kMotionUpdates, static_cast<uint8_t>(on ? 1 : 0)}; }

Bytes MessagingViewer::ListEvents() { return {kListEvents}; }

Bytes MessagingViewer::EventThumbnail(const std::string& event, std::optional<uint32_t> size) {
  Bytes out = {kGetEventThumbnail};
  PutText(&out, event);
  // The optional size follows the name's NUL; without it the message ends at the NUL.
  if (size) Put32(&out, *size);
  return out;
}

Bytes MessagingViewer::EventFrame(const std::string& event, uint32_t index,
                                  std::optional<std::pair<uint32_t, uint32_t>> max) {
  Bytes out = {kGetEventFrame};
  PutText(&out, event);
  Put32(&out, index);
  if (max) {
    Put32(&out, max->first);
    Put32(&out, max->second);
  }
  return out;
}

Bytes MessagingViewer::EventFrameThumbnail(const std::string& event, uint32_t index, std::optional<uint32_t> size) {
  Bytes out = {kGetEventFrameThumbnail};
  PutText(&out, event);
  Put32(&out, index);
  if (size) Put32(&out, *size);
  return out;
}

Bytes MessagingViewer::DeleteEvent(const std::string& event) {
  Bytes out = {kDeleteEvent};
  PutText(&out, event);
  return out;
}

Bytes MessagingViewer::DeleteEventFrame(const std::string& event, uint32_t index) {
  Bytes out = {kDeleteEventFrame};
  PutText(&out, event);
  Put32(&out, index);
  return out;
}

Bytes MessagingViewer::DeleteAllEvents() { return {kDeleteAllEvents}; }

// The command is sent as its two's-complement byte, so -1 becomes 0xFF.
Bytes MessagingViewer::PanTilt(int8_t command) { return {kPanTilt, static_cast<uint8_t>(command)}; }

// --- Replies ---

std::optional<Bytes> MessagingViewer::ParsePicture(const Bytes& message, uint8_t type) {
  if (message.size() < 5 || message[0] != type) return std::nullopt;
  // The one little-endian length of the protocol.
  const uint32_t length = static_cast<uint32_t>(message[1]) | static_cast<uint32_t>(message[2]) << 8 |
                          static_cast<uint32_t>(message[3]) << 16 | static_cast<uint32_t>(message[4]) << 24;
  if (message.size() != 5 + size_t{length}) return std::nullopt;
  return Bytes(message.begin() + 5, message.end());
}

std::optional<MessagingViewer::CameraInfo> MessagingViewer::ParseCameraInfo(const Bytes& message) {
  // The fixed part is push at byte 1, three big-endian values at bytes 2, 6 and 10, and record at
  // byte 14. With an empty description and the 4-byte time, the minimum is 20 bytes.
  if (message.size() < 20 || message[0] != kCameraInfo) return std::nullopt;
  CameraInfo info;
  info.push = message[1] != 0;
  info.least = Get32(message.data() + 2);
  info.greatest = Get32(message.data() + 6);
  info.sensitivity = Get32(message.data() + 10);
  info.record = message[14] != 0;
  size_t at = 15;
  if (!GetText(message, &at, &info.description) || !Get32At(message, &at, &info.time)) return std::nullopt;
  // Trailing bytes after the time make the message invalid.
  if (at != message.size()) return std::nullopt;
  return info;
}

std::optional<std::vector<std::pair<std::string, uint32_t>>> MessagingViewer::ParseEventList(const Bytes& message) {
  if (message.size() < 5 || message[0] != kEventList) return std::nullopt;
  size_t at = 1;
  uint32_t count = 0;
  // The size check above guarantees this read succeeds.
  Get32At(message, &at, &count);
  std::vector<std::pair<std::string, uint32_t>> events;
  // The count is not bounded up front, but every entry must parse and the bytes must end exactly.
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint32_t frames = 0;
    if (!GetText(message, &at, &name) || !Get32At(message, &at, &frames)) return std::nullopt;
    events.emplace_back(name, frames);
  }
  if (at != message.size()) return std::nullopt;
  return events;
}

std::optional<std::pair<std::string, Bytes>> MessagingViewer::ParseEventThumbnail(const Bytes& message) {
  if (message.empty() || message[0] != kEventThumbnail) return std::nullopt;
  size_t at = 1;
  std::string name;
  uint32_t length = 0;
  if (!GetText(message, &at, &name) || !Get32At(message, &at, &length)) return std::nullopt;
  // The announced picture length must cover exactly the rest of the message.
  if (message.size() != at + length) return std::nullopt;
  return std::make_pair(name, Bytes(message.begin() + static_cast<long>(at), message.end()));
}

std::optional<MessagingViewer::EventFrameReply> MessagingViewer::ParseEventFrame(const Bytes& message,
                                                                                 uint8_t type) {
  if (message.empty() || message[0] != type) return std::nullopt;
  EventFrameReply reply;
  size_t at = 1;
  uint32_t length = 0;
  if (!GetText(message, &at, &reply.event) || !Get32At(message, &at, &reply.index) ||
      !GetText(message, &at, &reply.timestamp) || !Get32At(message, &at, &length)) {
    return std::nullopt;
  }
  if (message.size() != at + length) return std::nullopt;
  reply.jpeg.assign(message.begin() + static_cast<long>(at), message.end());
  return reply;
}

std::optional<MessagingViewer::Media> MessagingViewer::ParseMedia(const Bytes& datagram) const {
  // The 5-byte prefix is the kind byte and a 32-bit value that must be 1. The 23-byte packet
  // header holds seq at 0, type at 4, rate at 5, channels at 9, bits at 10, frames at 11, flags at
  // 15 and the payload length at 19, which is datagram offset 24.
  constexpr size_t kHeader = 5 + 23;
  if (datagram.size() < kHeader || (datagram[0] != ' ' && datagram[0] != 't') || Get32(datagram.data() + 1) != 1 ||
      datagram.size() != kHeader + size_t{Get32(datagram.data() + 24)}) {
    return std::nullopt;
  }
  const uint8_t* packet = datagram.data() + 5;
  Media media;
  media.encrypted = datagram[0] == 't';
  media.seq = Get32(packet);
  media.type = packet[4];
  media.rate = Get32(packet + 5);
  media.channels = packet[9];
  media.bits = packet[10];
  media.frames = Get32(packet + 11);
  media.flags = Get32(packet + 15);
  media.carried.assign(datagram.begin() + kHeader, datagram.end());
  if (!media.encrypted) {
    media.payload = media.carried;
    return media;
  }
  if (!m_keyed) return std::nullopt;
  // The packet's seq is passed to DecryptCtr. An encrypted packet is rejected when there is no key
  // or decryption fails.
  const std::optional<ByteBuffer> opened = m_crypto->DecryptCtr(ToBuffer(media.carried), media.seq);
  if (!opened) return std::nullopt;
  media.payload = FromBuffer(*opened);
  return media;
}

std::vector<MessagingViewer::Reply> MessagingViewer::CollectReplies(const std::function<void()>& step, int steps) {
  std::vector<Reply> replies;
  const auto take = [&] {
    step();
    for (Reply& reply : TakeReplies()) replies.push_back(std::move(reply));
  };
  // Steps until the first replies arrive or steps runs out, then always takes 5 more steps to
  // gather late ones. With steps 0, only those 5 run.
  for (int i = 0; i < steps && replies.empty(); ++i) take();
  for (int i = 0; i < 5; ++i) take();
  return replies;
}
