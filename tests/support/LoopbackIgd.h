// An Internet gateway device on 127.0.0.1 for tests: it serves a device
// description naming one WAN connection service and answers that service's
// SOAP requests (the connection status, the external address and port
// mappings) from a script, noting every request. Like a strict gateway it
// refuses an action named under another service type. A faulty or hostile
// gateway can be played as well: one that trickles its answers a byte at a
// time, or pads its description to any size (streamed, never held). It runs
// on a thread of its own, since the UPnP calls block until answered.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Types.h"

// What a gateway's answers hold, for other gateway stand-ins too: a SOAP
// envelope around body; a UPnP fault with its code; a device description
// naming one WAN connection service of service_type, controlled at
// "/ctl/Conn".
std::string UpnpEnvelope(const std::string& body);
std::string UpnpFault(int code, const char* description);
std::string GatewayDescription(const std::string& service_type);

class LoopbackIgd {
 public:
  struct Request {
    std::string path;
    std::string soap_action;  // the SOAPAction header, quotes removed
    std::map<std::string, std::string> arguments;
  };

  // The script; set before Start.
  std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  // What GetStatusInfo says of the connection.
  std::string connection_status = "Connected";
  std::string external_address = "203.0.113.7";
  int external_error = 0;  // a UPnP error code instead of the address
  int mapping_error = 0;   // a UPnP error code instead of the mapping
  // How the description is sent: padded with this many blank bytes after
  // the XML, with its length announced, in chunks or up to the close.
  size_t description_padding = 0;
  enum class Framing { kLength, kChunked, kClose } description_framing = Framing::kLength;
  // When not 0, the description (or the SOAP answers) go one byte every
  // this many ms.
  int trickle_description_ms = 0;
  int trickle_soap_ms = 0;

  LoopbackIgd() = default;
  ~LoopbackIgd();
  LoopbackIgd(const LoopbackIgd&) = delete;
  LoopbackIgd& operator=(const LoopbackIgd&) = delete;

  // Listens on 127.0.0.1 (any port) and starts serving.
  bool Start();
  // Where the device description is.
  std::string DescriptionUrl() const;
  // The SOAP requests so far (the description fetches are not noted).
  std::vector<Request> Requests() const;
  // Description fetches begun, and the bytes of descriptions (head
  // included) the connection took before it ended.
  int DescriptionFetches() const { return m_description_fetches; }
  size_t DescriptionBytesSent() const { return m_description_sent; }

 private:
  void Serve();
  void Answer(int connection);
  std::string Reply(const std::string& request_text, int& status);
  std::string Description() const;
  // Sends bytes, one every trickle_ms when that is not 0; false once the
  // connection failed or the stand-in stops.
  bool Send(int connection, const std::string& bytes, int trickle_ms, std::atomic<size_t>* count);

  int m_listener = -1;
  u16 m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_description_fetches{0};
  std::atomic<size_t> m_description_sent{0};
  std::thread m_thread;
  mutable std::mutex m_lock;
  std::vector<Request> m_requests;
};
