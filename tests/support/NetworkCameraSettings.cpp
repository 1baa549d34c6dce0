/*
 * Saves camera 0 as a network camera with the given URL, account and stream kind, and with motion
 * detection off.
 */
#include "tests/support/NetworkCameraSettings.h"

#include "foundation/CameraSettings.h"

bool SaveNetworkCamera(const std::string& url, const std::string& login, const std::string& password,
                       i32 mjpegType) {
  CameraSettings settings(-1);
  settings.Type = 1;
  settings.MJPEGURL = url;
  settings.MJPEGLogin = login;
  settings.MJPEGPass = password;
  settings.MJPEGType = mjpegType;
  settings.DetectMotion = false;
  return settings.Save(0);
}
