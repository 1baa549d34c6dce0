// Host: a peer as the relay servers describe it - its public endpoint, the
// endpoint of its common socket on its own network, whether it sits behind
// the same public IP as this side, and its NAT class - with the rule that
// recognises a known peer after its NAT moved it (Update). AccountSource is
// a Host in the relay connection's lists of account sources.
#pragma once

#include <netinet/in.h>

#include <string>

#include "foundation/Types.h"
#include "net/Address.h"

class Host {
 public:
  Host();
  // Both Addresses set from the same name and port.
  Host(const char* host, u16 port);
  Host(const char* ext_host, u16 ext_port, const char* int_host, u16 int_port);
  // External and internal both address; flag and type 0.
  explicit Host(const sockaddr_in& address);
  // The sender of a peer datagram: flag 0.
  Host(const sockaddr_in& external, const sockaddr_in& internal, u32 npat_type);
  Host(const Host& other) = default;
  Host& operator=(const Host& other) = default;

  void Clear();

  Address GetExternal() const { return m_external; }
  Address GetInternal() const { return m_internal; }
  Address* GetExternalPtr() { return &m_external; }
  Address* GetInternalPtr() { return &m_internal; }
  const Address* GetExternalPtr() const { return &m_external; }
  const Address* GetInternalPtr() const { return &m_internal; }

  // Where every datagram to this peer goes: internal when the peer shares
  // this side's public IP, else external.
  Address GetActiveAddress() const { return m_is_internal ? m_internal : m_external; }
  // A porter peer whose forwarded port is not its own socket's port.
  bool IsPortRemapped() const;
  u32 GetNPATType() const { return m_npat_type; }
  void SetNPATType(u32 type) { m_npat_type = type; }
  bool IsInternal() const { return m_is_internal != 0; }
  // Marks this peer internal when its external IP is local's external IP.
  void SetInternalIfSameExternalIP(const Host& local);

  // Whether other describes this same host. When quiet is false a changed
  // external port, external address (same first two octets) or internal
  // address is adopted, with a log line. The verdict never depends on quiet.
  bool Update(const Host& other, bool quiet);
  // Whether this Host matches an empty one. A pure query.
  bool IsEmpty() const;

  // "external/internal".
  std::string ToString() const;

  // External then internal, 8 bytes each; both return 16.
  u32 Serialize(u8* out) const;
  u32 Deserialize(const u8* in);

  bool operator<(const Host& other) const;

  static constexpr u32 kWireSize = 16;

 private:
  enum class Adoption { kNone, kExternalPort, kExternalAddress, kInternal };
  // The verdict of Update and what a non-quiet Update would adopt.
  bool Matches(const Host& other, Adoption* adoption) const;

  Address m_external;
  Address m_internal;
  u8 m_is_internal = 0;
  u32 m_npat_type = 0;
};

// A Host in the relay connection's lists, followed by a field that is
// always 0 and read by nothing.
struct AccountSource : public Host {
  AccountSource() = default;
  explicit AccountSource(const Host& host) : Host(host) {}

  u32 m_reserved = 0;
};
