// TSocket: the framed, non-blocking TCP socket under every proxy link - the
// client side that carries a viewer through a proxy and the public proxy's
// listening and accepted sockets. Every message travels in a frame with a
// 5-byte header (type, big-endian body length). Besides the normal send
// queue it keeps a droppable out-of-band queue whose frames leave coalesced
// and are acknowledged by the peer, throttles itself to a bytes-per-second
// limit when one is set, and keeps short rate histories. The owning thread
// drives it by calling Poll once per loop step; subclasses fill the hooks.
// An owner of many sockets may wait once for all of them instead, handing
// each what the wait saw, which its next Poll acts on.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <deque>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"
#include "net/RateSamples.h"
#include "net/SocketApi.h"

// The header of one frame, in host order.
struct FrameHeader {
  u8 type = 0;
  u32 length = 0;

  static constexpr u32 kWireSize = 5;

  // The 5 wire bytes: the type, then the length as a big-endian u32.
  void Serialize(u8* out) const;
  void Deserialize(const u8* in);
};

// A 5-byte buffer holding the header's wire form; the body is appended to it.
ByteBuffer MakeFrame(const FrameHeader& header);
// A whole frame: the header for type and body, then the body.
ByteBuffer MakeFrame(u8 type, const ByteBuffer& body);

class TSocket {
 public:
  enum FrameType : u8 {
    FRAME_KEY_TOKEN = 0,   // a proxy client presents the proxy's key and its pairing token
    FRAME_ESTABLISHED = 1, // the proxy paired this link with its other end
    FRAME_DATA = 3,        // one message
    FRAME_OOB = 4,         // droppable data, possibly several bodies coalesced
    FRAME_OOB_REQUEST = 5, // asks the peer to acknowledge the out-of-band data
    FRAME_OOB_OK = 6,      // the acknowledgement
  };

  // The largest body taken from a peer: a message of the largest size that
  // links carry (8 MiB), with room for its cipher's padding. A peer that
  // announces more is dropped before anything is reserved for it.
  static constexpr u32 kMaxFrameLength = 8u * 1024 * 1024 + 4096;
  // Out-of-band data waits until more than this many bytes are queued.
  static constexpr i32 kOobSendThreshold = 5120;
  // Beyond this many queued out-of-band bytes the oldest frames are dropped.
  static constexpr i32 kOobQueueLimit = 10240;
  static constexpr size_t kMaxSamples = 20;
  // At most this many acknowledgements wait to leave. A peer keeps one
  // request open at a time, so only a peer that asks and never reads comes
  // near it; the link is closed past it instead of queuing without end.
  static constexpr size_t kMaxQueuedAcknowledgements = 256;
  // A connect still under way after more than this many whole seconds fails.
  static constexpr long kConnectTimeoutSeconds = 5;

