#include "net/TSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/BigEndian.h"
#include "foundation/Utilities.h"
#include "net/NetLog.h"
#include "net/StreamSocketApi.h"
#include "platform/Clock.h"

namespace {

constexpr int kListenBacklog = 128;
// A body is first given room for this much; the room doubles as more of
// it arrives, up to the announced length.
constexpr u32 kFirstBodyRoom = 64 * 1024;

bool IsTransient(i64 error) { return error == -EAGAIN || error == -EWOULDBLOCK || error == -EINTR; }

}  // namespace

void FrameHeader::Serialize(u8* out) const {
  out[0] = type;
  PutBigEndian32(out + 1, length);
}

void FrameHeader::Deserialize(const u8* in) {
  type = in[0];
  length = GetBigEndian32(in + 1);
}

ByteBuffer MakeFrame(const FrameHeader& header) {
  u8 bytes[FrameHeader::kWireSize];
  header.Serialize(bytes);
  return ByteBuffer(bytes, sizeof(bytes));
}

ByteBuffer MakeFrame(u8 type, const ByteBuffer& body) {
  ByteBuffer frame = MakeFrame(FrameHeader{type, body.Size()});
  if (body.Size() > 0) frame.Append(body);
  return frame;
}

TSocket::TSocket() { TSocket::Reset(); }

TSocket::~TSocket() { Close(); }

void TSocket::Reset() {
  m_listening = 0;
  m_connecting = 0;
  m_want_write = 0;
  m_reading = 0;
  m_reading_header = 0;
  m_discarding = false;
  m_recv_buffer.Clear();
  m_recv_expected = 0;
  m_recv_position = 0;
  m_bytes_received = 0;
  m_bytes_sent = 0;
  m_oob_bytes = 0;
  m_waiting_for_oob_ok = 0;
  m_send_queue.clear();
  m_queued_acks = 0;
  m_send_offset = 0;
  m_oob_queue.clear();
  m_window_bytes = 0;
  m_kept_fd = -1;
  m_rest_start = timeval{};
  const timeval now = Now();
  m_last_sample = now;
  m_window_start = now;
}

void TSocket::Close() {
  if (m_fd != -1) CurrentStreamSocketApi().CloseDescriptor(m_fd);
  m_fd = -1;
  Reset();
}

i32 TSocket::Create(u16 port) {
  Close();
  StreamSocketApi& api = CurrentStreamSocketApi();
  const int fd = api.OpenStream();
  if (fd < 0) {
    Log("Error creating socket", 1);
    return -1;
  }
  if (api.Bind(fd, port) < 0) {
    Log("Error binding socket", 1);
    api.CloseDescriptor(fd);
    return -1;
  }
  m_fd = fd;
  return 0;
}

void TSocket::Attach(int fd, const sockaddr_in& address) {
  Close();
  if (fd < 0) return;
  if (CurrentStreamSocketApi().SetNonBlocking(fd) < 0) {
    Log("Error making an accepted socket non-blocking", 1);
    CurrentStreamSocketApi().CloseDescriptor(fd);
    return;
  }
  m_fd = fd;
  m_remote_address = address;
}

int TSocket::Listen() {
  if (m_fd == -1) return -EBADF;
  const int result = CurrentStreamSocketApi().Listen(m_fd, kListenBacklog);
  if (result == 0) m_listening = 1;
  return result;
}

int TSocket::Accept(TSocket* into) {
  if (m_fd == -1 || into == nullptr) return 0;
  sockaddr_in peer{};
  const int fd = CurrentStreamSocketApi().Accept(m_fd, &peer);
  if (fd < 0) return fd;
  into->Attach(fd, peer);
  return 1;
}

