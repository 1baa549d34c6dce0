// CountingLink: the benchmarks' end of a peer or proxy link, which counts the
// messages and bytes it is handed and does nothing else with them.
#pragma once

#include <memory>

#include "net/ClientConnection.h"
#include "net/ClientProxySocket.h"

class CountingLink final : public ClientConnection {
 public:
  // Without a socket and manager it serves as the owner of a proxy link.
  explicit CountingLink(USocket* socket = nullptr, ConnectionManager* manager = nullptr)
      : ClientConnection(socket, manager) {}
  void RequestServerConnect(USocket*, const Host&, i32) override {}
  void OnOutgoingConnectResult(bool) override {}
  void OnConnectResult(bool) override {}
  void OnClosing() override {}
  void OnMessage(ByteBuffer message) override {
    ++messages;
    bytes += message.Size();
  }
  void OnRawMessage(ByteBuffer) override {}
  TSocket* GetStreamSocket() override { return proxy_link.get(); }

  u64 messages = 0;
  u64 bytes = 0;
  // A proxy link the link carries, if given one; its manager waits on it.
  std::unique_ptr<ClientProxySocket> proxy_link;
};
