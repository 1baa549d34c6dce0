#include "net/ClientConnection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "foundation/BigEndian.h"
#include "foundation/GlobalSettings.h"
#include "foundation/Utilities.h"
#include "net/ConnectionManager.h"
#include "net/NetLog.h"
#include "net/RelayConnection.h"
#include "net/USocket.h"
#include "platform/Clock.h"

namespace {

constexpr i32 kTries = 30;
constexpr i32 kZipperTries = 10;
constexpr i32 kRetrySpacingMs = 1000;
constexpr i32 kZipperSpacingMs = 3000;
constexpr i32 kReceiveTimeoutMs = 60000;
constexpr i32 kKeepAliveAfterMs = 5000;
constexpr i32 kGapReportSpacingMs = 1001;
constexpr u32 kMaxQueueGrowth = 100;
constexpr u8 kRelayZipperProbe = 34;
constexpr u32 kRelayHeaderSize = 49;

bool IsDue(const timeval& retry_time, const timeval& now) {
  return retry_time.tv_sec == 0 || ElapsedMs(now, retry_time) >= kRetrySpacingMs;
}

const timeval& Later(const timeval& a, const timeval& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec ? a : b;
  return a.tv_usec >= b.tv_usec ? a : b;
}

}  // namespace

ClientConnection::ClientConnection(USocket* socket, ConnectionManager* manager)
    : Connection(socket), m_manager(manager) {}

ClientConnection::~ClientConnection() = default;

u32 ClientConnection::GetLocalType() const {
  if (m_manager == nullptr || m_manager->m_server == nullptr) return 0;
  return m_manager->m_server->GetLocalHost().GetNPATType();
}

USocket* ClientConnection::GetCommonSocket() const {
  return m_manager != nullptr ? m_manager->m_common_socket : nullptr;
}

void ClientConnection::CountTry(const timeval& now) {
  --m_retries;
  m_retry_time = now;
}

void ClientConnection::TakeFrom(const Host& from) { m_remote.Update(from, false); }

void ClientConnection::QueueDatagram(const u8* data, u32 length) {
  if (p_socket != nullptr) p_socket->Send(this, data, length, m_remote);
}

bool ClientConnection::IsOp(const USocket::Packet& packet, u8 op) {
  return packet.m_data.Size() >= kHeaderSize && packet.m_data.Data()[kHeaderSize - 1] == op;
}

bool ClientConnection::IsQueued(u8 op) const {
  if (p_socket == nullptr) return false;
  const std::deque<USocket::Packet>* packets = p_socket->GetQueuedPackets(this);
  if (packets == nullptr) return false;
  return std::any_of(packets->begin(), packets->end(), [op](const USocket::Packet& packet) { return IsOp(packet, op); });
}

// ---------------------------------------------------------------------------
// Packets and the handshake

u32 ClientConnection::InitHeader(u8* buffer, u8 op) const {
  std::memset(buffer, 0, kHeaderSize);
  if (m_manager != nullptr) {
    m_manager->m_account_key.Read(buffer, 20, 0);
  }
  Address local;
  if (USocket* common = GetCommonSocket()) local = common->GetLocalAddress();
  local.Serialize(buffer + 20);
  buffer[28] = op;
  return kHeaderSize;
}

void ClientConnection::SendOp(u8 op, bool zipper, i32 n, bool now) {
  if (p_socket == nullptr) return;
  u8 buffer[kHeaderSize];
  InitHeader(buffer, op);
  if (now) {
    p_socket->SendNow(buffer, kHeaderSize, m_remote);
  } else if (zipper) {
    p_socket->SendZipper(this, buffer, kHeaderSize, m_remote, n);
  } else {
    p_socket->Send(this, buffer, kHeaderSize, m_remote);
  }
}