int TSocket::Connect(const Address& address) {
  if (m_fd == -1) return -EBADF;
  m_connecting = 1;
  m_connect_start = Now();
  m_remote_address = address.GetSockAddr();
  const int result = CurrentStreamSocketApi().Connect(m_fd, m_remote_address);
  if (result < 0 && result != -EINPROGRESS && result != -EINTR) {
    // Failed at once: there is nothing to wait for.
    m_connecting = 0;
    OnConnect(-result);
  }
  return result;
}

void TSocket::QueueSend(ByteBuffer frame) {
  m_want_write = 1;
  m_send_queue.push_back(Outgoing{std::move(frame), false});
}

void TSocket::QueueOOB(ByteBuffer frame) {
  if (frame.Size() < FrameHeader::kWireSize) return;  // not a frame
  m_want_write = 1;
  m_oob_bytes += static_cast<i32>(frame.Size());
  m_oob_queue.push_back(std::move(frame));
  // Out-of-band data is worth nothing once it is stale: when the peer does
  // not keep up, the oldest goes first.
  while (m_oob_bytes > kOobQueueLimit && !m_oob_queue.empty()) {
    Log("!!! Dropping OOB buffer", 1);
    m_oob_bytes -= static_cast<i32>(m_oob_queue.front().Size());
    m_oob_queue.erase(m_oob_queue.begin());
  }
}

void TSocket::OnClose() {
  Log("TSocket::OnClose()", 1);
  Close();
}

i32 TSocket::Rate(const std::vector<RateSample>& samples) {
  i64 bytes = 0;
  i64 ms = 0;
  for (const RateSample& sample : samples) {
    bytes += sample.bytes;
    ms += sample.ms;
  }
  if (ms <= 0) return 0;
  return static_cast<i32>(bytes * 1000 / ms);
}

i32 TSocket::GetReceiveRate() const { return Rate(m_receive_samples); }

i32 TSocket::GetSendRate() const { return Rate(m_send_samples); }

i32 TSocket::Poll() {
  if (m_fd == -1) return -1;
  const timeval now = Now();
  if (const i32 ms = TakeRateSamplePeriod(now, m_last_sample); ms > 0) {
    CloseRateSample(m_receive_samples, kMaxSamples, ms, m_bytes_received);
    CloseRateSample(m_send_samples, kMaxSamples, ms, m_bytes_sent);
  }
  if (m_connecting && now.tv_sec - m_connect_start.tv_sec > kConnectTimeoutSeconds) {
    Log("TSocket did not connect within 5 seconds so it has timed out and will be closed", 1);
    m_connecting = 0;
    OnConnect(-1);
    Close();
    return -1;
  }

  // Over its limit, the socket leaves what waits where it is until its
  // window allows more. Waiting on it now would only report, at once and on
  // every step, data that it must not take or cannot send, and the owning
  // thread would never rest.
  if ((m_bandwidth_limit > 0 && !m_connecting && IsOverBandwidth()) || IsResting(now)) {
    m_kept_fd = -1;  // the condition is still there at the owner's next wait
    return 0;
  }

  if (m_waited_by_owner) {
    const bool kept = m_kept_fd == m_fd;
    m_kept_fd = -1;
    if (!kept) return 0;
    return OnWait(m_kept_result, m_kept_events, m_kept_asked_write);
  }
  const bool asked_write = AsksWrite();
  SocketEvents events;
  const int result = CurrentStreamSocketApi().Wait(m_fd, asked_write, 1, &events);
  return OnWait(result, events, asked_write);
}

bool TSocket::WantsWait() const {
  if (m_fd == -1) return false;
  const timeval now = Now();
  if (IsResting(now)) return false;
  return m_bandwidth_limit <= 0 || m_connecting != 0 || !OverBandwidthAt(now);
}

void TSocket::RestAfterFailedAccept() { m_rest_start = Now(); }

bool TSocket::JoinOwnersWait(std::vector<WaitEntry>* entries) {
  SetWaitedByOwner(true);
  if (!WantsWait()) return false;
  WaitEntry entry;
  entry.fd = m_fd;
  entry.want_write = AsksWrite();
  entry.stream = true;
  entries->push_back(entry);
  return true;
}

