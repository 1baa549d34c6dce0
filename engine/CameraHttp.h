// The HTTP text exchanged with network cameras: the request lines that the
// video, audio and pan/tilt clients share, and the reading of a response
// header at the front of a receive buffer.
#pragma once

#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

// "2.7.2.0", the version every request announces in its User-Agent line.
std::string CameraUserAgentVersion();

// The lines that follow the request line of every request to a camera:
// "Host: HOST[:PORT]" (the port only when it is not 80), "User-Agent:
// TaviSource 2.7.2.0" and, when the login or the password is not empty,
// "Authorization: Basic BASE64(login:password)"; each ends in "\r\n".
std::string FormatCameraHeaderLines(const std::string& url, const std::string& login,
                                    const std::string& password);

// The credentials that cameras of the video.cgi family take in the query:
// "?" (or "&" when url already holds a '?') + "user=LOGIN&pwd=PASSWORD".
// Login and password go in as they stand, as those cameras expect.
std::string FormatCredentialQuery(const std::string& url, const std::string& login,
                                  const std::string& password);

// The request for a camera's pictures: the path of url (with the credential
// query for the video.cgi family), HTTP/1.1 or HTTP/1.0, the shared header
// lines and the empty line.
std::string FormatVideoRequest(const std::string& url, const std::string& login,
                               const std::string& password, bool http10);

// A response header that has not ended within this many bytes is refused:
// nothing a camera legitimately sends comes close.
inline constexpr u32 kMaxResponseHeader = 16384;
// The status line is looked at in a field of this size (cut at 1023 bytes).
inline constexpr u32 kStatusLineField = 1024;

enum class HeaderScan { kIncomplete, kComplete, kTooLong };

// Looks for the end of the response header in buffer: after the first
// "\r\n\r\n" or the first "\n\n", whichever ends first. When found,
// the header moves from the front of buffer into header (the buffer keeps
// what follows). kTooLong when the header is, or will be, longer than
// kMaxResponseHeader; the buffer is then left as it was.
HeaderScan TakeResponseHeader(ByteBuffer& buffer, std::string& header);

// The header's first line, up to its "\r\n" or "\n", cut to the status
// field; it holds no line feed.
std::string GetStatusLine(const std::string& header);
