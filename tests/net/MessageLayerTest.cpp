// Reliable chunked messages over a connected link, with the peer's side
// played by the test: exact datagrams, windows, reports and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "foundation/Utilities.h"
#include "tests/net/LinkFixture.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Pattern(size_t size, u8 seed = 1) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + seed + i / 1024);
  return bytes;
}

class Messages : public LinkFixture {
 protected:
  void SetUp() override { link = Connected(); }

  Bytes Request(u32 length, const Bytes& hash, u32 number) const {
    Bytes payload = Big32(length);
    Append(&payload, hash);
    Append(&payload, Big32(number));
    return FromPeer(Op::OP_SEND_MSG_REQUEST, payload);
  }
  Bytes Report(const Bytes& hash, const std::vector<std::pair<u32, u32>>& ranges, u32 announced = ~0u) const {
    Bytes payload = hash;
    Append(&payload, Big32(announced == ~0u ? static_cast<u32>(ranges.size()) : announced));
    for (const auto& [first, last] : ranges) {
      Append(&payload, Big32(first));
      Append(&payload, Big32(last));
    }
    return FromPeer(Op::OP_GAP_REPORT, payload);
  }
  Bytes Chunk(const Bytes& hash, u32 index, const Bytes& bytes) const {
    Bytes payload = hash;
    Append(&payload, Big32(index));
    Append(&payload, bytes);
    return FromPeer(Op::OP_CHUNK_DATA, payload);
  }
  Bytes Done(const Bytes& hash) const { return FromPeer(Op::OP_DONE, hash); }
  static Bytes HashOf(const Sent& request) {
    return Bytes(request.bytes.begin() + 33, request.bytes.begin() + 53);
  }
  static Bytes ChunkOf(const Bytes& message, u32 index) {
    const size_t start = size_t{index} * 1024;
    return Bytes(message.begin() + start, message.begin() + std::min(message.size(), start + 1024));
  }
  static std::vector<u32> ChunkIndexes(const std::vector<Sent>& sent) {
    std::vector<u32> indexes;
    for (const Sent& s : sent) {
      if (s.bytes[28] == Op::OP_CHUNK_DATA) indexes.push_back(ReadBig32(s.bytes, 49));
    }
    return indexes;
  }
  static std::vector<std::pair<u32, u32>> RangesOf(const Sent& report) {
    std::vector<std::pair<u32, u32>> ranges;
    const u32 n = ReadBig32(report.bytes, 49);
    for (u32 r = 0; r < n; ++r) ranges.emplace_back(ReadBig32(report.bytes, 53 + 8 * r), ReadBig32(report.bytes, 57 + 8 * r));
    return ranges;
  }

  // Plays a whole incoming message in order and checks its delivery.
  void ReceiveWhole(const Bytes& message, u32 number, const Bytes& hash) {
    const size_t before = link->messages.size();
    Deliver(Request(static_cast<u32>(message.size()), hash, number));
    const u32 chunks = ClientConnection::GetChunkCount(static_cast<u32>(message.size()));
    for (u32 i = 0; i < chunks; ++i) Deliver(Chunk(hash, i, ChunkOf(message, i)));
    ASSERT_EQ(link->messages.size(), before + 1);
    EXPECT_EQ(link->messages.back(), message);
    Deliver(Done(hash));
    EXPECT_EQ(link->m_receiving, 0u);
    Step();
  }
  // Sends a whole message, answering as a peer that receives everything.
  void SendWhole(const Bytes& message) {
    link->SendMessage(ByteBuffer(message.data(), static_cast<u32>(message.size())));
    auto sent = Step();
    ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_SEND_MSG_REQUEST}));
    const Bytes hash = HashOf(sent[0]);
    Deliver(Report(hash, {}));
    const u32 chunks = ClientConnection::GetChunkCount(static_cast<u32>(message.size()));
    for (u32 held = 0; held < chunks;) {
      sent = Step();
      for (const Sent& s : sent) {
        const u32 index = ReadBig32(s.bytes, 49);
        EXPECT_EQ(Bytes(s.bytes.begin() + 53, s.bytes.end()), ChunkOf(message, index));
      }
      // One window at most per report; the first report releases a whole one.
      EXPECT_LE(sent.size(), 60u);
      if (held == 0) {
        EXPECT_EQ(sent.size(), std::min<size_t>(chunks, 60));
      }
      held += static_cast<u32>(sent.size());
      ASSERT_FALSE(sent.empty());
      Deliver(Report(hash, {{0, held - 1}}));
    }
    EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_DONE}));
    EXPECT_FALSE(link->IsSending());
  }

  // Whether the manager still holds the link (a closed one goes at its next
  // step).
  bool IsKept(const RecordingConnection* connection) const {
    return std::find(manager.v_connection.begin(), manager.v_connection.end(), connection) !=
           manager.v_connection.end();
  }

  RecordingConnection* link = nullptr;
  const Bytes peer_hash = Bytes(20, 0xAB);
};

