// The framed TCP socket on real loopback connections, against a plain framed
// peer that shares none of its code. Time comes from a fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "net/StreamSocketApi.h"
#include "net/TSocket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackRelayProxy.h"

namespace {

std::vector<u8> Bytes(const ByteBuffer& buffer) { return {buffer.Data(), buffer.Data() + buffer.Size()}; }

std::vector<u8> Pattern(size_t size, u8 seed) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 31 + seed + (i >> 8));
  return bytes;
}

ByteBuffer Buffer(const std::vector<u8>& bytes) { return ByteBuffer(bytes.data(), static_cast<u32>(bytes.size())); }

// Reads every body, or skips them when asked, and records every hook call.
class FrameSocket : public TSocket {
 public:
  struct Message {
    u8 type;
    std::vector<u8> body;
  };
  void OnAccept() override { ++accepts; }
  void OnConnect(i32 result) override { connects.push_back(result); }
  void OnHeader() override {
    headers.push_back(GetCurrentHeader());
    ClearReading();
    if (skip_bodies) {
      SkipBody();
    } else {
      ReadBody();
    }
  }
  void OnMessage() override {
    ClearReading();
    messages.push_back(Message{GetCurrentHeader().type, Bytes(TakeBody())});
  }
  void OnClose() override {
    ++closes;
    TSocket::OnClose();
  }
  void OnReceived(i32 bytes) override { received += bytes; }

  int accepts = 0;
  i64 received = 0;
  int closes = 0;
  bool skip_bodies = false;
  std::vector<i32> connects;
  std::vector<FrameHeader> headers;
  std::vector<Message> messages;
};

u16 LocalPort(const TSocket& socket) {
  sockaddr_in bound{};
  if (CurrentStreamSocketApi().GetLocalAddress(socket.GetFD(), &bound) != 0) return 0;
  return ntohs(bound.sin_port);
}

// Steps until done holds. Loopback delivery is immediate; the bound only
// guards against a hang (each idle poll waits at most 1 ms).
bool Until(const std::function<bool()>& done, const std::function<void()>& step) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    step();
  }
  return done();
}

// Connects peer to a listening socket and accepts the connection into socket.
::testing::AssertionResult Link(FrameSocket& socket, RawFrameClient& peer, int peer_receive_buffer = 0) {
  FrameSocket listener;
  if (listener.Create(0) != 0 || listener.Listen() != 0 || !listener.IsListening()) {
    return ::testing::AssertionFailure() << "no listening socket";
  }
  if (!peer.Connect(LocalPort(listener), peer_receive_buffer)) return ::testing::AssertionFailure() << "no connect";
  if (!Until([&] { return listener.accepts > 0; }, [&] { listener.Poll(); })) {
    return ::testing::AssertionFailure() << "the listening socket saw no connection";
  }
  if (listener.Accept(&socket) != 1 || !socket.IsOpen()) return ::testing::AssertionFailure() << "accept failed";
  const std::string peer_address = "127.0.0.1:" + std::to_string(peer.LocalPort());
  if (socket.GetRemoteAddress().ToString() != peer_address) {
    return ::testing::AssertionFailure() << "remote " << socket.GetRemoteAddress().ToString();
  }
  return ::testing::AssertionSuccess();
}

class TSocketTest : public ::testing::Test {
 protected:
  void Step() {
    socket.Poll();
    peer.Pump();
  }
  bool StepUntil(const std::function<bool()>& done) {
    return Until(done, [&] { Step(); });
  }
  void Steps(int count) {
    for (int i = 0; i < count; ++i) Step();
  }

  FakeClock clock;
  ScopedClock use_clock{clock};
  FrameSocket socket;
  RawFrameClient peer;
};

TEST(FrameHeader, IsTheTypeThenTheBigEndianLength) {
  EXPECT_EQ(Bytes(MakeFrame(FrameHeader{3, 0x01020304})), (std::vector<u8>{3, 1, 2, 3, 4}));
  FrameHeader back;
  const u8 wire[5] = {6, 0xFF, 0, 0x10, 1};
  back.Deserialize(wire);
  EXPECT_EQ(back.type, 6);
  EXPECT_EQ(back.length, 0xFF001001u);
  EXPECT_EQ(Bytes(MakeFrame(4, Buffer({'a', 'b'}))), (std::vector<u8>{4, 0, 0, 0, 2, 'a', 'b'}));
}

