#include "tests/support/LoopbackIgd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// The size at which reading stops; a request whose announced length is not in by then is closed
// unanswered.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// Each connection gets this long to deliver its request; because Serve handles connections one at
// a time, this also bounds how long a slow client holds up the next one.
constexpr auto kConnectionTime = std::chrono::seconds(3);

std::string Lower(std::string text) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a header line, "" when absent.
std::string Header(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  // The lowercased copy makes the match case-insensitive, and the leading "\r\n" anchors it at a
  // line start, so head must begin with the request line. Lowercasing keeps the length, so
  // positions found in lower also hold in head.
  const size_t at = lower.find("\r\n" + Lower(name) + ":");
  if (at == std::string::npos) return "";
  // Skips "\r\n", the name and the colon. For example, "\r\nContent-Length: 12\r\n" lands on the
  // space, which the loop skips, giving "12"; only spaces are trimmed.
  size_t start = at + 3 + name.size();
  const size_t end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') ++start;
  return head.substr(start, end - start);
}

// The text of <name>...</name> in body, when present.
bool Element(const std::string& body, const std::string& name, std::string& value) {
  // Matches only the first bare <name> tag, so a prefixed or attributed element such as
  // <u:NewProtocol> is not found.
  const std::string open = "<" + name + ">";
  const size_t start = body.find(open);
  if (start == std::string::npos) return false;
  const size_t end = body.find("</" + name + ">", start);
  if (end == std::string::npos) return false;
  value = body.substr(start + open.size(), end - start - open.size());
  return true;
}

}  // namespace

std::string UpnpEnvelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

std::string UpnpFault(int code, const char* description) {
  return UpnpEnvelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + description +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

std::string GatewayDescription(const std::string& service_type) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor>"
         "</specVersion><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Loopback gateway</friendlyName>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
         "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList><service><serviceType>" +
         service_type +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANConn1</serviceId>"
         "<controlURL>/ctl/Conn</controlURL><eventSubURL>/evt/Conn</eventSubURL><SCPDURL>/Conn.xml</SCPDURL>"
         "</service></serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

LoopbackIgd::~LoopbackIgd() {
  // The flag goes first so that Serve's 20 ms poll and any Send loop end; the join comes before
  // the close because the thread polls the listener.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listener >= 0) close(m_listener);
}

bool LoopbackIgd::Start() {
  // The port stays 0 from the value-initialised address, so bind lets the kernel choose and
  // getsockname reads back the choice. On failure no thread starts and the destructor still closes
  // the socket.
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_listener, 8) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
  return true;
}

std::string LoopbackIgd::DescriptionUrl() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml";
}

std::vector<LoopbackIgd::Request> LoopbackIgd::Requests() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_requests;
}

void LoopbackIgd::Serve() {
  while (!m_stop) {
    pollfd entry{m_listener, POLLIN, 0};
    // This timeout sets how often an idle server checks m_stop.
    if (poll(&entry, 1, 20) <= 0) continue;
    const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Answer(connection);
    close(connection);
  }
}

void LoopbackIgd::Answer(int connection) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionTime;
  std::string request;
  size_t wanted = 0;  // whole request length, once the head is in
  // Reads until the head is in and Content-Length body bytes follow it; a missing header gives
  // strtoul("") = 0, so a GET needs only its head. For example, with "\r\n\r\n" at 100 and
  // Content-Length 50, wanted = 154.
  while (std::chrono::steady_clock::now() < deadline && request.size() < kMaxRequestBytes) {
    if (wanted == 0) {
      const size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // Keeping the final "\r\n" lets Header find the end of the last header line.
        const std::string length = Header(request.substr(0, head_end + 2), "Content-Length");
        wanted = head_end + 4 + static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
      }
    }
    if (wanted != 0 && request.size() >= wanted) break;
    pollfd entry{connection, POLLIN, 0};
    if (poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    // If the peer closes or fails before the request is whole, nothing is sent.
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  // A request that ran out of time or hit the size cap is closed without an answer.
  if (wanted == 0 || request.size() < wanted) return;
  int status = 200;
  const std::string body = Reply(request, status);
  // The reasons cover the only three statuses Reply produces.
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n";
  // Everything except the description GET, including SOAP posts and 404 GETs, goes at the SOAP
  // pace with an exact Content-Length and does not touch the description counter.
  if (request.rfind("GET /rootDesc.xml ", 0) != 0) {
    Send(connection, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, trickle_soap_ms,
         nullptr);
    return;
  }

  // The description, then its padding a block at a time.
  ++m_description_fetches;
  // total counts only the XML and the padding, not chunk framing; with kClose the end is marked by
  // Serve closing the socket after Answer returns.
  const size_t total = body.size() + description_padding;
  switch (description_framing) {
    case Framing::kLength:
      head += "Content-Length: " + std::to_string(total) + "\r\n";
      break;
    case Framing::kChunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::kClose:
      break;
  }
  const int pace = trickle_description_ms;
  // In chunked mode each piece becomes its own chunk, e.g. a 16384-byte block goes as "4000\r\n",
  // the bytes and then "\r\n"; m_description_sent counts this framing too.
  const auto send_part = [&](const std::string& bytes) {
    if (description_framing != Framing::kChunked) return Send(connection, bytes, pace, &m_description_sent);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
    return Send(connection, size + bytes + "\r\n", pace, &m_description_sent);
  };
  // Any failed send (peer gone or stop) abandons the rest, so DescriptionBytesSent shows how far a
  // refusing client read.
  if (!Send(connection, head + "\r\n", pace, &m_description_sent) || !send_part(body)) return;
  const std::string blank(16 * 1024, ' ');
  // The padding goes in 16 KiB blocks with a shorter last one, e.g. 40000 bytes go as 16384, 16384
  // and 7232, so it is never held whole in memory.
  for (size_t padded = 0; padded < description_padding; padded += blank.size()) {
    if (!send_part(blank.substr(0, std::min(blank.size(), description_padding - padded)))) return;
  }
  // The zero-size chunk ends a chunked body.
  if (description_framing == Framing::kChunked) Send(connection, "0\r\n\r\n", pace, &m_description_sent);
}

