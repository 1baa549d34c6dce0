// An Internet gateway device on 127.0.0.1 for tests: it serves a device
// description naming one WAN connection service and answers that service's
// SOAP requests (the connection status, the external address and port
// mappings) from a script, noting every request. Like a strict gateway it
// refuses an action named under another service type. It runs on a thread of
// its own, since the UPnP library's calls block until answered.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Types.h"

class LoopbackIgd {
 public:
  struct Request {
    std::string path;
    std::string soap_action;  // the SOAPAction header, quotes removed
    std::map<std::string, std::string> arguments;
  };

  // The script; set before Start.
  std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  std::string external_address = "203.0.113.7";
  int external_error = 0;  // a UPnP error code instead of the address
  int mapping_error = 0;   // a UPnP error code instead of the mapping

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

 private:
  void Serve();
  void Answer(int connection);
  std::string Reply(const std::string& request_text, int& status);

  int m_listener = -1;
  u16 m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  mutable std::mutex m_lock;
  std::vector<Request> m_requests;
};
