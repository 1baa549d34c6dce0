/*
 * Step drains the socket without blocking and passes each datagram to Handle, which checks the
 * account-key prefix and dispatches on the op byte. Step then runs the timers for SYN resends,
 * keep-alives, message requests and gap reports. Outgoing messages queue in m_outbox and pass one
 * at a time through m_out: a request, then chunks for the gaps each report shows, then OP_DONE and
 * the next message. Incoming messages fill m_in chunk by chunk and are delivered once every chunk
 * is held.
 */
#include "tests/support/TestViewer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cryptopp/sha.h>

#include "platform/Clock.h"

namespace {

constexpr uint8_t kPierce = 16, kSyn = 17, kSynAck = 18, kAck = 19, kFin = 20, kKeepAlive = 32;
constexpr uint8_t kRequest = 48, kReport = 49, kChunk = 50, kDone = 51, kRaw = 127;
// A 20-byte account key, 4 address bytes, 4 port bytes and the op byte make 29 in all, so the op
// sits at offset 28.
constexpr size_t kHeader = 29;
constexpr size_t kChunkSize = 1024;
// At most this many missing chunks are sent in answer to one report.
constexpr uint32_t kWindow = 60;
constexpr size_t kLargestMessage = 8u << 20;

std::vector<uint8_t> Sha1(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(CryptoPP::SHA1::DIGESTSIZE);
  CryptoPP::SHA1().CalculateDigest(digest.data(), bytes.data(), bytes.size());
  return digest;
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// Two SHA-1 digests are kept: login then password gives the key that heads every datagram, and
// password then login gives the alternative key carried by OP_SYN.
TestViewer::TestViewer(const std::string& login, const std::string& password) {
  const std::string forward = login + password;
  const std::string backward = password + login;
  m_account_key = Sha1(Bytes(forward.begin(), forward.end()));
  m_alt_key = Sha1(Bytes(backward.begin(), backward.end()));
}

TestViewer::~TestViewer() {
  if (m_fd >= 0) close(m_fd);
}

bool TestViewer::Open() {
  m_fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (m_fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system choose a free port, and getsockname reads it back into
  // m_local.
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  socklen_t size = sizeof(m_local);
  return getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_local), &size) == 0;
}

long TestViewer::MsSince(const timeval& then) {
  const timeval now = Now();
  return (now.tv_sec - then.tv_sec) * 1000L + (now.tv_usec - then.tv_usec) / 1000L;
}

void TestViewer::SendBytes(const Bytes& bytes) {
  sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_camera), sizeof(m_camera));
  m_last_send = Now();
}

void TestViewer::Send(uint8_t op, const Bytes& payload) {
  Bytes datagram = m_account_key;
  // This viewer's own socket as it reports it: address bytes, then the port
  // as a 32-bit big-endian number.
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(&m_local.sin_addr.s_addr);
  datagram.insert(datagram.end(), ip, ip + 4);
  PutU32(&datagram, ntohs(m_local.sin_port));
  datagram.push_back(op);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  SendBytes(datagram);
}

void TestViewer::SendDatagram(uint8_t op, const Bytes& payload) { Send(op, payload); }

void TestViewer::SendSyn() {
  Send(kSyn, m_alt_key);
  m_last_syn = Now();
}

void TestViewer::StartSyn() {
  m_syn_phase = true;
  SendSyn();
}

void TestViewer::SendRaw(const Bytes& payload) { Send(kRaw, payload); }

std::vector<TestViewer::Bytes> TestViewer::TakeMessages() { return std::exchange(m_messages, {}); }

std::vector<TestViewer::Bytes> TestViewer::TakeRaw() { return std::exchange(m_raw, {}); }

void TestViewer::Step() {
  uint8_t buffer[2048];
  // At most 10000 datagrams are read per step, so a flood cannot keep Step from reaching its
  // timers.
  for (int i = 0; i < 10000; ++i) {
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    const ssize_t got =
        recvfrom(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) break;
    Handle(buffer, static_cast<size_t>(got));
  }
  // SYN is resent each second until a SYN_ACK arrives. A keep-alive follows 5 s without any
  // datagram sent, whatever its op.
  if (m_syn_phase && !m_connected && MsSince(m_last_syn) >= 1000) SendSyn();
  if (m_connected && MsSince(m_last_send) >= 5000) Send(kKeepAlive, {});
  // A message request repeats each second until a report answers it, at most 30 times. Its payload
  // is the length, the 20-byte hash and the number.
  if (m_out.active && !m_out.answered && MsSince(m_out.last_request) >= 1000 && m_out.requests_left > 0) {
    Bytes payload;
    PutU32(&payload, static_cast<uint32_t>(m_out.message.size()));
    payload.insert(payload.end(), m_out.hash.begin(), m_out.hash.end());
    PutU32(&payload, m_out.number);
    Send(kRequest, payload);
    m_out.last_request = Now();
    --m_out.requests_left;
  }
  if (m_in.receiving && MsSince(m_in.last_activity) >= 1001) SendReport();
}