TEST_F(TSocketTest, DeliversFramesOfEverySizeWhateverPiecesTheyArriveIn) {
  ASSERT_TRUE(Link(socket, peer));
  // Empty bodies are messages too; bodies beyond the first room grow it.
  const std::vector<size_t> sizes = {0, 1, 4, 5, 0, 65536, 65537, 300000};
  std::vector<u8> stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<u8> frame = EncodeFrame(i % 2 == 0 ? 3 : 4, Pattern(sizes[i], static_cast<u8>(i)));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // The first frames dribble in a byte at a time, headers cut anywhere.
  for (size_t i = 0; i < 40; ++i) {
    peer.SendBytes({stream[i]});
    Steps(2);
  }
  peer.SendBytes(std::vector<u8>(stream.begin() + 40, stream.end()));
  ASSERT_TRUE(StepUntil([&] { return socket.messages.size() == sizes.size(); }));
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(socket.messages[i].type, i % 2 == 0 ? 3 : 4);
    EXPECT_EQ(socket.messages[i].body, Pattern(sizes[i], static_cast<u8>(i)));
  }
  EXPECT_EQ(socket.closes, 0);

  peer.Close();
  ASSERT_TRUE(StepUntil([&] { return !socket.IsOpen(); }));
  EXPECT_EQ(socket.closes, 1);
  EXPECT_EQ(socket.Poll(), -1);
}

TEST_F(TSocketTest, APeerAnnouncingAnOversizedBodyIsDropped) {
  struct Case {
    u32 length;
    bool kept;
  };
  for (const Case& c : {Case{TSocket::kMaxFrameLength, true}, Case{TSocket::kMaxFrameLength + 1, false},
                        Case{0xFFFFFFFFu, false}}) {
    SCOPED_TRACE(c.length);
    FrameSocket receiver;
    RawFrameClient sender;
    ASSERT_TRUE(Link(receiver, sender));
    receiver.skip_bodies = true;
    sender.SendBytes({3, static_cast<u8>(c.length >> 24), static_cast<u8>(c.length >> 16),
                      static_cast<u8>(c.length >> 8), static_cast<u8>(c.length)});
    ASSERT_TRUE(Until([&] { return !receiver.headers.empty() || !receiver.IsOpen(); }, [&] { receiver.Poll(); }));
    EXPECT_EQ(receiver.IsOpen(), c.kept);
    EXPECT_EQ(receiver.closes, c.kept ? 0 : 1);
    EXPECT_EQ(receiver.headers.size(), c.kept ? 1u : 0u);
  }
}

