/*
 * Checks Address in three ways: its 8-byte wire form, setting it from text through a fake name
 * service, and its emptiness, equality and ordering. The name-service test installs a FakeNetwork
 * through ScopedSocketApi before calling Set, so resolve_calls counts each lookup and names
 * resolve only from network.names.
 */
#include "net/Address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "tests/support/FakeNetwork.h"

namespace {

TEST(Address, WireFormIsAddressBytesThenPortAsBigEndian32) {
  const Address address(0xC0A80114, 12000);  // 192.168.1.20
  u8 wire[8];
  EXPECT_EQ(address.Serialize(wire), 8u);
  // The port 12000 is 0x2EE0, written as a 32-bit big-endian value after the four address bytes,
  // so bytes 4 and 5 are zero.
  EXPECT_EQ(std::vector<u8>(wire, wire + 8), (std::vector<u8>{0xC0, 0xA8, 0x01, 0x14, 0x00, 0x00, 0x2E, 0xE0}));

  // Bytes 4 and 5 are ignored when read.
  const u8 dirty[8] = {0xC0, 0xA8, 0x01, 0x14, 0xFF, 0xFF, 0x2E, 0xE0};
  Address read;
  EXPECT_EQ(read.Deserialize(dirty), 8u);
  EXPECT_TRUE(read.Equals(address));
  EXPECT_EQ(read.ToString(), "192.168.1.20:12000");
  EXPECT_EQ(read.IPToString(), "192.168.1.20");
}

TEST(Address, SetFromTextUsesTheNameServiceOnlyForNames) {
  FakeNetwork network;
  ScopedSocketApi scoped(network);
  // The fake stores the address in network byte order, as htonl gives it; here that is 10.0.0.9.
  network.names["camera.test"] = htonl(0x0A000009);

  Address dotted;
  dotted.Set("10.0.0.7", 555);
  EXPECT_EQ(network.resolve_calls, 0);
  EXPECT_EQ(dotted.ToString(), "10.0.0.7:555");

  Address named;
  named.Set("camera.test", 12613);
  EXPECT_EQ(network.resolve_calls, 1);
  EXPECT_EQ(named.ToString(), "10.0.0.9:12613");

  // A name that does not resolve leaves 255.255.255.255 and keeps the port.
  Address unknown;
  unknown.Set("nowhere.test", 80);
  EXPECT_EQ(unknown.GetIP(), 0xFFFFFFFFu);
  EXPECT_EQ(unknown.GetPort(), 80);

  Address none;
  none.Set(nullptr, 81);
  EXPECT_EQ(none.GetIP(), 0xFFFFFFFFu);
}

TEST(Address, EmptinessEqualityAndOrder) {
  EXPECT_TRUE(Address().IsEmpty());
  EXPECT_EQ(Address().ToString(), "0.0.0.0:0");
  EXPECT_FALSE(Address(0, 1).IsEmpty());
  EXPECT_FALSE(Address(1, 0).IsEmpty());
  EXPECT_EQ(Address(1, 2).Clear().ToString(), "0.0.0.0:0");

  // Equality ignores the family; a copy keeps no stray bytes.
  sockaddr_in raw = Address(0x7F000001, 9).GetSockAddr();
  raw.sin_family = AF_UNSPEC;
  EXPECT_TRUE(Address(0x7F000001, 9).Equals(raw));
  EXPECT_EQ(Address(raw).GetSockAddr().sin_family, AF_INET);

  // IP first, then port, both in host order (not byte order).
  EXPECT_TRUE(Address(0x01000000, 9) < Address(0x02000000, 1));
  EXPECT_TRUE(Address(0x0A000001, 1) < Address(0x0A000001, 256));
  EXPECT_FALSE(Address(0x0A000001, 256) < Address(0x0A000001, 256));
  // The memory bytes of 0xFF, read low byte first, would put it above 0x100, so this case holds
  // only when the numbers themselves are compared.
  EXPECT_TRUE(Address(0x000000FF, 1) < Address(0x00000100, 1));
}

}  // namespace
