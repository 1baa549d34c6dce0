#include "engine/MJPEGCameraClient.h"

#include "engine/CameraHttp.h"
#include "engine/FrameStore.h"
#include "engine/JpegCut.h"
#include "foundation/CameraSettings.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"

const char* const kNoJpegDataText =
    "Cannot find JPEG data. Your network IP camera may not be supported. Please click the \"?\" button to "
    "verify your camera's Camera URL.";

MJPEGCameraClient::MJPEGCameraClient(u32 camera) : CameraHttpClient(camera) {}

MJPEGCameraClient::~MJPEGCameraClient() = default;

i32 MJPEGCameraClient::Process() {
  ShowOfflinePictureWhenDue();
  if (IsReconnectPending()) return ReconnectWhenDue();
  return PollSocket();
}

void MJPEGCameraClient::ShowOfflinePictureWhenDue() {
  if (!m_frameSeen || m_lastFrameAt.tv_sec <= 0) return;
  if (Now().tv_sec - m_lastFrameAt.tv_sec < kOfflineAfterSeconds) return;
  // Once per outage: only the next real picture stamps the time again.
  m_lastFrameAt = timeval{};
  // Shown, never analysed: a picture of another size would count as motion
  // and start a motion event with it.
  const ByteBuffer offline = LoadOfflineImage();
  if (offline.Size() > 0) ShowPicture(m_camera, offline);
}

std::string MJPEGCameraClient::BuildRequest() {
  // Read afresh for every connection, so changed settings apply to the next request.
  const CameraSettings settings(static_cast<int>(m_camera));
  return FormatVideoRequest(settings.MJPEGURL, settings.MJPEGLogin, settings.MJPEGPass, m_useHttp10);
}

void MJPEGCameraClient::OnNoData() { Fail(kNoJpegDataText); }

bool MJPEGCameraClient::OnData() {
  if (!m_headerParsed) {
    std::string header;
    switch (TakeReplyHeader(header, kWebcamUrlNotFoundText)) {
      case ReplyHeader::kWaiting:
        return true;
      case ReplyHeader::kEnded:
        return false;
      case ReplyHeader::kBody:
        break;
    }
  }

  // Every whole picture in the buffer is cut out and only the newest goes on:
  // pictures that piled up while the program was held up (or that a camera
  // sends several at a time) are dropped, so the live picture, detection and
  // recordings never stay behind the camera.
  ByteBuffer picture;
  switch (CutNewestJpegPicture(m_receiveBuffer, picture)) {
    case JpegCut::kIncomplete:
      return true;
    case JpegCut::kNoJpegStart:
    case JpegCut::kTooLarge:
      Fail(kNoJpegDataText);
      return false;
    case JpegCut::kPicture:
      break;
  }
  m_frameSeen = true;
  m_lastFrameAt = Now();
  ProcessFrame(m_camera, nullptr, &picture);
  const CameraSettings settings(static_cast<int>(m_camera));
  if (settings.MJPEGType == 1) {
    // One request per picture.
    ReconnectNow();
    return false;
  }
  return true;
}
