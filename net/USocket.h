// USocket: the non-blocking UDP socket under every peer and relay exchange.
// It binds a port, learns the local IP it is reached on, keeps one send
// queue per connection and drains the queues in turn whenever the socket is
// writable, sends zipper bursts (one datagram copied to a run of neighbouring
// ports, to open a path through a port-remapping NAT) and keeps 100 ms
// samples of the bytes read and sent. Reading is left to the subclass.
#pragma once

#include <sys/time.h>

#include <deque>
#include <functional>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"
#include "net/Host.h"
#include "net/RateSamples.h"
#include "net/SocketApi.h"

class Connection;

class USocket {
 public:
  // One queued datagram and where it goes.
  struct Packet {
    Packet(const u8* data, u32 length, const Address& to) : m_data(data, length), m_to(to) {}
    ByteBuffer m_data;
    Address m_to;
    // Queued by SendUnreliable: it may be dropped unsent to make room.
    bool m_unreliable = false;
  };
  // The datagrams one connection has queued, oldest first. The connection
  // is not owned and may be null.
  struct SendQueue {
    Connection* p_connection = nullptr;
    std::deque<Packet> v_packets;
    // Bytes of the unreliable datagrams among them.
    u64 m_unreliable_bytes = 0;
    // Datagrams were refused because the queue was full (said once).
    bool m_full = false;
  };
  // The largest datagram of the peer and relay protocols.
  static constexpr u32 kMaxDatagram = 1536;
  static constexpr size_t kHistoryLength = 50;
  // At most this many datagrams wait for one connection (a few MB): more
  // than a window of chunks and a whole zipper burst, far less than a socket
  // that cannot send would otherwise gather. Beyond it datagrams are
  // dropped and the connection is told of each (OnQueueFull), unreliable
  // ones excepted: they are dropped without a word.
  static constexpr size_t kMaxQueuedPerConnection = 2048;

  USocket();
  virtual ~USocket();
  USocket(const USocket&) = delete;
  USocket& operator=(const USocket&) = delete;

  // Reads every datagram that is waiting and hands each, with its sender, to
  // the owner; ReceiveDatagram below does the reading.
  virtual void OnReadable() = 0;

  // Releases the descriptor; the queues stay for a later Create.
  void Close();
  // Opens and binds a socket on port (0: the system chooses) and sets the
  // announced local address. A socket already open is closed first.
  // 0 on success, -1 on failure (the object then holds no descriptor).
  int Create(u16 port);
  // One step: takes a rate sample every 100 ms, waits at most 1 ms for the
  // socket, reads and drains the queues. The number of conditions seen,
  // 0 when nothing happened (or there is no descriptor), -1 on failure.
  int Poll();
  // Poll in parts, so that an owner of many sockets waits once for all:
  // TakeSample, then one wait on GetFD (asking about writing when
  // WantsWrite), then OnWait with what the wait saw (result as Wait
  // answers) and whether it asked about writing; it reads, sends and
  // answers as Poll does.
  void TakeSample();
  bool WantsWrite() const { return m_want_write != 0; }
  int OnWait(int result, const SocketEvents& events, bool asked_write);

  // Queue one copy of data for to's active address.
  void Send(Connection* connection, const u8* data, u32 length, const Host& to);
  // Queue a burst to a run of ports from to's active port; n is the
  // caller's tries left (below 1: 6 copies; 30: 8; 23 or less: 1024;
  // 33: 1; 34 or more: none).
  void SendZipper(Connection* connection, const u8* data, u32 length, const Host& to, i32 n);
  // Queues one copy like Send, as a datagram that is worth less the longer
  // it waits (live sound): while the unreliable datagrams waiting for the
  // connection would come to more than max_waiting bytes, the oldest of
  // them are dropped unsent.
  void SendUnreliable(Connection* connection, const u8* data, u32 length, const Host& to, u32 max_waiting);
  // Sends at once, bypassing the queues; the result is ignored.
  void SendNow(const u8* data, u32 length, const Host& to);
  // Drains the queues one packet per queue per pass until they are empty
  // or the socket would block.
  void SendQueued();

  // The bound port, host order; 0 without a descriptor.
  u16 GetLocalPort() const;
  // Drops a connection's queue with every packet in it.
  void RemoveConnection(Connection* connection);
  // Drops the datagrams of a connection's queue that drop picks (datagrams
  // that lost their use while they waited); the others keep their order.
  void DropQueued(Connection* connection, const std::function<bool(const Packet&)>& drop);
  // Packets queued for a connection; -1 when it has no queue.
  i32 GetQueuedCount(Connection* connection) const;
  // The datagrams queued for a connection, oldest first; null when none.
  const std::deque<Packet>* GetQueuedPackets(const Connection* connection) const;
  // Bytes per second over the kept samples; 0 with no samples.
  i32 GetAverageInRate() const;
  i32 GetAverageOutRate() const;
  int GetFD() const { return m_fd; }
  const Address& GetLocalAddress() const { return m_local_address; }

  // Reverses the eight bytes on a little-endian host; its own inverse.
  static u64 HostToNetwork64(u64 value);

 protected:
  // Reads one waiting datagram into buffer: its length, or -1 when nothing
  // more waits (or the read failed). Adds the length to m_bytes_in and takes
  // the datagram's destination IP as the announced local IP (unless one is
  // forced), so peers are told the address they actually reach.
  i32 ReceiveDatagram(u8* buffer, u32 capacity, Address* from);

  int m_fd = -1;
  u8 m_want_write = 0;
  std::vector<SendQueue> m_queues;
  i32 m_bytes_in = 0;
  i32 m_bytes_out = 0;
  timeval m_last_sample{};
  std::vector<RateSample> m_in_history;
  std::vector<RateSample> m_out_history;
  Address m_local_address;

 private:
  SendQueue& QueueFor(Connection* connection);
  // Whether the queue has room for one more datagram; when it has not, the
  // refusal is reported to the queue's connection (and the first logged).
  bool HasRoom(SendQueue& queue);
  // Drops the oldest unreliable datagram of the queue; false when none waits.
  static bool DropOldestUnreliable(SendQueue& queue);
  size_t FindQueue(const Connection* connection) const;
  static i32 AverageRate(const std::vector<RateSample>& history);
};
