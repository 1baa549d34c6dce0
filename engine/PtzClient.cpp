#include "engine/PtzClient.h"

#include <array>
#include <cerrno>

#include "engine/CameraHttp.h"
#include "engine/CameraUrl.h"
#include "foundation/CameraSettings.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"

const char* const kPtzNoResponseText =
    "Cannot find Audio data. Your network IP camera may not be supported. Please click the \"?\" button to "
    "verify the Camera URL for your network IP camera.";

namespace {

// The request line's start and the four directions (up, down, left, right)
// of one URL family.
struct PanTiltSyntax {
  const char* start;
  std::array<const char*, 4> directions;
};

constexpr PanTiltSyntax kVideoCgi = {"GET /decoder_control.cgi?command=",
                                     {"0&onestep=1", "2&onestep=1", "6&onestep=1", "4&onestep=1"}};
constexpr PanTiltSyntax kVideoMjpg = {"GET /?", {"tilt=up", "tilt=down", "pan=left", "pan=right"}};
constexpr PanTiltSyntax kNphMotionJpeg = {"GET /nphControlCamera?Language=0&Direction=",
                                          {"TiltUp", "TiltDown", "PanLeft", "PanRight"}};
constexpr PanTiltSyntax kAdminCgi = {"POST /admin/ptctl.cgi?move=", {"up", "down", "left", "right"}};

}  // namespace

std::string FormatPanTiltRequest(u32 command, const std::string& cameraUrl, const std::string& login,
                                 const std::string& password) {
  const bool videoCgi = IsVideoCgiUrl(cameraUrl);
  const PanTiltSyntax& syntax = videoCgi                        ? kVideoCgi
                                : IsVideoMjpgUrl(cameraUrl)     ? kVideoMjpg
                                : IsNphMotionJpegUrl(cameraUrl) ? kNphMotionJpeg
                                                                : kAdminCgi;
  std::string request = syntax.start;
  if (command >= PtzClient::kUp && command <= PtzClient::kRight) request += syntax.directions[command - 1];
  // These cameras take the credentials in the query, even when empty.
  if (videoCgi) request += "&user=" + login + "&pwd=" + password;
  request += " HTTP/1.1\r\n";
  request += FormatCameraHeaderLines(cameraUrl, login, password);
  request += "Content-Length: 0\r\n\r\n";
  return request;
}

bool HasPanTilt(const std::string& cameraUrl) {
  return IsCgiMjpgUrl(cameraUrl) || IsVideoCgiUrl(cameraUrl) || IsVideoMjpgUrl(cameraUrl) ||
         IsNphMotionJpegUrl(cameraUrl);
}

PtzClient::PtzClient(u32 camera) : CameraHttpClient(camera) {}

PtzClient::~PtzClient() = default;

i32 PtzClient::CreateSocket(u16 localPort, u32 command) {
  m_command = command;
  return CameraHttpClient::CreateSocket(localPort);
}

i32 PtzClient::Process() {
  i32 result = 0;
  if (IsReconnectPending()) {
    // To the microsecond: the retry comes 5 s after the failure.
    const timeval now = Now();
    if (timercmp(&now, &m_reconnectAt, <)) return 0;
    m_reconnectAt = timeval{};
    Log("Re-Connecting ...", 0);
    ++m_retries;
    ReconnectNow();
    result = 1;
  } else {
    result = PollSocket();
  }
  DropWhenOutOfRetries();
  return result;
}

void PtzClient::DropWhenOutOfRetries() {
  // Every failure leaves a retry waiting; only the first failure, which
  // can come from the manager's own Connect, happens outside Process.
  if (!IsReconnectPending() || m_retries < kMaxRetries) return;
  m_reconnectAt = timeval{};
  Log("PtzClient - the camera did not take the pan/tilt command, command dropped", 1);
}

std::string PtzClient::BuildRequest() {
  const CameraSettings settings(static_cast<int>(m_camera));
  return FormatPanTiltRequest(m_command, settings.MJPEGURL, settings.MJPEGLogin, settings.MJPEGPass);
}

bool PtzClient::OnData() {
  std::string header;
  switch (TakeResponseHeader(m_receiveBuffer, header)) {
    case HeaderScan::kIncomplete:
      return true;
    case HeaderScan::kTooLong:
      // An answer all the same, if a strange one: the command was taken.
      break;
    case HeaderScan::kComplete:
      // Any status ends the command: the camera has heard it.
      m_headerParsed = true;
      break;
  }
  Close();
  return false;
}

void PtzClient::OnNoData() { Fail(kPtzNoResponseText); }

void PtzClient::OnConnectionLost(int error) {
  // The camera had the whole request and hung up without a reply header:
  // many carry the step out and close (or reset) at once. Sending it again
  // would move the camera a second step.
  if (m_requestWritten && (error == 0 || error == ECONNRESET)) {
    Log("PtzClient - the camera closed without a reply, the command is done", 0);
    Close();
    return;
  }
  CameraHttpClient::OnConnectionLost(error);
}
