#include "net/AutoConfigRouter.h"

#include <arpa/inet.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/Address.h"
#include "net/GatewayHttp.h"
#include "platform/Clock.h"

namespace {

// The status texts are kept to what the panel's text buffers hold.
constexpr size_t kStatusTextLimit = 1023;

// How long one NAT-PMP request may go unanswered.
constexpr i32 kNatPmpAnswerMs = 1000;
// NAT-PMP lifetimes: a short trial first, and only when the router grants
// the very port asked for, the mapping that callers renew every 3591 s.
constexpr u32 kNatPmpTrialLifetime = 5;
constexpr u32 kNatPmpLifetime = 3600;

// NAT-PMP answers: a header of version, kind, result code and epoch (read
// from every answer), then the public address, or the two ports and the
// lifetime of a mapping.
constexpr size_t kNatPmpHeaderBytes = 8;
constexpr size_t kNatPmpAddressAnswerBytes = 12;
constexpr size_t kNatPmpMappingAnswerBytes = 16;

// Whether a datagram of length bytes starting with head (its first 16
// bytes, or all of it) holds everything that libnatpmp will read of it.
bool NatPmpDatagramIsWhole(const u8* head, size_t length) {
  if (length < kNatPmpHeaderBytes) return false;
  // A refusal, or an answer of an unknown version or kind, is read no
  // further than its header.
  if (head[0] != 0 || head[2] != 0 || head[3] != 0) return true;
  if (head[1] == 128) return length >= kNatPmpAddressAnswerBytes;
  if (head[1] == 129 || head[1] == 130) return length >= kNatPmpMappingAnswerBytes;
  return true;
}

// Discovery asks for Internet gateway devices alone, in one search, and
// waits this long for answers. (miniupnpc's upnpDiscover searches four types
// in turn, each with the full wait: about 4 s on the camera's network thread
// when no gateway answers.) A gateway of a later version answers a search
// for version 1 as well, and announces its own WAN connection service in its
// description, which the mapping then uses.
constexpr const char* kGatewayDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr int kDiscoveryMs = 1000;

// SSDP on the local network: no multicast interface named, MiniSSDPd's usual
// socket (asked first, where that daemon runs), any source port, IPv4, the
// usual TTL of 2.
UPNPDev* SearchLocalNetwork(const char* device_type, int delay_ms) {
  int error = 0;
  return upnpDiscoverDevice(device_type, delay_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
}

// Used when the gateway announced no WAN connection service of its own.
constexpr const char* kDefaultServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char text[kStatusTextLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

std::string Capped(std::string text) {
  if (text.size() > kStatusTextLimit) text.resize(kStatusTextLimit);
  return text;
}

// Logged first, then shown.
void Note(const std::string& text) { Log(text.c_str(), 1); }

// The service every Internet gateway device has beside its WAN connection.
constexpr const char* kCommonInterfaceType = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// A SOAP request as the UPnP library writes it.
std::string SoapEnvelope(const char* service_type, const char* action,
                         const std::vector<std::pair<const char*, std::string>>& arguments) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body += std::string(action) + " xmlns:u=\"" + service_type + "\">";
  for (const auto& [name, value] : arguments) body += std::string("<") + name + ">" + value + "</" + name + ">";
  body += std::string("</u:") + action + "></s:Body></s:Envelope>\r\n";
  return body;
}

// The miniupnpc and libnatpmp calls. The talking to a UPnP device (its
// description and the SOAP requests) goes through one bounded exchange per
// request, all of those with one device within one deadline, and miniupnpc
// parses what came; discovery and NAT-PMP keep their own short waits.
class SystemRouterLibrary final : public RouterLibrary {
 public:
  SystemRouterLibrary(const RouterEndpoints& endpoints, const UpnpDeviceSearch& search)
      : m_igd_url(endpoints.igd_description_url),
        m_natpmp_gateway(endpoints.natpmp_gateway),
        m_upnp_ms(endpoints.upnp_exchange_ms) {
    std::memset(&m_urls, 0, sizeof(m_urls));
    std::memset(&m_data, 0, sizeof(m_data));
    std::memset(&m_natpmp, 0, sizeof(m_natpmp));
    m_natpmp.s = -1;
    if (m_igd_url.empty()) {
      p_devices = search ? search(kGatewayDeviceType, kDiscoveryMs)
                         : SearchLocalNetwork(kGatewayDeviceType, kDiscoveryMs);
    }
  }

  ~SystemRouterLibrary() override {
    ReleaseIGD();
    CloseNatPmp();
    if (p_devices != nullptr) freeUPNPDevlist(p_devices);
  }

  SystemRouterLibrary(const SystemRouterLibrary&) = delete;
  SystemRouterLibrary& operator=(const SystemRouterLibrary&) = delete;

  // Chooses the gateway. Each device is described and checked in the order
  // discovery found it, on an exchange of its own: its deadline runs from
  // its description to, for the gateway chosen, the mapping. So a device
  // that is slow or sends too much costs only its own bound, and the
  // devices after it are still asked.
  int GetValidIGD(char* lan_address, int length) override {
    ReleaseIGD();
    if (!m_igd_url.empty()) {
      // A gateway named by its description: found or not.
      if (GivenUp(m_igd_url)) return 0;
      Described described;
      if (!Describe(m_igd_url, &described)) return 0;
      Choose(described, m_igd_url.c_str(), 0, lan_address, length);
      return 1;
    }
    // As the UPnP library chooses: the first gateway that says it is
    // connected (on its first WAN connection service, else its second),
    // else the first gateway, else the first device that described itself.
    // Describing stops at the connected gateway: the devices after it are
    // never asked.
    std::optional<std::pair<const UPNPDev*, Described>> first_gateway;
    std::optional<std::pair<const UPNPDev*, Described>> first_device;
    for (const UPNPDev* device = p_devices; device != nullptr; device = device->pNext) {
      if (device->descURL == nullptr || GivenUp(device->descURL)) continue;
      Described described;
      if (!Describe(device->descURL, &described)) continue;
      if (described.is_igd) {
        for (int turn = 0; turn < 2; ++turn) {
          Described service = described;
          if (turn == 1) {
            if (service.data.second.servicetype[0] == '\0') break;
            std::swap(service.data.first, service.data.second);
          }
          Choose(service, device->descURL, device->scope_id, lan_address, length);
          if (IsConnected()) return 1;
          ReleaseIGD();
          if (m_given_up.count(device->descURL) != 0) break;
        }
        if (!first_gateway) first_gateway.emplace(device, described);
      }
      if (!first_device) first_device.emplace(device, std::move(described));
    }
    for (auto [chosen, state] : {std::pair{&first_gateway, 2}, std::pair{&first_device, 3}}) {
      if (!*chosen) continue;
      Choose((*chosen)->second, (*chosen)->first->descURL, (*chosen)->first->scope_id, lan_address, length);
      return state;
    }
    return 0;
  }

  std::string GetServiceType() override {
    const char* type = m_data.first.servicetype;
    return std::string(type, strnlen(type, sizeof(m_data.first.servicetype)));
  }

  int GetExternalIPAddress(const char* service_type, char* address) override {
    address[0] = '\0';
    NameValueParserData answer;
    const int asked = Soap(service_type, "GetExternalIPAddress", {}, &answer);
    if (asked != UPNPCOMMAND_SUCCESS) return asked;
    int result = UPNPCOMMAND_UNKNOWN_ERROR;
    if (const char* value = GetValueFromNameValueList(&answer, "NewExternalIPAddress")) {
      std::snprintf(address, 16, "%s", value);
      result = UPNPCOMMAND_SUCCESS;
    }
    result = ErrorCode(&answer, result);
    ClearNameValueList(&answer);
    return result;
  }

  int AddPortMapping(const char* service_type, const char* external_port, const char* internal_port,
                     const char* internal_client, const char* description, const char* protocol,
                     const char* remote_host, const char* lease_duration) override {
    if (external_port == nullptr || internal_port == nullptr || internal_client == nullptr || protocol == nullptr) {
      return UPNPCOMMAND_INVALID_ARGS;
    }
    // As the library fills them: only an argument not given at all takes
    // its default; an empty one is sent empty.
    const auto text = [](const char* value, const char* otherwise) {
      return std::string(value != nullptr ? value : otherwise);
    };
    NameValueParserData answer;
    const int asked = Soap(service_type, "AddPortMapping",
                           {{"NewRemoteHost", text(remote_host, "")},
                            {"NewExternalPort", external_port},
                            {"NewProtocol", protocol},
                            {"NewInternalPort", internal_port},
                            {"NewInternalClient", internal_client},
                            {"NewEnabled", "1"},
                            {"NewPortMappingDescription", text(description, "libminiupnpc")},
                            {"NewLeaseDuration", text(lease_duration, "0")}},
                           &answer);
    if (asked != UPNPCOMMAND_SUCCESS) return asked;
    const int result = ErrorCode(&answer, UPNPCOMMAND_SUCCESS);
    ClearNameValueList(&answer);
    return result;
  }

  void ReleaseIGD() override {
    m_chosen_url.clear();
    FreeUPNPUrls(&m_urls);  // frees and clears; safe on a cleared record
    std::memset(&m_urls, 0, sizeof(m_urls));
    std::memset(&m_data, 0, sizeof(m_data));
  }

  const char* DescribeUPnPError(int code) override { return strupnperror(code); }

  int InitNatPmp() override {
    CloseNatPmp();
    m_natpmp_open = true;  // a failed start may still hold a socket
    if (m_natpmp_gateway.empty()) return initnatpmp(&m_natpmp, 0, 0);
    in_addr gateway{};
    if (inet_pton(AF_INET, m_natpmp_gateway.c_str(), &gateway) != 1) {
      errno = EINVAL;
      return NATPMP_ERR_CANNOTGETGATEWAY;
    }
    return initnatpmp(&m_natpmp, 1, gateway.s_addr);
  }

  int SendPublicAddressRequest() override { return sendpublicaddressrequest(&m_natpmp); }

  int SendNewPortMappingRequest(int protocol, u16 private_port, u16 public_port, u32 lifetime) override {
    return sendnewportmappingrequest(&m_natpmp, protocol, private_port, public_port, lifetime);
  }

  bool WaitReadable() override { return AutoConfigRouter::WaitReadable(m_natpmp.s); }

  int ReadNatPmpResponse(NatPmpResponse& response) override {
    // libnatpmp decodes whatever arrived as a whole answer, reading past the
    // end of a short datagram; one too short for what it claims is taken off
    // the socket here and counts as no answer.
    if (DropShortDatagram()) return kNatPmpTryAgain;
    natpmpresp_t answer;
    std::memset(&answer, 0, sizeof(answer));
    const int result = readnatpmpresponseorretry(&m_natpmp, &answer);
    if (result != 0) return result;
    // libnatpmp takes any answer for the answer to the pending request and
    // then forgets the request, so that the real answer, when it comes, is
    // refused. A late or repeated answer to an earlier request is passed
    // over and the request stays pending.
    if (answer.type != m_natpmp.pending_request[1]) {
      m_natpmp.has_pending_request = 1;
      return kNatPmpTryAgain;
    }
    response = NatPmpResponse{};
    response.type = answer.type;
    if (answer.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
      response.public_address = ntohl(answer.pnu.publicaddress.addr.s_addr);
    } else {
      response.private_port = answer.pnu.newportmapping.privateport;
      response.mapped_public_port = answer.pnu.newportmapping.mappedpublicport;
      response.lifetime = answer.pnu.newportmapping.lifetime;
    }
    return 0;
  }

  int GetNatPmpTryNumber() override { return m_natpmp.try_number; }

  void CloseNatPmp() override {
    if (!m_natpmp_open) return;
    m_natpmp_open = false;
    if (m_natpmp.s >= 0) closenatpmp(&m_natpmp);
    std::memset(&m_natpmp, 0, sizeof(m_natpmp));
    m_natpmp.s = -1;
  }

 private:
  // A device's description, parsed, and this machine's address facing it.
  struct Described {
    IGDdatas data;
    std::string lan_address;
    bool is_igd = false;
  };

  // Whether the device described at url was given up on for its bounds
  // by an earlier exchange: it is not asked again by this mapper, since each
  // attempt would cost its whole deadline again.
  bool GivenUp(const std::string& url) {
    if (m_given_up.count(url) == 0) return false;
    Note(Format("UPnP device %.200s not asked again: it was given up on", url.c_str()));
    return true;
  }

  // Starts the exchange with the device described at url: fetches and
  // parses its description within the exchange's deadline, which starts
  // here, and size bound.
  bool Describe(const char* url, Described* out) {
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_upnp_ms);
    const GatewayAnswer answer = ExchangeWithGateway(url, "", "", m_deadline);
    if (answer.out_of_bounds) m_given_up.insert(url);
    if (!answer.complete || answer.status != 200) {
      Note(Format("UPnP device description %.200s: %s", url,
                  answer.complete ? ("HTTP status " + std::to_string(answer.status)).c_str() : answer.problem.c_str()));
      return false;
    }
    std::memset(&out->data, 0, sizeof(out->data));
    parserootdesc(answer.body.data(), static_cast<int>(answer.body.size()), &out->data);
    out->lan_address = answer.local_address;
    out->is_igd = std::strcmp(out->data.CIF.servicetype, kCommonInterfaceType) == 0;
    return true;
  }
  bool Describe(const std::string& url, Described* out) { return Describe(url.c_str(), out); }

  void Choose(const Described& described, const char* url, unsigned scope_id, char* lan_address, int length) {
    m_chosen_url = url;
    m_data = described.data;
    GetUPNPUrls(&m_urls, &m_data, url, scope_id);
    if (length > 0) std::snprintf(lan_address, static_cast<size_t>(length), "%s", described.lan_address.c_str());
  }

  // The chosen service says its connection is up.
  bool IsConnected() {
    NameValueParserData answer;
    if (Soap(m_data.first.servicetype, "GetStatusInfo", {}, &answer) != UPNPCOMMAND_SUCCESS) return false;
    const char* status = GetValueFromNameValueList(&answer, "NewConnectionStatus");
    const bool up = status != nullptr && (std::strcmp(status, "Connected") == 0 || std::strcmp(status, "Up") == 0);
    ClearNameValueList(&answer);
    return up;
  }

  // One SOAP action on the chosen gateway's control URL; the answer's
  // values in *answer (to be cleared by the caller) unless a UPnP command
  // error is returned.
  int Soap(const char* service_type, const char* action,
           const std::vector<std::pair<const char*, std::string>>& arguments, NameValueParserData* answer) {
    std::memset(answer, 0, sizeof(*answer));
    if (m_urls.controlURL == nullptr || service_type == nullptr) return UPNPCOMMAND_INVALID_ARGS;
    const GatewayAnswer reply =
        ExchangeWithGateway(m_urls.controlURL, std::string(service_type) + "#" + action,
                            SoapEnvelope(service_type, action, arguments), m_deadline);
    if (reply.out_of_bounds) m_given_up.insert(m_chosen_url);
    // A refusal comes as a fault with status 500; its body holds the code.
    if (!reply.complete || reply.body.empty()) {
      Note(Format("UPnP %s: %s", action, reply.complete ? "an empty answer" : reply.problem.c_str()));
      return UPNPCOMMAND_HTTP_ERROR;
    }
    ParseNameValue(reply.body.data(), static_cast<int>(reply.body.size()), answer);
    return UPNPCOMMAND_SUCCESS;
  }

  // The UPnP error code an answer carries, else otherwise.
  static int ErrorCode(NameValueParserData* answer, int otherwise) {
    const char* code = GetValueFromNameValueList(answer, "errorCode");
    if (code == nullptr) return otherwise;
    int value = UPNPCOMMAND_UNKNOWN_ERROR;
    std::sscanf(code, "%d", &value);
    return value;
  }

  bool DropShortDatagram() {
    // A pending socket error (the gateway refusing the request) is left for
    // libnatpmp to read and report: reading it here would clear it.
    pollfd entry{};
    entry.fd = m_natpmp.s;
    entry.events = POLLIN;
    if (poll(&entry, 1, 0) <= 0 || (entry.revents & POLLERR) != 0 || (entry.revents & POLLIN) == 0) return false;
    u8 head[kNatPmpMappingAnswerBytes];
    const ssize_t length = recv(m_natpmp.s, head, sizeof(head), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) return false;
    if (NatPmpDatagramIsWhole(head, static_cast<size_t>(length))) return false;
    recv(m_natpmp.s, head, sizeof(head), MSG_DONTWAIT);
    return true;
  }

  const std::string m_igd_url;
  const std::string m_natpmp_gateway;
  const int m_upnp_ms;
  // The deadline of the exchange with the device being asked.
  std::chrono::steady_clock::time_point m_deadline{};
  // The description URL of the device chosen (or being checked).
  std::string m_chosen_url;
  // The description URLs of the devices given up on for their bounds.
  std::set<std::string> m_given_up;
  UPNPDev* p_devices = nullptr;
  UPNPUrls m_urls;
  IGDdatas m_data;
  natpmp_t m_natpmp;
  bool m_natpmp_open = false;
};

}  // namespace