  TSocket();
  virtual ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  // Clears the flags, counters and both send queues, and restarts the rate
  // sample and bandwidth window at now.
  virtual void Reset();
  // Closes, then opens a non-blocking TCP socket bound to the any-address at
  // port (0: the system chooses). 0, or -1 when it cannot be made or bound.
  virtual i32 Create(u16 port);
  // Closes, then adopts an accepted descriptor and its peer's address.
  virtual void Attach(int fd, const sockaddr_in& address);
  // One step: a rate sample every 100 ms, the connect time-out, one wait of
  // at most 1 ms, then reading, accepting, completing a connect or sending.
  // -1 when the socket is (or ends up) closed, else the number of conditions
  // the wait saw (0: nothing happened, or the socket is over its bandwidth
  // limit and waits without looking; a failed wait's negative errno).
  virtual i32 Poll();
  // Poll in parts, for an owner that waits once over many sockets. Once
  // the owner calls SetWaitedByOwner, Poll never waits itself: the owner
  // includes the socket in its wait while WantsWait (on GetFD, asking about
  // writing when AsksWrite), hands over what it saw with KeepWaitResult,
  // and the next Poll acts on that as on its own wait; with nothing handed
  // over it only keeps time (samples, the connect time-out). The flag
  // outlives Close.
  void SetWaitedByOwner(bool waited) { m_waited_by_owner = waited; }
  bool IsWaitedByOwner() const { return m_waited_by_owner; }
  // Open, and not resting over its bandwidth limit or after a failed
  // accept.
  bool WantsWait() const;
  // A listening socket whose accept failed for want of resources (the
  // process or system is out of descriptors or memory) rests this long: the
  // connection stays waiting, and looking at once would find it again at
  // every step, without a pause.
  static constexpr i32 kAcceptRestMs = 100;
  void RestAfterFailedAccept();
  bool AsksWrite() const { return m_connecting != 0 || m_want_write != 0; }
  // The owner's side of the above in one step: marks the socket waited by
  // its owner and, while it WantsWait, appends its entry to the owner's
  // wait. True when an entry was appended.
  bool JoinOwnersWait(std::vector<WaitEntry>* entries);
  // What the owner's wait saw on fd: result as Wait answers, and whether it
  // asked about writing. Dropped when the socket holds another descriptor
  // by then.
  void KeepWaitResult(int fd, int result, const SocketEvents& events, bool asked_write);
  // The link is lost (the peer closed, or a read or write failed).
  virtual void OnClose();
  // A listening socket has a connection waiting.
  virtual void OnAccept() = 0;
  // A connect ended: 0 on success, -1 on time-out, else an errno value.
  virtual void OnConnect(i32 result) = 0;
  // A header other than the acknowledgement frames arrived (see
  // GetCurrentHeader); the subclass arms ReadBody, SkipBody or ClearReading.
  virtual void OnHeader() = 0;
  // The body armed by ReadBody is complete; the subclass takes it with
  // TakeBody and calls ClearReading.
  virtual void OnMessage() = 0;
  virtual void OnSent(i32 /*bytes*/) {}
  virtual void OnReceived(i32 /*bytes*/) {}

  // Releases the descriptor and resets; nothing queued survives.
  void Close();
  bool IsOpen() const { return m_fd != -1; }
  // Listens with a backlog of 128. 0, or -errno.
  int Listen();
  // Takes one waiting connection into into (through its Attach). 1 when one
  // was taken; else 0 when this socket is closed, or the failed accept's
  // -errno (-EAGAIN when none waits).
  int Accept(TSocket* into);
  // Starts a non-blocking connect of the socket that Create made. 0 or
  // -EINPROGRESS normally, else -errno; the outcome reaches OnConnect.
  int Connect(const Address& address);
  // Queues a whole frame (header and body), sent in order.
  void QueueSend(ByteBuffer frame);
  // Queues a whole out-of-band frame. While more than kOobQueueLimit bytes
  // wait, the oldest frames are dropped.
  void QueueOOB(ByteBuffer frame);

  Address GetRemoteAddress() const { return Address(m_remote_address); }
  // Bytes per second over the kept samples; 0 with no samples.
  i32 GetReceiveRate() const;
  i32 GetSendRate() const;

  // Bytes per second, sending and receiving; 0: no limit. One read or
  // write moves at most this many bytes.
  void SetBandwidthLimit(i32 bytes_per_second) { m_bandwidth_limit = bytes_per_second; }
  i32 GetBandwidthLimit() const { return m_bandwidth_limit; }
  i32 GetOOBBytes() const { return m_oob_bytes; }
  size_t GetOOBFrameCount() const { return m_oob_queue.size(); }
  size_t GetQueuedFrameCount() const { return m_send_queue.size(); }
  size_t GetQueuedAcknowledgementCount() const { return m_queued_acks; }
  bool IsWaitingForOOBOK() const { return m_waiting_for_oob_ok != 0; }
  bool IsListening() const { return m_listening != 0; }
  bool IsConnecting() const { return m_connecting != 0; }
  const std::vector<RateSample>& GetReceiveSamples() const { return m_receive_samples; }
  const std::vector<RateSample>& GetSendSamples() const { return m_send_samples; }
  int GetFD() const { return m_fd; }