TEST_F(Messages, TheFirstMessageIsNumberOneNamedByTheDigestOfItsNumberAndBytes) {
  link->SendMessage(ByteBuffer("abc", 3));
  const auto sent = Step();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes.size(), 57u);
  EXPECT_EQ(ReadBig32(sent[0].bytes, 29), 3u);
  EXPECT_EQ(ReadBig32(sent[0].bytes, 53), 1u);
  const u8 numbered[7] = {0x01, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  u8 digest[20];
  ComputeSha1(digest, numbered, sizeof(numbered));
  EXPECT_EQ(HashOf(sent[0]), Bytes(digest, digest + 20));
}

TEST_F(Messages, ChunksFollowTheFirstReportAndACompleteReportClosesTheMessage) {
  const Bytes first = Pattern(3000);
  link->SendMessage(ByteBuffer(first.data(), 3000));
  link->SendMessage(ByteBuffer("second", 6));  // waits for the first
  auto sent = Step();
  ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_SEND_MSG_REQUEST}));
  const Bytes hash = HashOf(sent[0]);

  Deliver(Report(hash, {}));
  sent = Step();
  ASSERT_EQ(ChunkIndexes(sent), (std::vector<u32>{0, 1, 2}));
  EXPECT_EQ(sent[0].bytes.size(), 53u + 1024);
  EXPECT_EQ(sent[2].bytes.size(), 53u + 952);
  EXPECT_EQ(Bytes(sent[2].bytes.begin() + 53, sent[2].bytes.end()), ChunkOf(first, 2));
  EXPECT_EQ(link->GetSendState(), ClientConnection::SENDING_CHUNKS);

  // The complete report: OP_DONE, and the queued message's request at once.
  Deliver(Report(hash, {{0, 2}}));
  sent = Step();
  ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_DONE, Op::OP_SEND_MSG_REQUEST}));
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + 29, sent[0].bytes.end()), hash);
  EXPECT_EQ(ReadBig32(sent[1].bytes, 53), 2u);
  EXPECT_EQ(link->TakeBytesSent(), 3000u);

  // A late copy of the old complete report names another message now.
  EXPECT_FALSE(Offer(link, Report(hash, {{0, 2}})));
}

