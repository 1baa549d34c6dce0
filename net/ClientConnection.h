// ClientConnection: one UDP link with one peer (on the camera side, one
// viewer). It opens the link through both NATs (pierce packets, zipper
// bursts, the SYN / SYN_ACK / ACK handshake with the account proof), keeps it
// alive, notices when it is lost, and carries messages of any length reliably
// and in order in 1024-byte chunks, plus unreliable raw datagrams. The
// subclass fills the hooks: what to do with messages and with the outcome of
// the handshake.
#pragma once

#include <sys/time.h>

#include <deque>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/ConnectionCrypto.h"
#include "foundation/Types.h"
#include "net/Connection.h"
#include "net/Host.h"
#include "net/TSocket.h"
#include "net/USocket.h"

class ConnectionManager;

// A run of chunks the receiver holds, first and last index inclusive.
struct ChunkRange {
  u32 first = 0;
  u32 last = 0;
};

class ClientConnection : public Connection {
 public:
  enum ConnectState : u32 {
    CLOSED = 0,                   // new, closed or given up; the manager deletes it
    SENDING_CONNECT_REQUEST = 1,  // outgoing: asking the relay to arrange the link
    SENDING_ZIPPER_PACKETS = 2,   // outgoing: zipper probes from extra sockets
    PIERCING = 3,                 // accepted: piercing, waiting for the peer's SYN
    SENDING_SYN = 4,              // outgoing: sending SYN, waiting for SYN_ACK
    SENDING_SYN_ACK = 5,          // accepted: sending SYN_ACK, waiting for ACK
    CONNECTED = 6,
    PROXY_ONLY = 7,               // UDP given up; the subclass uses its proxy link
  };
  enum SendState : u32 { IDLE = 0, REQUEST_SENT = 1, SENDING_CHUNKS = 2 };
  enum ClientOps : u8 {
    OP_PIERCE = 16,
    OP_SYN = 17,
    OP_SYN_ACK = 18,
    OP_ACK = 19,
    OP_FIN = 20,
    OP_KEEP_ALIVE = 32,
    OP_SEND_MSG_REQUEST = 48,
    OP_GAP_REPORT = 49,
    OP_CHUNK_DATA = 50,
    OP_DONE = 51,
    OP_RAW_DATA = 127,
  };

  // Every peer datagram starts with the account key, the sender's common
  // socket Address and the op.
  static constexpr u32 kHeaderSize = 29;
  static constexpr u32 kMaxDatagram = 1536;
  static constexpr u32 kMaxRawData = kMaxDatagram - kHeaderSize;  // 1507
  static constexpr u32 kChunkSize = 1024;
  // The largest message this side agrees to receive; a larger announced
  // length is refused before anything is reserved.
  static constexpr u32 kMaxMessageLength = 8u * 1024 * 1024;
  static constexpr i32 kMaxReportRanges = 128;
  // Raw datagrams (live sound) that wait in the socket longer than this many
  // bytes' worth are dropped, oldest first: as much as a proxy link keeps
  // of them, under two seconds of MP3 sound and under one of 8 kHz PCM.
  static constexpr u32 kMaxWaitingRawBytes = static_cast<u32>(TSocket::kOobQueueLimit);

  ClientConnection(USocket* socket, ConnectionManager* manager);
  ~ClientConnection() override;

  // One tick: handshake retries, keep-alive and receive time-out, message
  // request retries and gap reports.
  void Process() override;
  void OnQueueEmpty() override {}
  // The socket refused a datagram of this link: a connected link is closed
  // on its next tick.
  void OnQueueFull() override { m_queue_full = true; }

  // Outgoing side: ask the relay to arrange a link to peer through socket,
  // announcing port.
  virtual void RequestServerConnect(USocket* socket, const Host& peer, i32 port) = 0;
  // Sends OP_FIN at once when connected, then CLOSED.
  virtual void Close();
  virtual bool IsConnected() const { return m_connect_state == CONNECTED; }
  // Outcome of a link this side started.
  virtual void OnOutgoingConnectResult(bool ok) = 0;
  // Outcome of an accepted link: true when OP_ACK completed the handshake,
  // false when the peer's SYN was wrong or a state ran out of tries.
  virtual void OnConnectResult(bool ok) = 0;
  // The link is lost (receive time-out, OP_FIN, an unanswered message
  // request); called again on every tick until the subclass closes.
  virtual void OnClosing() = 0;
  // An unreliable datagram of at most kMaxRawData bytes; larger ones are
  // refused. The oldest of those still waiting in the socket make room past
  // kMaxWaitingRawBytes.
  virtual void SendDatagram(const ByteBuffer& data);
  // A complete reliable message arrived.
  virtual void OnMessage(ByteBuffer message) = 0;
  // The message in flight was delivered and none waits in this layer's
  // queue: a subclass that holds its own messages back hands over the next.
  virtual void OnSendIdle() {}
  // An OP_RAW_DATA payload arrived while connected.
  virtual void OnRawMessage(ByteBuffer data) = 0;

