/*
 * Accepted TCP connections enter ListeningSocket's raw list through OnAccept and OnIncoming. Each
 * ProxySocket reads frames, and its key-and-token frame calls back CheckKey and OnToken. OnToken
 * moves two sockets with equal tokens into a new ProxyConnection and closes the rest. From then
 * on, data and OOB frames from one end are rebuilt and queued on the other. Process drives it all
 * and removes closed pairs and raw sockets that waited too long. Sockets and pairs are held by raw
 * pointer and deleted when removed.
 */
#include "net/ListeningSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/GlobalSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "net/NetLog.h"
#include "net/PortMapper.h"
#include "platform/Clock.h"
#include "platform/RandomSource.h"

// ---------------------------------------------------------------------------
// ProxySocket

ProxySocket::ProxySocket(ListeningSocket* owner) : p_owner(owner) { SetBandwidthLimit(kBandwidthLimit); }

// The token timeout counts from this moment; the pair is cleared, so no frame is relayed until
// SetPair.
void ProxySocket::Attach(int fd, const sockaddr_in& address) {
  TSocket::Attach(fd, address);
  m_accept_time = Now();
  p_pair = nullptr;
}

// Compares whole seconds only: a socket accepted at 100.9 s times out once the clock reads 111.0 s
// (difference 11 > 10).
bool ProxySocket::IsTokenTimedOut() const { return Now().tv_sec - m_accept_time.tv_sec > kTokenTimeoutSeconds; }

void ProxySocket::SetPair(ProxyConnection* pair) {
  p_pair = pair;
  QueueSend(MakeFrame(FrameHeader{FRAME_ESTABLISHED, 0}));
}

// Only key-token, data and OOB bodies are kept for OnMessage; any other frame type has its body
// skipped.
void ProxySocket::OnHeader() {
  ClearReading();
  switch (GetCurrentHeader().type) {
    case FRAME_KEY_TOKEN:
    case FRAME_DATA:
    case FRAME_OOB:
      ReadBody();
      return;
    default:
      SkipBody();
      return;
  }
}

void ProxySocket::OnMessage() {
  ClearReading();
  const u8 type = GetCurrentHeader().type;
  ByteBuffer body = TakeBody();
  if (type == FRAME_KEY_TOKEN) {
    // The key, then the token. A body too short to hold a key holds a
    // wrong one.
    const ByteBuffer key(body.Data(), std::min(body.Size(), ListeningSocket::kKeySize));
    if (p_owner != nullptr && p_owner->CheckKey(key)) {
      // Everything after the first kKeySize bytes is the token; a body of exactly kKeySize bytes
      // gives an empty token.
      m_token.Set(body.Data() + ListeningSocket::kKeySize, body.Size() - ListeningSocket::kKeySize);
      m_has_token = true;
      p_owner->OnToken(this);
    } else {
      Log("Received invalid proxy key, closing socket", 1);
      Close();
    }
    return;
  }
  // Frames of a connection that is not paired yet go nowhere.
  if (p_pair == nullptr) return;
  if (type == FRAME_DATA) {
    // MakeFrame rebuilds a frame from the type and body, so the peer receives the same frame type;
    // OOB goes through the other socket's out-of-band queue instead.
    p_pair->Relay(MakeFrame(type, body), this);
  } else if (type == FRAME_OOB) {
    p_pair->RelayOOB(MakeFrame(type, body), this);
  }
}

// ---------------------------------------------------------------------------
// ProxyConnection

ProxyConnection::ProxyConnection(ListeningSocket* owner, ProxySocket* first, ProxySocket* second)
    : p_owner(owner), v_sockets{first, second} {
  first->SetPair(this);
  second->SetPair(this);
  const timeval now = Now();
  m_stats.m_time = now;
  m_stats.m_first_address = first->GetRemoteAddress();
  m_stats.m_second_address = second->GetRemoteAddress();
  m_created = now;
}

// Deletes both sockets, so they must no longer sit in the ListeningSocket's raw list; OnToken
// clears that list when it forms the pair.
ProxyConnection::~ProxyConnection() {
  for (ProxySocket* socket : v_sockets) {
    socket->Close();
    delete socket;
  }
  v_sockets.clear();
}