TEST_F(Messages, AReportReleasesTheMissingChunksWithinAWindowThatAdapts) {
  const Bytes message = Pattern(40 * 1024);
  link->SendMessage(ByteBuffer(message.data(), static_cast<u32>(message.size())));
  const Bytes hash = HashOf(Step()[0]);
  Deliver(Report(hash, {}));
  EXPECT_EQ(ChunkIndexes(Step()).size(), 40u);

  std::vector<u32> expected(10);
  std::iota(expected.begin(), expected.end(), 10);
  for (u32 i = 30; i < 40; ++i) expected.push_back(i);
  Deliver(Report(hash, {{0, 9}, {20, 29}}));
  EXPECT_EQ(ChunkIndexes(Step()), expected);
  EXPECT_EQ(link->m_window, 60u);  // nothing had been sent twice before this report

  // Those 20 were sent again: the next report shrinks the window by two.
  Deliver(Report(hash, {{0, 9}, {20, 29}}));
  EXPECT_EQ(ChunkIndexes(Step()), expected);
  EXPECT_EQ(link->m_window, 58u);
  for (int i = 0; i < 40; ++i) {
    Deliver(Report(hash, {{0, 0}}));
    Step();
  }
  EXPECT_EQ(link->m_window, 8u);
  Deliver(Report(hash, {{0, 0}}));
  EXPECT_EQ(ChunkIndexes(Step()), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Messages, AnUnansweredRequestIsRepeatedThirtyTimesThenTheLinkIsLost) {
  link->SendMessage(ByteBuffer("x", 1));
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_SEND_MSG_REQUEST}));
  int repeats = 0;
  for (int i = 0; i < 30; ++i) {
    Deliver(FromPeer(Op::OP_KEEP_ALIVE));  // the peer is there, it just never answers
    for (const Sent& s : Step(1000)) repeats += s.bytes[28] == Op::OP_SEND_MSG_REQUEST;
  }
  EXPECT_EQ(repeats, 30);
  EXPECT_EQ(link->closing_calls, 0);
  Step(1000);
  EXPECT_EQ(link->closing_calls, 1);
}

TEST_F(Messages, AReportForAClosedMessageIsAnsweredWithAnotherDone) {
  SendWhole(Bytes{1, 2, 3});
  // The peer missed the OP_DONE and reports the whole message again.
  const Bytes hash = [&] {
    link->SendMessage(ByteBuffer("y", 1));
    return HashOf(Step()[0]);
  }();
  Deliver(Report(hash, {{0, 0}}));
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_DONE}));
  Deliver(Report(hash, {{0, 0}}));
  const auto again = Step();
  ASSERT_EQ(Ops(again), (std::vector<u8>{Op::OP_DONE}));
  EXPECT_EQ(Bytes(again[0].bytes.begin() + 29, again[0].bytes.end()), hash);
}

// A peer that reports faster than the socket can send must not pile window
// upon window into the queue: while chunks of the last window wait, reports
// release nothing; once they left, the next report is answered as usual.
TEST_F(Messages, ReportsReleaseNothingNewWhileTheLastWindowStillWaitsToLeave) {
  const Bytes message = Pattern(200 * 1024, 4);
  link->SendMessage(ByteBuffer(message.data(), static_cast<u32>(message.size())));
  const Bytes hash = HashOf(Step()[0]);
  USocket* socket = manager.Common();

  network.writable = false;
  Deliver(Report(hash, {}));
  ASSERT_EQ(socket->GetQueuedCount(link), 60);
  for (int i = 0; i < 1000; ++i) Deliver(Report(hash, {{0, 0}}));
  EXPECT_EQ(socket->GetQueuedCount(link), 60);

  network.writable = true;
  std::vector<u32> expected(60);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(ChunkIndexes(Step()), expected);
  Deliver(Report(hash, {{0, 59}}));
  const std::vector<u32> next = ChunkIndexes(Step());
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), 60u);

  // Done: reports that keep coming are answered with one OP_DONE waiting at
  // a time.
  for (u32 held = 60 + static_cast<u32>(next.size()); held < 200;) {
    Deliver(Report(hash, {{0, held - 1}}));
    held += static_cast<u32>(Step().size());
  }
  Deliver(Report(hash, {{0, 199}}));
  network.writable = false;
  for (int i = 0; i < 100; ++i) Deliver(Report(hash, {{0, 199}}));
  EXPECT_EQ(socket->GetQueuedCount(link), 1);
  network.writable = true;
  EXPECT_EQ(Ops(Step()), (std::vector<u8>{Op::OP_DONE}));
}

