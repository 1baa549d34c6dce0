// ManagerSocket: the common socket of a test's or benchmark's connection
// manager, built the way the camera side builds its own: it reads every
// waiting datagram and hands each, with its sender, to the manager.
#pragma once

#include "net/ConnectionManager.h"
#include "net/USocket.h"

class ManagerSocket : public USocket {
 public:
  explicit ManagerSocket(ConnectionManager* owner) : p_owner(owner) {}
  void OnReadable() override;

 private:
  ConnectionManager* p_owner;
};
