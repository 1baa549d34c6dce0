// RelayServers: the two relay servers' Addresses, shared by the relay
// connection of every camera. They come from the "RelayServers" setting; an
// Address that resolved is kept for the life of the process; a name that did
// not resolve stays empty (never a placeholder address).
//
// Names are looked up away from the cameras' threads, so that a silent name
// service never holds capture, recording or viewers: a call only starts a
// lookup and returns what is known. One lookup runs at a time, on a thread of
// its own; a name that did not resolve is asked again after a back-off that
// starts at one ping period and doubles up to kMaxLookupBackOffMs.
#pragma once

#include <string>

#include "foundation/Types.h"
#include "net/Address.h"

struct RelayServerAddresses {
  // "RelayServers" holds two well-formed entries.
  bool configured = false;
  // Why not, when the key is present but malformed ("" when absent).
  std::string problem;
  // The first and the second server; empty while its name has not resolved.
  Address servers[2];
};

// Back-off of the lookups of names that did not resolve, counted from the
// end of the failed lookup: a lookup may itself take as long as the name
// service takes (often some 10 s), and the next one must still wait its
// whole back-off after it.
constexpr i32 kFirstLookupBackOffMs = 10000;
constexpr i32 kMaxLookupBackOffMs = 320000;

// Never waits on the name service. While an Address is still empty the
// settings are read (a dotted address is taken at once) and, when no lookup
// runs and the back-off is over, a lookup of the missing names is started.
RelayServerAddresses GetRelayServerAddresses();

// A count bumped whenever a lookup gave an Address that was not known
// before. Reading it never waits: the relay connections compare it on every
// tick and register with a server as soon as its name resolved, rather than
// at their next ping.
u64 GetRelayServerAddressesGeneration();

// Whether a lookup runs now; never waits. For the way out: a lookup thread
// still waiting on the name service must not hold the process up. A lookup
// counts as running from before the call that starts it returns.
bool IsRelayServerLookupRunning();

// Waits until no lookup runs.
void WaitForRelayServerLookupForTesting();
// Waits for a lookup under way, then forgets every Address and back-off, so
// that the next call reads the settings again.
void ResetRelayServerAddressesForTesting();
