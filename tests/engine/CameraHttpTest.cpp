#include "engine/CameraHttp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ByteBuffer Buffer(const std::string& text) { return ByteBuffer(text.data(), static_cast<u32>(text.size())); }

std::string Text(const ByteBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(CameraHttpTest, TakesTheResponseHeaderOffTheFront) {
  struct Case {
    std::string bytes;
    HeaderScan scan;
    std::string header;  // when complete
    std::string rest;    // what the buffer keeps
  };
  const std::string big(kMaxResponseHeader, 'h');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n\xFF\xD8", HeaderScan::kComplete, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "\xFF\xD8"},
      {"HTTP/1.0 200 OK\nA: b\n\nbody", HeaderScan::kComplete, "HTTP/1.0 200 OK\nA: b\n\n", "body"},
      // A header of bare line feeds ends at its blank line, whatever follows.
      {"HTTP/1.0 200 OK\n\nxx\r\n\r\nyy", HeaderScan::kComplete, "HTTP/1.0 200 OK\n\n", "xx\r\n\r\nyy"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n\n\nyy", HeaderScan::kComplete, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "\n\nyy"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", HeaderScan::kIncomplete, "", "HTTP/1.1 200 OK\r\nA: b\r\n\r"},
      {big.substr(0, kMaxResponseHeader - 4) + "\r\n\r\n", HeaderScan::kComplete,
       big.substr(0, kMaxResponseHeader - 4) + "\r\n\r\n", ""},
      {big, HeaderScan::kIncomplete, "", big},
      {big + "h", HeaderScan::kTooLong, "", big + "h"},
      {big + "\r\n\r\n", HeaderScan::kTooLong, "", big + "\r\n\r\n"},
      {"", HeaderScan::kIncomplete, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    ByteBuffer buffer = Buffer(c.bytes);
    std::string header;
    EXPECT_EQ(TakeResponseHeader(buffer, header), c.scan);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(Text(buffer), c.rest);
  }
}

TEST(CameraHttpTest, StatusLineIsTheFirstLineWithinItsField) {
  EXPECT_EQ(GetStatusLine("HTTP/1.1 401 Unauthorized\r\nA: b\r\n\r\n"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(GetStatusLine("HTTP/1.0 404 Not Found\nA: b\n\n"), "HTTP/1.0 404 Not Found");
  // A bare line feed ends the line even when later lines end in CR LF: the
  // next line is not read as part of the status.
  EXPECT_EQ(GetStatusLine("HTTP/1.1 500 Oops\nContent-Length: 200\r\n\r\n"), "HTTP/1.1 500 Oops");
  EXPECT_EQ(GetStatusLine("HTTP/1.1 200 OK"), "HTTP/1.1 200 OK");
  EXPECT_EQ(GetStatusLine(std::string(3000, 's') + "\r\n\r\n"), std::string(1023, 's'));
}

}  // namespace