void ClientConnection::SendSyn(i32 n) {
  if (p_socket == nullptr || IsQueued(OP_SYN)) return;
  u8 buffer[kHeaderSize + 20];
  InitHeader(buffer, OP_SYN);
  std::memset(buffer + kHeaderSize, 0, 20);
  if (m_manager != nullptr) m_manager->m_alt_account_hash.Read(buffer + kHeaderSize, 20, 0);
  if (m_remote.IsPortRemapped()) {
    p_socket->SendZipper(this, buffer, sizeof(buffer), m_remote, n);
  } else {
    p_socket->Send(this, buffer, sizeof(buffer), m_remote);
  }
}

void ClientConnection::SendPierce(i32 n) {
  // A try whose last burst (up to 1024 datagrams) still waits in the socket
  // adds nothing: the uplink is still carrying pierces, and a burst on top
  // of one would only grow the queue on an uplink slower than the bursts.
  // On a fast uplink a burst has always left by the next try.
  if (IsQueued(OP_PIERCE)) return;
  const bool zipper =
      m_remote.GetNPATType() == 255 ? m_remote.IsPortRemapped() : GetLocalType() == 2;
  SendOp(OP_PIERCE, zipper, n, false);
}

void ClientConnection::SendZipperPackets() {
  if (m_manager == nullptr) return;
  USocket* sockets[5];
  for (USocket*& socket : sockets) socket = m_manager->CreateZipperSocket();

  RelayConnection* relay = m_manager->m_server;
  u8 probe[kRelayHeaderSize + Host::kWireSize + 4] = {};
  u32 probe_length = 0;
  if (relay != nullptr) {
    probe_length = relay->InitHeader(probe, kRelayZipperProbe, nullptr);
    if (probe_length != kRelayHeaderSize) probe_length = 0;  // not a header this code can extend
  }
  if (probe_length != 0) probe_length += m_remote.Serialize(probe + probe_length);
  u8 syn[kHeaderSize];
  InitHeader(syn, OP_SYN);

  for (int i = 0; i < 5; ++i) {
    if (sockets[i] == nullptr) continue;
    if (i % 2 == 1) {
      sockets[i]->SendNow(syn, kHeaderSize, m_remote);
    } else if (probe_length != 0) {
      PutBigEndian32(probe + probe_length, static_cast<u32>(i / 2));
      sockets[i]->SendNow(probe, probe_length + 4, Host(relay->m_remote.GetActiveAddress().GetSockAddr()));
    }
  }
}

void ClientConnection::Accept(const Host& peer) {
  Log("ClientConnection::Accept() - m_connect_state=PIERCING", 1);
  m_remote = peer;
  m_connect_state = PIERCING;
  m_retries = kTries;
  m_retry_time = timeval{};
}

void ClientConnection::Close() {
  Log("ClientConnection::Close()", 1);
  if (m_connect_state == CONNECTED) SendFin();
  m_connect_state = CLOSED;
}

void ClientConnection::SendDatagram(const ByteBuffer& data) {
  if (data.Size() > kMaxRawData) {
    NetLog(1, "ClientConnection::SendDatagram() - %u bytes do not fit one datagram", data.Size());
    return;
  }
  u8 buffer[kMaxDatagram];
  InitHeader(buffer, OP_RAW_DATA);
  if (data.Size() > 0) std::memcpy(buffer + kHeaderSize, data.Data(), data.Size());
  if (p_socket == nullptr) return;
  p_socket->SendUnreliable(this, buffer, kHeaderSize + data.Size(), m_remote, kMaxWaitingRawBytes);
}

void ClientConnection::Connect(const Host& peer, i32 retries) {
  m_remote = peer;
  m_retries = retries;
  m_retry_time = Now();
  if (peer.GetNPATType() == 255) {
    m_connect_state = SENDING_SYN;
    return;
  }
  m_connect_state = SENDING_CONNECT_REQUEST;
  const u32 local = GetLocalType();
  if (local == 3 && !peer.IsInternal()) {
    if (peer.GetNPATType() == 2) {
      RequestServerConnect(p_socket, peer, 1);
      SendSyn(retries);
    } else {
      RequestServerConnect(GetCommonSocket(), peer, -1);
    }
    return;
  }
  USocket* socket = p_socket;
  i32 port = 0;
  if (local == 1 && !peer.IsInternal() && p_socket != nullptr) {
    port = p_socket->GetLocalPort();
    socket = GetCommonSocket();
  }
  RequestServerConnect(socket, peer, port);
  if (peer.IsInternal() || peer.GetNPATType() == 2) SendSyn(retries);
}

