#include "net/ConnectionManager.h"

#include <algorithm>
#include <cstring>

#include "foundation/Utilities.h"
#include "net/ClientConnection.h"
#include "net/RelayConnection.h"
#include "net/TSocket.h"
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
  return PollSockets();
}

void ConnectionManager::AddToWait(TSocket* socket) {
  if (socket != nullptr && socket->JoinOwnersWait(&m_wait_entries)) m_polled_streams.push_back(socket);
}

int ConnectionManager::PollSockets() {
  m_polled.clear();
  m_polled_streams.clear();
  m_wait_entries.clear();
  const auto add = [this](USocket* socket) {
    socket->TakeSample();
    if (socket->GetFD() < 0) return;  // a socket that failed to open has nothing to wait for
    m_polled.push_back(socket);
    WaitEntry entry;
    entry.fd = socket->GetFD();
    entry.want_write = socket->WantsWrite();
    m_wait_entries.push_back(entry);
  };
  for (USocket* socket : v_sockets) add(socket);
  if (m_common_socket != nullptr) add(m_common_socket);
  for (ClientConnection* connection : v_connection) AddToWait(connection->GetStreamSocket());
  AddStreamSocketsToWait();
  if (m_wait_entries.empty()) return 0;
  // One wait for all: each idle socket waited on its own would add its
  // whole time-out to every step.
  CurrentSocketApi().WaitAll(m_wait_entries, 1);

  // Only real events count as work. A poll that failed is not one, or a
  // broken socket would keep the connection thread from ever sleeping.
  int work = 0;
  // Handed over before any datagram is handled, which may close a link and
  // its TCP socket. A TCP socket with an event makes this step work, so
  // that the next step follows at once and acts on it.
  for (size_t i = 0; i < m_polled_streams.size(); ++i) {
    const WaitEntry& entry = m_wait_entries[m_polled.size() + i];
    m_polled_streams[i]->KeepWaitResult(entry.fd, entry.result, entry.events, entry.want_write);
    if (entry.result > 0) work |= 1;
  }
  for (size_t i = 0; i < m_polled.size(); ++i) {
    USocket* socket = m_polled[i];
    const WaitEntry& entry = m_wait_entries[i];
    // Closed or made again while an earlier socket was handled: the wait
    // did not look at what it holds now.
    if (socket->GetFD() != entry.fd) continue;
    const int result = socket->OnWait(entry.result, entry.events, entry.want_write);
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