bool LoopbackIgd::Send(int connection, const std::string& bytes, int trickle_ms, std::atomic<size_t>* count) {
  if (trickle_ms == 0) {
    // The peer going away ends the sending (a refused description).
    size_t done = 0;
    // Waiting for POLLOUT in 50 ms steps lets m_stop end a send to a client that stopped reading;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    while (done < bytes.size() && !m_stop) {
      pollfd entry{connection, POLLOUT, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      const ssize_t sent = send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
      if (count != nullptr) *count += static_cast<size_t>(sent);
    }
    return done == bytes.size();
  }
  // Paced mode: one byte per send, counted once taken, then the pause.
  for (const char byte : bytes) {
    if (m_stop) return false;
    if (send(connection, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    if (count != nullptr) ++*count;
    std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
  }
  return true;
}

std::string LoopbackIgd::Description() const { return GatewayDescription(service_type); }

std::string LoopbackIgd::Reply(const std::string& request_text, int& status) {
  const size_t line_end = request_text.find("\r\n");
  const std::string line = request_text.substr(0, line_end);
  const size_t path_start = line.find(' ') + 1;
  // The path is the text between the first and second spaces of the request line.
  const std::string path = line.substr(path_start, line.find(' ', path_start) - path_start);
  const size_t head_end = request_text.find("\r\n\r\n");

  // Description GETs are answered but never noted; any other GET path gets a 404 with an empty
  // body.
  if (line.rfind("GET ", 0) == 0) {
    if (path != "/rootDesc.xml") {
      status = 404;
      return "";
    }
    return Description();
  }

  // Each non-GET request is noted before its path or action is checked, so refused requests also
  // show up in Requests().
  Request request;
  request.path = path;
  request.soap_action = Header(request_text.substr(0, head_end + 2), "SOAPAction");
  if (request.soap_action.size() >= 2 && request.soap_action.front() == '"' && request.soap_action.back() == '"') {
    request.soap_action = request.soap_action.substr(1, request.soap_action.size() - 2);
  }
  const std::string body = request_text.substr(head_end + 4);
  // Only these eight arguments are captured; any other element in the body is ignored.
  for (const char* name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                           "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"}) {
    std::string value;
    if (Element(body, name, value)) request.arguments[name] = value;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_requests.push_back(request);
  }

  // "urn:...:WANIPConnection:1#AddPortMapping" splits at '#' into service and action; without '#'
  // the whole header is taken as the service and the action is empty.
  const size_t hash = request.soap_action.find('#');
  const std::string service = request.soap_action.substr(0, hash);
  const std::string action = hash == std::string::npos ? "" : request.soap_action.substr(hash + 1);
  // Every fault is sent as 500; only the success branches set 200.
  status = 500;
  // Like a strict gateway, this refuses even a known action named under another service type or
  // sent to another control path.
  if (path != "/ctl/Conn" || service != service_type) return UpnpFault(401, "Invalid Action");
  if (action == "GetStatusInfo") {
    // Asked by the UPnP library while it chooses among discovered gateways.
    status = 200;
    return UpnpEnvelope("<u:GetStatusInfoResponse xmlns:u=\"" + service_type +
                    "\"><NewConnectionStatus>" + connection_status + "</NewConnectionStatus>"
                    "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>600</NewUptime>"
                    "</u:GetStatusInfoResponse>");
  }
  if (action == "GetExternalIPAddress") {
    // A nonzero external_error answers with that code instead of the address; mapping_error does
    // the same for AddPortMapping.
    if (external_error != 0) return UpnpFault(external_error, "ActionFailed");
    status = 200;
    return UpnpEnvelope("<u:GetExternalIPAddressResponse xmlns:u=\"" + service_type + "\"><NewExternalIPAddress>" +
                    external_address + "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
  }
  if (action == "AddPortMapping") {
    if (mapping_error != 0) return UpnpFault(mapping_error, "Refused");
    status = 200;
    return UpnpEnvelope("<u:AddPortMappingResponse xmlns:u=\"" + service_type + "\"/>");
  }
  return UpnpFault(401, "Invalid Action");
}