bool ClientConnection::OnConnectResponse(const Host& peer) {
  if (m_connect_state != SENDING_CONNECT_REQUEST || !m_remote.Update(peer, false)) return false;
  if (GetLocalType() == 3) {
    Log("State is now sending zipper packets", 1);
    m_connect_state = SENDING_ZIPPER_PACKETS;
    m_retries = kZipperTries;
    m_retry_time = Now();
    SendZipperPackets();
  } else {
    m_connect_state = SENDING_SYN;
    m_retries = kTries;
    m_retry_time = Now();
    SendSyn(kTries);
  }
  return true;
}

bool ClientConnection::OnReceive(Host from, const u8* data, u32 length, USocket* socket) {
  // Only a datagram this link takes may move its peer's address; the
  // verdict here adopts nothing.
  if (!m_remote.Update(from, true)) return false;
  m_last_receive = Now();
  if (length == 0 || data == nullptr) {
    Log("ClientConnection::OnReceive() - ERROR - buf.remaining() == 0", 1);
    return false;
  }
  const u8 op = data[0];
  const u8* payload = data + 1;
  const u32 count = length - 1;

  switch (op) {
    case OP_PIERCE:
      Log("OP_PIERCE", 1);
      NetLog(1, "received pierce from %s common socket is %p my socket is %p and the received socket is %p",
             from.ToString().c_str(), static_cast<void*>(GetCommonSocket()), static_cast<void*>(p_socket),
             static_cast<void*>(socket));
      TakeFrom(from);
      if (m_connect_state == SENDING_ZIPPER_PACKETS) {
        p_socket = socket;
        m_connect_state = SENDING_SYN;
      }
      return true;

    case OP_SYN: {
      Log("OP_SYN", 1);
      if (m_connect_state != PIERCING) return false;
      // A SYN with no payload at all is an outgoing peer's zipper probe, not
      // an answer to our pierce: it proves nothing, so it must not fail a
      // handshake that the peer's real SYN may still complete.
      if (count == 0) return false;
      if (count < 20) {
        Log("OP_SYN does not include alt account hash", 1);
        OnConnectResult(false);
        return false;
      }
      const ByteBuffer* proof = m_manager != nullptr ? &m_manager->m_alt_account_hash : nullptr;
      if (proof == nullptr || proof->Size() != 20 || std::memcmp(payload, proof->Data(), 20) != 0) {
        Log("OP_SYN alt account hash is incorrect", 1);
        OnConnectResult(false);
        return false;
      }
      TakeFrom(from);
      // The peer's SYN came through: pierces still waiting to leave open
      // nothing more, and on a slow uplink would only hold the SYN_ACK back
      // (on a fast one they have always left by now).
      if (p_socket != nullptr) {
        p_socket->DropQueued(this, [](const USocket::Packet& packet) { return IsOp(packet, OP_PIERCE); });
      }
      m_connect_state = SENDING_SYN_ACK;
      m_retries = kTries;
      m_retry_time = timeval{};
      return true;
    }

    case OP_SYN_ACK:
      Log("OP_SYN_ACK", 1);
      if (m_connect_state != SENDING_CONNECT_REQUEST && m_connect_state != SENDING_SYN) return false;
      TakeFrom(from);
      SendAck();
      m_connect_state = CONNECTED;
      OnOutgoingConnectResult(true);
      return true;

    case OP_ACK:
      Log("OP_ACK", 1);
      if (m_connect_state != SENDING_SYN_ACK) return false;
      TakeFrom(from);
      m_connect_state = CONNECTED;
      m_retries = kTries;
      m_retry_time = timeval{};
      OnConnectResult(true);
      return true;

    case OP_FIN:
      if (m_connect_state != CONNECTED) return false;
      Log("OP_FIN", 1);
      TakeFrom(from);
      OnClosing();
      return true;

    case OP_SEND_MSG_REQUEST:
      return OnSendMsgRequest(from, payload, count);
    case OP_GAP_REPORT:
      return OnGapReport(from, payload, count);
    case OP_CHUNK_DATA:
      return OnChunkData(from, payload, count);
    case OP_DONE:
      return OnDone(from, payload, count);

    case OP_RAW_DATA:
      if (m_connect_state != CONNECTED) return false;
      TakeFrom(from);
      OnRawMessage(ByteBuffer(payload, count));
      return true;

    default:
      // OP_KEEP_ALIVE and anything unknown: only the receive time counts.
      TakeFrom(from);
      return true;
  }
}

