// TestViewer: a viewer for tests, written from the description of the
// viewer's side of the peer protocol. It shares no code with the camera's
// connection classes - its own socket calls, its own datagram layouts, its
// own chunk bookkeeping and Crypto++ for its digests - so that a misreading
// of the protocol cannot hide on both ends. It speaks over a real UDP socket
// on 127.0.0.1 and runs on the process clock.
//
// What it does, as a viewer must: answers the camera's pierce packets with
// OP_SYN carrying the alternative account key, confirms every OP_SYN_ACK with
// OP_ACK, sends a keep-alive after five quiet seconds, and carries reliable
// messages both ways (requests, gap reports about once a second, chunks
// within a window, OP_DONE) and raw datagrams.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

class TestViewer {
 public:
  using Bytes = std::vector<uint8_t>;

  TestViewer(const std::string& login, const std::string& password);
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // Binds a socket on 127.0.0.1 and a free port.
  bool Open();
  sockaddr_in LocalAddress() const { return m_local; }
  // Where the camera is reached (the camera, or a forwarder in between).
  void SetCamera(const sockaddr_in& camera) { m_camera = camera; }

  // Starts the handshake from this side, without waiting for a pierce.
  void StartSyn();
  // Reads every waiting datagram and runs the timers.
  void Step();
  bool IsConnected() const { return m_connected; }

  // Reliable messages, sent in order one at a time.
  void SendMessage(const Bytes& message);
  bool IsSendIdle() const { return !m_out.active && m_outbox.empty(); }
  // A viewer that falls silent: once reports more gap reports have left,
  // none does (not even the answer to a new message request) until
  // ResumeReports, while requests, chunks and keep-alives still go out.
  void HoldReportsAfter(int reports) { m_reports_left = reports; }
  void ResumeReports() { m_reports_left = -1; }
  std::vector<Bytes> TakeMessages();
  void SendRaw(const Bytes& payload);
  std::vector<Bytes> TakeRaw();
  // A datagram of op with payload after this viewer's header, as given.
  void SendDatagram(uint8_t op, const Bytes& payload);
  // Any bytes at all, as one datagram.
  void SendBytes(const Bytes& bytes);
  Bytes AccountKey() const { return m_account_key; }

  int pierces_seen = 0;
  int syn_acks_seen = 0;
  int fins_seen = 0;
  int keep_alives_seen = 0;
  int refused_seen = 0;  // datagrams with a wrong key or a bad length

 private:
  struct Outgoing {
    bool active = false;
    Bytes message;
    Bytes hash;
    uint32_t number = 0;
    bool answered = false;  // a gap report came
    timeval last_request{};
    int requests_left = 0;
  };
  struct Incoming {
    bool receiving = false;  // until OP_DONE
    bool delivered = false;
    Bytes hash;
    Bytes buffer;
    std::set<uint32_t> held;
    uint32_t chunks = 0;
    timeval last_activity{};
  };

  void Handle(const uint8_t* data, size_t length);
  void HandleRequest(const uint8_t* p, size_t n);
  void HandleReport(const uint8_t* p, size_t n);
  void HandleChunk(const uint8_t* p, size_t n);
  void HandleDone(const uint8_t* p, size_t n);
  void StartNextMessage();
  void SendReport();
  void SendChunk(uint32_t index);
  void Send(uint8_t op, const Bytes& payload);
  void SendSyn();
  static uint32_t ChunkCount(size_t length) { return static_cast<uint32_t>((length + 1023) / 1024); }
  static long MsSince(const timeval& then);

  Bytes m_account_key;
  Bytes m_alt_key;
  int m_fd = -1;
  sockaddr_in m_local{};
  sockaddr_in m_camera{};

  bool m_connected = false;
  bool m_syn_phase = false;
  timeval m_last_syn{};
  timeval m_last_send{};

  Outgoing m_out;
  std::deque<Bytes> m_outbox;
  uint32_t m_next_number = 1;
  Bytes m_last_done_hash;
  Incoming m_in;
  int32_t m_last_number = 0;
  int m_reports_left = -1;  // -1: no limit
  bool m_any_number = true;
  std::vector<Bytes> m_messages;
  std::vector<Bytes> m_raw;
};
