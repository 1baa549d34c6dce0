// The Linux socket layer on the loopback network: no fake in between.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "net/SocketApi.h"
#include "net/USocket.h"

namespace {

class ReadingSocket : public USocket {
 public:
  void OnReadable() override {
    u8 buffer[kMaxDatagram];
    Address from;
    i32 got;
    while ((got = ReceiveDatagram(buffer, sizeof(buffer), &from)) >= 0) {
      read.emplace_back(buffer, buffer + got);
      senders.push_back(from);
    }
  }
  std::vector<std::vector<u8>> read;
  std::vector<Address> senders;
};

// Polls until the socket has read count datagrams (bounded: loopback
// delivery is immediate, the bound only guards against a hang).
bool PollUntil(ReadingSocket& socket, size_t count) {
  for (int i = 0; i < 2000 && socket.read.size() < count; ++i) socket.Poll();
  return socket.read.size() >= count;
}

TEST(LinuxSocket, DatagramsCarryTheAddressTheyWereSentTo) {
  ReadingSocket sender, receiver;
  ASSERT_EQ(sender.Create(0), 0);
  ASSERT_EQ(receiver.Create(0), 0);
  const u16 port = receiver.GetLocalPort();
  ASSERT_NE(port, 0);

  // Every 127/8 address reaches the loopback interface; the receiver learns
  // which one the peer used.
  const u8 first[3] = {1, 2, 3};
  sender.SendNow(first, sizeof(first), Host(Address(0x7F000002, port).GetSockAddr()));
  ASSERT_TRUE(PollUntil(receiver, 1));
  EXPECT_EQ(receiver.read[0], (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(receiver.GetLocalAddress().ToString(), "127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(receiver.senders[0].GetPort(), sender.GetLocalPort());

  // The queued path: the datagram leaves on the sender's next poll.
  const u8 second[2] = {4, 5};
  sender.Send(nullptr, second, sizeof(second), Host(Address(0x7F000001, port).GetSockAddr()));
  EXPECT_EQ(sender.GetQueuedCount(nullptr), 1);
  for (int i = 0; i < 100 && sender.GetQueuedCount(nullptr) != -1; ++i) sender.Poll();
  ASSERT_TRUE(PollUntil(receiver, 2));
  EXPECT_EQ(receiver.read[1], (std::vector<u8>{4, 5}));
  EXPECT_EQ(receiver.GetLocalAddress().IPToString(), "127.0.0.1");
}

TEST(LinuxSocket, BindingATakenPortFailsCleanly) {
  ReadingSocket first, second;
  ASSERT_EQ(first.Create(0), 0);
  EXPECT_EQ(second.Create(first.GetLocalPort()), -1);
  EXPECT_EQ(second.GetFD(), -1);
  EXPECT_EQ(second.Poll(), 0);
}

TEST(LinuxSocket, ResolvesLocalNames) {
  u32 ip = 0;
  ASSERT_TRUE(CurrentSocketApi().Resolve("localhost", &ip));
  EXPECT_EQ(ntohl(ip) >> 24, 127u);
  EXPECT_FALSE(CurrentSocketApi().Resolve("", &ip));
}

}  // namespace