bool TSocket::IsResting(const timeval& now) const {
  return m_rest_start.tv_sec != 0 && ElapsedMs(now, m_rest_start) < kAcceptRestMs;
}

void TSocket::KeepWaitResult(int fd, int result, const SocketEvents& events, bool asked_write) {
  if (fd != m_fd || m_fd == -1) return;
  m_kept_fd = fd;
  m_kept_result = result;
  m_kept_events = events;
  m_kept_asked_write = asked_write;
}

i32 TSocket::OnWait(int result, const SocketEvents& events, bool asked_write) {
  if (result == 0 && m_fd != -1 && !m_connecting && m_want_write && !asked_write) {
    // Queued after the wait, by another socket's reading (the other end of
    // a proxy pair): it leaves now rather than a step later.
    SendQueued();
    return m_fd == -1 ? -1 : 0;
  }
  if (result < 1) return result;

  if (events.readable) {
    if (m_listening) {
      OnAccept();
    } else {
      OnReadable();
    }
  }
  if (m_fd != -1) {
    if (m_connecting) {
      if (events.writable) CompleteConnect();
    } else if (m_want_write && (events.writable || !asked_write)) {
      // A frame queued while reading (an answer) leaves in this same step
      // when the wait did not ask about writing.
      SendQueued();
    }
  }
  if (m_fd == -1) return -1;
  if (events.error) Log("TSocket::OnError", 1);
  return result;
}

void TSocket::CompleteConnect() {
  m_connecting = 0;
  // A failed connect shows as writable too; its error says which it was.
  const int error = CurrentStreamSocketApi().TakeError(m_fd);
  OnConnect(error);
}

void TSocket::ReadHeader() {
  m_reading = 1;
  m_reading_header = 1;
  m_discarding = false;
  m_recv_expected = FrameHeader::kWireSize;
  m_recv_position = 0;
}

void TSocket::ReadBody() { StartBody(false); }

void TSocket::SkipBody() {
  if (m_header.length == 0) {
    ClearReading();
    return;
  }
  StartBody(true);
}

void TSocket::StartBody(bool discard) {
  m_reading = 1;
  m_reading_header = 0;
  m_discarding = discard;
  m_recv_buffer.Clear();
  m_recv_expected = m_header.length;
  m_recv_position = 0;
  Receive();
}

void TSocket::ClearReading() {
  m_reading = 0;
  m_reading_header = 0;
  m_discarding = false;
}

ByteBuffer TSocket::TakeBody() {
  ByteBuffer body;
  if (m_recv_buffer.Size() == m_recv_expected) {
    body = std::move(m_recv_buffer);
  } else {
    body.Set(m_recv_buffer.Data(), std::min(m_recv_expected, m_recv_buffer.Size()));
  }
  m_recv_buffer.Clear();
  return body;
}

void TSocket::OnReadable() {
  if (!m_reading) ReadHeader();
  Receive();
}

