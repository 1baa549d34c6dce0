/*
 * Unit tests for the UDP socket, run against a fake network and a fake clock that the fixture
 * installs for each test. RecordingSocket drains and records incoming datagrams and can echo each
 * one back, while Link is a minimal Connection that logs when its queue empties. Each test queues
 * datagrams, calls Poll, and then checks what the fake network says left, in order, along with
 * queue counts, link callbacks and rate samples.
 */
#include "net/USocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/Connection.h"
#include "net/SocketApi.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeNetwork.h"

namespace {

// A socket that records what it reads and can answer from OnReadable.
class RecordingSocket : public USocket {
 public:
  // Reads until ReceiveDatagram returns a negative value, so one Poll empties the socket. With
  // reply set, each datagram is echoed to its sender through the queued Send with no connection,
  // so the echo has to go out by the write path.
  void OnReadable() override {
    u8 buffer[kMaxDatagram];
    Address from;
    i32 got;
    // A zero-length datagram gives got == 0 and is still recorded.
    while ((got = ReceiveDatagram(buffer, sizeof(buffer), &from)) >= 0) {
      read.emplace_back(buffer, buffer + got);
      if (reply) Send(nullptr, buffer, static_cast<u32>(got), Host(from.GetSockAddr()));
    }
  }
  using USocket::m_in_history;
  using USocket::m_out_history;
  using USocket::m_want_write;

  // Payloads in the order they were received.
  std::vector<std::vector<u8>> read;
  bool reply = false;
};

// A link that notes when its queue ran dry.
class Link : public Connection {
 public:
  // events is not owned and must outlive the Link.
  Link(USocket* socket, std::vector<std::string>* events, std::string name)
      : Connection(socket), m_events(events), m_name(std::move(name)) {}
  void Process() override {}
  void OnQueueEmpty() override { m_events->push_back("empty " + m_name); }

 private:
  std::vector<std::string>* m_events;
  std::string m_name;
};

// Members are built in declaration order, so the fake clock and socket API are already in place
// when socket is constructed. They are torn down in reverse order, so socket goes first.
class USocketTest : public ::testing::Test {
 protected:
  // Port 0 leaves the choice of port to the fake network. An ASSERT failure in SetUp stops the
  // test body from running.
  void SetUp() override { ASSERT_EQ(socket.Create(0), 0); }

  // Destination on loopback at the given port.
  Host To(u16 port) { return Host(Address(0x7F000001, port).GetSockAddr()); }
  // Destination ports in send order, so tests can compare both which packets left and the order
  // they left in.
  static std::vector<u16> Ports(const std::vector<FakeNetwork::Sent>& sent) {
    std::vector<u16> ports;
    for (const auto& s : sent) ports.push_back(s.to.GetPort());
    return ports;
  }

