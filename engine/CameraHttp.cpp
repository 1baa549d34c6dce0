#include "engine/CameraHttp.h"

#include <cstdio>
#include <cstring>

#include "engine/Base64.h"
#include "engine/CameraUrl.h"

namespace {

// Position of the first occurrence of needle in the first size bytes of data.
const u8* Find(const u8* data, u32 size, const char* needle) {
  if (data == nullptr) return nullptr;
  return static_cast<const u8*>(memmem(data, size, needle, std::strlen(needle)));
}

}  // namespace

std::string CameraUserAgentVersion() {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", 2u, 7u, 2u, 0u);
  return text;
}

std::string FormatCameraHeaderLines(const std::string& url, const std::string& login,
                                    const std::string& password) {
  std::string lines = "Host: " + GetUrlHost(url);
  const i32 port = GetUrlPort(url);
  if (port != 80) {
    char text[16];
    std::snprintf(text, sizeof(text), ":%d", port);
    lines += text;
  }
  lines += "\r\n";
  lines += "User-Agent: TaviSource " + CameraUserAgentVersion() + "\r\n";
  const std::string credentials = login + ":" + password;
  if (credentials != ":") {
    lines += "Authorization: Basic " +
             Base64Encode(credentials.data(), static_cast<u32>(credentials.size())) + "\r\n";
  }
  return lines;
}

std::string FormatCredentialQuery(const std::string& url, const std::string& login,
                                  const std::string& password) {
  const char* separator = url.find('?') == std::string::npos ? "?" : "&";
  return separator + ("user=" + login + "&pwd=" + password);
}

std::string FormatVideoRequest(const std::string& url, const std::string& login,
                               const std::string& password, bool http10) {
  std::string request = "GET " + GetUrlPath(url);
  if (IsVideoCgiUrl(url)) request += FormatCredentialQuery(url, login, password);
  request += http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  request += FormatCameraHeaderLines(url, login, password);
  request += "\r\n";
  return request;
}

HeaderScan TakeResponseHeader(ByteBuffer& buffer, std::string& header) {
  const u8* data = buffer.Data();
  const u32 size = buffer.Size();
  u32 end = 0;
  if (const u8* at = Find(data, size, "\r\n\r\n")) end = static_cast<u32>(at - data) + 4;
  // A header written with bare line feeds ends at its own blank line, even
  // when what follows it in the buffer (a part header, binary sound) holds
  // a CR LF CR LF; a header with CR LF lines holds no "\n\n" before its end.
  if (const u8* lf = Find(data, end == 0 ? size : end, "\n\n")) end = static_cast<u32>(lf - data) + 2;
  if (end == 0) return size > kMaxResponseHeader ? HeaderScan::kTooLong : HeaderScan::kIncomplete;
  if (end > kMaxResponseHeader) return HeaderScan::kTooLong;
  header.assign(reinterpret_cast<const char*>(data), end);
  buffer.EraseFront(end);
  return HeaderScan::kComplete;
}

std::string GetStatusLine(const std::string& header) {
  // The first line feed ends the line, whether the camera writes CR LF or a
  // bare line feed, and even when a later line ends in CR LF.
  size_t end = header.find('\n');
  if (end != std::string::npos && end > 0 && header[end - 1] == '\r') --end;
  std::string line = header.substr(0, end);
  if (line.size() > kStatusLineField - 1) line.resize(kStatusLineField - 1);
  return line;
}