 protected:
  // Arms the reading of the next header.
  void ReadHeader();
  // Arms the reading of the current header's body and reads at once.
  void ReadBody();
  // Reads and discards the current header's body (none when its length is
  // 0), so that a frame this side does not use never breaks the framing.
  void SkipBody();
  void ClearReading();
  const FrameHeader& GetCurrentHeader() const { return m_header; }
  // The body that ReadBody completed; the receive buffer is left empty.
  ByteBuffer TakeBody();

  // A read condition: reads what waits for the frame in progress.
  void OnReadable();
  void Receive();
  // Drains the send queue, then sends the out-of-band queue coalesced when
  // it is due.
  void SendQueued();
  // One non-blocking write of data, of at most the bandwidth limit's bytes
  // when one is set; force ignores the limit. The bytes written; 0 when
  // nothing was (over the limit, the system took nothing, or the write
  // failed and the socket was closed).
  i32 OnSend(const u8* data, u32 length, bool force);
  // Sends an acknowledgement frame ahead of every frame not yet started.
  // The link is closed instead when kMaxQueuedAcknowledgements already wait.
  void SendControl(u8 type);
  bool IsOverBandwidth();
  // What IsOverBandwidth would answer at now, without starting a new window.
  bool OverBandwidthAt(const timeval& now) const;
  bool IsResting(const timeval& now) const;

  int m_fd = -1;
  u8 m_listening = 0;
  u8 m_connecting = 0;
  u8 m_want_write = 0;
  u8 m_reading = 0;
  u8 m_reading_header = 0;
  timeval m_connect_start{};
  sockaddr_in m_remote_address{};

 private:
  // A frame waiting to leave. Acknowledgement frames ignore the bandwidth
  // limit wherever they wait.
  struct Outgoing {
    ByteBuffer frame;
    bool forced = false;
    bool acknowledgement = false;
  };

  // Acts on what a wait saw: reads, accepts, completes a connect or sends.
  i32 OnWait(int result, const SocketEvents& events, bool asked_write);
  void FinishFrame();
  // Arms the reading of the current frame's body, kept or passed over.
  void StartBody(bool discard);
  void CompleteConnect();
  static i32 Rate(const std::vector<RateSample>& samples);

  FrameHeader m_header;
  // The header being read, and the body: grown as its bytes arrive, so a
  // peer's announced length reserves nothing it has not sent.
  u8 m_header_bytes[FrameHeader::kWireSize] = {};
  ByteBuffer m_recv_buffer;
  u32 m_recv_expected = 0;
  u32 m_recv_position = 0;
  bool m_discarding = false;

  std::deque<Outgoing> m_send_queue;
  // Bytes of the first queued frame already written: a frame that started
  // to leave is finished before anything else is written.
  u32 m_send_offset = 0;
  std::vector<ByteBuffer> m_oob_queue;
  i32 m_oob_bytes = 0;
  u8 m_waiting_for_oob_ok = 0;
  // Acknowledgement frames in m_send_queue.
  size_t m_queued_acks = 0;

  i32 m_bytes_received = 0;
  i32 m_bytes_sent = 0;
  timeval m_last_sample{};
  std::vector<RateSample> m_receive_samples;
  std::vector<RateSample> m_send_samples;

  i32 m_bandwidth_limit = 0;
  timeval m_window_start{};
  i32 m_window_bytes = 0;

  // What the owner's wait saw, for the next Poll; kept_fd -1 when nothing.
  bool m_waited_by_owner = false;
  int m_kept_fd = -1;
  timeval m_rest_start{};  // when a failed accept began a rest; never when zero
  int m_kept_result = 0;
  SocketEvents m_kept_events;
  bool m_kept_asked_write = false;
};