// A link's queue in a socket that cannot send is bounded: the datagram past
// the bound is dropped, and a connected link is closed on its next tick,
// with one line in the program's log. A link still being opened only
// queues its own handshake, which no peer can make grow: it is kept.
TEST_F(Messages, AConnectedLinkWhoseQueueOutgrowsItsBoundIsClosed) {
  constexpr size_t kBound = USocket::kMaxQueuedPerConnection;
  struct Case {
    const char* name;
    bool connected;
    size_t datagrams;
    bool closed;
  };
  for (const Case& c : {Case{"at the bound", true, kBound, false}, Case{"one past it", true, kBound + 1, true},
                        Case{"past it while piercing", false, kBound + 5, false}}) {
    SCOPED_TRACE(c.name);
    RecordingConnection* victim = c.connected ? Connected() : manager.Accept(Peer());
    network.writable = false;
    for (size_t i = 0; i < c.datagrams; ++i) victim->SendKeepAlive();
    EXPECT_EQ(manager.Common()->GetQueuedCount(victim), static_cast<i32>(kBound));
    testing::internal::CaptureStderr();
    // The OP_FIN of a link that closes leaves at once, past the queue.
    const auto during = Step();
    Step();
    const std::string said = testing::internal::GetCapturedStderr();
    const bool kept = IsKept(victim);
    EXPECT_EQ(kept, !c.closed);
    EXPECT_EQ(Ops(during), c.closed ? std::vector<u8>{Op::OP_FIN} : std::vector<u8>{});
    const std::string line =
        "TaviSource: closing the link with 127.0.0.1:7000/10.0.0.2:7000: more than 2048 datagrams wait";
    EXPECT_EQ(said.find(line) != std::string::npos, c.closed) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once";
    // The closed link's queue went with it.
    network.writable = true;
    const size_t left = Step().size();
    EXPECT_EQ(left, c.closed ? 0u : kBound);
    if (kept) victim->Close();
    Step();
  }
}

// A peer that floods a 256 kbit/s uplink's link with datagrams for 40 s:
// gap reports about the message this side sends release at most one
// window while the last still waits, so the queue stays short and the link
// is kept; requests repeating the message it is receiving are each answered
// with a report, which grows the queue, so the link is closed once its
// bound is passed.
TEST_F(Messages, APeerFloodingASlowUplinkIsBounded) {
  struct Case {
    const char* name;
    bool reports;  // else repeated requests
    i32 most;      // datagrams ever waiting
    bool closed;
  };
  for (const Case& c : {Case{"gap reports", true, 62, false},
                        Case{"requests repeated", false, static_cast<i32>(USocket::kMaxQueuedPerConnection), true}}) {
    SCOPED_TRACE(c.name);
    network.PaceUplink(0);
    RecordingConnection* flooded = Connected();
    const Bytes message = Pattern(200 * 1024, 6);
    flooded->SendMessage(ByteBuffer(message.data(), static_cast<u32>(message.size())));
    const std::vector<Sent> request = Step();
    ASSERT_EQ(Ops(request), std::vector<u8>{Op::OP_SEND_MSG_REQUEST});
    const Bytes hash = HashOf(request[0]);
    network.PaceSocket(manager.Common()->GetFD());
    network.PaceUplink(32000);
    if (!c.reports) Deliver(Request(3000, peer_hash, 1));
    u32 held = 0;
    u32 number = 2;
    i32 peak = 0;
    testing::internal::CaptureStderr();
    for (int step = 0; step < 4000; ++step) {  // 40 s
      for (int i = 0; i < 20; ++i) {  // 2000 a second
        if (c.reports) {
          Deliver(held == 0 ? Report(hash, {}) : Report(hash, {{0, held - 1}}));
        } else {
          Deliver(Request(3000, peer_hash, number++));
        }
      }
      peak = std::max(peak, manager.Common()->GetQueuedCount(flooded));
      held += static_cast<u32>(ChunkIndexes(Step(10)).size());
      if (!IsKept(flooded)) break;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const bool kept = IsKept(flooded);
    EXPECT_EQ(kept, !c.closed);
    EXPECT_LE(peak, c.most);
    EXPECT_EQ(said.find("closing the link") != std::string::npos, c.closed) << said;
    if (c.reports) {
      EXPECT_EQ(held, 200u) << "the whole message went, a window at a time";
      EXPECT_FALSE(flooded->IsSending());
    }
    if (kept) flooded->Close();
    network.PaceUplink(0);
    Step();
  }
}

TEST_F(Messages, ReceivingReportsHeldChunksAboutOnceASecondUntilDone) {
  const Bytes message = Pattern(3000, 5);
  Deliver(Request(3000, peer_hash, 1));
  auto sent = Step();
  ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_GAP_REPORT}));
  EXPECT_EQ(sent[0].bytes.size(), 53u);  // no ranges: the answer that starts the transfer
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + 29, sent[0].bytes.begin() + 49), peer_hash);

  Deliver(Chunk(peer_hash, 0, ChunkOf(message, 0)));
  Deliver(Chunk(peer_hash, 2, ChunkOf(message, 2)));
  EXPECT_TRUE(Step(1000).empty());
  sent = Step(1);
  ASSERT_EQ(Ops(sent), (std::vector<u8>{Op::OP_GAP_REPORT}));
  EXPECT_EQ(RangesOf(sent[0]), (std::vector<std::pair<u32, u32>>{{0, 0}, {2, 2}}));
  EXPECT_EQ(link->GetBytesReceived(), 1024u + 952u);

  // The last chunk: a complete report at once and the message delivered.
  Deliver(Chunk(peer_hash, 1, ChunkOf(message, 1)));
  ASSERT_EQ(link->messages.size(), 1u);
  EXPECT_EQ(link->messages[0], message);
  EXPECT_EQ(link->TakeBytesReceived(), 3000u);
  sent = Step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RangesOf(sent[0]), (std::vector<std::pair<u32, u32>>{{0, 2}}));

  // Until the matching OP_DONE the complete report is repeated; a copy of a
  // chunk changes nothing.
  Deliver(Chunk(peer_hash, 1, ChunkOf(message, 1)));
  Deliver(Done(Bytes(20, 0xCD)));
  EXPECT_EQ(Ops(Step(1001)), (std::vector<u8>{Op::OP_GAP_REPORT}));
  Deliver(Done(peer_hash));
  EXPECT_TRUE(Step(5000).size() <= 1u);  // a keep-alive at most
  EXPECT_EQ(link->messages.size(), 1u);
}

