#include "engine/CameraUrl.h"

#include <cctype>
#include <initializer_list>
#include <limits>

namespace {

// The URL as the functions see it: at most the field's bytes less the end mark.
std::string FieldCopy(const std::string& url) {
  std::string copy = url.substr(0, kCameraUrlField - 1);
  // A NUL ends the text, as it would in the field.
  const size_t nul = copy.find('\0');
  if (nul != std::string::npos) copy.resize(nul);
  return copy;
}

// Where the host starts: after the "://" of the scheme. An address typed
// without a scheme ("cam.example:8080/video") is read as http, from its
// first byte; a "://" that only comes after the first '/' belongs to the
// path. npos for an empty URL, which names no camera.
size_t HostStart(const std::string& url) {
  if (url.empty()) return std::string::npos;
  const size_t at = url.find("://");
  if (at == std::string::npos || at > url.find('/')) return 0;
  return at + 3;
}

bool ContainsAny(const std::string& url, std::initializer_list<const char*> patterns) {
  std::string lower = FieldCopy(url);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* pattern : patterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string GetUrlHost(const std::string& url) {
  const std::string copy = FieldCopy(url);
  const size_t start = HostStart(copy);
  if (start == std::string::npos) return "";
  std::string authority = copy.substr(start, copy.find('/', start) - start);
  return authority.substr(0, authority.find(':'));
}

i32 GetUrlPort(const std::string& url) {
  const std::string copy = FieldCopy(url);
  const size_t start = HostStart(copy);
  if (start == std::string::npos) return -1;
  const std::string authority = copy.substr(start, copy.find('/', start) - start);
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) return 80;
  // An unsigned decimal number; reading stops at the first other character.
  // A number too large for the result saturates rather than wrapping.
  i64 value = 0;
  size_t at = colon + 1;
  for (; at < authority.size() && std::isdigit(static_cast<unsigned char>(authority[at])); ++at) {
    value = value * 10 + (authority[at] - '0');
    if (value > std::numeric_limits<i32>::max()) value = std::numeric_limits<i32>::max();
  }
  if (at == colon + 1) return 80;
  return static_cast<i32>(value);
}

std::string GetUrlPath(const std::string& url) {
  const std::string copy = FieldCopy(url);
  const size_t start = HostStart(copy);
  if (start == std::string::npos) return "";
  const size_t slash = copy.find('/', start);
  if (slash == std::string::npos) return "/";
  return copy.substr(slash);
}

bool IsCgiMjpgUrl(const std::string& url) {
  return ContainsAny(url, {"/cgi/mjpg/mjpg.cgi", "/cgi/mjpg/mjpeg.cgi", "/cgi/jpg/image.cgi", "/cgi/mjpg.cgi"});
}

bool IsVideoCgiUrl(const std::string& url) { return ContainsAny(url, {"/video.cgi"}); }

bool IsVideoMjpgUrl(const std::string& url) { return ContainsAny(url, {"/video.mjpg"}); }

bool IsNphMotionJpegUrl(const std::string& url) { return ContainsAny(url, {"/nphmotionjpeg"}); }
