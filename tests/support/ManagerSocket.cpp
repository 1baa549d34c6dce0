/*
 * Drains the socket on each readiness, handing every datagram to the owner.
 */
#include "tests/support/ManagerSocket.h"

void ManagerSocket::OnReadable() {
  u8 buffer[kMaxDatagram];
  Address from;
  i32 got;
  while ((got = ReceiveDatagram(buffer, sizeof(buffer), &from)) >= 0) {
    p_owner->OnPacket(from, buffer, static_cast<u32>(got), this);
  }
}
