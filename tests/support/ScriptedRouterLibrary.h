// A stand-in for the router libraries that answers from a script and notes
// every call, so that the port mapper's decisions can be checked without a
// router. Each 1 ms poll for a NAT-PMP answer moves the installed fake clock
// on by 1 ms, so the mapper's time limits run on the fake clock.
#pragma once

#include <string>
#include <vector>

#include "net/AutoConfigRouter.h"
#include "tests/support/FakeClock.h"

class ScriptedRouterLibrary final : public RouterLibrary {
 public:
  // After this many polls for one request, every read fails with kGaveUp.
  static constexpr long kGiveUpMs = 60000;
  static constexpr int kGaveUp = -999;

  // How one NAT-PMP request fares.
  struct NatPmpAnswer {
    int send_result = 0;       // negative: the request is not sent
    bool silent = false;       // the socket never turns readable
    bool nothing_read = false; // readable, but every read finds no datagram
    bool stray_first = false;  // an answer of another kind comes first
    long delay_ms = 3;         // polls before the answer is there
    int read_result = 0;       // negative: the read fails with it
    int try_number = 1;
    NatPmpResponse response;
  };

  struct Script {
    // UPnP
    int igd = 0;
    std::string lan_address = "192.168.1.20";
    std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    int external_result = 0;
    std::string external_address = "203.0.113.5";
    int mapping_result = 0;
    // NAT-PMP
    int init_result = 0;
    NatPmpAnswer public_address;
    NatPmpAnswer trial;
    NatPmpAnswer lasting;
    // errno left by every failing call.
    int error_number = 111;
  };

  // clock: moved on by every poll (may be null: no time passes).
  ScriptedRouterLibrary(Script script, FakeClock* clock) : m_script(std::move(script)), p_clock(clock) {}

  // Every call so far, in order, e.g. "AddPortMapping 12000 12000 ...".
  const std::vector<std::string>& Calls() const { return m_calls; }
  // True while a gateway choice or a NAT-PMP session is held.
  bool HoldsIGD() const { return m_holds_igd; }
  bool HoldsNatPmp() const { return m_holds_natpmp; }
  // The service type of the UPnP requests made, "" before any.
  const std::string& RequestedServiceType() const { return m_service_used; }
  // Milliseconds of fake time the polls took.
  long PolledMs() const { return m_polled_ms; }

  int GetValidIGD(char* lan_address, int length) override;
  std::string GetServiceType() override;
  int GetExternalIPAddress(const char* service_type, char* address) override;
  int AddPortMapping(const char* service_type, const char* external_port, const char* internal_port,
                     const char* internal_client, const char* description, const char* protocol,
                     const char* remote_host, const char* lease_duration) override;
  void ReleaseIGD() override;
  const char* DescribeUPnPError(int code) override;
  int InitNatPmp() override;
  int SendPublicAddressRequest() override;
  int SendNewPortMappingRequest(int protocol, u16 private_port, u16 public_port, u32 lifetime) override;
  bool WaitReadable() override;
  int ReadNatPmpResponse(NatPmpResponse& response) override;
  int GetNatPmpTryNumber() override;
  void CloseNatPmp() override;

 private:
  int Sent(const NatPmpAnswer* answer);

  Script m_script;
  FakeClock* p_clock;
  std::vector<std::string> m_calls;
  bool m_holds_igd = false;
  bool m_holds_natpmp = false;
  std::string m_service_used;
  long m_polled_ms = 0;
  // The request waiting for its answer.
  const NatPmpAnswer* p_pending = nullptr;
  long m_waited_ms = 0;
  bool m_stray_given = false;
};
