#include "engine/NetworkAudioClient.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "engine/CameraHttp.h"
#include "engine/CameraUrl.h"
#include "foundation/CameraSettings.h"
#include "foundation/MediaPacket.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"

// The page about camera URLs and the support address named in the texts of
// streams that cannot be read.
#define TAVI_CAMERA_HELP_PAGE "https://tavisource.example/tavi/mjpeg.php"
#define TAVI_SUPPORT_ADDRESS "support@tavisource.example"
#define TAVI_UNREADABLE_STREAM_TEXT(reason)                                                                     \
  "Your network webcam may not be currently supported.\n\nReason: " reason                                     \
  "\n\nPlease click the \"?\" button or visit\n" TAVI_CAMERA_HELP_PAGE                                          \
  " to verify the Webcam URL for your network webcam.\n\nContact " TAVI_SUPPORT_ADDRESS                          \
  " with the make and model of your network webcam for more details."

const char* const kNoAudioDataText =
    "Cannot find Audio data. Your network IP camera may not be supported. Please click the \"?\" button to "
    "verify your camera's Camera URL.";
const char* const kNoMultipartBoundaryText = TAVI_UNREADABLE_STREAM_TEXT("Cannot find multipart boundary.");
const char* const kNoContentLengthText = TAVI_UNREADABLE_STREAM_TEXT("Cannot find Content-Length.");

namespace {

// Bytes at the start of each part of the cgi/mjpg family that are not sound.
constexpr u32 kCgiPartPrefixBytes = 28;

const u8* FindBytes(const u8* data, u32 size, const char* needle) {
  if (data == nullptr) return nullptr;
  return static_cast<const u8*>(memmem(data, size, needle, std::strlen(needle)));
}

}  // namespace

std::string FormatAudioUrl(u32 kind, const std::string& cameraUrl) {
  const char* path = kind == NetworkAudioClient::kKindCgiPcm        ? "/cgi/audio/audio.cgi?type=PCM"
                     : kind == NetworkAudioClient::kKindVideoMjpgPcm ? "/audio.pcm"
                                                                      : "/videostream.asf?rate=23";
  // The port is always written, 80 included, as an unsigned number.
  const unsigned port = static_cast<unsigned>(GetUrlPort(cameraUrl));
  return "http://" + GetUrlHost(cameraUrl) + ":" + std::to_string(port) + path;
}

std::string FormatAudioRequest(u32 kind, const std::string& cameraUrl, const std::string& login,
                               const std::string& password, bool http10) {
  const std::string audioUrl = FormatAudioUrl(kind, cameraUrl);
  std::string request = "GET " + GetUrlPath(audioUrl);
  // The ASF URL already holds a query; those cameras take the credentials in it.
  if (kind == NetworkAudioClient::kKindAsfAdpcm) request += "&user=" + login + "&pwd=" + password;
  request += http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  request += FormatCameraHeaderLines(audioUrl, login, password);
  request += "\r\n";
  return request;
}

bool GetAudioKind(const std::string& cameraUrl, u32& kind) {
  if (IsCgiMjpgUrl(cameraUrl)) {
    kind = NetworkAudioClient::kKindCgiPcm;
  } else if (IsVideoMjpgUrl(cameraUrl)) {
    kind = NetworkAudioClient::kKindVideoMjpgPcm;
  } else if (IsVideoCgiUrl(cameraUrl)) {
    kind = NetworkAudioClient::kKindAsfAdpcm;
  } else {
    return false;
  }
  return true;
}

NetworkAudioClient::NetworkAudioClient(u32 camera, u32 kind) : CameraHttpClient(camera), m_kind(kind) {}

NetworkAudioClient::~NetworkAudioClient() = default;

i32 NetworkAudioClient::Process() {
  if (IsReconnectPending()) return ReconnectWhenDue();
  return PollSocket();
}

std::string NetworkAudioClient::BuildRequest() {
  // Read afresh for every connection, so changed settings apply to the next request.
  const CameraSettings settings(static_cast<int>(m_camera));
  return FormatAudioRequest(m_kind, settings.MJPEGURL, settings.MJPEGLogin, settings.MJPEGPass, m_useHttp10);
}

void NetworkAudioClient::OnConnect(i32 result) {
  // Every connection is a new stream: the ASF reader starts from its header.
  if (result == 0) m_parser.Reset();
  CameraHttpClient::OnConnect(result);
}

void NetworkAudioClient::GiveUp(const char* text) {
  if (m_partSeen) {
    ScheduleReconnect();
    return;
  }
  Close();
  SetErrorText(text);
}

void NetworkAudioClient::OnNoData() { Fail(kNoAudioDataText); }