TEST_F(TSocketTest, ShortWritesFinishBeforeAnythingElseLeaves) {
  ASSERT_TRUE(Link(socket, peer, 8192));
  const int small = 4096;
  ASSERT_EQ(setsockopt(socket.GetFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const std::vector<u8> large = Pattern(1 << 20, 7);
  socket.QueueSend(MakeFrame(3, Buffer(large)));
  socket.QueueSend(MakeFrame(3, Buffer({1, 2, 3})));
  // The peer reads nothing yet: the first frame leaves only in part.
  for (int i = 0; i < 20; ++i) socket.Poll();
  EXPECT_EQ(socket.GetQueuedFrameCount(), 2u);

  // The acknowledgement that a request asks for must not land inside the
  // frame that is partly out: it follows it, ahead of the frame not begun.
  peer.SendFrame(5, {});
  for (int i = 0; i < 20; ++i) socket.Poll();
  ASSERT_TRUE(StepUntil([&] { return peer.frames.size() == 3; }));
  EXPECT_EQ(peer.frames[0].type, 3);
  EXPECT_EQ(peer.frames[0].body, large);
  EXPECT_EQ(peer.frames[1].type, 6);
  EXPECT_TRUE(peer.frames[1].body.empty());
  EXPECT_EQ(peer.frames[2].body, (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(socket.GetQueuedFrameCount(), 0u);
}

TEST(TSocketAcknowledgements, APeerThatAsksAndNeverReadsIsClosedPastTheBound) {
  FakeClock clock;
  ScopedClock use_clock(clock);
  constexpr size_t kBound = TSocket::kMaxQueuedAcknowledgements;
  struct Case {
    const char* name;
    size_t requests;
    bool closed;
  };
  for (const Case& c : {Case{"up to the bound, every request is answered", kBound, false},
                        Case{"one request past it, the link is closed", kBound + 1, true}}) {
    SCOPED_TRACE(c.name);
    FrameSocket socket;
    RawFrameClient peer;
    ASSERT_TRUE(Link(socket, peer, 8192));
    const int small = 4096;
    ASSERT_EQ(setsockopt(socket.GetFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    // A frame the peer does not read leaves only in part, so every
    // acknowledgement has to wait behind it.
    const std::vector<u8> large = Pattern(1 << 20, 3);
    socket.QueueSend(MakeFrame(3, Buffer(large)));
    for (int i = 0; i < 20; ++i) socket.Poll();
    ASSERT_EQ(socket.GetQueuedFrameCount(), 1u);

    std::vector<u8> requests;
    for (size_t i = 0; i < c.requests; ++i) requests.insert(requests.end(), {5, 0, 0, 0, 0});
    peer.SendBytes(requests);
    testing::internal::CaptureStderr();
    const bool ended =
        Until([&] { return !socket.IsOpen() || socket.GetQueuedAcknowledgementCount() == c.requests; },
              [&] {
                socket.Poll();
                peer.Pump(false);
              });
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    // A link closed for the bound says so once, in the line the user reads.
    const std::string line = "TaviSource: closing the TCP link with ";
    EXPECT_EQ(said.find(line) != std::string::npos, c.closed) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_EQ(socket.IsOpen(), !c.closed);
    EXPECT_EQ(socket.closes, c.closed ? 1 : 0);
    if (c.closed) {
      EXPECT_EQ(socket.GetQueuedFrameCount(), 0u);
      continue;
    }
    EXPECT_EQ(socket.GetQueuedFrameCount(), 1 + kBound);
    // Once the peer reads, the frame is finished and each request has its
    // answer.
    ASSERT_TRUE(Until([&] { return peer.frames.size() == 1 + kBound; },
                      [&] {
                        socket.Poll();
                        peer.Pump();
                      }));
    EXPECT_EQ(peer.frames[0].body, large);
    for (size_t i = 1; i < peer.frames.size(); ++i) EXPECT_EQ(peer.frames[i].type, 6);
    EXPECT_EQ(socket.GetQueuedAcknowledgementCount(), 0u);
    EXPECT_TRUE(socket.IsOpen());
  }
}

TEST_F(TSocketTest, OutOfBandQueueDropsItsOldestFramesBeyondItsLimit) {
  // Nothing is sent: the socket is not even open.
  for (int i = 0; i < 10; ++i) socket.QueueOOB(MakeFrame(4, Buffer(Pattern(995, 0))));
  EXPECT_EQ(socket.GetOOBBytes(), 10000);
  EXPECT_EQ(socket.GetOOBFrameCount(), 10u);
  socket.QueueOOB(MakeFrame(4, Buffer(Pattern(995, 0))));
  EXPECT_EQ(socket.GetOOBBytes(), 10000);
  EXPECT_EQ(socket.GetOOBFrameCount(), 10u);
  // A frame above the limit on its own cannot stay either.
  socket.QueueOOB(MakeFrame(4, Buffer(Pattern(20000, 0))));
  EXPECT_EQ(socket.GetOOBBytes(), 0);
}

TEST_F(TSocketTest, OutOfBandDataLeavesCoalescedAndWaitsForEachAcknowledgement) {
  ASSERT_TRUE(Link(socket, peer));
  std::vector<u8> expected;
  const auto queue = [&](size_t body, u8 seed) {
    const std::vector<u8> bytes = Pattern(body, seed);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    socket.QueueOOB(MakeFrame(4, Buffer(bytes)));
  };
  // 5120 bytes in all: held.
  for (u8 i = 0; i < 5; ++i) queue(1019, i);
  Steps(30);
  EXPECT_TRUE(peer.frames.empty());
  // One byte more and everything leaves as one frame, then the request.
  queue(1, 9);
  ASSERT_TRUE(StepUntil([&] { return peer.frames.size() == 2; }));
  EXPECT_EQ(peer.frames[0].type, 4);
  EXPECT_EQ(peer.frames[0].body, expected);
  EXPECT_EQ(peer.frames[1].type, 5);
  EXPECT_TRUE(socket.IsWaitingForOOBOK());

  // Until the peer acknowledges, further data waits however much there is.
  expected.clear();
  for (u8 i = 0; i < 6; ++i) queue(1000, static_cast<u8>(20 + i));
  Steps(30);
  EXPECT_EQ(peer.frames.size(), 2u);
  EXPECT_EQ(socket.GetOOBFrameCount(), 6u);

  peer.SendFrame(6, {});
  ASSERT_TRUE(StepUntil([&] { return peer.frames.size() == 4; }));
  EXPECT_EQ(peer.frames[2].type, 4);
  EXPECT_EQ(peer.frames[2].body, expected);
  EXPECT_EQ(peer.frames[3].type, 5);
  // Data frames are never held back by any of this.
  socket.QueueSend(MakeFrame(3, Buffer({9})));
  ASSERT_TRUE(StepUntil([&] { return peer.frames.size() == 5; }));
  EXPECT_EQ(peer.frames[4].type, 3);
}

TEST_F(TSocketTest, ThrottlesItsSendingToItsLimit) {
  ASSERT_TRUE(Link(socket, peer));
  socket.SetBandwidthLimit(10240);
  for (u8 i = 0; i < 4; ++i) socket.QueueSend(MakeFrame(3, Buffer(Pattern(4096, i))));
  struct Moment {
    long advance_ms;
    size_t received;
  };
  // Within a window the bytes may not exceed the window's share of the
  // limit; a window that has run past a second starts again.
  for (const Moment& s : {Moment{0, 1}, Moment{500, 2}, Moment{500, 3}, Moment{1, 4}}) {
    SCOPED_TRACE(s.advance_ms);
    clock.AdvanceMs(s.advance_ms);
    Steps(40);
    EXPECT_EQ(peer.frames.size(), s.received);
  }
  for (u8 i = 0; i < 4; ++i) EXPECT_EQ(peer.frames[i].body, Pattern(4096, i));
}

// However large a frame, one read or write never takes a throttled socket
// far past its limit: at most the limit in one go, and only while the
// window allows, so about twice the limit a second at worst.
TEST_F(TSocketTest, ALargeFrameMovesNoFasterThanTheLimitWhicheverWayItGoes) {
  ASSERT_TRUE(Link(socket, peer));
  socket.SetBandwidthLimit(10240);
  const std::vector<u8> large = Pattern(200000, 3);
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sending" : "receiving");
    if (sending) {
      socket.QueueSend(MakeFrame(3, Buffer(large)));
    } else {
      peer.SendFrame(3, large);
    }
    const auto moved = [&] { return sending ? static_cast<i64>(peer.bytes_read) : socket.received; };
    const i64 before = moved();
    for (int i = 0; i < 40; ++i) {  // two seconds
      clock.AdvanceMs(50);
      Steps(2);
    }
    EXPECT_GT(moved() - before, 0);
    EXPECT_LE(moved() - before, 3 * 2 * 10240);
    // It all arrives in time, whole.
    const auto arrived = [&] { return sending ? !peer.frames.empty() : !socket.messages.empty(); };
    for (int i = 0; i < 1000 && !arrived(); ++i) {
      clock.AdvanceMs(50);
      Steps(2);
    }
    ASSERT_TRUE(arrived());
    EXPECT_EQ(sending ? peer.frames[0].body : socket.messages[0].body, large);
  }
}

// Over its limit with more to read or to send, a socket has nothing to do
// until its window allows: its step says so, and the connection thread may
// rest instead of stepping it again at once, over and over.
TEST_F(TSocketTest, AThrottledSocketHasNothingToDoUntilItsWindowAllows) {
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sending" : "receiving");
    FrameSocket throttled;
    RawFrameClient other;
    ASSERT_TRUE(Link(throttled, other));
    throttled.SetBandwidthLimit(1000);
    if (sending) {
      throttled.QueueSend(MakeFrame(3, Buffer(Pattern(3000, 1))));
    } else {
      other.SendFrame(3, Pattern(3000, 2));
    }
    const auto moved = [&] { return sending ? static_cast<i64>(other.bytes_read) : throttled.received; };
    const auto step = [&] {
      throttled.Poll();
      other.Pump();
    };
    ASSERT_TRUE(Until([&] { return moved() > 0; }, step));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(throttled.Poll(), 0);
    const i64 before = moved();
    clock.AdvanceMs(1001);
    ASSERT_TRUE(Until([&] { return moved() > before; }, step));
  }
}

TEST_F(TSocketTest, AnswersAnAcknowledgementRequestEvenOverItsLimit) {
  ASSERT_TRUE(Link(socket, peer));
  socket.SetBandwidthLimit(100);
  // Reading the request alone takes the socket over its share.
  peer.SendFrame(5, {});
  ASSERT_TRUE(StepUntil([&] { return !peer.frames.empty(); }));
  EXPECT_EQ(peer.frames[0].type, 6);

  socket.QueueSend(MakeFrame(3, Buffer({1})));
  Steps(30);
  EXPECT_EQ(peer.frames.size(), 1u);
  clock.AdvanceMs(1001);
  ASSERT_TRUE(StepUntil([&] { return peer.frames.size() == 2; }));
  EXPECT_EQ(peer.frames[1].type, 3);
}

TEST_F(TSocketTest, ConnectsOrTimesOutAfterMoreThanFiveWholeSeconds) {
  FrameSocket listener;
  ASSERT_EQ(listener.Create(0), 0);
  ASSERT_EQ(listener.Listen(), 0);
  const u16 port = LocalPort(listener);
  struct Case {
    long wait_ms;
    i32 result;
  };
  // The connect starts at a whole second; 5.999 s later the whole seconds
  // differ by 5, which is not yet more than 5.
  for (const Case& c : {Case{5999, 0}, Case{6000, -1}}) {
    SCOPED_TRACE(c.wait_ms);
    clock.Set(2000000, 0);
    FrameSocket client;
    ASSERT_EQ(client.Create(0), 0);
    const int started = client.Connect(Address(0x7F000001, port));
    EXPECT_TRUE(started == 0 || started == -EINPROGRESS) << started;
    EXPECT_TRUE(client.IsConnecting());
    clock.AdvanceMs(c.wait_ms);
    ASSERT_TRUE(Until([&] { return !client.connects.empty(); }, [&] { client.Poll(); }));
    EXPECT_EQ(client.connects, std::vector<i32>{c.result});
    EXPECT_FALSE(client.IsConnecting());
    EXPECT_EQ(client.IsOpen(), c.result == 0);
  }
}

TEST_F(TSocketTest, ARefusedConnectReportsItsError) {
  u16 port = 0;
  {
    FrameSocket gone;
    ASSERT_EQ(gone.Create(0), 0);
    port = LocalPort(gone);
  }
  FrameSocket client;
  ASSERT_EQ(client.Create(0), 0);
  client.Connect(Address(0x7F000001, port));
  ASSERT_TRUE(Until([&] { return !client.connects.empty(); }, [&] { client.Poll(); }));
  EXPECT_EQ(client.connects, std::vector<i32>{ECONNREFUSED});
}

TEST_F(TSocketTest, KeepsTwentyRateSamplesEachWay) {
  ASSERT_TRUE(Link(socket, peer));
  EXPECT_EQ(socket.GetReceiveRate(), 0);  // no samples yet
  peer.SendFrame(3, Pattern(995, 1));
  socket.QueueSend(MakeFrame(3, Buffer(Pattern(495, 2))));
  ASSERT_TRUE(StepUntil([&] { return socket.messages.size() == 1 && peer.frames.size() == 1; }));
  clock.AdvanceMs(100);
  socket.Poll();
  ASSERT_EQ(socket.GetReceiveSamples().size(), 1u);
  EXPECT_EQ(socket.GetReceiveSamples()[0].bytes, 1000);
  EXPECT_EQ(socket.GetReceiveRate(), 10000);
  EXPECT_EQ(socket.GetSendRate(), 5000);
  for (int i = 0; i < 24; ++i) {
    clock.AdvanceMs(100);
    socket.Poll();
  }
  EXPECT_EQ(socket.GetReceiveSamples().size(), 20u);
  EXPECT_EQ(socket.GetSendSamples().size(), 20u);
  // The busy sample has left the history.
  EXPECT_EQ(socket.GetReceiveRate(), 0);
}

}  // namespace
