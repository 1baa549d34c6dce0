/*
 * Holds a peer as two Addresses, external and internal, plus an internal flag and a NAT type, and
 * decides through Matches whether a newly reported Host is the same peer. Update runs Matches and,
 * unless quiet, copies the one Address that the match allowed to differ. IsEmpty reuses Matches
 * against a default Host. Serialize and Deserialize lay the two Addresses end to end, and
 * operator< orders by external, then internal.
 */
#include "net/Host.h"

#include "net/NetLog.h"

Host::Host() = default;

Host::Host(const char* host, u16 port) {
  m_external.Set(host, port);
  m_internal.Set(host, port);
}

Host::Host(const char* ext_host, u16 ext_port, const char* int_host, u16 int_port) {
  m_external.Set(ext_host, ext_port);
  m_internal.Set(int_host, int_port);
}

Host::Host(const sockaddr_in& address) : m_external(address), m_internal(address) {}

Host::Host(const sockaddr_in& external, const sockaddr_in& internal, u32 npat_type)
    : m_external(external), m_internal(internal), m_npat_type(npat_type) {}

// Resets every field, the internal flag and NAT type included, by assigning a default-constructed
// Host.
void Host::Clear() { *this = Host(); }

bool Host::IsPortRemapped() const {
  return m_npat_type == 255 && m_external.GetPort() != m_internal.GetPort();
}

void Host::SetInternalIfSameExternalIP(const Host& local) {
  if (m_external.GetIP() == local.m_external.GetIP()) {
    m_is_internal = 1;
    Log("HOST IS INTERNAL", 1);
  } else {
    m_is_internal = 0;
    Log("HOST IS NOT INTERNAL", 1);
  }
}

// The tests run in order. The same internal endpoint is enough when this side is internal or the
// external endpoints are identical. Otherwise the external endpoints and the internal ports must
// be equal, so only the internal IP may differ (kInternal).
bool Host::Matches(const Host& other, Adoption* adoption) const {
  *adoption = Adoption::kNone;
  if (m_internal.Equals(other.m_internal)) {
    if (m_is_internal) return true;
    if (m_external.Equals(other.m_external)) return true;
    // Same external IP on another port gives kExternalPort. Past that, the XOR test keeps IPs that
    // differ only in GetIP's low 16 bits: 0x0A000001 ^ 0x0A00FF02 = 0x0000FF03, which is adopted
    // as kExternalAddress.
    if (m_external.GetIP() == other.m_external.GetIP()) {
      *adoption = Adoption::kExternalPort;
      return true;
    }
    // A NAT that moved the peer within the same /16 is taken as the same
    // peer; anything further away is another host.
    if ((m_external.GetIP() ^ other.m_external.GetIP()) > 0xFFFF) return false;
    *adoption = Adoption::kExternalAddress;
    return true;
  }
  if (!m_external.Equals(other.m_external)) return false;
  if (m_internal.GetPort() != other.m_internal.GetPort()) return false;
  *adoption = Adoption::kInternal;
  return true;
}

bool Host::Update(const Host& other, bool quiet) {
  Adoption adoption;
  if (!Matches(other, &adoption)) return false;
  if (quiet) return true;
  switch (adoption) {
    case Adoption::kNone:
      break;
    case Adoption::kExternalPort:
      NetLog(1, "Host External Port has changed: %s -> %s", m_external.ToString().c_str(),
             other.m_external.ToString().c_str());
      m_external = other.m_external;
      break;
    case Adoption::kExternalAddress:
      NetLog(1, "Host External IP:Port has changed: %s -> %s", m_external.ToString().c_str(),
             other.m_external.ToString().c_str());
      m_external = other.m_external;
      break;
    case Adoption::kInternal:
      NetLog(1, "Host Internal IP has changed: %s -> %s", m_internal.ToString().c_str(),
             other.m_internal.ToString().c_str());
      m_internal = other.m_internal;
      break;
  }
  return true;
}

bool Host::IsEmpty() const {
  Adoption ignored;
  return Matches(Host(), &ignored);
}

std::string Host::ToString() const { return m_external.ToString() + "/" + m_internal.ToString(); }

u32 Host::Serialize(u8* out) const {
  m_external.Serialize(out);
  m_internal.Serialize(out + Address::kWireSize);
  return kWireSize;
}

u32 Host::Deserialize(const u8* in) {
  m_external.Deserialize(in);
  m_internal.Deserialize(in + Address::kWireSize);
  return kWireSize;
}

bool Host::operator<(const Host& other) const {
  if (m_external < other.m_external) return true;
  if (other.m_external < m_external) return false;
  return m_internal < other.m_internal;
}
