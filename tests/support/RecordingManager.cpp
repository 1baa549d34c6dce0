/*
 * Builds a test connection manager around one common socket and a fake relay. It hands out
 * recording connections either on that socket or on sockets of their own, and offers zipper
 * sockets only while a count lasts.
 */
#include "tests/support/RecordingManager.h"

#include "foundation/Utilities.h"

RecordingManager::RecordingManager(const std::string& login, const std::string& password, u16 port) {
  const std::string login_password = login + password;
  const std::string password_login = password + login;
  u8 digest[20];
  // The account key is the SHA-1 of login then password, and the alternative hash is the SHA-1 of
  // password then login; login "a" with password "b" hashes "ab" and "ba".
  ComputeSha1(digest, login_password.data(), static_cast<u32>(login_password.size()));
  m_account_key.Set(digest, 20);
  ComputeSha1(digest, password_login.data(), static_cast<u32>(password_login.size()));
  m_alt_account_hash.Set(digest, 20);

  m_socket = std::make_unique<ManagerSocket>(this);
  m_socket->Create(port);
  // The base class keeps raw pointers to the socket and relay that this class owns.
  m_common_socket = m_socket.get();
  m_relay = std::make_unique<FakeRelay>(m_socket.get(), this);
  m_relay->m_remote = Host(Address(0x7F000001, 12613).GetSockAddr());
  m_server = m_relay.get();
}

RecordingManager::~RecordingManager() {
  // The connections go first: closing them still uses the common socket.
  CloseAll();
  // These are cleared so that no stale pointer outlives the socket and relay, which the unique
  // pointers destroy afterwards.
  m_server = nullptr;
  m_common_socket = nullptr;
}

void RecordingManager::ConnectToHost(const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) {
  ++connect_to_host_calls;
}

void RecordingManager::AcceptConnection(const Host& remote, const Host&, const std::vector<ProxyInfo>*,
                                        const ByteBuffer*) {
  Accept(remote);
}

USocket* RecordingManager::CreateZipperSocket() {
  // Nothing is offered once the count runs out, and each offer uses one.
  if (zipper_sockets_to_offer <= 0) return nullptr;
  --zipper_sockets_to_offer;
  auto* socket = new ManagerSocket(this);
  socket->Create(0);
  v_sockets.push_back(socket);
  return socket;
}

RecordingConnection* RecordingManager::Accept(const Host& peer) {
  auto* connection = new RecordingConnection(m_common_socket, this);
  // The connection is listed before accepting, so it is already in v_connection while Accept runs.
  v_connection.push_back(connection);
  connection->Accept(peer);
  return connection;
}

RecordingConnection* RecordingManager::AcceptOnOwnSocket(const Host& peer) {
  auto* socket = new ManagerSocket(this);
  socket->Create(0);
  v_sockets.push_back(socket);
  auto* connection = new RecordingConnection(socket, this);
  v_connection.push_back(connection);
  connection->Accept(peer);
  return connection;
}
