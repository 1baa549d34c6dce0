// Address: one IPv4 endpoint (address and port), the value every networking
// component passes around, with its 8-byte wire form.
#pragma once

#include <netinet/in.h>

#include <string>

#include "foundation/Types.h"

class Address {
 public:
  // Empty: family AF_INET, address and port 0.
  Address();
  Address(const sockaddr_in& address);  // NOLINT: a sockaddr_in is an Address
  // ip and port in host order.
  Address(u32 ip, u16 port);

  // Back to empty.
  Address& Clear();
  void Set(const sockaddr_in& address);
  void SetIP(u32 ip);
  void SetPort(u16 port);
  // The port is stored; the IP is host read as a dotted address, else
  // resolved by name (blocking for as long as the name service takes).
  // When neither works the IP is 255.255.255.255.
  void Set(const char* host, u16 port);

  sockaddr_in GetSockAddr() const { return m_address; }
  // Host order.
  u32 GetIP() const;
  u16 GetPort() const;

  bool IsEmpty() const;
  // Same IP and same port; the family is not compared.
  bool Equals(const sockaddr_in& other) const;
  bool Equals(const Address& other) const { return Equals(other.m_address); }

  // "a.b.c.d:port", and the dotted IP alone.
  std::string ToString() const;
  std::string IPToString() const;

  // The wire form: the 4 address bytes as stored, then the port as a 32-bit
  // big-endian integer whose upper two bytes are written 0 and ignored when
  // read. Both return 8.
  u32 Serialize(u8* out) const;
  u32 Deserialize(const u8* in);

  // By IP, then by port, both in host order.
  bool operator<(const Address& other) const;

  static constexpr u32 kWireSize = 8;

 private:
  sockaddr_in m_address;
};
