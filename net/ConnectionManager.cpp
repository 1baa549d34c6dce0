#include "net/ConnectionManager.h"

#include <algorithm>
#include <cstring>

#include "foundation/Utilities.h"
#include "net/ClientConnection.h"
#include "net/RelayConnection.h"
#include "net/USocket.h"

ConnectionManager::ConnectionManager() = default;

ConnectionManager::~ConnectionManager() { CloseAll(); }

bool ConnectionManager::OnUnlistedConnectResponse(const Host& /*peer*/, const ByteBuffer* /*token*/) {
  return false;
}

void ConnectionManager::FindConnection(const Host& /*host*/) {}

void ConnectionManager::Reap(size_t index) {
  ClientConnection* connection = v_connection[index];
  USocket* socket = connection->p_socket;
  if (socket != m_common_socket) {
    auto found = std::find(v_sockets.begin(), v_sockets.end(), socket);
    if (found != v_sockets.end()) {
      (*found)->Close();
      delete *found;
      v_sockets.erase(found);
    } else {
      Log("OH NOES! - Could not find v_connection[i]->p_socket in v_sockets to close and delete!", 1);
    }
  }
  // Whatever this connection left queued goes with it: no socket may stamp
  // or call a deleted connection. An outgoing link can have queued on more
  // than one socket, since it moves to the socket its peer's pierce came in on.
  if (m_common_socket != nullptr) m_common_socket->RemoveConnection(connection);
  for (USocket* other : v_sockets) other->RemoveConnection(connection);
  delete connection;
  v_connection.erase(v_connection.begin() + static_cast<std::ptrdiff_t>(index));
}

int ConnectionManager::Process() {
  if (m_server != nullptr) m_server->Process();
  for (size_t i = 0; i < v_connection.size();) {
    ClientConnection* connection = v_connection[i];
    connection->Process();
    if (connection->IsClosed()) {
      Reap(i);  // the next connection moves into i and is processed in this step
    } else {
      ++i;
    }
  }
  // Only real events count as work. A poll that failed is not one, or a
  // broken socket would keep the connection thread from ever sleeping.
  int work = 0;
  for (size_t i = 0; i < v_sockets.size(); ++i) {
    const int result = v_sockets[i]->Poll();
    if (result > 0) work |= result;
  }
  if (m_common_socket != nullptr) {
    const int result = m_common_socket->Poll();
    if (result > 0) work |= result;
  }
  return work;
}

void ConnectionManager::OnPacket(const Address& from, const u8* data, u32 length, USocket* socket) {
  if (data == nullptr || length < 20) return;
  if (m_account_key.Size() != 20 || std::memcmp(data, m_account_key.Data(), 20) != 0) return;
  if (m_server != nullptr && m_server->OnReceive(from, data, length)) return;
  if (length < 28) return;
  Address internal;
  internal.Deserialize(data + 20);
  const Host sender(from.GetSockAddr(), internal.GetSockAddr(), 0);
  for (size_t i = 0; i < v_connection.size(); ++i) {
    if (v_connection[i]->OnReceive(sender, data + 28, length - 28, socket)) return;
  }
  Log("DIDN'T FIND CONNECTION!!!", 2);
}

void ConnectionManager::CloseAll() {
  for (ClientConnection* connection : v_connection) {
    connection->Close();
    if (m_common_socket != nullptr) m_common_socket->RemoveConnection(connection);
    delete connection;
  }
  v_connection.clear();
  for (USocket* socket : v_sockets) {
    socket->Close();
    delete socket;
  }
  v_sockets.clear();
}
