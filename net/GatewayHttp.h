// GatewayHttp: one HTTP exchange with a UPnP gateway - the fetch of its
// device description or one SOAP request to its control URL - on a TCP
// connection of its own, bounded as a whole: it gives up at a deadline
// however slowly the gateway sends, and refuses an answer whose body is
// longer than a bound (a real gateway's description is a few kilobytes),
// reading no further. Any device that answers discovery can reach this, so
// neither its pace nor its size may hold the camera's thread or its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

constexpr size_t kMaxGatewayBody = 64 * 1024;

struct GatewayAnswer {
  // The whole answer was read: its status code and body.
  bool complete = false;
  int status = 0;
  std::string body;
  // This machine's address on the connection (the one facing the gateway),
  // dotted; "" when the connection was never made.
  std::string local_address;
  // Why the answer is not complete, for the log.
  std::string problem;
  // It was given up for its bounds: the deadline passed, or the answer
  // (or its head) was longer than allowed.
  bool out_of_bounds = false;
};

// The User-Agent of the requests: the UPnP library's own, "system/release,
// UPnP/1.1, MiniUPnPc/version", with the version of the library linked.
const std::string& GatewayUserAgent();

// url is "http://a.b.c.d[:port][/path]": the gateway by its IPv4 address
// (as discovery and descriptions name it), port 80 when absent. With an
// empty soap_action the exchange is a GET; else a POST of body (a SOAP
// envelope) with that SOAPAction. Either request is worded, header for
// header, as the UPnP library words its own. Bodies sent as a length, in
// chunks or up to the close are all read, within deadline and max_body.
GatewayAnswer ExchangeWithGateway(const std::string& url, const std::string& soap_action, const std::string& body,
                                  std::chrono::steady_clock::time_point deadline, size_t max_body = kMaxGatewayBody);