void TestViewer::Handle(const uint8_t* data, size_t length) {
  // Only the first 20 bytes are compared with the account key; the address and port fields are
  // ignored. Short or foreign datagrams count as refused.
  if (length < kHeader || !std::equal(m_account_key.begin(), m_account_key.end(), data)) {
    ++refused_seen;
    return;
  }
  const uint8_t op = data[28];
  const uint8_t* p = data + kHeader;
  const size_t n = length - kHeader;
  switch (op) {
    case kPierce:
      ++pierces_seen;
      // A pierce starts the handshake only while not connected; later pierces are just counted.
      if (!m_connected) {
        m_syn_phase = true;
        SendSyn();
      }
      break;
    case kSynAck:
      ++syn_acks_seen;
      m_connected = true;
      m_syn_phase = false;
      Send(kAck, {});
      break;
    case kFin:
      ++fins_seen;
      m_connected = false;
      break;
    case kKeepAlive:
      ++keep_alives_seen;
      break;
    case kRequest:
      HandleRequest(p, n);
      break;
    case kReport:
      HandleReport(p, n);
      break;
    case kChunk:
      HandleChunk(p, n);
      break;
    case kDone:
      HandleDone(p, n);
      break;
    case kRaw:
      m_raw.emplace_back(p, p + n);
      break;
    default:
      break;
  }
}

// --- receiving ---

void TestViewer::HandleRequest(const uint8_t* p, size_t n) {
  if (n != 28) {
    ++refused_seen;
    return;
  }
  const uint32_t length = U32(p);
  const Bytes hash(p + 4, p + 24);
  const int32_t number = static_cast<int32_t>(U32(p + 24));
  // A number is new before any request has been accepted, when it is 0, when it exceeds the last,
  // or when it wraps from 0x7FFFFFFF to 1. For example, after 5, number 3 is old and 6 is new.
  const bool fresh = m_any_number || number == 0 || number > m_last_number ||
                     (number == 1 && m_last_number == 0x7FFFFFFF);
  if (!fresh) {
    // An old request carrying the current message's hash gets a fresh report, making up for a lost
    // one; other old requests are dropped.
    if (hash == m_in.hash && m_in.receiving) SendReport();
    return;
  }
  if (length == 0 || length > kLargestMessage) {
    ++refused_seen;
    return;
  }
  m_any_number = false;
  m_last_number = number;
  m_in = Incoming{};
  m_in.receiving = true;
  m_in.hash = hash;
  m_in.buffer.assign(length, 0);
  m_in.chunks = ChunkCount(length);
  SendReport();
}

void TestViewer::SendReport() {
  // m_reports_left: 0 holds back every report, a positive count is spent one per report, and -1
  // never runs out.
  if (m_reports_left == 0) return;
  if (m_reports_left > 0) --m_reports_left;
  // Runs of held chunks, ascending, at most 128.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // held is sorted, so runs build in ascending order; for example, {0,1,2,5} gives (0,2) and
  // (5,5). Indexes past the 128th run are left out.
  for (uint32_t index : m_in.held) {
    if (!runs.empty() && runs.back().second + 1 == index) {
      runs.back().second = index;
    } else {
      if (runs.size() == 128) break;
      runs.emplace_back(index, index);
    }
  }
  Bytes payload = m_in.hash;
  PutU32(&payload, static_cast<uint32_t>(runs.size()));
  for (const auto& [first, last] : runs) {
    PutU32(&payload, first);
    PutU32(&payload, last);
  }
  Send(kReport, payload);
  m_in.last_activity = Now();
}