void TSocket::Receive() {
  if (m_fd == -1) return;
  StreamSocketApi& api = CurrentStreamSocketApi();
  u8 scratch[4096];
  while (m_recv_position < m_recv_expected) {
    if (IsOverBandwidth()) return;  // the rest stays with the system until a later poll
    u8* into = nullptr;
    u32 room = 0;
    if (m_reading_header) {
      into = m_header_bytes + m_recv_position;
      room = m_recv_expected - m_recv_position;
    } else if (m_discarding) {
      into = scratch;
      room = std::min<u32>(sizeof(scratch), m_recv_expected - m_recv_position);
    } else {
      if (m_recv_position == m_recv_buffer.Size()) {
        const u32 grown = std::max(kFirstBodyRoom, m_recv_buffer.Size() * 2);
        ByteBuffer larger(std::min(m_recv_expected, grown));
        if (m_recv_position > 0) std::memcpy(larger.Data(), m_recv_buffer.Data(), m_recv_position);
        m_recv_buffer = std::move(larger);
      }
      into = m_recv_buffer.Data() + m_recv_position;
      room = m_recv_buffer.Size() - m_recv_position;
    }
    // One read takes a throttled socket at most its limit past the window,
    // however large the frame: a peer cannot push a relaying proxy's
    // intake far beyond what it passes on.
    if (m_bandwidth_limit > 0) room = std::min(room, static_cast<u32>(m_bandwidth_limit));
    const i64 got = api.Receive(m_fd, into, room);
    if (got == 0) {
      Log("Num read == 0 - TSocket - going to OnClose", 1);
      OnClose();
      return;
    }
    if (got < 0) {
      if (IsTransient(got)) return;
      if (got == -ESRCH) {
        Log("ESRCH", 1);
        return;
      }
      NetLog(1, "TSocket recv errno %d - %s", static_cast<int>(-got), std::strerror(static_cast<int>(-got)));
      if (m_connecting) {
        m_connecting = 0;
        OnConnect(static_cast<i32>(-got));
      } else {
        OnClose();
      }
      return;
    }
    const i32 count = static_cast<i32>(got);
    m_bytes_received += count;
    if (m_bandwidth_limit > 0) m_window_bytes += count;
    m_recv_position += static_cast<u32>(count);
    OnReceived(count);
    if (m_fd == -1) return;
  }
  FinishFrame();
}

void TSocket::FinishFrame() {
  if (!m_reading_header) {
    if (m_discarding) {
      ClearReading();
    } else {
      OnMessage();
    }
    return;
  }
  m_header.Deserialize(m_header_bytes);
  if (m_header.length > kMaxFrameLength) {
    NetSay("closing the TCP link with %s: a frame of type %u announces %u bytes, more than %u",
           GetRemoteAddress().ToString().c_str(), m_header.type, m_header.length, kMaxFrameLength);
    OnClose();
    return;
  }
  switch (m_header.type) {
    case FRAME_OOB_OK:
      m_waiting_for_oob_ok = 0;
      // Out-of-band data that waited for this leaves on the next poll.
      if (!m_oob_queue.empty()) m_want_write = 1;
      SkipBody();
      return;
    case FRAME_OOB_REQUEST:
      SendControl(FRAME_OOB_OK);
      if (m_fd != -1) SkipBody();
      return;
    default:
      OnHeader();
      return;
  }
}

bool TSocket::OverBandwidthAt(const timeval& now) const {
  if (m_bandwidth_limit <= 0) return false;
  const i32 elapsed = ElapsedMs(now, m_window_start);
  const i32 allowed =
      static_cast<i32>(static_cast<float>(elapsed) / 1000.0f * static_cast<float>(m_bandwidth_limit));
  return m_window_bytes > allowed;
}

bool TSocket::IsOverBandwidth() {
  if (m_bandwidth_limit <= 0) return false;
  const timeval now = Now();
  const i32 elapsed = ElapsedMs(now, m_window_start);
  const bool over = OverBandwidthAt(now);
  if (elapsed >= 1001) {
    m_window_bytes = 0;
    m_window_start = now;
  }
  return over;
}

i32 TSocket::OnSend(const u8* data, u32 length, bool force) {
  if (m_fd == -1) return 0;
  if (!force && IsOverBandwidth()) return 0;
  // A throttled socket hands at most its limit to one write; the rest of
  // the frame leaves as later windows allow.
  if (!force && m_bandwidth_limit > 0) length = std::min(length, static_cast<u32>(m_bandwidth_limit));
  const i64 sent = CurrentStreamSocketApi().Send(m_fd, data, length);
  if (sent > 0) {
    const i32 count = static_cast<i32>(sent);
    m_bytes_sent += count;
    if (m_bandwidth_limit > 0) m_window_bytes += count;
    OnSent(count);
    return count;
  }
  if (sent == 0) return 0;
  if (IsTransient(sent)) {
    Log("TSocket EAGAIN", 2);
    return 0;
  }
  NetLog(1, "TSocket::OnSend() errno %d - %s - going to OnClose()", static_cast<int>(-sent),
         std::strerror(static_cast<int>(-sent)));
  OnClose();
  return 0;
}