  FakeClock clock;
  ScopedClock scoped_clock{clock};
  FakeNetwork network;
  ScopedSocketApi scoped_api{network};
  RecordingSocket socket;
  const u8 byte = 7;
};

TEST_F(USocketTest, CreateBindsAnnouncesAndReplacesItsDescriptor) {
  const u16 port = socket.GetLocalPort();
  EXPECT_NE(port, 0);
  EXPECT_EQ(socket.GetLocalAddress().ToString(), "127.0.0.1:" + std::to_string(port));

  // A second Create closes the first descriptor rather than leaking it.
  const int first = socket.GetFD();
  // A successful re-Create leaves exactly one open descriptor, because the old one has been
  // closed.
  ASSERT_EQ(socket.Create(0), 0);
  EXPECT_FALSE(network.IsOpen(first));
  EXPECT_EQ(network.OpenCount(), 1u);

  // A bind that fails leaves no descriptor, and polling it waits on nothing.
  network.refused_ports.insert(80);
  // Port 80 is refused, so the bind fails. Create then returns -1 and keeps no descriptor.
  EXPECT_EQ(socket.Create(80), -1);
  EXPECT_EQ(socket.GetFD(), -1);
  EXPECT_EQ(network.OpenCount(), 0u);
  network.waits_with_write.clear();
  // With no descriptor, Poll returns 0 without a wait, so waits_with_write stays empty.
  EXPECT_EQ(socket.Poll(), 0);
  EXPECT_TRUE(network.waits_with_write.empty());

  // This makes the next open fail, so Create fails before it ever binds.
  network.open_failures = 1;
  EXPECT_EQ(socket.Create(0), -1);
  EXPECT_EQ(socket.GetFD(), -1);
}

// From the cases: an up, non-loopback, non-point-to-point IPv4 interface wins. Failing that, an up
// tunnel wins, and failing that, the first IPv4 entry. With no IPv4 at all the result is 0.0.0.0.
TEST(ChooseLocalIp, PrefersUpNonLoopbackThenTunnelsThenAnything) {
  const auto entry = [](const char* name, unsigned flags, const char* ip) {
    InterfaceEntry e;
    e.name = name;
    e.flags = flags;
    if (ip != nullptr) {
      e.has_ipv4 = true;
      e.ip = inet_addr(ip);
    }
    return e;
  };
  const auto lo = entry("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  const auto wired = entry("enp3s0", IFF_UP, "192.168.1.20");
  const auto tunnel = entry("tun0", IFF_UP | IFF_POINTOPOINT, "10.8.0.2");
  const auto down = entry("wlan0", 0, "172.16.0.4");
  const auto v6_only = entry("eth1", IFF_UP, nullptr);
  struct Case {
    std::vector<InterfaceEntry> list;
    const char* chosen;
  };
  const std::vector<Case> cases = {
      {{lo, wired}, "192.168.1.20"},
      {{lo, tunnel, wired}, "192.168.1.20"},  // names do not matter, flags do
      {{lo, tunnel}, "10.8.0.2"},
      {{lo}, "127.0.0.1"},
      {{lo, down}, "127.0.0.1"},
      {{down, lo}, "172.16.0.4"},  // nothing up but loopback: the first entry
      {{v6_only, lo, wired}, "192.168.1.20"},
      {{v6_only}, "0.0.0.0"},
      {{}, "0.0.0.0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // inet_ntoa returns a shared buffer, so each result is compared before the next call.
    in_addr chosen{ChooseLocalIp(cases[i].list, 0)};
    EXPECT_STREQ(inet_ntoa(chosen), cases[i].chosen) << "case " << i;
  }
}

TEST_F(USocketTest, ForcedLocalAddressWinsOverInterfaces) {
  InterfaceEntry wired;
  wired.flags = IFF_UP;
  wired.has_ipv4 = true;
  wired.ip = inet_addr("192.168.1.20");
  network.interfaces.push_back(wired);
  // Creating again picks up the interface list just added.
  ASSERT_EQ(socket.Create(0), 0);
  EXPECT_EQ(socket.GetLocalAddress().IPToString(), "192.168.1.20");

  SetForcedLocalIp(inet_addr("127.0.0.1"));
  ASSERT_EQ(socket.Create(0), 0);
  EXPECT_EQ(socket.GetLocalAddress().IPToString(), "127.0.0.1");
  SetForcedLocalIp(std::nullopt);
}

TEST_F(USocketTest, ReadingTakesTheDestinationAsLocalAddressAndCountsBytes) {
  network.Inject(socket.GetLocalPort(), Address(0x0A000001, 9), {1, 2, 3}, 0x7F000005);
  EXPECT_EQ(socket.Poll(), 1);
  ASSERT_EQ(socket.read.size(), 1u);
  EXPECT_EQ(socket.GetLocalAddress().IPToString(), "127.0.0.5");
  // After 100 ms, the next Poll records one sample: 3 bytes at 100 ms.
  clock.AdvanceMs(100);
  socket.Poll();
  ASSERT_EQ(socket.m_in_history.size(), 1u);
  EXPECT_EQ(socket.m_in_history[0].bytes, 3);
  EXPECT_EQ(socket.m_in_history[0].ms, 100);
}

// Queues are served one packet per connection per turn. With A=3, B=1 and C=2, the order is
// 1,2,3,1,3,1, so B drains first, then C, then A.
TEST_F(USocketTest, QueuesTakeTurnsAndReportWhenDrained) {
  std::vector<std::string> events;
  Link a(&socket, &events, "A"), b(&socket, &events, "B"), c(&socket, &events, "C");
  for (int i = 0; i < 3; ++i) socket.Send(&a, &byte, 1, To(1));
  socket.Send(&b, &byte, 1, To(2));
  for (int i = 0; i < 2; ++i) socket.Send(&c, &byte, 1, To(3));
  EXPECT_EQ(socket.GetQueuedCount(&a), 3);
  EXPECT_EQ(socket.GetQueuedCount(&b), 1);

  clock.AdvanceMs(5);
  EXPECT_EQ(socket.Poll(), 1);  // writable
  EXPECT_EQ(Ports(network.TakeSent()), (std::vector<u16>{1, 2, 3, 1, 3, 1}));
  EXPECT_EQ(events, (std::vector<std::string>{"empty B", "empty C", "empty A"}));
  // Once every queue is empty, the socket stops asking to wait for writability.
  EXPECT_EQ(socket.m_want_write, 0);
  EXPECT_EQ(a.m_last_send.tv_sec, clock.Now().tv_sec);
  // Drained queues are gone.
  EXPECT_EQ(socket.GetQueuedCount(&a), -1);
  EXPECT_EQ(socket.GetQueuedCount(&b), -1);
}

TEST_F(USocketTest, WouldBlockKeepsThePacketAndOtherErrorsDropOnlyThatPacket) {
  for (u16 port = 1; port <= 3; ++port) socket.Send(nullptr, &byte, 1, To(port));

  // The first send would block, so nothing leaves, all three packets stay queued, and the socket
  // waits for writability.
  network.send_results = {-EAGAIN};
  socket.Poll();
  EXPECT_TRUE(network.TakeSent().empty());
  EXPECT_EQ(socket.GetQueuedCount(nullptr), 3);
  EXPECT_EQ(socket.m_want_write, 1);

  // A packet the system refuses outright is dropped and the others leave:
  // one bad destination must not block a shared socket.
  for (i64 error : {-EINVAL, -EBADF, -EHOSTUNREACH}) {
    // Trace for -EINVAL: the queue holds 1,2,3 and then 4. The port-1 packet fails and is dropped,
    // and 2,3,4 leave. On later rounds only port 4 is queued, and its error drops it.
    network.send_results = {error};
    socket.Send(nullptr, &byte, 1, To(4));
    socket.Poll();
    const auto sent = network.TakeSent();
    EXPECT_EQ(socket.GetQueuedCount(nullptr), -1) << error;
    EXPECT_EQ(socket.m_want_write, 0) << error;
    if (error == -EINVAL) {
      EXPECT_EQ(Ports(sent), (std::vector<u16>{2, 3, 4}));
    }
  }
}

TEST_F(USocketTest, AReplyQueuedWhileReadingLeavesInTheSamePoll) {
  socket.reply = true;
  network.Inject(socket.GetLocalPort(), Address(0x7F000001, 4444), {9, 9});
  network.waits_with_write.clear();
  socket.Poll();
  // The single wait did not ask for writability, yet the echo queued during the read still left in
  // the same Poll.
  EXPECT_EQ(network.waits_with_write, (std::vector<int>{0}));
  const auto sent = network.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.GetPort(), 4444);
}

TEST_F(USocketTest, SendNowBypassesTheQueue) {
  socket.Send(nullptr, &byte, 1, To(1));
  const u8 urgent = 8;
  // Goes out at once, ahead of the port-1 packet still waiting in the queue.
  socket.SendNow(&urgent, 1, To(2));
  auto sent = network.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.GetPort(), 2);
  socket.Poll();
  EXPECT_EQ(Ports(network.TakeSent()), (std::vector<u16>{1}));
}

TEST_F(USocketTest, ZipperRunsCoverNeighbouringPortsAndSkipPortZero) {
  struct Case {
    i32 n;
    u16 base;
    std::vector<u16> ports;  // empty with count > 0: only the count is checked
    size_t count;
  };
  // From the table: each step down in n from 33 to 23 doubles the count, and the count stops at
  // 1024. An n of 0 or below gives six ports. The base port goes first, base+1 goes last, and the
  // ports wrap past 65535 while skipping port 0.
  const std::vector<Case> cases = {
      {30, 5000, {5000, 5002, 5003, 5004, 5005, 5006, 5007, 5001}, 8},
      {0, 5000, {5000, 5002, 5003, 5004, 5005, 5001}, 6},
      {-3, 5000, {5000, 5002, 5003, 5004, 5005, 5001}, 6},
      {33, 5000, {5001}, 1},
      {34, 5000, {}, 0},
      {29, 5000, {}, 16},
      {24, 5000, {}, 512},
      {23, 5000, {}, 1024},
      {1, 5000, {}, 1024},
      {30, 65530, {65530, 65532, 65533, 65534, 65535, 1, 65531}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " base=" << c.base);
    socket.SendZipper(nullptr, &byte, 1, To(c.base), c.n);
    // TakeSent empties the record, so each case sees only its own ports.
    socket.Poll();
    const auto ports = Ports(network.TakeSent());
    EXPECT_EQ(ports.size(), c.count);
    if (!c.ports.empty()) {
      EXPECT_EQ(ports, c.ports);
    }
  }
}

// Unreliable datagrams (live sound) that wait too long make room for newer
// ones, oldest first, and never the reliable datagrams around them; a full
// queue drops them without telling the link.
TEST_F(USocketTest, UnreliableDatagramsPastTheirBytesDropTheOldestOfThemOnly) {
  struct Full : Connection {
    using Connection::Connection;
    void Process() override {}
    void OnQueueEmpty() override {}
    void OnQueueFull() override { ++refusals; }
    int refusals = 0;
  } link(&socket);
  const std::vector<u8> sound(100, 1);
  // While the socket is not writable, everything waits in the queue.
  network.writable = false;
  socket.Send(&link, &byte, 1, To(1));
  for (u16 port = 10; port < 16; ++port) {
    // The budget is 350 bytes: three 100-byte datagrams (300 bytes) fit, and a fourth (400 bytes)
    // pushes out the oldest unreliable one. Reliable packets are never dropped this way.
    socket.SendUnreliable(&link, sound.data(), 100, To(port), 350);
    if (port == 11) socket.Send(&link, &byte, 1, To(2));
  }
  socket.Send(&link, &byte, 1, To(3));
  network.writable = true;
  socket.Poll();
  // 10, 11 and 12 made room for the three after them.
  EXPECT_EQ(Ports(network.TakeSent()), (std::vector<u16>{1, 2, 13, 14, 15, 3}));

  // Room again once they left.
  network.writable = false;
  // Once the earlier ones have left, three fit within 350 again.
  for (u16 port = 20; port < 23; ++port) socket.SendUnreliable(&link, sound.data(), 100, To(port), 350);
  EXPECT_EQ(socket.GetQueuedCount(&link), 3);

  // Fills the link's queue with reliable packets up to the per-connection cap.
  while (socket.GetQueuedCount(&link) < static_cast<i32>(USocket::kMaxQueuedPerConnection)) {
    socket.Send(&link, &byte, 1, To(4));
  }
  socket.SendUnreliable(&link, sound.data(), 100, To(30), 100000);
  EXPECT_EQ(link.refusals, 0);
  socket.Send(&link, &byte, 1, To(5));
  EXPECT_EQ(link.refusals, 1);
  // Drops the link's queue before link goes out of scope.
  socket.RemoveConnection(&link);
}

TEST_F(USocketTest, RemoveConnectionDropsItsQueue) {
  std::vector<std::string> events;
  Link a(&socket, &events, "A"), b(&socket, &events, "B");
  socket.Send(&a, &byte, 1, To(1));
  socket.Send(&b, &byte, 1, To(2));
  // A's packet never leaves and A gets no empty event.
  socket.RemoveConnection(&a);
  EXPECT_EQ(socket.GetQueuedCount(&a), -1);
  socket.Poll();
  EXPECT_EQ(Ports(network.TakeSent()), (std::vector<u16>{2}));
  EXPECT_EQ(events, (std::vector<std::string>{"empty B"}));
}

TEST_F(USocketTest, RateSamplesEvery100MsKeepTheNewestFifty) {
  socket.Poll();
  // Less than 100 ms since the last sample, so nothing is recorded yet.
  clock.AdvanceMs(99);
  socket.Poll();
  EXPECT_TRUE(socket.m_out_history.empty());
  EXPECT_EQ(socket.GetAverageOutRate(), 0);

  for (int i = 0; i < 60; ++i) {
    socket.Send(nullptr, &byte, 1, To(1));
    socket.Poll();  // sends 1 byte
    clock.AdvanceMs(100);
    socket.Poll();  // sample
  }
  // Sixty samples were taken and only the newest fifty are kept.
  EXPECT_EQ(socket.m_out_history.size(), 50u);
  EXPECT_EQ(socket.m_in_history.size(), 50u);
  EXPECT_EQ(socket.GetAverageOutRate(), 10);  // 1 byte per 100 ms
  EXPECT_EQ(socket.GetAverageInRate(), 0);
}

TEST_F(USocketTest, WaitFailuresAndErrorsAreReportedNotLooped) {
  network.wait_results = {-EBADF};
  // A hard wait failure gives -1. An interrupted wait gives 0, so the caller simply polls again.
  EXPECT_EQ(socket.Poll(), -1);
  network.wait_results = {-EINTR};
  EXPECT_EQ(socket.Poll(), 0);

  // A pending socket error is taken, so the next wait does not see it again.
  network.pending_error_fd = socket.GetFD();
  // Poll reports the error once and takes it off the socket. Without that, the next wait would
  // report the same error again.
  EXPECT_EQ(socket.Poll(), 1);
  EXPECT_EQ(socket.Poll(), 0);
}

TEST(USocketStatic, HostToNetwork64ReversesBytesAndIsItsOwnInverse) {
  const u64 value = 0x0102030405060708ULL;
  EXPECT_EQ(USocket::HostToNetwork64(value), 0x0807060504030201ULL);
  // Applying it twice gives back the original value.
  EXPECT_EQ(USocket::HostToNetwork64(USocket::HostToNetwork64(value)), value);
}

}  // namespace