std::unique_ptr<RouterLibrary> MakeSystemRouterLibrary(const RouterEndpoints& endpoints, UpnpDeviceSearch search) {
  return std::make_unique<SystemRouterLibrary>(endpoints, search);
}

AutoConfigRouter::AutoConfigRouter() : p_library(MakeSystemRouterLibrary()) {}

AutoConfigRouter::AutoConfigRouter(std::unique_ptr<RouterLibrary> library) : p_library(std::move(library)) {}

AutoConfigRouter::~AutoConfigRouter() = default;

int AutoConfigRouter::AddUDPPortRoute(int port) { return AddPortRoute(port, false); }

int AutoConfigRouter::AddTCPPortRoute(int port) { return AddPortRoute(port, true); }

int AutoConfigRouter::AddPortRoute(int port, bool isTCP) {
  Note(Format("AutoConfigRouter::AddPortRoute(%d) ...", port));
  int result = kFailed;
  // A port the router cannot be asked about (a socket that is not bound
  // reports 0, and a NAT-PMP request for port 0 means something else
  // entirely) is never sent.
  if (port > 0 && port <= 65535) {
    result = AddUPnPPortMapping(port, isTCP);
    if (result == kFailed) {
      const int natpmp = AddNATPMPPortMapping(port, isTCP);
      result = natpmp == kFailed ? kNoRouter : natpmp;
    }
  }
  PostCheckThreadData();
  return result;
}