bool NetworkAudioClient::OnData() {
  if (!m_headerParsed && !ReadResponseHeader()) return false;
  if (!m_headerParsed) return true;
  if (m_kind == kKindAsfAdpcm) {
    switch (m_parser.Parse(m_camera, m_receiveBuffer)) {
      case AsfParser::Result::kNeedMore:
        return true;
      case AsfParser::Result::kRefused:
        Fail(kNoAudioDataText);
        return false;
      case AsfParser::Result::kNoAudio:
        // The camera sends no sound this client decodes: a camera without
        // sound, not a broken one. Its stream is let go once, quietly; asking
        // again would only bring the same stream.
        Log("No sound to decode in the camera's stream, sound client closed", 0);
        Close();
        return false;
    }
  }
  return TakeParts();
}

bool NetworkAudioClient::ReadResponseHeader() {
  std::string header;
  // A camera without this sound URL answers 404: no text, it is tried again.
  switch (TakeReplyHeader(header, nullptr)) {
    case ReplyHeader::kWaiting:
      return true;
    case ReplyHeader::kEnded:
      return false;
    case ReplyHeader::kBody:
      break;
  }
  if (m_kind == kKindAsfAdpcm) return true;
  const size_t at = header.find("boundary=");
  if (at == std::string::npos) {
    Log("CAN'T FIND BOUNDARY", 0);
    Log(header.c_str(), 0);
    GiveUp(kNoMultipartBoundaryText);
    return false;
  }
  const size_t start = at + std::strlen("boundary=");
  const size_t end = header.find_first_of("\r\n", start);
  m_boundary = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::string text = "Multipart Boundary: " + m_boundary;
  Log(text.c_str(), 0);
  return true;
}

bool NetworkAudioClient::TakeParts() {
  const u8* data = m_receiveBuffer.Data();
  const u32 size = m_receiveBuffer.Size();
  u32 at = 0;
  while (at < size) {
    const u32 left = size - at;
    const u8* end = FindBytes(data + at, left, "\r\n\r\n");
    if (end == nullptr) {
      if (left > kMaxPartBytes) {
        Fail(kNoAudioDataText);
        return false;
      }
      break;
    }
    const u32 headerLength = static_cast<u32>(end - (data + at)) + 4;
    // The part header is looked at in its field, lower-cased, so a
    // Content-Length line in any letter case is found.
    std::string field(reinterpret_cast<const char*>(data + at), std::min(headerLength, kPartHeaderField - 1));
    for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t name = field.find("content-length: ");
    if (name == std::string::npos) {
      Log("CAN'T FIND MULTIPART CONTENT LENGTH", 0);
      GiveUp(kNoContentLengthText);
      return false;
    }
    u64 length = 0;
    for (size_t i = name + std::strlen("content-length: ");
         i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i) {
      length = std::min<u64>(length * 10 + static_cast<u64>(field[i] - '0'), std::numeric_limits<u32>::max());
    }
    if (length > kMaxPartBytes) {
      Fail(kNoAudioDataText);
      return false;
    }
    const u32 partLength = headerLength + static_cast<u32>(length);
    if (left < partLength) break;
    m_partSeen = true;
    const u8* payload = data + at + headerLength;
    u32 payloadLength = static_cast<u32>(length);
    if (m_kind == kKindCgiPcm) {
      // A part too short for its prefix carries no sound.
      const u32 skip = std::min(payloadLength, kCgiPartPrefixBytes);
      payload += skip;
      payloadLength -= skip;
    }
    QueuePayload(payload, payloadLength);
    at += partLength;
  }
  m_receiveBuffer.EraseFront(at);
  return true;
}

void NetworkAudioClient::QueuePayload(const u8* payload, u32 length) const {
  // Into n packets of at most the kind's size. The cuts fall between whole
  // 16-bit samples, the packets differing by one sample at most, so no
  // packet starts in the middle of a sample; only a last odd byte, which is
  // no whole sample, is left out.
  const u32 maxBytes = m_kind == kKindCgiPcm ? kCgiPcmPacketBytes : kVideoMjpgPcmPacketBytes;
  const u32 n = (length + maxBytes - 1) / maxBytes;
  const u32 samples = length / 2;
  for (u32 i = 0; i < n; ++i) {
    const u32 first = static_cast<u32>(static_cast<u64>(samples) * i / n);
    const u32 last = static_cast<u32>(static_cast<u64>(samples) * (i + 1) / n);
    if (last == first) continue;
    // Passed on as the camera sent them: 8000 Hz 16-bit mono, signed integer.
    const MediaPacket packet(payload + 2 * first, 2 * (last - first), MediaPacket::kTypePcm, 8000, 1, 16, 1, 4, 0,
                             0);
    QueueAudioPacket(static_cast<int>(m_camera), packet);
  }
}