void TSocket::SendControl(u8 type) {
  ByteBuffer frame = MakeFrame(FrameHeader{type, 0});
  const bool acknowledgement = type == FRAME_OOB_OK;
  i32 sent = 0;
  // Never inside a frame that started to leave: then it waits right after it.
  if (m_send_offset == 0) {
    sent = OnSend(frame.Data(), frame.Size(), true);
    if (m_fd == -1 || sent == static_cast<i32>(frame.Size())) return;
    if (acknowledgement && sent == 0) Log("ERROR SENDING BACK THE OOB OK MESSAGE", 1);
  }
  // It must still reach the peer, whose out-of-band data waits for it; but a
  // peer that keeps asking while it reads nothing would grow the queue for
  // ever.
  if (acknowledgement && m_queued_acks >= kMaxQueuedAcknowledgements) {
    NetSay("closing the TCP link with %s: %u acknowledgements already wait for a peer that reads nothing",
           GetRemoteAddress().ToString().c_str(), static_cast<unsigned>(m_queued_acks));
    OnClose();
    return;
  }
  if (acknowledgement) ++m_queued_acks;
  if (m_send_offset > 0) {
    m_send_queue.insert(m_send_queue.begin() + 1, Outgoing{std::move(frame), true, acknowledgement});
  } else {
    m_send_queue.push_front(Outgoing{std::move(frame), true, acknowledgement});
    m_send_offset = static_cast<u32>(sent);
  }
  m_want_write = 1;
}

void TSocket::SendQueued() {
  // Two rounds at most: a round that sends out-of-band data then waits for
  // the peer's acknowledgement.
  for (;;) {
    while (!m_send_queue.empty()) {
      Outgoing& front = m_send_queue.front();
      const u32 size = front.frame.Size();
      const i32 sent = OnSend(front.frame.Data() + m_send_offset, size - m_send_offset, front.forced);
      if (sent <= 0 || m_fd == -1) return;
      m_send_offset += static_cast<u32>(sent);
      // A short write: the system's buffer is full, and the rest of the
      // frame leaves first when the socket is writable again.
      if (m_send_offset < size) return;
      if (front.acknowledgement) --m_queued_acks;
      m_send_queue.pop_front();
      m_send_offset = 0;
    }
    if (m_oob_queue.empty() || m_waiting_for_oob_ok || m_oob_bytes <= kOobSendThreshold) {
      m_want_write = 0;
      return;
    }
    // One frame carrying every queued body, in order.
    u32 body_length = 0;
    for (const ByteBuffer& frame : m_oob_queue) body_length += frame.Size() - FrameHeader::kWireSize;
    ByteBuffer coalesced = MakeFrame(FrameHeader{FRAME_OOB, body_length});
    for (const ByteBuffer& frame : m_oob_queue) {
      coalesced.Append(frame.Data() + FrameHeader::kWireSize, frame.Size() - FrameHeader::kWireSize);
    }
    const i32 sent = OnSend(coalesced.Data(), coalesced.Size(), false);
    // Until a byte of it leaves, the queue stays droppable.
    if (sent <= 0 || m_fd == -1) return;
    m_oob_queue.clear();
    m_oob_bytes = 0;
    if (static_cast<u32>(sent) < coalesced.Size()) {
      m_send_queue.push_front(Outgoing{std::move(coalesced), false});
      m_send_offset = static_cast<u32>(sent);
    }
    m_send_queue.push_back(Outgoing{MakeFrame(FrameHeader{FRAME_OOB_REQUEST, 0}), true});
    m_waiting_for_oob_ok = 1;
  }
}
