// The sound client of an HTTP network camera: on a second connection to the
// camera's host and port it fetches the camera's sound in the form its URL
// family offers (PCM in multipart parts, or an ASF stream of IMA ADPCM),
// turns it into 8000 Hz 16-bit mono PCM packets and queues them for the
// camera (QueueAudioPacket), from where sound detection and the viewers
// take them. Failures become the camera's error text and the client
// reconnects by itself, except when a multipart stream turns out to have no
// boundary or no part lengths before any sound came: then it stays closed.
// An ASF stream that names no audio stream the client decodes is a camera
// without sound: the client closes once, with no error text, and stays
// closed.
//
// Calling order, as for the video client: constructor, CreateSocket(0),
// Connect(camera address), Process() on every pass of the connection loop,
// destructor.
#pragma once

#include <string>

#include "engine/AsfParser.h"
#include "engine/CameraHttpClient.h"

extern const char* const kNoAudioDataText;
extern const char* const kNoMultipartBoundaryText;
extern const char* const kNoContentLengthText;

class NetworkAudioClient final : public CameraHttpClient {
 public:
  // The forms of sound, chosen from the family of the camera's "MJPEGURL".
  static constexpr u32 kKindCgiPcm = 0;       // multipart, 28 bytes to skip in each part
  static constexpr u32 kKindVideoMjpgPcm = 1;  // multipart PCM
  static constexpr u32 kKindAsfAdpcm = 2;     // ASF stream of IMA ADPCM
  // Multipart payloads are cut into packets of at most these many bytes.
  static constexpr u32 kCgiPcmPacketBytes = 1024;
  static constexpr u32 kVideoMjpgPcmPacketBytes = 370;
  // A part (header and body) or a part header search longer than this is
  // refused as not coming from a camera's sound stream.
  static constexpr u32 kMaxPartBytes = 1u << 20;
  // The part header is read in a field of this size (cut at 1023 bytes).
  static constexpr u32 kPartHeaderField = 1024;

  NetworkAudioClient(u32 camera, u32 kind);
  ~NetworkAudioClient() override;

  // One poll step. 1 when it just started a reconnect, 0 while a reconnect
  // is pending, -1 when there is no socket, otherwise the readiness count
  // of the 1 ms wait.
  i32 Process();

  u32 GetKind() const { return m_kind; }

 private:
  std::string BuildRequest() override;
  void OnConnect(i32 result) override;
  bool OnData() override;
  void OnNoData() override;
  // The response header at the front of the buffer; false when reading ends.
  bool ReadResponseHeader();
  // Queues every whole part in the buffer; false when reading ends.
  bool TakeParts();
  void QueuePayload(const u8* payload, u32 length) const;
  // A stream that cannot be read at all: with no sound used yet the client
  // closes for good with text, else it reconnects in 5 s without a text.
  void GiveUp(const char* text);

  const u32 m_kind;
  // The multipart boundary the camera announced; kept for the log only.
  std::string m_boundary;
  // At least one multipart part has been used since the client was created.
  bool m_partSeen = false;
  AsfParser m_parser;
};

// The sound request for a camera: "GET" and the path of its audio URL (for
// the ASF kind with "&user=LOGIN&pwd=PASSWORD"), HTTP/1.1 or HTTP/1.0, the
// shared header lines for the audio URL and the empty line. The audio URL is
// made from the host and port of cameraUrl.
std::string FormatAudioRequest(u32 kind, const std::string& cameraUrl, const std::string& login,
                               const std::string& password, bool http10);
// The URL of the camera's sound for the kind: "http://HOST:PORT/..." with
// the host and port of cameraUrl (the port always written).
std::string FormatAudioUrl(u32 kind, const std::string& cameraUrl);

// The kind of sound a camera with this "MJPEGURL" offers: the cgi/mjpg
// family kind 0, else the video.mjpg family kind 1, else the video.cgi
// family kind 2. False when the camera has no sound.
bool GetAudioKind(const std::string& cameraUrl, u32& kind);