int AutoConfigRouter::AddUPnPPortMapping(int port, bool isTCP) {
  RouterLibrary& library = *p_library;
  char lan_address[16] = {};
  const int igd = library.GetValidIGD(lan_address, sizeof(lan_address));
  lan_address[sizeof(lan_address) - 1] = '\0';
  switch (igd) {
    case 1:
      Log("UPNP_GetValidIGD() - A valid connected IGD has been found", 1);
      break;
    case 0:
      Log("UPNP_GetValidIGD() - NO IGD found", 1);
      SetStatus(isTCP, "Error : UPnP 0 : ");
      library.ReleaseIGD();
      return kFailed;
    case 2:
      Log("UPNP_GetValidIGD() - A valid IGD has been found but it reported as not connected", 1);
      SetStatus(isTCP, "Error : UPnP 2 : ");
      library.ReleaseIGD();
      return kFailed;
    case 3:
      Log("UPNP_GetValidIGD() - an UPnP device has been found but was not recognized as an IGD", 1);
      SetStatus(isTCP, "Error : UPnP 3 : ");
      library.ReleaseIGD();
      return kFailed;
    default:
      library.ReleaseIGD();
      return kFailed;
  }

  // The requests name the service the gateway itself announced (a DSL
  // gateway's is WANPPPConnection); gateways that check it refuse any other.
  std::string service = library.GetServiceType();
  if (service.empty()) service = kDefaultServiceType;

  char external_address[16] = {};
  const int external = library.GetExternalIPAddress(service.c_str(), external_address);
  if (external != 0) {
    // Carry on with no address: an unknown address counts as public.
    std::memset(external_address, 0, sizeof(external_address));
    Note(Format("UPNP_GetExternalIPAddress() Error %d", external));
  } else {
    external_address[sizeof(external_address) - 1] = '\0';
    Note(Format("UPNP_GetExternalIPAddress() - %s", external_address));
  }

  if (IsPrivateAddress(external_address)) {
    const std::string text = Format("UPnP Dual NAT ext_ip: %s", external_address);
    Note(text);
    SetStatus(isTCP, text);
    library.ReleaseIGD();
    return kDualNat;
  }

  const std::string port_text = Format("%d", port);
  const int mapped = library.AddPortMapping(service.c_str(), port_text.c_str(), port_text.c_str(), lan_address,
                                            "TaviSource", isTCP ? "TCP" : "UDP", nullptr, "0");
  int result = kMapped;
  std::string text;
  if (mapped == 0) {
    text = Format("UPnP Success %s -> %s", port_text.c_str(), port_text.c_str());
  } else {
    result = mapped == 718 ? kPortRefused : kFailed;  // 718: ConflictInMappingEntry
    text = Format("UPNP_AddPortMapping() Error %d ", mapped);
    if (const char* description = library.DescribeUPnPError(mapped)) text += std::string(" - ") + description;
  }
  Note(text);
  SetStatus(isTCP, text);
  library.ReleaseIGD();
  return result;
}