void ClientConnection::Process() {
  if (std::exchange(m_queue_full, false) && m_connect_state == CONNECTED) {
    // The socket cannot send as fast as this link queues: a peer that keeps
    // asking over a slow or blocked uplink. The link is given up rather than
    // left to grow. Before the link is up only its own handshake waits,
    // which no peer can make grow (and a proxy may be carrying the viewer
    // meanwhile): there a datagram past the bound is only dropped.
    NetSay("closing the link with %s: more than %u datagrams wait to leave for it", m_remote.ToString().c_str(),
           static_cast<unsigned>(USocket::kMaxQueuedPerConnection));
    Close();
    return;
  }
  const timeval now = Now();
  switch (m_connect_state) {
    case PIERCING:
      if (m_retries <= 0) {
        OnConnectResult(false);
        return;
      }
      if (!IsDue(m_retry_time, now)) return;
      if (IsPortRangeSet()) {
        // The ports are forwarded to this side: the peer's SYN needs no
        // hole; only the tries are counted.
      } else if (m_remote.GetExternal().GetPort() == 0) {
        Log("the remote host's port is 0 so we are waiting for the server to let us know its port", 1);
      } else {
        SendPierce(m_retries);
        NetLog(1, "sending pierce to %s", m_remote.ToString().c_str());
      }
      CountTry(now);
      return;

    case SENDING_SYN_ACK:
      if (m_retries <= 0) {
        OnConnectResult(false);
        return;
      }
      if (IsDue(m_retry_time, now)) {
        CountTry(now);
        SendSynAck();
      }
      return;

    case CONNECTED:
      if (ElapsedMs(now, m_last_receive) >= kReceiveTimeoutMs) {
        Log("CONNECTION TIMED OUT - OnClosing ...", 1);
        OnClosing();
        return;
      }
      // A keep-alive is only worth queuing when nothing of this link waits
      // in the socket: whatever waits stamps the send time when it leaves,
      // and a stalled socket must not collect one keep-alive per step.
      if (ElapsedMs(now, m_last_send) >= kKeepAliveAfterMs && p_socket != nullptr &&
          p_socket->GetQueuedCount(this) <= 0) {
        SendKeepAlive();
      }
      ProcessMessages(now);
      return;

    case SENDING_CONNECT_REQUEST: {
      if (m_retries <= 0) {
        Log("SENDING_CONNECT_REQUEST timed out - closing connection", 1);
        OnOutgoingConnectResult(false);
        return;
      }
      if (!IsDue(m_retry_time, now)) return;
      const u32 local = GetLocalType();
      if (local == 3) {
        RequestServerConnect(GetCommonSocket(), m_remote, -1);
      } else if (local == 1) {
        RequestServerConnect(GetCommonSocket(), m_remote, p_socket != nullptr ? p_socket->GetLocalPort() : 0);
      } else {
        RequestServerConnect(p_socket, m_remote, 0);
      }
      if (m_remote.IsInternal() || m_remote.GetNPATType() == 2) SendSyn(m_retries);
      CountTry(now);
      return;
    }

    case SENDING_ZIPPER_PACKETS:
      if (m_retries <= 0) {
        Log("Sending Zipper packets FAILED", 1);
        OnOutgoingConnectResult(false);
        return;
      }
      if (ElapsedMs(now, m_retry_time) >= kZipperSpacingMs) {
        NetLog(1, "Re-trying sending zipper packets to %s", m_remote.ToString().c_str());
        SendZipperPackets();
        CountTry(now);
      }
      return;

    case SENDING_SYN:
      if (m_retries <= 0) {
        Log("Connect SYN FAILED", 1);
        OnOutgoingConnectResult(false);
        return;
      }
      if (IsDue(m_retry_time, now)) {
        SendSyn(m_retries);
        CountTry(now);
      }
      return;

    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Reliable messages

u32 ClientConnection::GetChunkCount(u32 length) {
  return static_cast<u32>(std::ceil(static_cast<double>(length) * (1.0 / 1024.0)));
}

u32 ClientConnection::GetChunkLength(u32 length, u32 index) {
  const u64 start = static_cast<u64>(index) * kChunkSize;
  if (start >= length) return 0;
  return static_cast<u32>(std::min<u64>(length - start, kChunkSize));
}

u32 ClientConnection::ReadChunk(u8* out, const ByteBuffer& message, u32 index) {
  const u32 size = GetChunkLength(message.Size(), index);
  if (size > 0) std::memcpy(out, message.Data() + static_cast<size_t>(index) * kChunkSize, size);
  return size;
}

u32 ClientConnection::NextMessageNumber() {
  m_send_number = m_send_number >= 0x7FFFFFFFu ? 1 : m_send_number + 1;
  return m_send_number;
}

u32 ClientConnection::GetBytesLeftToSend() const {
  if (!IsSending()) return 0;
  const u64 done = static_cast<u64>(m_highest_chunk_sent) * kChunkSize + 1;
  return done >= m_send_buf.Size() ? 0 : static_cast<u32>(m_send_buf.Size() - done);
}

u32 ClientConnection::GetBytesReceived() const {
  u32 total = 0;
  for (u32 i = 0; i < m_recv_chunks.Size(); ++i) {
    if (m_recv_chunks.Data()[i] != 0) total += GetChunkLength(m_recv_buf.Size(), i);
  }
  return total;
}

u32 ClientConnection::TakeBytesReceived() { return std::exchange(m_bytes_received, 0); }

u32 ClientConnection::TakeBytesSent() { return std::exchange(m_bytes_sent, 0); }

void ClientConnection::SendMessage(const ByteBuffer& message) {
  // A message without bytes has no chunks, so no report could ever show it
  // complete and both directions would stall behind it.
  if (message.Size() == 0) {
    Log("ClientConnection::SendMessage() - refusing an empty message", 1);
    return;
  }
  if (IsSending()) {
    m_send_queue.push_back(message);
    return;
  }
  const u32 number = NextMessageNumber();
  m_send_buf = message;
  m_sent_chunks = ByteBuffer(GetChunkCount(message.Size()));
  m_resent_count = 0;
  ComputeSha1WithNumber(m_send_hash, m_send_buf.Data(), m_send_buf.Size(), number);
  m_send_state = REQUEST_SENT;
  m_retries = kTries;
  m_retry_time = timeval{};
  SendMsgRequest();
  m_retry_time = Now();
}

void ClientConnection::SendMsgRequest() {
  u8 buffer[kHeaderSize + 28];
  InitHeader(buffer, OP_SEND_MSG_REQUEST);
  PutBigEndian32(buffer + 29, m_send_buf.Size());
  std::memcpy(buffer + 33, m_send_hash, 20);
  PutBigEndian32(buffer + 53, m_send_number);
  QueueDatagram(buffer, sizeof(buffer));
}

std::vector<ChunkRange> ClientConnection::GetChunkRanges(i32 max) const {
  std::vector<ChunkRange> ranges;
  const u8* flags = m_recv_chunks.Data();
  const u32 count = m_recv_chunks.Size();
  u32 i = 0;
  while (i < count) {
    if (flags[i] == 0) {
      ++i;
      continue;
    }
    ChunkRange range;
    range.first = i;
    while (i < count && flags[i] != 0) ++i;
    range.last = i - 1;
    ranges.push_back(range);
    if (max > 0 && ranges.size() >= static_cast<size_t>(max)) break;
  }
  return ranges;
}

u32 ClientConnection::SendGapReport() {
  m_last_gap_report = Now();
  Log("gonna get chunk ranges", 2);
  const std::vector<ChunkRange> ranges = GetChunkRanges(kMaxReportRanges);
  Log("got chunk ranges", 2);
  u8 buffer[kHeaderSize + 24 + 8 * kMaxReportRanges];
  Log("gonna init header", 2);
  InitHeader(buffer, OP_GAP_REPORT);
  std::memcpy(buffer + 29, m_recv_hash, 20);
  PutBigEndian32(buffer + 49, static_cast<u32>(ranges.size()));
  u32 offset = 53;
  for (const ChunkRange& range : ranges) {
    PutBigEndian32(buffer + offset, range.first);
    PutBigEndian32(buffer + offset + 4, range.last);
    offset += 8;
  }
  QueueDatagram(buffer, offset);
  return static_cast<u32>(ranges.size());
}

void ClientConnection::SendChunkData(u32 index) {
  Log("SendChunkData - begin", 2);
  if (index >= m_sent_chunks.Size()) return;
  m_highest_chunk_sent = std::max(m_highest_chunk_sent, index);
  if (m_sent_chunks.Data()[index] != 0) {
    ++m_resent_count;
  } else {
    m_sent_chunks.Data()[index] = 1;
  }
  u8 buffer[kHeaderSize + 24 + kChunkSize];
  InitHeader(buffer, OP_CHUNK_DATA);
  std::memcpy(buffer + 29, m_send_hash, 20);
  PutBigEndian32(buffer + 49, index);
  const u32 size = ReadChunk(buffer + 53, m_send_buf, index);
  QueueDatagram(buffer, 53 + size);
  Log("SendChunkData - end", 2);
}

void ClientConnection::SendDone() {
  u8 buffer[kHeaderSize + 20];
  InitHeader(buffer, OP_DONE);
  std::memcpy(buffer + 29, m_send_hash, 20);
  QueueDatagram(buffer, sizeof(buffer));
}

bool ClientConnection::StoreChunk(const u8* bytes, u32 count, u32 index) {
  if (m_receiving != 1 || m_recv_buf.Data() == nullptr) return false;
  if (index >= m_recv_chunks.Size() || count == 0) return false;
  const u64 start = static_cast<u64>(index) * kChunkSize;
  if (start + count > m_recv_buf.Size()) return false;
  if (m_recv_chunks.Data()[index] != 0) return false;
  m_recv_chunks.Data()[index] = 1;
  ++m_chunks_held;
  m_bytes_received += count;
  std::memcpy(m_recv_buf.Data() + start, bytes, count);
  return true;
}

void ClientConnection::ProcessMessages(const timeval& now) {
  if (m_send_state == REQUEST_SENT) {
    if (m_retries <= 0) {
      Log("ERROR - Connect SEND MSG REQUEST TIMED OUT", 1);
      OnClosing();
      return;
    }
    if (IsDue(m_retry_time, now)) {
      CountTry(now);
      SendMsgRequest();
    }
  }
  if (m_receiving == 1) {
    const timeval& since =
        m_last_chunk_time.tv_sec != 0 ? Later(m_last_gap_report, m_last_chunk_time) : m_last_gap_report;
    if (ElapsedMs(now, since) >= kGapReportSpacingMs) {
      // Reports wait while this link's queue keeps growing, so a congested
      // socket is not loaded with more of them; they resume as soon as the
      // queue stops growing between two checks.
      const i32 queued = p_socket != nullptr ? p_socket->GetQueuedCount(this) : -1;
      bool hold = false;
      if (queued > m_last_queued) {
        ++m_queue_growth;
        m_last_queued = queued;
        hold = m_queue_growth > kMaxQueueGrowth;
      } else {
        m_queue_growth = 0;
        m_last_queued = queued;
      }
      if (!hold) SendGapReport();
    }
  }
}

bool ClientConnection::OnSendMsgRequest(const Host& from, const u8* payload, u32 count) {
  if (m_connect_state != CONNECTED) {
    Log("NOT CONNECTED", 1);
    return false;
  }
  if (count < 28) return false;  // length, hash, number
  const u32 length = GetBigEndian32(payload);
  const u8* hash = payload + 4;
  const u32 number = GetBigEndian32(payload + 24);
  const bool accepted = number == 0 || static_cast<i32>(number) > m_last_recv_number ||
                        (number == 1 && m_last_recv_number == 0x7FFFFFFF);
  if (!accepted) {
    TakeFrom(from);  // a repeat of a request already accepted
    return true;
  }
  // Refused before anything is reserved: an empty message can never
  // complete, and a peer must not make this side reserve any size it names.
  if (length == 0 || length > kMaxMessageLength) {
    NetLog(1, "ClientConnection - refusing a message request of %u bytes", length);
    return false;
  }
  TakeFrom(from);
  m_last_recv_number = static_cast<i32>(number);
  if (m_recv_buf.Data() != nullptr) {
    Log("WARNING in ClientConnection:OnReceive(OP_SEND_MSG_REQUEST) - m_recv_buf != null", 1);
    if (std::memcmp(hash, m_recv_hash, 20) == 0) {
      SendGapReport();
    } else {
      Log("Hashes not equal (hash != m_recv_hash)", 1);
    }
    return true;
  }
  m_receiving = 1;
  m_recv_buf = ByteBuffer(length);
  std::memcpy(m_recv_hash, hash, 20);
  m_recv_chunks = ByteBuffer(GetChunkCount(length));
  m_chunks_held = 0;
  SendGapReport();
  return true;
}

void ClientConnection::FinishSending() {
  SendDone();
  Log("m_send_state=SendState.IDLE (Sending OP_DONE)", 1);
  m_send_state = IDLE;
  m_bytes_sent += m_send_buf.Size();
  m_send_buf.Clear();
  m_sent_chunks.Clear();
  m_highest_chunk_sent = 0;
  if (!m_send_queue.empty()) {
    ByteBuffer next = std::move(m_send_queue.front());
    m_send_queue.pop_front();
    SendMessage(next);
    return;
  }
  OnSendIdle();
}

bool ClientConnection::OnGapReport(const Host& from, const u8* payload, u32 count) {
  if (m_connect_state != CONNECTED) {
    Log("ERROR - OP_GAP_REPORT - Not Connected", 1);
    return false;
  }
  if (count < 24) return false;  // hash, range count
  if (std::memcmp(payload, m_send_hash, 20) != 0) {
    NetLog(1, "ERROR - OP_GAP_REPORT - Hash Mismatch - Expecting %s Received %s",
           ToHexString(m_send_hash, 20).c_str(), ToHexString(payload, 20).c_str());
    return false;
  }
  TakeFrom(from);
  if (m_send_state == IDLE) {
    NetLog(1, "EXTRANEOUS OP_GAP_REPORT, Sending Done - %s", ToHexString(payload, 20).c_str());
    // One answer waiting to leave is enough, however often the peer asks.
    if (!IsQueued(OP_DONE)) SendDone();
    return true;
  }
  if (m_send_state == REQUEST_SENT) m_send_state = SENDING_CHUNKS;

  // Only as many ranges as the datagram holds.
  const u32 announced = GetBigEndian32(payload + 20);
  const u32 n = std::min(announced, (count - 24) / 8);
  const u8* ranges = payload + 24;
  const auto first = [&](u32 r) { return GetBigEndian32(ranges + 8 * r); };
  const auto last = [&](u32 r) { return GetBigEndian32(ranges + 8 * r + 4); };
  const u32 chunks = GetChunkCount(m_send_buf.Size());

  if (n == 1 && first(0) == 0 && last(0) == chunks - 1) {
    FinishSending();
    return true;
  }

  // While chunks of the last window still wait in the socket, a report
  // releases nothing new: a peer that reports faster than the socket sends
  // would otherwise pile window upon window into the queue. The first
  // report after they left is answered as usual.
  if (IsQueued(OP_CHUNK_DATA)) {
    Log("OP_GAP_REPORT - the last window still waits to leave", 2);
    return true;
  }

  if (m_resent_count > 0) {
    m_window = std::max<u32>(m_window >= 2 ? m_window - 2 : 0, 8);
  } else {
    m_window = std::min<u32>(m_window + 1, 60);
  }
  m_resent_count = 0;

  u32 sent = 0;
  if (n == 0) {
    Log("RANGES == 0", 2);
    for (u32 c = 0; sent < m_window && c < chunks; ++c, ++sent) SendChunkData(c);
  } else {
    // Walk the chunks, skipping every run the receiver holds. Indexes are
    // 64-bit and bounded by the chunk count, so ranges that reach past the
    // message (or to 0xFFFFFFFF) cannot send or mark anything outside it.
    u64 c = 0;
    u32 r = 0;
    while (sent < m_window && c < chunks) {
      while (r < n && last(r) < c) ++r;  // runs wholly behind c
      while (r < n && first(r) <= c && c <= last(r)) {
        c = static_cast<u64>(last(r)) + 1;
        ++r;
      }
      if (c >= chunks) break;
      SendChunkData(static_cast<u32>(c));
      ++sent;
      ++c;
    }
  }
  NetLog(2, "Resending Chunk Data: %u chunks", sent);
  return true;
}

bool ClientConnection::OnChunkData(const Host& from, const u8* payload, u32 count) {
  Log("Received OP_CHUNK_DATA", 2);
  if (m_connect_state != CONNECTED) {
    Log("ERROR - OP_CHUNK_DATA - Not Connected", 1);
    return false;
  }
  if (count < 24) return false;  // hash, index
  if (std::memcmp(payload, m_recv_hash, 20) != 0) {
    Log("ERROR - OP_CHUNK_DATA - Hash Mismatch", 1);
    return false;
  }
  if (m_recv_buf.Data() == nullptr) {
    TakeFrom(from);  // the message was already delivered
    return true;
  }
  const u32 index = GetBigEndian32(payload + 20);
  const u32 size = count - 24;
  // A chunk must be exactly as long as its place in the message: a short
  // one would be marked held with bytes missing, a long one would overrun.
  if (size == 0 || size != GetChunkLength(m_recv_buf.Size(), index)) {
    NetLog(1, "ERROR - OP_CHUNK_DATA - chunk %u of %u bytes does not fit", index, size);
    return false;
  }
  TakeFrom(from);
  m_last_chunk_time = Now();
  StoreChunk(payload + 24, size, index);
  if (m_chunks_held == m_recv_chunks.Size()) {
    Log("Done - all chunks read", 1);
    SendGapReport();
    ByteBuffer message = std::move(m_recv_buf);
    m_recv_buf.Clear();
    OnMessage(std::move(message));
  }
  return true;
}

bool ClientConnection::OnDone(const Host& from, const u8* payload, u32 count) {
  if (m_connect_state != CONNECTED) {
    Log("ERROR - not connected (OP_DONE)", 1);
    return false;
  }
  if (count < 20) return false;
  if (std::memcmp(payload, m_recv_hash, 20) != 0) {
    NetLog(1, "ERROR - hash mismatch (OP_DONE) %s is WRONG", ToHexString(payload, 20).c_str());
    return false;
  }
  TakeFrom(from);
  m_receiving = 0;
  return true;
}
