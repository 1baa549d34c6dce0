// Proxy endpoints as the relay servers name them: 29 bytes on the wire.
#include <gtest/gtest.h>

#include <vector>

#include "net/ProxyInfo.h"
#include "tests/support/FakeClock.h"

namespace {

// Lays out the 29-byte wire form: four IP bytes, the port as four big-endian bytes (0x3039 is
// 12345), one flag byte, then a 20-byte key running 0xA0 to 0xB3.
std::vector<u8> Wire(u8 flag) {
  std::vector<u8> bytes = {127, 0, 0, 9, 0, 0, 0x30, 0x39, flag};  // 127.0.0.9:12345
  for (u8 i = 0; i < 20; ++i) bytes.push_back(static_cast<u8>(0xA0 + i));
  return bytes;
}

TEST(ProxyInfo, ReadsAndWritesTheTwentyNineByteForm) {
  FakeClock clock(5000, 7);
  ScopedClock use(clock);
  struct Case {
    u8 flag_on_wire;
    u8 flag_read;
  };
  // Any non-zero flag byte reads as a private proxy and is written back as 1.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{7, 1}, Case{0xFF, 1}}) {
    SCOPED_TRACE(int{c.flag_on_wire});
    const std::vector<u8> in = Wire(c.flag_on_wire);
    ProxyInfo info;
    // A freshly built ProxyInfo stamps its creation time from the scoped fake clock.
    EXPECT_EQ(info.m_created.tv_sec, 5000);
    ASSERT_EQ(info.Deserialize(in.data()), 29u);
    EXPECT_EQ(info.m_address.ToString(), "127.0.0.9:12345");
    EXPECT_EQ(info.m_private, c.flag_read);
    ASSERT_EQ(info.m_key.Size(), 20u);
    EXPECT_EQ(info.m_key.GetByte(0), 0xA0);
    EXPECT_EQ(info.m_key.GetByte(19), 0xB3);

    // The 0xEE filler exposes any byte that Serialize leaves unwritten.
    std::vector<u8> out(29, 0xEE);
    ASSERT_EQ(info.Serialize(out.data()), 29u);
    std::vector<u8> expected = in;
    // Only the flag byte may differ: it comes back normalized to 0 or 1.
    expected[8] = c.flag_read;
    EXPECT_EQ(out, expected);
  }
}

TEST(ProxyInfo, ANewEndpointIsPublicWithAZeroKey) {
  ProxyInfo info;
  std::vector<u8> out(29, 0xEE);
  info.Serialize(out.data());
  EXPECT_EQ(out, std::vector<u8>(29, 0));
}

TEST(ProxyInfo, OrdersByIpThenPort) {
  ProxyInfo a, b, c;
  a.m_address = Address(0x7F000001, 9000);
  b.m_address = Address(0x7F000001, 9001);
  // The IP decides first, so port 9001 on .1 still sorts before port 1 on .2.
  c.m_address = Address(0x7F000002, 1);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
}

}  // namespace