TEST_F(Messages, RequestsAreAcceptedByNumberWithTheWrapAfter0x7FFFFFFF) {
  ReceiveWhole(Bytes{1}, 5, Bytes(20, 1));
  // A repeat of an accepted number is taken and ignored: no report.
  EXPECT_TRUE(Offer(link, Request(1, Bytes(20, 1), 5)));
  EXPECT_TRUE(Offer(link, Request(1, Bytes(20, 2), 4)));
  EXPECT_TRUE(Step().empty());
  // Number 0 is always accepted.
  ReceiveWhole(Bytes{2}, 0, Bytes(20, 3));
  link->m_last_recv_number = 0x7FFFFFFF;
  ReceiveWhole(Bytes{3}, 1, Bytes(20, 4));

  // The sender's numbers wrap the same way.
  link->m_send_number = 0x7FFFFFFF;
  link->SendMessage(ByteBuffer("z", 1));
  EXPECT_EQ(ReadBig32(Step()[0].bytes, 53), 1u);
}

TEST_F(Messages, AReportListsAtMost128Runs) {
  const u32 chunks = 400;
  Deliver(Request(chunks * 1024, peer_hash, 1));
  for (u32 i = 0; i < chunks; i += 2) Deliver(Chunk(peer_hash, i, Bytes(1024, 9)));
  Step();
  EXPECT_EQ(link->SendGapReport(), 128u);
  const auto sent = Step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 1077u);
  EXPECT_EQ(RangesOf(sent[0]).back(), (std::pair<u32, u32>{254, 254}));
}

