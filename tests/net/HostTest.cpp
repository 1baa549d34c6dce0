/*
 * Checks Host's rules for telling a moved peer from another peer and adopting its addresses, the
 * internal flag that picks the active address, which NAT class counts as port remapped, and the
 * 16-byte wire form and ordering. The helpers A and MakeHost build addresses and hosts, and each
 * test works only on its own values.
 */
#include "net/Host.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

Address A(const char* text, u16 port) {
  Address address;
  address.Set(text, port);
  return address;
}

// The host gets NAT class 0; for an internal host it is compared with a host whose external
// address is its own, so the same-IP check always succeeds.
Host MakeHost(const Address& external, const Address& internal, bool is_internal = false) {
  Host host(external.GetSockAddr(), internal.GetSockAddr(), 0);
  if (is_internal) {
    Host local(external.GetSockAddr());
    host.SetInternalIfSameExternalIP(local);
  }
  return host;
}

struct UpdateCase {
  const char* name;
  Host mine;
  Host other;
  bool same;
  // same is what Update must return in both modes; adopted is the ToString expected afterwards.
  const char* adopted;  // ToString of mine after a non-quiet Update
};

TEST(Host, UpdateRecognisesAMovedPeerAndAdoptsOnlyWhenNotQuiet) {
  const Address lan = A("192.168.1.5", 12000);
  // The cases trace the match rule: an external port or third octet may move, but not the second
  // octet; the internal IP may move, but not the internal port; an internal host matches on its
  // internal side whatever the externals are, yet adopts nothing.
  const std::vector<UpdateCase> cases = {
      {"itself", MakeHost(A("203.0.113.9", 5000), lan), MakeHost(A("203.0.113.9", 5000), lan), true,
       "203.0.113.9:5000/192.168.1.5:12000"},
      {"external port moved", MakeHost(A("203.0.113.9", 5000), lan), MakeHost(A("203.0.113.9", 5002), lan),
       true, "203.0.113.9:5002/192.168.1.5:12000"},
      {"third octet moved", MakeHost(A("203.0.113.9", 5000), lan), MakeHost(A("203.0.200.9", 6000), lan), true,
       "203.0.200.9:6000/192.168.1.5:12000"},
      {"second octet differs", MakeHost(A("203.0.113.9", 5000), lan), MakeHost(A("203.1.113.9", 5000), lan),
       false, "203.0.113.9:5000/192.168.1.5:12000"},
      {"another network", MakeHost(A("203.0.113.9", 5000), lan), MakeHost(A("198.51.100.9", 5000), lan), false,
       "203.0.113.9:5000/192.168.1.5:12000"},
      {"internal IP moved", MakeHost(A("203.0.113.9", 5000), lan),
       MakeHost(A("203.0.113.9", 5000), A("10.0.0.3", 12000)), true, "203.0.113.9:5000/10.0.0.3:12000"},
      {"internal port differs", MakeHost(A("203.0.113.9", 5000), lan),
       MakeHost(A("203.0.113.9", 5000), A("10.0.0.3", 12001)), false, "203.0.113.9:5000/192.168.1.5:12000"},
      {"internal peer, unrelated externals", MakeHost(A("203.0.113.9", 5000), lan, true),
       MakeHost(A("198.51.100.1", 1), lan), true, "203.0.113.9:5000/192.168.1.5:12000"},
  };
  // Each case runs on two copies of mine, so the quiet run cannot leak into the loud one.
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Host quiet = c.mine;
    EXPECT_EQ(quiet.Update(c.other, true), c.same);
    EXPECT_EQ(quiet.ToString(), c.mine.ToString());  // quiet adopts nothing

    Host loud = c.mine;
    EXPECT_EQ(loud.Update(c.other, false), c.same);
    EXPECT_EQ(loud.ToString(), c.adopted);
    // Adopting addresses must leave the internal flag and the NAT class as they were.
    EXPECT_EQ(loud.IsInternal(), c.mine.IsInternal());
    EXPECT_EQ(loud.GetNPATType(), c.mine.GetNPATType());
  }
}

