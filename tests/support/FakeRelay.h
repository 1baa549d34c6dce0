// FakeRelay: a relay-server connection for tests. It takes the datagrams that
// come from its relay address (and records them), reports a local Host the
// test chooses, and writes relay headers with a zero session nonce.
#pragma once

#include <vector>

#include "net/RelayConnection.h"

class ConnectionManager;

class FakeRelay final : public RelayConnection {
 public:
  FakeRelay(USocket* socket, ConnectionManager* manager) : RelayConnection(socket), m_manager(manager) {}

  void Process() override { ++process_calls; }
  void OnQueueEmpty() override {}
  bool OnReceive(const Address& from, const u8* data, u32 length) override;
  const Host& GetLocalHost() const override { return local_host; }
  u32 InitHeader(u8* buffer, u8 op, USocket* socket) override;

  Host local_host;
  int process_calls = 0;
  std::vector<std::vector<u8>> received;

 private:
  ConnectionManager* m_manager;
};
