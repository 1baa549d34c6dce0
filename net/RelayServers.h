// RelayServers: the two relay servers' Addresses, shared by the relay
// connection of every camera. They come from the "RelayServers" setting and
// are resolved under one lock: an Address that resolved is kept for the life
// of the process; a name that did not resolve stays empty (never a
// placeholder address) and is tried again by the next call.
#pragma once

#include <string>

#include "net/Address.h"

struct RelayServerAddresses {
  // "RelayServers" holds two well-formed entries.
  bool configured = false;
  // Why not, when the key is present but malformed ("" when absent).
  std::string problem;
  // The first and the second server; empty while its name has not resolved.
  Address servers[2];
};

// The settings are read, and the names resolved, only while an Address is
// still empty; the call then blocks for as long as the name service takes.
RelayServerAddresses GetRelayServerAddresses();

// Forgets every resolved Address, so that the next call reads the settings
// again.
void ResetRelayServerAddressesForTesting();