int AutoConfigRouter::AddNATPMPPortMapping(int port, bool isTCP) {
  RouterLibrary& library = *p_library;
  const int protocol = isTCP ? RouterLibrary::kNatPmpTcp : RouterLibrary::kNatPmpUdp;
  const u16 wanted = static_cast<u16>(port);

  const int started = library.InitNatPmp();
  if (started < 0) {
    const int error = errno;
    const std::string text = Format("NAT-PMP 1,%d,%d", started, error);
    Note(text);
    AppendStatus(isTCP, text);
    library.CloseNatPmp();
    return kFailed;
  }

  // States: 1 ask for the public address, 2 wait for it, 3 ask for the
  // trial mapping, 4 wait for it, 5 ask for the lasting mapping, 6 wait for
  // it. Every wait polls for 1 ms; a request not answered within 1000 ms
  // ends the attempt. The clock runs until an answer has actually been read,
  // so a socket that turns readable without delivering one cannot keep the
  // attempt waiting.
  int state = 1;
  int result = kFailed;
  bool finished = false;
  bool clock_running = false;
  timeval sent{};

  const auto fail = [&](const std::string& text) {
    Note(text);
    AppendStatus(isTCP, text);
    finished = true;
  };
  const auto start_clock = [&](int next_state) {
    sent = Now();
    clock_running = true;
    state = next_state;
  };
  // The answer to the pending request: 0 with it in response, 1 when there
  // is none yet, or the library's error.
  const auto read = [&](u16 expected_type, NatPmpResponse& response) {
    if (!library.WaitReadable()) return 1;
    const int read_result = library.ReadNatPmpResponse(response);
    if (read_result == RouterLibrary::kNatPmpTryAgain) return 1;
    if (read_result < 0) return read_result;
    // A late answer to an earlier request is not this request's answer.
    if (response.type != expected_type) return 1;
    clock_running = false;
    return 0;
  };

  while (!finished) {
    NatPmpResponse response;
    switch (state) {
      case 1: {
        const int sent_result = library.SendPublicAddressRequest();
        if (sent_result < 0) {
          fail(Format("NAT-PMP 2,%d,%d", sent_result, errno));
        } else {
          start_clock(2);
        }
        break;
      }
      case 2: {
        const int answer = read(0, response);
        if (answer == 1) break;
        if (answer < 0) {
          fail(Format("NAT-PMP 3,%d,%d", answer, errno));
          break;
        }
        const std::string address = Address(response.public_address, 0).IPToString();
        Note(Format("NAT-PMP Ext IP: %s", address.c_str()));
        if (IsPrivateAddress(address.c_str())) {
          const std::string text = Format("NAT-PMP Dual NAT ext_ip: %s", address.c_str());
          Note(text);
          SetStatus(isTCP, text);
          result = kDualNat;
          finished = true;
        } else {
          state = 3;
        }
        break;
      }
      case 3:
      case 5: {
        const u32 lifetime = state == 3 ? kNatPmpTrialLifetime : kNatPmpLifetime;
        const int sent_result = library.SendNewPortMappingRequest(protocol, wanted, wanted, lifetime);
        if (sent_result < 0) {
          fail(Format(state == 3 ? "NAT-PMP 4,%d,%d" : "NAT-PMP 6,%d,%d", sent_result, errno));
        } else {
          start_clock(state + 1);
        }
        break;
      }
      case 4: {
        const int answer = read(static_cast<u16>(protocol), response);
        if (answer == 1) break;
        if (answer < 0) {
          const int error = errno;
          fail(Format("NAT-PMP 5,%d,%d,%d", answer, error, library.GetNatPmpTryNumber()));
          break;
        }
        const std::string text =
            Format("NAT-PMP short %d -> %d", response.mapped_public_port, response.private_port);
        Note(text);
        SetStatus(isTCP, text);
        if (response.mapped_public_port != wanted) {
          result = kPortRefused;
          finished = true;
        } else {
          state = 5;
        }
        break;
      }
      case 6: {
        const int answer = read(static_cast<u16>(protocol), response);
        if (answer == 1) break;
        if (answer < 0) {
          fail(Format("NAT-PMP 7,%d,%d", answer, errno));
          break;
        }
        const std::string text =
            Format("NAT-PMP Success %d -> %d", response.mapped_public_port, response.private_port);
        Note(text);
        SetStatus(isTCP, text);
        result = response.mapped_public_port == wanted ? kMapped : kPortRefused;
        finished = true;
        break;
      }
      default:
        finished = true;
        break;
    }
    if (!finished && clock_running && ElapsedMs(Now(), sent) > kNatPmpAnswerMs) fail("NAT-PMP TIMEOUT");
  }
  library.CloseNatPmp();
  return result;
}