bool ProxyConnection::IsConnected() const {
  return v_sockets.size() == 2 && v_sockets[0]->IsOpen() && v_sockets[1]->IsOpen();
}

// Null for a socket that is neither end, which makes Relay and RelayOOB drop the frame.
ProxySocket* ProxyConnection::Other(const ProxySocket* from) const {
  if (v_sockets.size() != 2) return nullptr;
  if (from == v_sockets[0]) return v_sockets[1];
  if (from == v_sockets[1]) return v_sockets[0];
  return nullptr;
}

void ProxyConnection::Relay(const ByteBuffer& frame, const ProxySocket* from) {
  ProxySocket* to = Other(from);
  if (to != nullptr) to->QueueSend(frame);
}

void ProxyConnection::RelayOOB(const ByteBuffer& frame, const ProxySocket* from) {
  ProxySocket* to = Other(from);
  if (to != nullptr) to->QueueOOB(frame);
}

bool ProxyConnection::Process() {
  bool did = false;
  for (ProxySocket* socket : v_sockets) {
    if (socket->Poll() > 0) did = true;
  }
  // Closing rather than deleting: the owner's Process then sees IsConnected false and deletes the
  // pair. With 301 seconds, a pair formed at 1000 closes on the first step at or after 1301.
  if (Now().tv_sec - m_created.tv_sec >= kLifetimeSeconds) {
    for (ProxySocket* socket : v_sockets) socket->Close();
  }
  return did;
}

ProxyStats ProxyConnection::GetStats() {
  if (v_sockets.size() == 2) {
    for (size_t i = 0; i < 2; ++i) {
      m_stats.m_receive_rate[i] = static_cast<u32>(v_sockets[i]->GetReceiveRate());
      m_stats.m_send_rate[i] = static_cast<u32>(v_sockets[i]->GetSendRate());
      // Totals grow by the current rate on each call, so they are sums of the rates seen at each
      // GetStats call.
      m_stats.m_send_total[i] += m_stats.m_send_rate[i];
      m_stats.m_receive_total[i] += m_stats.m_receive_rate[i];
    }
  }
  return m_stats;
}

// ---------------------------------------------------------------------------
// ListeningSocket

ListeningSocket::ListeningSocket() {
  MakeKey();
  m_mapping_time = timeval{};
  // When the setting is on but no mapper is created, mapper is null and the configured port is
  // used instead.
  std::unique_ptr<PortMapper> mapper = GetPublicProxyAutoConfigRouter() ? CreatePortMapper() : nullptr;
  if (mapper != nullptr) {
    for (int port = kRouterFirstPort; port <= kRouterLastPort; ++port) {
      if (Create(static_cast<u16>(port)) != 0) continue;
      const int result = mapper->AddTCPPortRoute(port);
      if (result == PortMapper::kMapped) {
        if (Listen() == 0) {
          // Only a mapped port that also listens sets m_mapping_time, and that is what makes
          // Process renew the mapping later.
          m_mapping_time = Now();
          break;
        }
        Close();
        continue;
      }
      Close();
      // Behind a second NAT, or with no router answering, no other port
      // would fare better.
      if (result == PortMapper::kDualNat || result == PortMapper::kNoRouter) break;
    }
  } else {
    // Without a router to ask, the configured port is used as it is.
    ListenOnConfiguredPort();
  }
  m_stats_time = Now();
}

// Raw sockets are closed and deleted here; each pair's sockets are deleted by its ProxyConnection
// destructor.
ListeningSocket::~ListeningSocket() {
  for (ProxySocket* socket : v_raw) {
    socket->Close();
    delete socket;
  }
  v_raw.clear();
  for (ProxyConnection* pair : v_pairs) delete pair;
  v_pairs.clear();
  m_key.Clear();
  Close();
}

void ListeningSocket::MakeKey() {
  u8 key[kKeySize];
  CurrentRandom().Fill(key, sizeof(key));
  m_key.Set(key, sizeof(key));
}

