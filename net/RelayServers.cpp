#include "net/RelayServers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/GlobalSettings.h"
#include "foundation/Utilities.h"
#include "net/NetLog.h"
#include "net/SocketApi.h"
#include "platform/Clock.h"

namespace {

// One name still to look up, for the slot of the first or second server.
struct PendingName {
  int slot = 0;
  RelayServerEndpoint endpoint;
};

struct Lookups {
  // Held only for moments, never across a lookup.
  std::mutex lock;
  std::condition_variable idle;
  Address servers[2];
  bool running = false;
  // Bumped by a reset: a lookup started before it keeps nothing.
  u64 generation = 0;
  // The last lookup that failed: when it ended and the back-off then.
  bool failed = false;
  timeval failed_end{};
  i32 back_off_ms = 0;
  // Bumped whenever a lookup adds an Address; read without the lock.
  std::atomic<u64> changes{0};
};

// Never destroyed: a lookup thread may outlive the program's statics.
Lookups& State() {
  static auto* state = new Lookups;
  return *state;
}

// A dotted address as it stands; ip in host order.
bool ParseDotted(const std::string& host, u32* ip) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  *ip = ntohl(address.s_addr);
  return true;
}

// The lookup thread: each name in turn, outside the lock.
void LookUp(std::vector<PendingName> names, u64 generation) {
  Lookups& state = State();
  bool all = true;
  for (const PendingName& name : names) {
    u32 resolved = 0;
    const bool ok = CurrentSocketApi().Resolve(name.endpoint.host.c_str(), &resolved);
    if (!ok) {
      NetLog(1, "Could not resolve relay server %s; trying again later", name.endpoint.host.c_str());
      all = false;
    }
    std::lock_guard<std::mutex> hold(state.lock);
    if (ok && state.generation == generation) {
      const Address address(ntohl(resolved), name.endpoint.port);
      if (!address.Equals(state.servers[name.slot])) {
        state.servers[name.slot] = address;
        state.changes.fetch_add(1);
      }
    }
  }
  // Read before the lock: the clock is the process's, and the back-off runs
  // from the moment the name service gave up.
  const timeval end = Now();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.generation == generation) {
    if (all) {
      state.failed = false;
      state.back_off_ms = 0;
    } else {
      state.failed = true;
      state.failed_end = end;
      state.back_off_ms = state.back_off_ms == 0 ? kFirstLookupBackOffMs
                                                 : std::min(kMaxLookupBackOffMs, state.back_off_ms * 2);
    }
  }
  state.running = false;
  state.idle.notify_all();
}

}  // namespace

RelayServerAddresses GetRelayServerAddresses() {
  Lookups& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  RelayServerAddresses result;
  if (state.servers[0].IsEmpty() || state.servers[1].IsEmpty()) {
    const auto endpoints = GetRelayServers(&result.problem);
    if (!endpoints) return result;
    std::vector<PendingName> names;
    for (int i = 0; i < 2; ++i) {
      if (!state.servers[i].IsEmpty()) continue;
      const RelayServerEndpoint& endpoint = (*endpoints)[i];
      u32 ip = 0;
      if (ParseDotted(endpoint.host, &ip)) {
        state.servers[i] = Address(ip, endpoint.port);
      } else {
        names.push_back(PendingName{i, endpoint});
      }
    }
    const timeval now = Now();
    const bool backing_off = state.failed && ElapsedMs(now, state.failed_end) < state.back_off_ms;
    if (!names.empty() && !state.running && !backing_off) {
      state.running = true;
      try {
        std::thread(LookUp, std::move(names), state.generation).detach();
      } catch (const std::system_error&) {
        // No thread to be had: counted as a failed lookup.
        state.running = false;
        state.failed = true;
        state.failed_end = now;
        state.back_off_ms = kFirstLookupBackOffMs;
      }
    }
  }
  result.configured = true;
  result.servers[0] = state.servers[0];
  result.servers[1] = state.servers[1];
  return result;
}

u64 GetRelayServerAddressesGeneration() { return State().changes.load(); }

bool IsRelayServerLookupRunning() {
  Lookups& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.running;
}

void WaitForRelayServerLookupForTesting() {
  Lookups& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  state.idle.wait(hold, [&state] { return !state.running; });
}

void ResetRelayServerAddressesForTesting() {
  Lookups& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  state.idle.wait(hold, [&state] { return !state.running; });
  ++state.generation;
  state.servers[0].Clear();
  state.servers[1].Clear();
  state.failed = false;
  state.back_off_ms = 0;
}
