/*
 * Implements the IPv4 endpoint value: constructors, setters, host-order getters, comparison, text
 * and the 8-byte wire form. The IP and port are kept in network order inside one sockaddr_in, and
 * the getters convert. Clear zeroes every byte and sets AF_INET, and the constructors, the
 * sockaddr_in Set and Deserialize all start from it.
 */
#include "net/Address.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/SocketApi.h"

Address::Address() { Clear(); }

Address::Address(const sockaddr_in& address) { Set(address); }

Address::Address(u32 ip, u16 port) {
  // Clearing first leaves the padding zero, so equal endpoints give equal bytes.
  Clear();
  SetIP(ip);
  SetPort(port);
}

Address& Address::Clear() {
  std::memset(&m_address, 0, sizeof(m_address));
  m_address.sin_family = AF_INET;
  return *this;
}

void Address::Set(const sockaddr_in& address) {
  // Only the family, port and address are kept: every other byte stays 0 so
  // that two Addresses of the same endpoint are the same bytes.
  Clear();
  m_address.sin_port = address.sin_port;
  m_address.sin_addr = address.sin_addr;
}

void Address::SetIP(u32 ip) { m_address.sin_addr.s_addr = htonl(ip); }

void Address::SetPort(u16 port) { m_address.sin_port = htons(port); }

void Address::Set(const char* host, u16 port) {
  SetPort(port);
  in_addr_t ip = INADDR_NONE;
  if (host != nullptr) {
    ip = inet_addr(host);
    if (ip == INADDR_NONE) {
      u32 resolved = 0;
      if (CurrentSocketApi().Resolve(host, &resolved)) ip = resolved;
    }
  }
  m_address.sin_addr.s_addr = ip;
}

u32 Address::GetIP() const { return ntohl(m_address.sin_addr.s_addr); }

u16 Address::GetPort() const { return ntohs(m_address.sin_port); }

bool Address::IsEmpty() const { return m_address.sin_addr.s_addr == 0 && m_address.sin_port == 0; }

bool Address::Equals(const sockaddr_in& other) const {
  return m_address.sin_addr.s_addr == other.sin_addr.s_addr && m_address.sin_port == other.sin_port;
}

std::string Address::IPToString() const {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &m_address.sin_addr, text, sizeof(text));
  return text;
}

std::string Address::ToString() const { return IPToString() + ":" + std::to_string(GetPort()); }

u32 Address::Serialize(u8* out) const {
  std::memcpy(out, &m_address.sin_addr.s_addr, 4);
  const u16 port = GetPort();
  out[4] = 0;
  out[5] = 0;
  // Port 12613 (0x3145) gives out[6] = 0x31 and out[7] = 0x45.
  out[6] = static_cast<u8>(port >> 8);
  out[7] = static_cast<u8>(port & 0xFF);
  return kWireSize;
}

u32 Address::Deserialize(const u8* in) {
  Clear();
  std::memcpy(&m_address.sin_addr.s_addr, in, 4);
  // Bytes 4 and 5 are never read.
  SetPort(static_cast<u16>((in[6] << 8) | in[7]));
  return kWireSize;
}

bool Address::operator<(const Address& other) const {
  if (GetIP() != other.GetIP()) return GetIP() < other.GetIP();
  return GetPort() < other.GetPort();
}
