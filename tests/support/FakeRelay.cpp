/*
 * Keeps only datagrams from the remote's external address, and builds 49-byte relay headers:
 * account key, zeroed nonce, the sending socket's local address from byte 40, op at byte 48.
 */
#include "tests/support/FakeRelay.h"

#include <cstring>

#include "net/ConnectionManager.h"
#include "net/USocket.h"

bool FakeRelay::OnReceive(const Address& from, const u8* data, u32 length) {
  if (!from.Equals(m_remote.GetExternal())) return false;
  received.emplace_back(data, data + length);
  return true;
}

u32 FakeRelay::InitHeader(u8* buffer, u8 op, USocket* socket) {
  std::memset(buffer, 0, 49);
  m_manager->m_account_key.Read(buffer, 20, 0);
  USocket* from = socket != nullptr ? socket : m_manager->m_common_socket;
  if (from != nullptr) from->GetLocalAddress().Serialize(buffer + 40);
  buffer[48] = op;
  return 49;
}