  // One datagram from the manager: data points at the op byte and length
  // counts from there. True when this connection took it.
  bool OnReceive(Host from, const u8* data, u32 length, USocket* socket);
  // Starts an accepted link: pierce, then wait for the peer's SYN.
  void Accept(const Host& peer);
  bool IsClosed() const { return m_connect_state == CLOSED; }
  bool IsConnectedNow() const { return m_connect_state == CONNECTED; }
  void SetProxyOnly() { m_connect_state = PROXY_ONLY; }

  // A datagram of the header alone: sent at once (now), as a zipper burst,
  // or queued.
  void SendOp(u8 op, bool zipper, i32 n, bool now);
  void SendSynAck() { SendOp(OP_SYN_ACK, false, 0, false); }
  void SendAck() { SendOp(OP_ACK, false, 0, false); }
  void SendKeepAlive() { SendOp(OP_KEEP_ALIVE, false, 0, false); }
  void SendFin() { SendOp(OP_FIN, false, 0, true); }
  // Writes the 29-byte header; returns 29.
  u32 InitHeader(u8* buffer, u8 op) const;
  // A SYN or a pierce, one datagram or a zipper burst for try n; nothing
  // while one sent before still waits in the socket, so that bursts never
  // pile up on an uplink slower than they are.
  void SendSyn(i32 n);
  void SendPierce(i32 n);
  void SendZipperPackets();

  // Outgoing side.
  void Connect(const Host& peer) { Connect(peer, 30); }
  void Connect(const Host& peer, i32 retries);
  bool OnConnectResponse(const Host& peer);

  // Reliable messages. SendMessage sends, or queues behind the message in
  // flight; an empty message cannot be carried and is refused.
  void SendMessage(const ByteBuffer& message);
  void SendMsgRequest();
  // Returns the number of ranges reported.
  u32 SendGapReport();
  void SendChunkData(u32 index);
  void SendDone();
  // Stores one received chunk when it is new and whole; true when stored.
  bool StoreChunk(const u8* bytes, u32 count, u32 index);
  // The runs of held chunks, ascending; max > 0 stops after max runs.
  std::vector<ChunkRange> GetChunkRanges(i32 max) const;

  bool IsSending() const { return m_send_buf.Data() != nullptr; }
  u32 GetBytesLeftToSend() const;
  u32 GetBytesReceived() const;
  u32 TakeBytesReceived();
  u32 TakeBytesSent();
  void AddBytesSent(const ByteBuffer& message) { m_bytes_sent += message.Size(); }
  static u32 GetChunkCount(u32 length);
  static u32 GetChunkLength(u32 length, u32 index);
  static u32 ReadChunk(u8* out, const ByteBuffer& message, u32 index);
  u32 NextMessageNumber();

  u32 GetConnectState() const { return m_connect_state; }
  u32 GetSendState() const { return m_send_state; }

  // The TCP link that carries this peer where UDP cannot (through a proxy),
  // if the connection has one. The manager waits for it together with its
  // own sockets, and the link acts on what that wait saw when the
  // connection polls it.
  virtual TSocket* GetStreamSocket() { return nullptr; }

 protected:
  ConnectionManager* m_manager = nullptr;
  // The link's key agreement and cipher state; used by the subclass.
  ConnectionCrypto m_crypto;
  ByteBuffer m_send_buf;
  ByteBuffer m_recv_buf;
  u8 m_send_hash[20] = {};
  u8 m_recv_hash[20] = {};
  std::deque<ByteBuffer> m_send_queue;
  ByteBuffer m_recv_chunks;
  ByteBuffer m_sent_chunks;
  u32 m_bytes_received = 0;
  u32 m_bytes_sent = 0;
  u32 m_highest_chunk_sent = 0;
  u32 m_window = 60;
  u32 m_resent_count = 0;
  timeval m_last_gap_report{};
  timeval m_last_chunk_time{};
  u32 m_send_number = 0;
  i32 m_last_recv_number = 0;
  u32 m_connect_state = CLOSED;
  u32 m_send_state = IDLE;
  u32 m_receiving = 0;
  i32 m_last_queued = 0;
  u32 m_queue_growth = 0;

 private:
  // This side's NAT class as the relay servers reported it (0 unknown).
  u32 GetLocalType() const;
  USocket* GetCommonSocket() const;
  void CountTry(const timeval& now);
  // Takes a datagram: the peer's moved address is adopted only now, so a
  // datagram this link refuses cannot re-point it.
  void TakeFrom(const Host& from);
  void ProcessMessages(const timeval& now);
  bool OnSendMsgRequest(const Host& from, const u8* payload, u32 count);
  bool OnGapReport(const Host& from, const u8* payload, u32 count);
  bool OnChunkData(const Host& from, const u8* payload, u32 count);
  bool OnDone(const Host& from, const u8* payload, u32 count);
  void FinishSending();
  void QueueDatagram(const u8* data, u32 length);
  // A datagram of this link with op still waits in its socket's queue.
  bool IsQueued(u8 op) const;
  static bool IsOp(const USocket::Packet& packet, u8 op);

  // Chunks of the incoming message held so far.
  u32 m_chunks_held = 0;
  bool m_queue_full = false;
};