TEST_F(Messages, HostileDatagramsAreRefusedAndTheLinkCarriesTheNextMessage) {
  // An incoming transfer in progress, and one of ours in flight.
  const Bytes incoming = Pattern(2500, 3);
  Deliver(Request(2500, peer_hash, 1));
  Deliver(Chunk(peer_hash, 0, ChunkOf(incoming, 0)));
  const Bytes outgoing = Pattern(5000, 4);
  link->SendMessage(ByteBuffer(outgoing.data(), 5000));
  const Bytes hash = HashOf(Step()[1]);
  network.TakeSent();

  struct Case {
    const char* name;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"request above 8 MiB", Request(8 * 1024 * 1024 + 1, Bytes(20, 7), 2)},
      {"request of 4 GiB", Request(0xFFFFFFFF, Bytes(20, 7), 3)},
      {"request of nothing", Request(0, Bytes(20, 7), 4)},
      {"request cut short", FromPeer(Op::OP_SEND_MSG_REQUEST, Bytes(27, 1))},
      {"short chunk", Chunk(peer_hash, 1, Bytes(1000, 1))},
      {"overlong last chunk", Chunk(peer_hash, 2, Bytes(453, 1))},
      {"empty chunk", Chunk(peer_hash, 1, {})},
      {"chunk past the end", Chunk(peer_hash, 3, Bytes(1, 1))},
      {"chunk at 0xFFFFFFFF", Chunk(peer_hash, 0xFFFFFFFF, Bytes(1024, 1))},
      {"chunk cut short", FromPeer(Op::OP_CHUNK_DATA, Bytes(23, 0xAB))},
      {"report cut short", FromPeer(Op::OP_GAP_REPORT, Bytes(23, 0))},
      {"done cut short", FromPeer(Op::OP_DONE, Bytes(19, 0xAB))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Offer(link, c.datagram)) << c.name;
  }
  EXPECT_EQ(link->m_recv_buf.Size(), 2500u);  // the transfer under way is untouched
  EXPECT_EQ(link->GetBytesReceived(), 1024u);
  EXPECT_EQ(link->m_receiving, 1u);

  // Reports naming chunks far past the message send nothing outside it.
  Deliver(Report(hash, {{0, 0xFFFFFFFF}}));
  EXPECT_TRUE(Step().empty());
  Deliver(Report(hash, {{2, 1000000}, {0, 0}}, 0xFFFFFFFF));
  EXPECT_EQ(ChunkIndexes(Step()), (std::vector<u32>{0, 1}));
  Deliver(Report(hash, {{3, 1}, {7, 2}}));
  EXPECT_EQ(ChunkIndexes(Step()), (std::vector<u32>{0, 1, 2, 3, 4}));

  // Both directions still carry messages.
  Deliver(Chunk(peer_hash, 1, ChunkOf(incoming, 1)));
  Deliver(Chunk(peer_hash, 2, ChunkOf(incoming, 2)));
  ASSERT_EQ(link->messages.size(), 1u);
  EXPECT_EQ(link->messages[0], incoming);
  Deliver(Done(peer_hash));
  Deliver(Report(hash, {{0, 4}}));
  Step();
  EXPECT_FALSE(link->IsSending());
  ReceiveWhole(Pattern(1500, 8), 9, Bytes(20, 0x42));
  SendWhole(Pattern(70000, 9));
}

TEST_F(Messages, AnEmptyMessageIsNeverSent) {
  link->SendMessage(ByteBuffer());
  link->SendMessage(ByteBuffer(nullptr, 0));
  EXPECT_TRUE(Step().empty());
  EXPECT_FALSE(link->IsSending());
  SendWhole(Bytes{4});
}

TEST_F(Messages, ReportsWaitWhileTheSocketQueueKeepsGrowing) {
  Deliver(Request(3000, peer_hash, 1));
  network.writable = false;
  int queued_before = manager.Common()->GetQueuedCount(link);
  std::vector<int> held;
  for (int check = 1; check <= 250; ++check) {
    Deliver(FromPeer(Op::OP_KEEP_ALIVE));
    Step(1001);
    const int queued = manager.Common()->GetQueuedCount(link);
    if (queued == queued_before) held.push_back(check);
    queued_before = queued;
  }
  // After a hundred checks that each saw the queue grow, one report is held
  // back; the next check sees no growth and reports again.
  EXPECT_EQ(held, (std::vector<int>{101, 203}));
  network.writable = true;
  Step();
  network.TakeSent();
  EXPECT_EQ(Ops(Step(1001)), (std::vector<u8>{Op::OP_GAP_REPORT}));
}

}  // namespace