bool AutoConfigRouter::IsPrivateAddress(const char* address) {
  if (address == nullptr) return false;
  if (std::strncmp(address, "192.168.", 8) == 0 || std::strncmp(address, "10.", 3) == 0) return true;
  int second = 0;
  return std::strncmp(address, "172.", 4) == 0 && std::sscanf(address, "172.%d.", &second) == 1 && second >= 16 &&
         second <= 31;
}

bool AutoConfigRouter::WaitReadable(int socket) {
  if (socket < 0) return false;
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLIN | POLLPRI;
  return poll(&entry, 1, 1) > 0;
}

void AutoConfigRouter::SetStatus(bool isTCP, const std::string& text) {
  if (isTCP) {
    SetGlobalStatusText(Capped(text));
  } else {
    // The mapper serves whichever camera asks; UDP results go to record 0.
    SetRouterStatusText(0, Capped(text));
  }
}

void AutoConfigRouter::AppendStatus(bool isTCP, const std::string& text) {
  const std::string before = isTCP ? TakeGlobalStatusText() : TakeRouterStatusText(0);
  SetStatus(isTCP, before + text);
}

void InstallAutoConfigRouter(const RouterEndpoints& endpoints) {
  SetPortMapperFactory([endpoints]() -> std::unique_ptr<PortMapper> {
    return std::make_unique<AutoConfigRouter>(MakeSystemRouterLibrary(endpoints));
  });
}
