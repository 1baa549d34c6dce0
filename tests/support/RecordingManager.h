// RecordingManager: a connection manager for tests, built the way the camera
// side builds its own: account keys from a login and password, a common
// socket that hands every datagram it reads to the manager, and a fake relay
// connection. Accepted peers become RecordingConnections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionManager.h"
#include "net/USocket.h"
#include "tests/support/FakeRelay.h"
#include "tests/support/ManagerSocket.h"
#include "tests/support/RecordingConnection.h"

class RecordingManager : public ConnectionManager {
 public:
  // Binds the common socket to port (0: any) on the socket layer in use.
  RecordingManager(const std::string& login, const std::string& password, u16 port = 0);
  ~RecordingManager() override;

  void ConnectToHost(const Host& peer, const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) override;
  void AcceptConnection(const Host& remote, const Host& server, const std::vector<ProxyInfo>* proxies,
                        const ByteBuffer* token) override;
  USocket* CreateZipperSocket() override;

  // Adds a connection on the common socket and accepts peer on it.
  RecordingConnection* Accept(const Host& peer);
  // Adds a connection with a socket of its own (in v_sockets).
  RecordingConnection* AcceptOnOwnSocket(const Host& peer);

  ManagerSocket* Common() { return m_socket.get(); }
  FakeRelay* Relay() { return m_relay.get(); }

  int connect_to_host_calls = 0;
  // Sockets handed out for zipper probes (owned, in v_sockets); 0: none.
  int zipper_sockets_to_offer = 0;

 private:
  std::unique_ptr<ManagerSocket> m_socket;
  std::unique_ptr<FakeRelay> m_relay;
};
