// AutoConfigRouter: asks the home router in front of this machine to forward
// one port to it (UDP for a camera's peer socket, TCP for the public proxy),
// by UPnP first and by NAT-PMP when UPnP gets nowhere. Every attempt leaves a
// status text for the preferences panel (a UDP result in camera record 0's
// router status text, a TCP result in the global status text) and then tells
// the panel to read it.
//
// The mapper makes the decisions; the talking to the router goes through
// RouterLibrary, one implementation of which calls miniupnpc and libnatpmp.
// Every exchange with the router is bounded, since the camera's thread waits
// for it: discovery 1 s, a NAT-PMP request about 1 s, and all of a UPnP
// attempt's exchanges with one device a few seconds, with no answer of the
// device read past 64 KiB. A device given up on for those bounds is passed
// over, and not asked again by the same mapper; the other devices that
// answered discovery still are.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/Types.h"
#include "net/PortMapper.h"

// One NAT-PMP answer as the library decoded it.
struct NatPmpResponse {
  u16 type = 0;             // 0 public address, 1 UDP mapping, 2 TCP mapping
  u32 public_address = 0;   // host order
  u16 private_port = 0;
  u16 mapped_public_port = 0;
  u32 lifetime = 0;
};

// The calls into the router libraries that a mapper makes, in the libraries'
// own terms and result codes. Not shared between threads.
class RouterLibrary {
 public:
  // libnatpmp's "no answer read yet".
  static constexpr int kNatPmpTryAgain = -100;
  // NAT-PMP protocol numbers.
  static constexpr int kNatPmpUdp = 1;
  static constexpr int kNatPmpTcp = 2;

  virtual ~RouterLibrary() = default;

  // UPnP. Chooses the gateway: 0 none found, 1 a connected Internet gateway
  // device, 2 one that reports itself not connected, 3 a device that is not
  // a gateway, other values errors. lan_address (length bytes, zeroed by the
  // caller) receives this machine's address facing the gateway. What the
  // choice holds stays until ReleaseIGD, which is safe to call at any time.
  virtual int GetValidIGD(char* lan_address, int length) = 0;
  // The WAN connection service type that the chosen gateway announced; ""
  // when it announced none.
  virtual std::string GetServiceType() = 0;
  // 0 and the address text in address (16 bytes), or a UPnP error code.
  virtual int GetExternalIPAddress(const char* service_type, char* address) = 0;
  // 0 or a UPnP error code.
  virtual int AddPortMapping(const char* service_type, const char* external_port, const char* internal_port,
                             const char* internal_client, const char* description, const char* protocol,
                             const char* remote_host, const char* lease_duration) = 0;
  virtual void ReleaseIGD() = 0;
  // The library's description of a UPnP error code; null when it has none.
  virtual const char* DescribeUPnPError(int code) = 0;

  // NAT-PMP: one session at a time, opened by InitNatPmp (negative on
  // failure) and always ended by CloseNatPmp, even after a failed start.
  virtual int InitNatPmp() = 0;
  virtual int SendPublicAddressRequest() = 0;
  virtual int SendNewPortMappingRequest(int protocol, u16 private_port, u16 public_port, u32 lifetime) = 0;
  // True when the session's socket turned readable (or failed) within 1 ms.
  virtual bool WaitReadable() = 0;
  // 0 with the answer to the pending request, kNatPmpTryAgain when none
  // was read (an answer of another kind is not this request's), or another
  // negative libnatpmp error.
  virtual int ReadNatPmpResponse(NatPmpResponse& response) = 0;
  // How many times libnatpmp has sent the pending request.
  virtual int GetNatPmpTryNumber() = 0;
  virtual void CloseNatPmp() = 0;
};

// miniupnpc's list of devices found by discovery.
struct UPNPDev;

// The UPnP search of the local network: the device type asked for and how
// long to wait for answers (ms); returns what answered, as a list that
// freeUPNPDevlist releases, or null.
using UpnpDeviceSearch = std::function<UPNPDev*(const char* device_type, int delay_ms)>;

// The time one UPnP attempt may spend on one device, discovery apart.
constexpr int kUpnpExchangeMs = 4000;

// Where the real libraries look for the router. Left empty: UPnP discovery
// on the local network (up to 1000 ms, at construction) and NAT-PMP to the
// default gateway.
struct RouterEndpoints {
  // The URL of a gateway's description; discovery is skipped.
  std::string igd_description_url;
  // A dotted IPv4 address that NAT-PMP talks to instead of the default
  // gateway.
  std::string natpmp_gateway;
  // All of one UPnP attempt's exchanges with one device - its description,
  // its checks and, for the gateway chosen, the external address and the
  // mapping - end within this many ms, however slowly it answers.
  int upnp_exchange_ms = kUpnpExchangeMs;
};

// The miniupnpc and libnatpmp implementation. search, when given, stands in
// for miniupnpc's search of the local network.
std::unique_ptr<RouterLibrary> MakeSystemRouterLibrary(const RouterEndpoints& endpoints = {},
                                                       UpnpDeviceSearch search = {});

class AutoConfigRouter final : public PortMapper {
 public:
  // The mapper of the program: the libraries, after UPnP discovery.
  AutoConfigRouter();
  explicit AutoConfigRouter(std::unique_ptr<RouterLibrary> library);
  ~AutoConfigRouter() override;
  AutoConfigRouter(const AutoConfigRouter&) = delete;
  AutoConfigRouter& operator=(const AutoConfigRouter&) = delete;

  int AddUDPPortRoute(int port) override;
  int AddTCPPortRoute(int port) override;

  // UPnP, then NAT-PMP when UPnP failed (kFailed); kNoRouter when both
  // failed. Tells the panel to read the status texts in every case.
  int AddPortRoute(int port, bool isTCP);
  // One method alone: kMapped, kFailed, kDualNat or kPortRefused.
  int AddUPnPPortMapping(int port, bool isTCP);
  int AddNATPMPPortMapping(int port, bool isTCP);

  // The private IPv4 ranges, judged on the dotted text: 10.x, 172.16.x to
  // 172.31.x and 192.168.x.
  static bool IsPrivateAddress(const char* address);
  // Whether socket turns readable (or fails) within 1 ms.
  static bool WaitReadable(int socket);

 private:
  // Replaces, or appends to, the status text that this kind of request
  // reports in.
  static void SetStatus(bool isTCP, const std::string& text);
  static void AppendStatus(bool isTCP, const std::string& text);

  std::unique_ptr<RouterLibrary> p_library;
};

// Makes AutoConfigRouter the program's port mapper, its libraries looking
// for the router where endpoints say (by default: on the local network).
void InstallAutoConfigRouter(const RouterEndpoints& endpoints = {});
