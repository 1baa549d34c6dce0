// RecordingConnection: a peer connection for tests that records every hook
// call (handshake results, losses, messages, raw datagrams) and exposes the
// state that tests check. Like the camera's own, it can close itself when the
// link is lost or the handshake fails.
#pragma once

#include <string>
#include <vector>

#include "net/ClientConnection.h"

class RecordingConnection : public ClientConnection {
 public:
  struct ConnectRequest {
    USocket* socket;
    Host peer;
    i32 port;
  };

  RecordingConnection(USocket* socket, ConnectionManager* manager) : ClientConnection(socket, manager) {}

  void RequestServerConnect(USocket* socket, const Host& peer, i32 port) override {
    connect_requests.push_back(ConnectRequest{socket, peer, port});
  }
  void OnOutgoingConnectResult(bool ok) override { outgoing_results.push_back(ok); }
  void OnConnectResult(bool ok) override {
    connect_results.push_back(ok);
    if (!ok && close_on_failure) Close();
  }
  void OnClosing() override {
    ++closing_calls;
    if (close_on_closing) Close();
  }
  void OnMessage(ByteBuffer message) override {
    messages.emplace_back(message.Data(), message.Data() + message.Size());
  }
  void OnRawMessage(ByteBuffer data) override { raw.emplace_back(data.Data(), data.Data() + data.Size()); }
  void Process() override {
    ++process_calls;
    ClientConnection::Process();
  }

  using ClientConnection::m_last_recv_number;
  using ClientConnection::m_receiving;
  using ClientConnection::m_recv_buf;
  using ClientConnection::m_send_number;
  using ClientConnection::m_window;

  std::vector<ConnectRequest> connect_requests;
  std::vector<bool> outgoing_results;
  std::vector<bool> connect_results;
  int closing_calls = 0;
  int process_calls = 0;
  std::vector<std::vector<u8>> messages;
  std::vector<std::vector<u8>> raw;
  bool close_on_failure = false;
  bool close_on_closing = false;
};