void TestViewer::HandleChunk(const uint8_t* p, size_t n) {
  if (n < 24 || !m_in.receiving || !std::equal(m_in.hash.begin(), m_in.hash.end(), p)) {
    ++refused_seen;
    return;
  }
  const uint32_t index = U32(p + 20);
  const size_t size = n - 24;
  if (index >= m_in.chunks) {
    ++refused_seen;
    return;
  }
  const size_t start = size_t{index} * kChunkSize;
  // Every chunk but the last must be full; a 2500-byte message, for example, has chunks of 1024,
  // 1024 and 452 bytes.
  const size_t expected = std::min(kChunkSize, m_in.buffer.size() - start);
  if (size != expected) {
    ++refused_seen;
    return;
  }
  m_in.last_activity = Now();
  // Duplicates and chunks arriving after delivery still count as activity but are not copied
  // again.
  if (m_in.delivered || !m_in.held.insert(index).second) return;
  std::memcpy(m_in.buffer.data() + start, p + 24, size);
  if (m_in.held.size() == m_in.chunks) {
    m_in.delivered = true;
    // The final report lists every chunk. delivered stays set until a new request replaces m_in,
    // so the message is delivered once.
    SendReport();
    m_messages.push_back(m_in.buffer);
  }
}

void TestViewer::HandleDone(const uint8_t* p, size_t n) {
  if (n == 20 && std::equal(m_in.hash.begin(), m_in.hash.end(), p)) m_in.receiving = false;
}

// --- sending ---

void TestViewer::SendMessage(const Bytes& message) {
  m_outbox.push_back(message);
  if (!m_out.active) StartNextMessage();
}

void TestViewer::StartNextMessage() {
  if (m_outbox.empty()) return;
  m_out = Outgoing{};
  m_out.active = true;
  m_out.message = std::move(m_outbox.front());
  m_outbox.pop_front();
  m_out.number = m_next_number;
  // Numbers run from 1 to 0x7FFFFFFF, then wrap to 1, never using 0.
  m_next_number = m_next_number == 0x7FFFFFFF ? 1 : m_next_number + 1;
  // The name of a message: SHA-1 of its number, little-endian, then its bytes.
  Bytes numbered = {static_cast<uint8_t>(m_out.number), static_cast<uint8_t>(m_out.number >> 8),
                    static_cast<uint8_t>(m_out.number >> 16), static_cast<uint8_t>(m_out.number >> 24)};
  numbered.insert(numbered.end(), m_out.message.begin(), m_out.message.end());
  m_out.hash = Sha1(numbered);
  m_out.requests_left = 30;
  m_out.last_request = timeval{};  // the first request goes out on the next step
}

void TestViewer::SendChunk(uint32_t index) {
  Bytes payload = m_out.hash;
  PutU32(&payload, index);
  const size_t start = size_t{index} * kChunkSize;
  const size_t end = std::min(m_out.message.size(), start + kChunkSize);
  payload.insert(payload.end(), m_out.message.begin() + static_cast<long>(start),
                 m_out.message.begin() + static_cast<long>(end));
  Send(kChunk, payload);
}

void TestViewer::HandleReport(const uint8_t* p, size_t n) {
  if (n < 24) {
    ++refused_seen;
    return;
  }
  const Bytes hash(p, p + 20);
  if (!m_out.active || hash != m_out.hash) {
    if (hash == m_last_done_hash) Send(kDone, hash);  // our OP_DONE was lost
    return;
  }
  m_out.answered = true;
  // The run count is capped by the 8-byte runs the payload holds, and each run's end by the last
  // chunk index. For example, a claimed 10 runs in a 40-byte payload gives 2.
  const uint32_t count = std::min<uint32_t>(U32(p + 20), static_cast<uint32_t>((n - 24) / 8));
  std::set<uint32_t> held;
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t first = U32(p + 24 + 8 * r);
    const uint32_t last = std::min(U32(p + 28 + 8 * r), ChunkCount(m_out.message.size()) - 1);
    for (uint64_t i = first; i <= last; ++i) held.insert(static_cast<uint32_t>(i));
  }
  const uint32_t chunks = ChunkCount(m_out.message.size());
  // Once every chunk is held, OP_DONE goes out, its hash is kept so later reports can be answered,
  // and the next queued message starts.
  if (held.size() == chunks) {
    Send(kDone, m_out.hash);
    m_last_done_hash = m_out.hash;
    m_out = Outgoing{};
    StartNextMessage();
    return;
  }
  uint32_t sent = 0;
  // Missing chunks go out lowest index first, at most kWindow per report; the rest wait for the
  // next report.
  for (uint32_t i = 0; i < chunks && sent < kWindow; ++i) {
    if (held.count(i) == 0) {
      SendChunk(i);
      ++sent;
    }
  }
}
