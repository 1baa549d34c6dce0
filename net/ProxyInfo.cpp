/*
 * Copies a proxy's fields to and from its fixed 29-byte wire form: the Address at 0, the private
 * flag at 8 and the key at 9.
 */
#include "net/ProxyInfo.h"

#include <cstring>

#include "platform/Clock.h"

ProxyInfo::ProxyInfo() : m_key(kKeySize), m_created(Now()) {}

u32 ProxyInfo::Serialize(u8* out) const {
  m_address.Serialize(out);
  out[8] = m_private != 0 ? 1 : 0;
  // Zeroed first, so a key shorter than 20 bytes still leaves defined bytes behind it.
  std::memset(out + 9, 0, kKeySize);
  m_key.Read(out + 9, kKeySize, 0);
  return kWireSize;
}

u32 ProxyInfo::Deserialize(const u8* in) {
  m_address.Deserialize(in);
  m_private = in[8] != 0 ? 1 : 0;
  m_key.Set(in + 9, kKeySize);
  return kWireSize;
}
