// ProxyInfo: a TCP proxy endpoint that the relay servers name for a viewer -
// its Address, whether it is a private proxy, and the 20-byte key that a
// client presents to it - with its 29-byte wire form.
#pragma once

#include <sys/time.h>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"

struct ProxyInfo {
  // Flag 0, a key of 20 zero bytes, created now.
  ProxyInfo();

  // The wire form: the Address (8 bytes), the private flag (any non-zero
  // byte reads as 1) and the key (20 bytes). Both return 29; in must hold
  // 29 bytes.
  u32 Serialize(u8* out) const;
  u32 Deserialize(const u8* in);

  // By Address: IP, then port.
  bool operator<(const ProxyInfo& other) const { return m_address < other.m_address; }

  static constexpr u32 kKeySize = 20;
  static constexpr u32 kWireSize = 29;

  Address m_address;
  u8 m_private = 0;
  ByteBuffer m_key;
  timeval m_created{};
};