void ListeningSocket::ListenOnConfiguredPort() {
  const int port = GetPublicProxyPort();
  char text[128];
  // The range is checked before the cast to u16, so a configured 70000 is reported as a bind error
  // rather than wrapping to 4464.
  if (port < 0 || port > 65535 || Create(static_cast<u16>(port)) != 0) {
    std::snprintf(text, sizeof(text), "ERROR binding to port %d", port);
  } else if (Listen() != 0) {
    Close();
    std::snprintf(text, sizeof(text), "ERROR listening on port %d", port);
  } else {
    std::snprintf(text, sizeof(text), "Listening on port %d", port);
  }
  Log(text, 1);
  SetGlobalStatusText(text);
  PostCheckThreadData();
}

i32 ListeningSocket::Create(u16 port) {
  m_port = port;
  return TSocket::Create(port);
}

bool ListeningSocket::CheckKey(const ByteBuffer& key) const {
  if (key == m_key) return true;
  NetLog(1, "Proxy key %s does not match my key %s", ToHexString(key).c_str(), ToHexString(m_key).c_str());
  return false;
}

void ListeningSocket::GetSockets(std::vector<TSocket*>* sockets) {
  sockets->push_back(this);
  for (ProxySocket* socket : v_raw) sockets->push_back(socket);
  for (ProxyConnection* pair : v_pairs) {
    for (size_t i = 0; i < 2; ++i) {
      if (pair->GetSocket(i) != nullptr) sockets->push_back(pair->GetSocket(i));
    }
  }
}

void ListeningSocket::OnAccept() {
  ProxySocket* socket = new ProxySocket(this);
  socket->SetWaitedByOwner(IsWaitedByOwner());
  const int accepted = Accept(socket);
  if (accepted != 1) {
    Log("error accepting incoming connection", 1);
    delete socket;
    // Short of descriptors or memory, the connection stays waiting; any
    // other failure (nothing waits any more, the connection was reset
    // before it was taken) leaves nothing to find again at once.
    if (accepted == -EMFILE || accepted == -ENFILE || accepted == -ENOBUFS || accepted == -ENOMEM) {
      RestAfterFailedAccept();
    }
    return;
  }
  OnIncoming(socket);
}

void ListeningSocket::OnIncoming(ProxySocket* socket) {
  NetLog(1, "Received incoming connection from %s", socket->GetRemoteAddress().ToString().c_str());
  // With 16 raw sockets waiting, a 17th connection is kept only if DropOneWaiting frees a place;
  // while any pair exists, every new connection is refused.
  if (!v_pairs.empty() || (v_raw.size() >= kMaxRawSockets && !DropOneWaiting())) {
    // One pair at a time, and only so many connections waiting for one.
    socket->Close();
    delete socket;
    return;
  }
  // Inserted at the front, so the list runs newest first and DropOneWaiting's backward walk meets
  // the oldest first.
  v_raw.insert(v_raw.begin(), socket);
}

bool ListeningSocket::DropOneWaiting() {
  // A connection that is closed already holds its place for nothing; else
  // the oldest that has not shown the key goes, so that connections which
  // present nothing cannot keep key holders out. One that proved the key
  // keeps its place: it waits for its other end.
  size_t victim = v_raw.size();
  // The walk goes from the back, oldest first. Take [new no-key, mid key, old no-key], all open:
  // it picks index 2. If mid were closed, the walk would reach mid after choosing index 2 and take
  // mid instead.
  for (size_t i = v_raw.size(); i-- > 0;) {
    if (!v_raw[i]->IsOpen()) {
      victim = i;
      break;
    }
    if (victim == v_raw.size() && !v_raw[i]->HasToken()) victim = i;
  }
  if (victim == v_raw.size()) return false;
  ProxySocket* dropped = v_raw[victim];
  NetLog(1,
         "Public proxy: %u connections are already waiting to be paired, so the connection from %s (%s) is dropped "
         "to make room for the new one",
         static_cast<unsigned>(v_raw.size()), dropped->GetRemoteAddress().ToString().c_str(),
         dropped->IsOpen() ? "the oldest that has not presented the key" : "which has already closed");
  dropped->Close();
  delete dropped;
  v_raw.erase(v_raw.begin() + static_cast<std::ptrdiff_t>(victim));
  return true;
}