TEST(Host, IsEmptyIsAPureQuery) {
  EXPECT_TRUE(Host().IsEmpty());
  EXPECT_EQ(Host().ToString(), "0.0.0.0:0/0.0.0.0:0");
  EXPECT_FALSE(MakeHost(A("203.0.113.9", 5000), A("192.168.1.5", 1)).IsEmpty());
  EXPECT_FALSE(MakeHost(A("203.0.113.9", 5000), Address()).IsEmpty());

  // Hosts that match an empty Host by the update rule; asking must not
  // change them.
  const std::vector<Host> near_empty = {
      MakeHost(A("0.0.3.4", 99), Address()),
      MakeHost(Address(), A("192.168.1.5", 0)),
  };
  // These hosts report empty, and asking must leave them reading exactly as before.
  for (const Host& host : near_empty) {
    const Host before = host;
    EXPECT_TRUE(host.IsEmpty());
    EXPECT_EQ(host.ToString(), before.ToString());
  }
}

TEST(Host, ActiveAddressRemappingAndInternalFlag) {
  const Address external = A("203.0.113.9", 5000);
  const Address internal = A("192.168.1.5", 12000);
  Host peer(external.GetSockAddr(), internal.GetSockAddr(), 0);
  EXPECT_TRUE(peer.GetActiveAddress().Equals(external));

  // Only the IP is compared; once the host is internal, its active address switches from the
  // external to the internal one.
  Host same_public(A("203.0.113.9", 7).GetSockAddr());
  peer.SetInternalIfSameExternalIP(same_public);  // ports are not compared
  EXPECT_TRUE(peer.IsInternal());
  EXPECT_TRUE(peer.GetActiveAddress().Equals(internal));
  peer.SetInternalIfSameExternalIP(Host(A("198.51.100.1", 5000).GetSockAddr()));
  EXPECT_FALSE(peer.IsInternal());

  // Of these classes only 255 counts as port remapped while the two ports differ (5000 against
  // 12000).
  for (u32 type : {0u, 1u, 2u, 3u, 254u, 255u}) {
    peer.SetNPATType(type);
    EXPECT_EQ(peer.IsPortRemapped(), type == 255) << type;
  }
  // With class 255 but equal external and internal ports, nothing is remapped.
  Host porter(external.GetSockAddr(), A("192.168.1.5", 5000).GetSockAddr(), 255);
  EXPECT_FALSE(porter.IsPortRemapped());
}

TEST(Host, WireFormIsExternalThenInternal) {
  const Host host(A("203.0.113.9", 5000).GetSockAddr(), A("192.168.1.5", 12000).GetSockAddr(), 3);
  u8 wire[16];
  EXPECT_EQ(host.Serialize(wire), 16u);
  // Each address takes 8 bytes: 4 IP bytes, two zero bytes, then the big-endian port (5000 is
  // 0x1388, 12000 is 0x2EE0).
  EXPECT_EQ(std::vector<u8>(wire, wire + 16),
            (std::vector<u8>{203, 0, 113, 9, 0, 0, 0x13, 0x88, 192, 168, 1, 5, 0, 0, 0x2E, 0xE0}));
  Host read;
  EXPECT_EQ(read.Deserialize(wire), 16u);
  EXPECT_EQ(read.ToString(), "203.0.113.9:5000/192.168.1.5:12000");
  EXPECT_EQ(read.GetNPATType(), 0u);  // the NAT class is not part of the wire form

  // Ordering goes by the external address first, then the internal one.
  EXPECT_TRUE(Host(A("10.0.0.1", 1).GetSockAddr()) < Host(A("10.0.0.2", 1).GetSockAddr()));
  EXPECT_TRUE(MakeHost(A("10.0.0.1", 1), A("1.1.1.1", 1)) < MakeHost(A("10.0.0.1", 1), A("1.1.1.1", 2)));
}

}  // namespace
