// The video client of an HTTP network camera: it asks the camera for its
// pictures (a multipart MJPEG stream, or one JPEG per request), cuts whole
// JPEG pictures out of whatever arrives and hands the newest of each read to
// the frame pipeline. Failures become the camera's error text and the client
// reconnects by itself; it never gives up. The camera connection manager
// creates it, polls it on the camera's connection thread and destroys it.
//
// Calling order: constructor, CreateSocket(0), Connect(camera address),
// Process() on every pass of the connection loop, destructor.
#pragma once

#include <string>

#include "engine/CameraHttpClient.h"

// Shown when the camera delivers nothing usable: no JPEG data, no complete
// picture within the buffer limit, or no bytes at all for 10 s.
extern const char* const kNoJpegDataText;

class MJPEGCameraClient final : public CameraHttpClient {
 public:
  // After this many seconds without a picture (once pictures had come), the
  // offline picture is shown, once per outage, as the live picture only.
  static constexpr long kOfflineAfterSeconds = 61;

  explicit MJPEGCameraClient(u32 camera);
  ~MJPEGCameraClient() override;

  // One poll step. 1 when it just started a reconnect, 0 while a reconnect
  // is pending, -1 when there is no socket, otherwise the readiness count
  // of the 1 ms wait.
  i32 Process();

 private:
  std::string BuildRequest() override;
  bool OnData() override;
  void OnNoData() override;
  void ShowOfflinePictureWhenDue();

  // When the last picture was cut out; seconds 0 = none since the last
  // offline picture.
  timeval m_lastFrameAt{};
  // At least one picture has been cut out since the client was created.
  bool m_frameSeen = false;
};