void ListeningSocket::OnToken(ProxySocket* socket) {
  NetLog(1, "Received token %s", ToHexString(socket->GetToken()).c_str());
  // Only a connection that proved the key and is still open can be the
  // other end; among several, the last one before the presenting connection
  // or else the first one after it.
  size_t mine = v_raw.size();
  size_t match = v_raw.size();
  // For [A, S, B], where A and B both hold S's token: A matches at index 0 and S is found at index
  // 1. The loop stops there, before reaching B, so S is paired with A.
  for (size_t i = 0; i < v_raw.size(); ++i) {
    ProxySocket* other = v_raw[i];
    if (other == socket) {
      mine = i;
    } else if (other->HasToken() && other->IsOpen() && other->GetToken() == socket->GetToken()) {
      match = i;
    }
    if (mine < v_raw.size() && match < v_raw.size()) break;
  }
  if (mine == v_raw.size() || match == v_raw.size()) return;

  ProxySocket* partner = v_raw[match];
  v_pairs.push_back(new ProxyConnection(this, socket, partner));
  NetLog(1, "Added new proxy connection - %u in vector", static_cast<unsigned>(v_pairs.size()));
  // Every other raw socket is closed, whatever its token, and the list is emptied; the two paired
  // sockets now belong only to the new pair.
  for (ProxySocket* other : v_raw) {
    if (other == socket || other == partner) continue;
    other->Close();
    delete other;
  }
  v_raw.clear();
  ++m_pairings;
}

bool ListeningSocket::Process() {
  bool did = Poll() > 0;
  const u64 pairings = m_pairings;
  for (size_t i = 0; i < v_raw.size(); ++i) {
    if (v_raw[i]->Poll() > 0) did = true;
    // A pairing emptied the raw list under this walk.
    if (m_pairings != pairings) break;
  }

  for (size_t i = 0; i < v_pairs.size();) {
    if (v_pairs[i]->Process()) did = true;
    if (v_pairs[i]->IsConnected()) {
      ++i;
      continue;
    }
    delete v_pairs[i];
    v_pairs.erase(v_pairs.begin() + static_cast<std::ptrdiff_t>(i));
    NetLog(1, "Removed closed proxy connection - %u remaining", static_cast<unsigned>(v_pairs.size()));
  }

  for (size_t i = 0; i < v_raw.size();) {
    if (!v_raw[i]->IsTokenTimedOut()) {
      ++i;
      continue;
    }
    const std::string from = v_raw[i]->GetRemoteAddress().ToString();
    v_raw[i]->Close();
    delete v_raw[i];
    v_raw.erase(v_raw.begin() + static_cast<std::ptrdiff_t>(i));
    NetLog(1, "Removed timed out raw proxy socket from %s - %lu remaining", from.c_str(),
           static_cast<unsigned long>(v_raw.size()));
  }

  const timeval now = Now();
  // Runs when the whole-second value changes, so at most once per second of clock time.
  if (now.tv_sec != m_stats_time.tv_sec) {
    m_stats_time = now;
    CollectStats();
  }

  // A zero m_mapping_time means no router mapping was made. Otherwise, with 3591 seconds, a
  // mapping made at 5000 is renewed at 8591, and each renewal restarts the count, whatever its
  // result.
  if ((m_mapping_time.tv_sec != 0 || m_mapping_time.tv_usec != 0) &&
      now.tv_sec - m_mapping_time.tv_sec >= kRemapSeconds) {
    m_mapping_time = now;
    std::unique_ptr<PortMapper> mapper = CreatePortMapper();
    if (mapper != nullptr) mapper->AddTCPPortRoute(static_cast<int>(m_port));
  }
  return did;
}

std::vector<ProxyStats> ListeningSocket::CollectStats() {
  std::vector<ProxyStats> stats;
  stats.reserve(v_pairs.size());
  for (ProxyConnection* pair : v_pairs) stats.push_back(pair->GetStats());
  return stats;
}
