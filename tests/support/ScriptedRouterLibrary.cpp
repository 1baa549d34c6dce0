/*
 * Answers UPnP calls with the script's fixed results and walks each NAT-PMP request through send,
 * poll and read. Sent makes the chosen NatPmpAnswer pending, WaitReadable counts polls against its
 * delay, and ReadNatPmpResponse delivers its response and clears it. A new send resets the poll
 * count and the stray flag, and CloseNatPmp drops the pending answer.
 */
#include "tests/support/ScriptedRouterLibrary.h"

#include <cerrno>
#include <cstring>

namespace {

std::string Text(const char* text) { return text == nullptr ? "(null)" : text; }

}  // namespace

int ScriptedRouterLibrary::GetValidIGD(char* lan_address, int length) {
  m_calls.push_back("GetValidIGD");
  // Only igd values 1 to 3 mark the gateway as held and copy the LAN address; other values return
  // with the buffer untouched.
  if (m_script.igd >= 1 && m_script.igd <= 3) {
    m_holds_igd = true;
    std::strncpy(lan_address, m_script.lan_address.c_str(), static_cast<size_t>(length));
  }
  return m_script.igd;
}

std::string ScriptedRouterLibrary::GetServiceType() { return m_script.service_type; }

int ScriptedRouterLibrary::GetExternalIPAddress(const char* service_type, char* address) {
  m_calls.push_back("GetExternalIPAddress");
  m_service_used = Text(service_type);
  // Like the library, a failing call may still have written something.
  std::strncpy(address, m_script.external_address.c_str(), 16);
  // Index 15 is set to 0 so the address stays a C string even when the scripted text fills all 16
  // bytes.
  address[15] = '\0';
  return m_script.external_result;
}

int ScriptedRouterLibrary::AddPortMapping(const char* service_type, const char* external_port,
                                          const char* internal_port, const char* internal_client,
                                          const char* description, const char* protocol, const char* remote_host,
                                          const char* lease_duration) {
  m_service_used = Text(service_type);
  m_calls.push_back("AddPortMapping " + Text(external_port) + " " + Text(internal_port) + " " +
                    Text(internal_client) + " " + Text(description) + " " + Text(protocol) + " " +
                    Text(remote_host) + " " + Text(lease_duration));
  return m_script.mapping_result;
}

void ScriptedRouterLibrary::ReleaseIGD() { m_holds_igd = false; }

const char* ScriptedRouterLibrary::DescribeUPnPError(int code) {
  return code == 718 ? "ConflictInMappingEntry" : nullptr;
}

int ScriptedRouterLibrary::InitNatPmp() {
  m_calls.push_back("InitNatPmp");
  m_holds_natpmp = true;
  if (m_script.init_result < 0) errno = m_script.error_number;
  return m_script.init_result;
}

int ScriptedRouterLibrary::Sent(const NatPmpAnswer* answer) {
  if (answer->send_result < 0) {
    errno = m_script.error_number;
    return answer->send_result;
  }
  p_pending = answer;
  m_waited_ms = 0;
  m_stray_given = false;
  return 2;
}

int ScriptedRouterLibrary::SendPublicAddressRequest() {
  m_calls.push_back("SendPublicAddressRequest");
  return Sent(&m_script.public_address);
}

int ScriptedRouterLibrary::SendNewPortMappingRequest(int protocol, u16 private_port, u16 public_port, u32 lifetime) {
  m_calls.push_back("SendNewPortMappingRequest " + std::to_string(protocol) + " " + std::to_string(private_port) +
                    " " + std::to_string(public_port) + " " + std::to_string(lifetime));
  // A lifetime of exactly 5 picks the trial answer; any other lifetime, 0 included, picks the
  // lasting one.
  return Sent(lifetime == 5 ? &m_script.trial : &m_script.lasting);
}

bool ScriptedRouterLibrary::WaitReadable() {
  ++m_waited_ms;
  ++m_polled_ms;
  if (p_clock != nullptr) p_clock->AdvanceMs(1);
  // A mapper that would wait on for ever is stopped here instead, with an
  // error no script uses, so that the test fails rather than hangs.
  if (m_waited_ms > kGiveUpMs) return true;
  // Readable once delay_ms polls have passed since the send: with the default 3, the third call
  // returns true. A silent or absent request never becomes readable.
  if (p_pending == nullptr || p_pending->silent) return false;
  return m_waited_ms >= p_pending->delay_ms;
}

int ScriptedRouterLibrary::ReadNatPmpResponse(NatPmpResponse& response) {
  if (m_waited_ms > kGiveUpMs) return kGaveUp;
  if (p_pending == nullptr || p_pending->nothing_read) return kNatPmpTryAgain;
  if (p_pending->read_result < 0) {
    errno = m_script.error_number;
    return p_pending->read_result;
  }
  // The first read of a stray_first request yields a response of the other type (1 when the real
  // type is 0, else 0) and keeps the request pending, so the real answer comes on the next read.
  if (p_pending->stray_first && !m_stray_given) {
    m_stray_given = true;
    response = NatPmpResponse{};
    response.type = p_pending->response.type == 0 ? 1 : 0;
    response.public_address = 0x0A000001;  // 10.0.0.1: taken for real, it would mislead
    response.mapped_public_port = 1;
    response.private_port = 1;
    return 0;
  }
  response = p_pending->response;
  // With nothing pending, later reads return kNatPmpTryAgain and GetNatPmpTryNumber gives 0.
  p_pending = nullptr;
  return 0;
}

int ScriptedRouterLibrary::GetNatPmpTryNumber() { return p_pending != nullptr ? p_pending->try_number : 0; }

void ScriptedRouterLibrary::CloseNatPmp() {
  m_calls.push_back("CloseNatPmp");
  m_holds_natpmp = false;
  p_pending = nullptr;
}
