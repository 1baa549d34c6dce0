// The network-camera URL: the functions that split "MJPEGURL" into host, port
// and path, and the four URL families that decide how a camera is asked for
// its sound and for pan and tilt. Shared by the video, audio and pan/tilt
// clients and by the camera connection manager.
#pragma once

#include <string>

#include "foundation/Types.h"

// URLs are examined in a field of this many bytes (the text is cut at 1023).
inline constexpr u32 kCameraUrlField = 1024;

// A URL is a scheme and "://", then host[:port][/path]. An address typed
// without a scheme is read as http: the host starts at its first byte. An
// empty URL names no camera: host "", port -1, path "".

// The host, up to the first '/' or ':' after it.
std::string GetUrlHost(const std::string& url);
// The decimal number after the first ':' of the host part; 80 when there is
// none.
i32 GetUrlPort(const std::string& url);
// Everything from the first '/' after the host (query included); "/" when
// there is no such '/'.
std::string GetUrlPath(const std::string& url);

// Family tests, made on the lower-cased URL.
bool IsCgiMjpgUrl(const std::string& url);
bool IsVideoCgiUrl(const std::string& url);
bool IsVideoMjpgUrl(const std::string& url);
bool IsNphMotionJpegUrl(const std::string& url);
