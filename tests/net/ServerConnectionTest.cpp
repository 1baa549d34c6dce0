// The camera's relay connection against two fake relay servers on the
// simulated network, on the fake clock: registration, NAT class discovery,
// push notifications, keep-alives, announced viewers and the viewer side's
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "tests/net/RelayFixture.h"

namespace {

using Peer = FakeRelayServer::PeerHost;
using Proxy = FakeRelayServer::Proxy;

class RelayLink : public RelayFixture {
 protected:
  // The bytes of an Address or a Host as the relay servers write them.
  static Bytes Wire(const sockaddr_in& address) {
    Bytes bytes;
    FakeRelayServer::PutAddress(&bytes, address);
    return bytes;
  }
  static Bytes Wire(const Peer& peer) {
    Bytes bytes;
    FakeRelayServer::PutPeer(&bytes, peer);
    return bytes;
  }
  static Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
  }
  Bytes CommonSocketWire() {
    return Wire(Address(0x7F000001, manager->Common()->GetLocalPort()).GetSockAddr());
  }
  static bool SameHost(const Host& host, const Peer& peer) {
    return host.GetExternal().Equals(peer.external) && host.GetInternal().Equals(peer.internal);
  }
  // Which server received each datagram of op, in arrival order within one
  // step, "first" before "second".
  std::vector<std::string> Receivers(int op) {
    std::vector<std::string> names;
    for (const auto& d : first.Take()) {
      if (d.Op() == op) names.push_back("first");
    }
    for (const auto& d : second.Take()) {
      if (d.Op() == op) names.push_back("second");
    }
    return names;
  }
  int Count(const std::string& post) {
    const auto all = posts->Posts();
    return static_cast<int>(std::count(all.begin(), all.end(), post));
  }
};

TEST_F(RelayLink, PingsBothServersFirstServerFirstEveryTenSeconds) {
  Start();
  std::vector<Sent> pings = WithOp(Step(), Ops::OP_SERVER_PING);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(pings[0].to.Equals(FirstAddress()));
  EXPECT_TRUE(pings[1].to.Equals(SecondAddress()));
  const Bytes ping = pings[0].bytes;
  ASSERT_EQ(ping.size(), 62u);
  EXPECT_EQ(Slice(ping, 0, 20), Bytes(manager->m_account_key.Data(), manager->m_account_key.Data() + 20));
  EXPECT_EQ(Slice(ping, 20, 20), first.Nonce());
  EXPECT_EQ(Slice(ping, 40, 8), CommonSocketWire());
  EXPECT_EQ(ping[49], 1);  // this side's address is wanted
  EXPECT_EQ(ping[50], 1);
  EXPECT_EQ(Slice(ping, 51, 4), (Bytes{0x02, 0x07, 0x02, 0x00}));
  EXPECT_EQ(ping[60], 0);  // NAT class not learnt yet
  EXPECT_EQ(pings[1].bytes, ping);

  // The pong taught this side its address and NAT class.
  EXPECT_EQ(Relay().GetLocalHost().GetNPATType(), 2u);
  EXPECT_TRUE(Relay().GetLocalHost().GetExternal().Equals(Address(0x7F000001, manager->Common()->GetLocalPort())));
  EXPECT_EQ(Count("ReceivedPong"), 2);

  EXPECT_TRUE(WithOp(Step(10000), Ops::OP_SERVER_PING).empty());
  pings = WithOp(Step(1), Ops::OP_SERVER_PING);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].bytes[49], 0);
  EXPECT_EQ(pings[0].bytes[60], 2);
  EXPECT_EQ(Slice(pings[0].bytes, 20, 20), Slice(ping, 20, 20));  // one nonce for the session

  // After the socket was re-created, the address is asked for again.
  Relay().ResetLocalHost();
  pings = WithOp(Step(10001), Ops::OP_SERVER_PING);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].bytes[49], 1);
  EXPECT_EQ(pings[0].bytes[60], 0);
}

TEST_F(RelayLink, PingCarriesTheCameraSettingsAndAnIdlePublicProxy) {
  struct Case {
    const char* name;
    i32 type;
    i32 sort_order;
    bool port_range_set;
    bool original_protocol;
    bool proxy_idle;
    size_t size;
  };
  const Case cases[] = {
      {"defaults", 0, 0, false, false, false, 62},
      {"network camera, forwarded ports", 1, 0x1203, true, false, false, 62},
      {"porter by setting", 0, 7, false, true, false, 62},
      {"idle public proxy", 0, 0, false, false, true, 86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSettings settings(0);
    settings.Type = c.type;
    settings.SortOrderIndex = c.sort_order;
    ASSERT_TRUE(settings.Save(0));
    ASSERT_TRUE(SetPortRangeSet(c.port_range_set));
    ASSERT_TRUE(temp.Store().Set("UseOriginalProtocol", c.original_protocol));
    Start();
    Bytes key(20);
    for (u8 i = 0; i < 20; ++i) key[i] = static_cast<u8>(0xA0 + i);
    manager->public_proxy_idle = c.proxy_idle;
    manager->public_proxy_port = 12000;
    manager->public_proxy_key.Set(key.data(), 20);

    const std::vector<Sent> pings = WithOp(Step(), Ops::OP_SERVER_PING);
    ASSERT_EQ(pings.size(), 2u);
    const Bytes& ping = pings[0].bytes;
    ASSERT_EQ(ping.size(), c.size);
    EXPECT_EQ(Big32(ping, 55), c.port_range_set ? manager->Common()->GetLocalPort() : 0u);
    EXPECT_EQ(ping[59], c.type == 1 ? 1 : 0);
    EXPECT_EQ(ping[60], c.original_protocol ? 255 : 0);
    EXPECT_EQ(ping[49], 1);  // nothing learnt yet, whatever the NAT class
    EXPECT_EQ(ping[61], static_cast<u8>(c.sort_order));
    if (c.proxy_idle) {
      EXPECT_EQ(Big32(ping, 62), 12000u);
      EXPECT_EQ(Slice(ping, 66, 20), key);
    }
    manager.reset();
  }
}

TEST_F(RelayLink, SixPushesAlternateBetweenTheServersWhenNobodyAnswers) {
  first.answer_pushes = false;
  second.answer_pushes = false;
  StartRegistered();
  Relay().SchedulePushNotification();
  EXPECT_TRUE(Receivers(Ops::OP_SERVER_PUSH_NOTIFICATION).empty());
  Step(5000);
  EXPECT_TRUE(Receivers(Ops::OP_SERVER_PUSH_NOTIFICATION).empty());  // 5 s is not yet a tick
  std::vector<std::string> order;
  for (int tick = 0; tick < 10; ++tick) {
    Step(tick == 0 ? 1 : 5001);
    const std::vector<std::string> pushed = Receivers(Ops::OP_SERVER_PUSH_NOTIFICATION);
    ASSERT_LE(pushed.size(), 1u);
    order.push_back(pushed.empty() ? "-" : pushed[0]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second", "first", "second", "-", "-",
                                             "-", "-"}));
  EXPECT_EQ(Count("NoPushNotificationTokens 0"), 0);
}

TEST_F(RelayLink, PushAnswersEndTheRunOrReportMissingTokens) {
  struct Case {
    const char* name;
    bool first_answers;
    u8 first_flag;
    bool second_answers;
    u8 second_flag;
    size_t pushes;
    int post_tick;  // -1: no post
  };
  const Case cases[] = {
      {"first takes it", true, 0, false, 0, 1, -1},
      {"second takes it", false, 0, true, 0, 2, -1},
      {"one server has no tokens", true, 1, false, 0, 6, 6},
      {"neither server has tokens", true, 1, true, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first.answer_pushes = c.first_answers;
    first.push_no_tokens = c.first_flag;
    second.answer_pushes = c.second_answers;
    second.push_no_tokens = c.second_flag;
    StartRegistered(3);
    posts->Take();
    Relay().SchedulePushNotification();
    size_t pushes = 0;
    int post_tick = -1;
    for (int tick = 0; tick < 9; ++tick) {
      Step(5001);
      pushes += Receivers(Ops::OP_SERVER_PUSH_NOTIFICATION).size();
      const auto taken = posts->Take();
      const auto n = std::count(taken.begin(), taken.end(), "NoPushNotificationTokens 3");
      ASSERT_LE(n, 1);
      if (n == 1) {
        EXPECT_EQ(post_tick, -1);
        post_tick = tick;
      }
    }
    EXPECT_EQ(pushes, c.pushes);
    EXPECT_EQ(post_tick, c.post_tick);
    manager.reset();
  }
}

TEST_F(RelayLink, PushCarriesTheDescriptionAndTheLocalDateAndTime) {
  CameraSettings settings(0);
  settings.Description = "Garage";
  ASSERT_TRUE(settings.Save(0));
  first.answer_pushes = false;
  StartRegistered();
  tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  when.tm_isdst = -1;
  clock.Set(static_cast<long>(std::mktime(&when)), 0);
  Relay().SchedulePushNotification();
  const std::vector<Sent> pushes = WithOp(Step(), Ops::OP_SERVER_PUSH_NOTIFICATION);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].to.Equals(FirstAddress()));
  const std::string text = "Garage\n2024-03-05   07:08:09";
  Bytes expected(text.begin(), text.end());
  expected.push_back(0);
  ASSERT_EQ(pushes[0].bytes.size(), 49u + 29u);
  EXPECT_EQ(Slice(pushes[0].bytes, 49, 29), expected);
}

TEST(PushText, TheDescriptionIsCutSoThatTheDateAndTimeAlwaysFit) {
  tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 58;
  const std::string date = "\n2024-12-31   23:59:58";
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "\xC3\xA9";  // 20 two-byte characters
  struct Case {
    const char* name;
    std::string description;
    u32 capacity;
    std::string text;  // "" when nothing fits
  };
  const Case cases[] = {
      {"fits", "Porch", 1487, "Porch" + date},
      {"ends at its first NUL", std::string("Po\0rch", 6), 1487, "Po" + date},
      {"cut at a whole character", accented, 30, "\xC3\xA9\xC3\xA9\xC3\xA9" + date},
      {"room for the date alone", "Porch", 23, date},
      {"not even the date fits", "Porch", 22, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> out(c.capacity + 8, 0xEE);
    const u32 written = ServerConnection::MakePushText(out.data(), c.capacity, c.description, when);
    if (c.text.empty()) {
      EXPECT_EQ(written, 0u);
      continue;
    }
    ASSERT_EQ(written, c.text.size() + 1);
    EXPECT_LE(written, c.capacity);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), written - 1), c.text);
    EXPECT_EQ(out[written - 1], 0);
    EXPECT_EQ(out[c.capacity], 0xEE);  // nothing past the capacity
  }
}

TEST_F(RelayLink, KeepAlivesStartAfter301QuietSecondsAndRepeatEveryFive) {
  ASSERT_TRUE(temp.Store().Set("SendServerKeepAlives", true));
  first.answer_keep_alives = false;
  second.answer_keep_alives = false;
  StartRegistered();
  const auto keep_alives = [&](long ms) {
    Step(ms);
    return Receivers(Ops::OP_SERVER_KEEP_ALIVE);
  };
  const std::vector<std::string> both = {"first", "second"};
  EXPECT_TRUE(keep_alives(300000).empty());
  EXPECT_EQ(keep_alives(1000), both);  // 301 s after construction
  EXPECT_TRUE(keep_alives(4000).empty());
  EXPECT_EQ(keep_alives(1000), both);
  EXPECT_EQ(keep_alives(5000), both);

  // A reply puts the next one 301 s away.
  first.answer_keep_alives = true;
  EXPECT_EQ(keep_alives(5000), both);
  first.answer_keep_alives = false;
  EXPECT_TRUE(keep_alives(300000).empty());
  EXPECT_EQ(keep_alives(1000), both);

  // After an hour unseen, one keep-alive and the next 5 s later, not a burst.
  EXPECT_EQ(keep_alives(3600000), both);
  EXPECT_TRUE(keep_alives(0).empty());
  EXPECT_TRUE(keep_alives(4000).empty());
  EXPECT_EQ(keep_alives(1000), both);
}

TEST_F(RelayLink, KeepAlivesOnlyWhenSwitchedOnAndARepliedNewPublicAddressIsLearnt) {
  StartRegistered();
  Step(400000);
  EXPECT_TRUE(Receivers(Ops::OP_SERVER_KEEP_ALIVE).empty());

  const Peer moved{Endpoint("198.51.100.50", 40000), Endpoint("192.168.1.20", 12000)};
  ASSERT_TRUE(first.SendToCamera(Ops::OP_SERVER_KEEP_ALIVE, Wire(moved)));
  manager->Process();
  EXPECT_TRUE(SameHost(Relay().GetLocalHost(), moved));
  EXPECT_EQ(Relay().GetLocalHost().GetNPATType(), 0u);  // until the next pong

  // The same public IP on another port changes nothing.
  const Peer same_ip{Endpoint("198.51.100.50", 40001), Endpoint("192.168.1.20", 12001)};
  ASSERT_TRUE(first.SendToCamera(Ops::OP_SERVER_KEEP_ALIVE, Wire(same_ip)));
  manager->Process();
  EXPECT_TRUE(SameHost(Relay().GetLocalHost(), moved));
}

TEST_F(RelayLink, PongWithNatClassZeroSendsTheNatTestFromTwoFreshSockets) {
  struct Case {
    const char* name;
    int open_failures;
    bool refuse_binding;
    std::vector<u8> indexes;  // of the test sockets that send
  };
  const Case cases[] = {
      {"both sockets", 0, false, {0, 1}},
      {"the first cannot be opened", 1, false, {1}},
      {"neither can be bound", 0, true, {}},
  };
  first.pong_npat = 0;
  second.answer_pings = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    manager->Process();  // the pings
    first.Step();
    network.TakeSent();
    const size_t open_before = network.OpenCount();
    network.open_failures = c.open_failures;
    if (c.refuse_binding) network.refused_ports.insert(0);
    manager->Process();  // reads the pong
    network.refused_ports.clear();
    const std::vector<Sent> tests = WithOp(CameraSent(), Ops::OP_SERVER_NPAT_TEST);
    ASSERT_EQ(tests.size(), c.indexes.size());
    for (size_t i = 0; i < tests.size(); ++i) {
      const Sent& test = tests[i];
      EXPECT_NE(test.fd, manager->Common()->GetFD());
      EXPECT_FALSE(network.IsOpen(test.fd));  // closed once sent
      EXPECT_TRUE(test.to.Equals(FirstAddress()));
      ASSERT_EQ(test.bytes.size(), 59u);
      EXPECT_EQ(Slice(test.bytes, 40, 8), CommonSocketWire());
      EXPECT_EQ(test.bytes[49], 1);  // sent on a pong
      EXPECT_EQ(test.bytes[50], c.indexes[i]);
      EXPECT_EQ(Big32(test.bytes, 51), test.from.GetPort());
      EXPECT_EQ(Big32(test.bytes, 55), Big32(tests[0].bytes, 55));
    }
    if (tests.size() == 2) {
      EXPECT_NE(tests[0].fd, tests[1].fd);
    }
    EXPECT_EQ(network.OpenCount(), open_before);
    EXPECT_EQ(Relay().GetLocalHost().GetNPATType(), 0u);
    manager.reset();
  }
}

TEST_F(RelayLink, PongWithNatClassOneProbesTheOtherServersNextPortFirst) {
  first.pong_npat = 1;
  second.answer_pings = false;
  Start();
  const size_t open_before = network.OpenCount();
  std::vector<Sent> probes = WithOp(Step(), Ops::OP_SERVER_PORT_PROBE);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_TRUE(probes[0].to.Equals(Address(0x7F000001, static_cast<u16>(second.Port() + 1))));
  EXPECT_TRUE(probes[1].to.Equals(FirstAddress()));
  EXPECT_EQ(probes[0].fd, probes[1].fd);
  EXPECT_NE(probes[0].fd, manager->Common()->GetFD());
  EXPECT_FALSE(network.IsOpen(probes[0].fd));
  EXPECT_EQ(network.OpenCount(), open_before);
  EXPECT_TRUE(manager->v_sockets.empty());  // a plain socket, not one of the manager's
  for (const Sent& probe : probes) {
    ASSERT_EQ(probe.bytes.size(), 53u);
    EXPECT_EQ(Big32(probe.bytes, 49), probe.from.GetPort());
  }
  std::vector<FakeRelayServer::Datagram> at_second;
  for (const auto& d : second.Take()) {
    if (d.Op() == Ops::OP_SERVER_PORT_PROBE) at_second.push_back(d);
  }
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_second[0].socket, FakeRelayServer::kProbe);
  EXPECT_EQ(Relay().GetLocalHost().GetNPATType(), 1u);

  // A server may ask for a probe at any time; the other server's next port
  // comes first again.
  first.Take();
  ASSERT_TRUE(second.SendPortProbeRequest());
  probes = WithOp(Step(), Ops::OP_SERVER_PORT_PROBE);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_TRUE(probes[0].to.Equals(Address(0x7F000001, static_cast<u16>(first.Port() + 1))));
  EXPECT_TRUE(probes[1].to.Equals(SecondAddress()));
}

// A probe shows the relay servers how a port of this side is seen from
// outside, so its socket takes its port by the range rule (random tries,
// the sweep, then any port) like the camera's own sockets; NAT tests take
// whatever port the system gives.
TEST_F(RelayLink, APortProbeLeavesFromAPortOfTheRange) {
  struct Case {
    const char* name;
    bool range_set;
    int low, high;
    std::set<u16> refused;
    int probes;
    std::function<bool(u16)> port_ok;
  };
  const auto within = [](int low, int high) { return [=](u16 port) { return port >= low && port <= high; }; };
  const Case cases[] = {
      {"default range", false, 20000, 20002, {}, 2, within(12000, 12100)},
      {"configured range", true, 20000, 20002, {}, 2, within(20000, 20002)},
      {"every port of the range refused", true, 20000, 20002, {20000, 20001, 20002}, 2,
       [](u16 port) { return port != 0 && (port < 20000 || port > 20002); }},
      {"no port at all", true, 20000, 20002, {20000, 20001, 20002, 0}, 0, nullptr},
      // A hand-edited range far wider than the ports that exist: only real
      // ports are tried (not billions of numbers first).
      {"range beyond the ports that exist", true, -2000000000, 3, {}, 2, within(1, 3)},
  };
  first.pong_npat = 1;
  second.answer_pings = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetPortRange(c.low, c.high));
    ASSERT_TRUE(SetPortRangeSet(c.range_set));
    Start();
    const size_t open_before = network.OpenCount();
    network.refused_ports = c.refused;
    const std::vector<Sent> probes = WithOp(Step(), Ops::OP_SERVER_PORT_PROBE);
    network.refused_ports.clear();
    EXPECT_EQ(network.OpenCount(), open_before) << "the probe socket is closed once used";
    ASSERT_EQ(probes.size(), static_cast<size_t>(c.probes));
    for (const Sent& probe : probes) {
      EXPECT_TRUE(c.port_ok(probe.from.GetPort())) << probe.from.GetPort();
      EXPECT_EQ(Big32(probe.bytes, 49), probe.from.GetPort());
    }
  }

  first.pong_npat = 0;
  ASSERT_TRUE(SetPortRange(20000, 20002));
  Start();
  const std::vector<Sent> tests = WithOp(Step(), Ops::OP_SERVER_NPAT_TEST);
  ASSERT_EQ(tests.size(), 2u);
  for (const Sent& test : tests) EXPECT_FALSE(within(20000, 20002)(test.from.GetPort())) << test.from.GetPort();
}

TEST_F(RelayLink, PongNamingAnotherInternalAddressRegistersTheSocketsOwnAtOnce) {
  first.override_internal = true;
  first.pong_internal = Endpoint("10.1.2.3", 4000);
  second.answer_pings = false;
  Start();
  manager->Process();
  first.Step();
  CameraSent();
  manager->Process();  // reads the pong
  const std::vector<Sent> pings = WithOp(CameraSent(), Ops::OP_SERVER_PING);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].bytes[49], 1);  // the NAT class is not set yet
  EXPECT_EQ(pings[0].bytes[60], 0);
  EXPECT_EQ(Slice(pings[0].bytes, 40, 8), CommonSocketWire());
  EXPECT_EQ(Relay().GetLocalHost().GetNPATType(), 2u);

  // The relay keeps naming the other Address in answer to that ping and
  // every later one: no further ping goes out until the regular one.
  for (int round = 0; round < 50; ++round) {
    first.Step();
    manager->Process();
    EXPECT_TRUE(WithOp(CameraSent(), Ops::OP_SERVER_PING).empty()) << round;
  }
  EXPECT_EQ(WithOp(Step(10001), Ops::OP_SERVER_PING).size(), 2u);  // the regular ping, as ever
  EXPECT_EQ(WithOp(Step(), Ops::OP_SERVER_PING).size(), 0u);

  // A pong that names the socket's own Address, more than a ping period
  // after the last ping out of turn, is only learnt: the regular ping it
  // answers is all that goes out.
  first.override_internal = false;
  EXPECT_EQ(WithOp(Step(10001), Ops::OP_SERVER_PING).size(), 2u);
  EXPECT_TRUE(Relay().GetLocalHost().GetInternal().Equals(Address(0x7F000001, manager->Common()->GetLocalPort())));
  // Every pong read was posted: the first, the one answering the ping out
  // of turn and those answering the two regular pings.
  EXPECT_EQ(Count("ReceivedPong"), 4);
}

// The pings sent at once on pongs naming another internal Address: at most
// one a ping period, and only when the Address named (or the socket's own)
// changed since the last one.
TEST_F(RelayLink, PingsOnAMisnamedInternalAddressAreOneAPeriodAndOnlyForAChange) {
  second.answer_pings = false;
  StartRegistered();
  const sockaddr_in own = Address(0x7F000001, manager->Common()->GetLocalPort()).GetSockAddr();
  const struct {
    const char* name;
    long advance_ms;     // the clock moves first (the regular ping is left aside)
    sockaddr_in named;   // the internal Address the pong names
    size_t pings;        // pings sent at once on the pong
  } steps[] = {
      {"the first misnamed Address", 0, Endpoint("10.1.2.3", 4000), 2},
      {"the same again at once", 0, Endpoint("10.1.2.3", 4000), 0},
      {"the same again later", 20000, Endpoint("10.1.2.3", 4000), 0},
      {"the own Address", 0, own, 0},
      {"another Address, at once", 0, Endpoint("10.1.2.3", 4001), 2},
      {"a third within the period", 9000, Endpoint("10.9.9.9", 4000), 0},
      {"the third once the period is over", 1001, Endpoint("10.9.9.9", 4000), 2},
      {"back to the first, within the period", 5000, Endpoint("10.1.2.3", 4000), 0},
      {"back to the first, after it", 5001, Endpoint("10.1.2.3", 4000), 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Step(step.advance_ms);
    Peer peer{Endpoint("198.51.100.7", 5000), step.named};
    Bytes payload = Wire(peer);
    payload.push_back(2);
    ASSERT_TRUE(Offer(FromRelay(Ops::OP_SERVER_PONG, payload), FirstAddress()));
    manager->Process();
    const std::vector<Sent> pings = WithOp(CameraSent(), Ops::OP_SERVER_PING);
    ASSERT_EQ(pings.size(), step.pings);
    if (!pings.empty()) {
      EXPECT_TRUE(pings[0].to.Equals(FirstAddress()));
      EXPECT_TRUE(pings[1].to.Equals(SecondAddress()));
      EXPECT_EQ(Slice(pings[0].bytes, 40, 8), CommonSocketWire());
    }
  }
}

TEST_F(RelayLink, PierceRequestsReachAcceptConnectionWithTheViewerServerProxiesAndToken) {
  struct Case {
    const char* name;
    bool via_second;
    const char* viewer_ip;
    u8 npat;
    size_t proxies;
    bool internal;
  };
  const Case cases[] = {
      {"viewer elsewhere with two proxies", false, "203.0.113.7", 2, 2, false},
      {"viewer behind the same public IP, no proxies", true, "127.0.0.1", 1, 0, true},
      {"porter viewer", false, "203.0.113.8", 255, 1, false},
  };
  Proxy offered[2];
  offered[0].address = Endpoint("198.51.100.1", 443);
  offered[0].private_flag = 0;
  offered[0].key = Bytes(20, 0x11);
  offered[1].address = Endpoint("198.51.100.2", 8443);
  offered[1].private_flag = 7;  // any non-zero flag marks a private proxy
  offered[1].key = Bytes(20, 0x22);
  const Bytes token(20, 0x33);

  StartRegistered();
  std::vector<Sent> at_accept;
  manager->on_accept = [&] { at_accept = CameraSent(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager->accepted.clear();
    at_accept.clear();
    const Peer viewer{Endpoint(c.viewer_ip, 7000), Endpoint("10.0.0.2", 7001)};
    FakeRelayServer& server = c.via_second ? second : first;
    ASSERT_TRUE(server.SendPierceRequest(viewer, c.npat, std::vector<Proxy>(offered, offered + c.proxies), token));
    const std::vector<Sent> after = Step();

    ASSERT_EQ(manager->accepted.size(), 1u);
    const RelayTestManager::Call& call = manager->accepted[0];
    EXPECT_TRUE(SameHost(call.host, viewer));
    EXPECT_EQ(call.host.GetNPATType(), c.npat);
    EXPECT_EQ(call.host.IsInternal(), c.internal);
    EXPECT_TRUE(call.server.GetExternal().Equals(c.via_second ? SecondAddress() : FirstAddress()));
    ASSERT_EQ(call.proxies.size(), c.proxies);
    for (size_t i = 0; i < c.proxies; ++i) {
      EXPECT_TRUE(call.proxies[i].m_address.Equals(offered[i].address));
      EXPECT_EQ(call.proxies[i].m_private, i == 1 ? 1 : 0);
      EXPECT_EQ(Bytes(call.proxies[i].m_key.Data(), call.proxies[i].m_key.Data() + 20), offered[i].key);
    }
    ASSERT_EQ(call.token.Size(), 20u);
    EXPECT_EQ(Bytes(call.token.Data(), call.token.Data() + 20), c.proxies > 0 ? token : Bytes(20, 0));

    // Only a porter viewer is answered here, and before its connection exists.
    const std::vector<Sent> pierce_ok = WithOp(at_accept, Ops::OP_SERVER_PIERCE_OK);
    EXPECT_TRUE(WithOp(after, Ops::OP_SERVER_PIERCE_OK).empty());
    if (c.npat != 255) {
      EXPECT_TRUE(pierce_ok.empty());
      continue;
    }
    ASSERT_EQ(pierce_ok.size(), 1u);
    EXPECT_TRUE(pierce_ok[0].to.Equals(FirstAddress()));
    ASSERT_EQ(pierce_ok[0].bytes.size(), 65u);
    EXPECT_EQ(Slice(pierce_ok[0].bytes, 49, 16), Wire(viewer));
  }
}

TEST_F(RelayLink, PorterRequestIsAnsweredAtTheNamedPortThenAccepted) {
  StartRegistered();
  const Peer viewer{Endpoint("203.0.113.7", 7000), Endpoint("10.0.0.2", 7001)};
  Proxy proxy;
  proxy.address = Endpoint("198.51.100.1", 443);
  proxy.key = Bytes(20, 0x44);
  ASSERT_TRUE(second.SendPorterRequest(viewer, {proxy}, Bytes(20, 0x55)));
  Step();
  const auto at_second = second.Take();
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_second[0].socket, FakeRelayServer::kPorter);
  EXPECT_EQ(at_second[0].Op(), Ops::OP_SERVER_PORTER_RESPONSE);
  EXPECT_EQ(at_second[0].bytes.size(), 49u);

  ASSERT_EQ(manager->accepted.size(), 1u);
  const RelayTestManager::Call& call = manager->accepted[0];
  EXPECT_TRUE(SameHost(call.host, viewer));
  EXPECT_EQ(call.host.GetNPATType(), 255u);
  EXPECT_TRUE(call.server.GetExternal().Equals(SecondAddress()));
  ASSERT_EQ(call.proxies.size(), 1u);
  EXPECT_EQ(Bytes(call.token.Data(), call.token.Data() + 20), Bytes(20, 0x55));
}

TEST_F(RelayLink, ZipperGapPortIsHandedToFindConnection) {
  StartRegistered();
  const Peer viewer{Endpoint("203.0.113.7", 7002), Endpoint("10.0.0.2", 7001)};
  ASSERT_TRUE(first.SendZipperGapPort(viewer));
  Step();
  ASSERT_EQ(manager->found.size(), 1u);
  EXPECT_TRUE(SameHost(manager->found[0], viewer));
}

TEST_F(RelayLink, OnlyTheRelaysDatagramsAreTakenAndOnlyWholeOnesActedOn) {
  StartRegistered();
  const Peer viewer{Endpoint("203.0.113.7", 7000), Endpoint("10.0.0.2", 7001)};
  Bytes pierce_payload = Wire(viewer);
  pierce_payload.push_back(2);  // NAT class
  pierce_payload.push_back(2);  // two proxies
  for (u8 p = 0; p < 2; ++p) {
    pierce_payload.insert(pierce_payload.end(), {198, 51, 100, p, 0, 0, 1, 187, 0});
    pierce_payload.insert(pierce_payload.end(), 20, p);
  }
  pierce_payload.insert(pierce_payload.end(), 20, 0x33);
  const Bytes pierce = FromRelay(Ops::OP_SERVER_PIERCE_REQUEST, pierce_payload);

  // Not from a relay server's Address: left to the peer connections.
  EXPECT_FALSE(Offer(pierce, Address(0x7F000001, static_cast<u16>(first.Port() + 1))));
  EXPECT_FALSE(Offer(pierce, Address(0x7F000002, first.Port())));

  // From a relay server: always taken, acted on only when whole and its own.
  Bytes wrong_key = pierce;
  wrong_key[3] ^= 1;
  Bytes wrong_nonce = pierce;
  wrong_nonce[27] ^= 1;
  Bytes too_many_proxies = pierce;
  too_many_proxies[41 + 17] = 3;
  Bytes account_sources = FromRelay(Ops::OP_SERVER_ACCOUNT_SOURCES_RESPONSE, Wire(viewer));
  FakeRelayServer::PutBig32(&account_sources, 0xFFFFFFFF);
  account_sources.insert(account_sources.end(), 17, 1);
  const Bytes pong = FromRelay(Ops::OP_SERVER_PONG, Wire(viewer));  // its NAT class missing
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"wrong key", wrong_key},
      {"wrong nonce", wrong_nonce},
      {"header alone", Slice(pierce, 0, 41)},
      {"shorter than the header", Slice(pierce, 0, 40)},
      {"cut in the token", Slice(pierce, 0, pierce.size() - 1)},
      {"more proxies than it holds", too_many_proxies},
      {"porter request cut in the viewer", Slice(FromRelay(Ops::OP_SERVER_PORTER_REQUEST, pierce_payload), 0, 60)},
      {"pong without its NAT class", pong},
      {"more account sources than it holds", account_sources},
  };
  const Host local_before = Relay().GetLocalHost();
  posts->Take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Offer(c.bytes, FirstAddress()));
  }
  EXPECT_TRUE(manager->accepted.empty());
  EXPECT_TRUE(CameraSent().empty());
  EXPECT_TRUE(posts->Take().empty());
  EXPECT_TRUE(Relay().GetLocalHost().GetExternal().Equals(local_before.GetExternal()));
  EXPECT_TRUE(Relay().GetAccountSources().empty());

  EXPECT_TRUE(Offer(pierce, SecondAddress()));
  EXPECT_EQ(manager->accepted.size(), 1u);
}

TEST_F(RelayLink, PierceOkIsSentAtOnceFromTheNamedSocketWithTheCommonSocketsAddress) {
  StartRegistered();
  const Host server(FirstAddress().GetSockAddr());
  const Peer viewer{Endpoint("203.0.113.7", 7000), Endpoint("10.0.0.2", 7001)};
  const Host peer(viewer.external, viewer.internal, 1);

  Relay().SendServerPierceOK(server, peer, 0, nullptr);
  std::vector<Sent> sent = CameraSent();  // no step needed
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fd, manager->Common()->GetFD());
  EXPECT_TRUE(sent[0].to.Equals(FirstAddress()));
  ASSERT_EQ(sent[0].bytes.size(), 65u);
  EXPECT_EQ(sent[0].bytes[48], Ops::OP_SERVER_PIERCE_OK);
  EXPECT_EQ(Slice(sent[0].bytes, 49, 16), Wire(viewer));

  ManagerSocket second_socket(manager.get());
  ASSERT_EQ(second_socket.Create(0), 0);
  Relay().SendServerPierceOK(server, peer, 40000, &second_socket);
  sent = CameraSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fd, second_socket.GetFD());
  ASSERT_EQ(sent[0].bytes.size(), 69u);
  EXPECT_EQ(Big32(sent[0].bytes, 65), 40000u);
  EXPECT_EQ(Slice(sent[0].bytes, 40, 8), CommonSocketWire());
}

TEST_F(RelayLink, AccountSourcesRequestsTryTheFirstServerFourteenTimesThenTheSecond) {
  Start(0, 0);  // the viewer's side asks for the account's sources at once
  std::vector<std::string> receivers;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) {
      Step(1000);  // not yet
      EXPECT_TRUE(Receivers(Ops::OP_SERVER_ACCOUNT_SOURCES_REQUEST).empty());
    }
    const std::vector<Sent> sent = Step(i == 0 ? 0 : 1);
    EXPECT_TRUE(WithOp(sent, Ops::OP_SERVER_PING).empty());
    for (const Sent& request : WithOp(sent, Ops::OP_SERVER_ACCOUNT_SOURCES_REQUEST)) {
      ASSERT_EQ(request.bytes.size(), 54u);
      EXPECT_EQ(Slice(request.bytes, 49, 4), (Bytes{0x02, 0x03, 0x01, 0x00}));
      EXPECT_EQ(request.bytes[53], 0);
    }
    for (const std::string& name : Receivers(Ops::OP_SERVER_ACCOUNT_SOURCES_REQUEST)) receivers.push_back(name);
  }
  std::vector<std::string> expected(14, "first");
  expected.insert(expected.end(), 16, "second");
  EXPECT_EQ(receivers, expected);
  EXPECT_EQ(Relay().GetRequestState(), 0);
}

TEST_F(RelayLink, ViewerSideConnectsToTheAccountSourcesOverTheOfferedProxies) {
  StartRegistered();
  const Peer local{Endpoint("203.0.113.1", 5000), Endpoint("192.168.1.2", 5000)};
  const Peer a{Endpoint("198.51.100.7", 6000), Endpoint("10.0.0.7", 6000)};
  const Peer b{Endpoint("198.51.100.8", 6000), Endpoint("10.0.0.8", 6000)};
  const Peer c{Endpoint("203.0.113.1", 6001), Endpoint("192.168.1.9", 6001)};
  Bytes sources = Wire(local);
  FakeRelayServer::PutBig32(&sources, 3);
  for (const auto& [peer, npat] : {std::pair{a, 255}, {b, 2}, {c, 1}}) {
    const Bytes wire = Wire(peer);
    sources.insert(sources.end(), wire.begin(), wire.end());
    sources.push_back(static_cast<u8>(npat));
  }
  ASSERT_TRUE(first.SendToCamera(Ops::OP_SERVER_ACCOUNT_SOURCES_RESPONSE, sources));
  Step();
  ASSERT_EQ(Relay().GetAccountSources().size(), 3u);
  EXPECT_TRUE(SameHost(Relay().GetLocalHost(), local));
  EXPECT_EQ(Relay().GetAccountSources()[0].GetNPATType(), 255u);
  EXPECT_TRUE(Relay().GetAccountSources()[2].IsInternal());  // same public IP

  // Three proxies: two public, one private.
  Bytes proxies = {3};
  const sockaddr_in proxy_addresses[3] = {Endpoint("198.51.100.1", 443), Endpoint("10.0.0.99", 444),
                                          Endpoint("198.51.100.3", 445)};
  for (u8 p = 0; p < 3; ++p) {
    const Bytes wire = Wire(proxy_addresses[p]);
    proxies.insert(proxies.end(), wire.begin(), wire.end());
    proxies.push_back(p == 1 ? 1 : 0);
    proxies.insert(proxies.end(), 20, static_cast<u8>(0x10 + p));
  }
  ASSERT_TRUE(first.SendToCamera(Ops::OP_SERVER_PROXY_RESPONSE, proxies));
  std::vector<Sent> requests = WithOp(Step(), Ops::OP_SERVER_CONNECT_REQUEST);
  EXPECT_EQ(Relay().GetPublicProxies().size(), 2u);
  EXPECT_EQ(Relay().GetPrivateProxies().size(), 1u);
  EXPECT_EQ(Relay().GetRequestState(), 3);

  // The porter source is asked for through the first server, with up to two
  // proxies of each kind and the pairing token of the two hosts.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].to.Equals(FirstAddress()));
  const Bytes& request = requests[0].bytes;
  ASSERT_EQ(request.size(), 49u + 16 + 1 + 4 + 1 + 3 * 29 + 20);
  EXPECT_EQ(Slice(request, 49, 16), Wire(a));
  EXPECT_EQ(request[65], 255);
  EXPECT_EQ(Big32(request, 66), 0u);
  EXPECT_EQ(request[70], 3);
  EXPECT_EQ(Slice(request, 71, 8), Wire(proxy_addresses[0]));
  EXPECT_EQ(Slice(request, 100, 8), Wire(proxy_addresses[2]));
  EXPECT_EQ(Slice(request, 129, 8), Wire(proxy_addresses[1]));
  Bytes hosts = Wire(a);
  const Bytes local_wire = Wire(local);
  hosts.insert(hosts.end(), local_wire.begin(), local_wire.end());
  u8 digest[20];
  ComputeSha1(digest, hosts.data(), static_cast<u32>(hosts.size()));
  EXPECT_EQ(Slice(request, 158, 20), Bytes(digest, digest + 20));

  // The other sources go straight to the manager and leave the list.
  ASSERT_EQ(manager->connects.size(), 2u);
  EXPECT_TRUE(SameHost(manager->connects[0].host, b));
  EXPECT_TRUE(SameHost(manager->connects[1].host, c));
  EXPECT_EQ(manager->connects[0].proxies.size(), 3u);
  ASSERT_EQ(Relay().GetAccountSources().size(), 1u);

  // Asked again a second later; the answer completes the list.
  EXPECT_TRUE(WithOp(Step(1000), Ops::OP_SERVER_CONNECT_REQUEST).empty());
  EXPECT_EQ(WithOp(Step(1), Ops::OP_SERVER_CONNECT_REQUEST).size(), 1u);
  Bytes response = Wire(a);
  response.push_back(0);
  ASSERT_TRUE(first.SendToCamera(Ops::OP_SERVER_CONNECT_RESPONSE, response));
  Step();
  ASSERT_EQ(manager->connects.size(), 3u);
  EXPECT_TRUE(SameHost(manager->connects[2].host, a));
  EXPECT_EQ(manager->connects[2].host.GetNPATType(), 255u);
  EXPECT_TRUE(Relay().GetAccountSources().empty());
  EXPECT_EQ(Relay().GetRequestState(), 4);

  // A response for a host that is not a source goes to the manager's other hook.
  ASSERT_TRUE(first.SendToCamera(Ops::OP_SERVER_CONNECT_RESPONSE, response));
  Step();
  ASSERT_EQ(manager->unlisted.size(), 1u);
  EXPECT_FALSE(manager->unlisted[0].had_token);
}

TEST_F(RelayLink, DeviceTokenGoesToBothServers) {
  StartRegistered();
  ByteBuffer token(32);
  for (u8 i = 0; i < 32; ++i) token.SetByte(i, i);
  Relay().SendServerPushNotificationDeviceToken(token);
  const std::vector<Sent> sent = WithOp(Step(), Ops::OP_SERVER_PUSH_NOTIFICATION_DEVICE_TOKEN);
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    ASSERT_EQ(s.bytes.size(), 49u + 1 + 32 + 4);
    EXPECT_EQ(s.bytes[49], 32);
    EXPECT_EQ(Slice(s.bytes, 50, 32), Bytes(token.Data(), token.Data() + 32));
    EXPECT_EQ(Slice(s.bytes, 82, 4), (Bytes{0x02, 0x03, 0x01, 0x00}));
  }
}

TEST_F(RelayLink, WithoutRelayServersNothingIsSentAndTheCameraSaysSo) {
  struct Case {
    const char* name;
    bool remove;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"absent", true, {}},
      {"one server only", false, {"127.0.0.1:12613"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove) {
      ASSERT_TRUE(temp.Store().Remove("RelayServers"));
    } else {
      ConfigureRelays(c.servers);
    }
    posts->Take();
    Start(2);
    for (int i = 0; i < 40; ++i) Step(10001);
    EXPECT_TRUE(CameraSent().empty());
    first.Take();
    EXPECT_FALSE(Relay().HasRelayServers());
    const std::string text = GetCameraErrorText(2);
    EXPECT_EQ(text.rfind("No relay servers are configured", 0), 0u) << text;
    EXPECT_EQ(GetCameraError(2).source, CameraErrorSource::kRelay);  // no failure of the camera
    EXPECT_EQ(text.find("RelayServers") != std::string::npos, !c.remove) << text;
    EXPECT_EQ(Count("ReceivedMJPEGError 2"), 1);
    // A relay's datagram cannot be recognised without servers.
    EXPECT_FALSE(Offer(Bytes(60, 0), FirstAddress()));
    manager.reset();
  }
}

// The name service as the fake network plays it, except that lookups can
// be held: while held, each lookup waits in it until the test, having moved
// the clock on, lets it answer.
class SlowNameService : public RelayLink {
 protected:
  SlowNameService() {
    network.while_resolving = [this] {
      std::unique_lock<std::mutex> hold(m_lock);
      m_changed.wait(hold, [this] { return !m_holding || m_answers > 0; });
      if (m_holding) --m_answers;
    };
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_holding = false;  // nothing waits for the test any more
    }
    m_changed.notify_all();
    RelayLink::TearDown();
  }
  void HoldLookups() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holding = true;
  }
  // The lookup under way answers ms after it started.
  void AnswerLookupAfter(long ms) {
    clock.AdvanceMs(ms);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      ++m_answers;
    }
    m_changed.notify_all();
    WaitForRelayServerLookupForTesting();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_holding = false;
  int m_answers = 0;
};

// A name is looked up away from the camera's thread, the pings going to the
// server that is known meanwhile; a name that does not resolve is asked
// again after a back-off of one ping period, doubling; once it resolves the
// camera registers with that server at its next step, out of turn, and the
// regular pings keep their rhythm.
TEST_F(SlowNameService, AServerWhoseNameDoesNotResolveIsAskedAgainAfterABackOff) {
  ConfigureRelays({"relay-one.test:" + std::to_string(first.Port()), second.Endpoint()});
  Start();
  std::vector<Sent> sent = Step();
  WaitForRelayServerLookupForTesting();
  EXPECT_EQ(network.resolve_calls, 1);
  ASSERT_EQ(WithOp(sent, Ops::OP_SERVER_PING).size(), 1u);
  EXPECT_TRUE(sent[0].to.Equals(SecondAddress()));
  for (const Sent& s : sent) EXPECT_EQ(s.to.GetIP() >> 24, 127u);  // never a placeholder address

  const struct {
    long advance_ms;
    int lookups;  // lookups so far, after the ping
  } pings[] = {
      {10001, 2},  // the back-off of 10 s is over: asked again
      {10001, 2},  // now 20 s
      {10001, 3},
      {20001, 3},  // now 40 s
      {20001, 4},
  };
  for (const auto& ping : pings) {
    sent = WithOp(Step(ping.advance_ms), Ops::OP_SERVER_PING);
    WaitForRelayServerLookupForTesting();
    EXPECT_EQ(network.resolve_calls, ping.lookups);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].to.Equals(SecondAddress()));
  }

  network.names["relay-one.test"] = htonl(0x7F000001);
  sent = WithOp(Step(79999), Ops::OP_SERVER_PING);  // now 80 s: not yet
  WaitForRelayServerLookupForTesting();
  EXPECT_EQ(network.resolve_calls, 4);
  HoldLookups();
  EXPECT_EQ(WithOp(Step(10001), Ops::OP_SERVER_PING).size(), 1u);  // asked at this ping, known after it
  AnswerLookupAfter(0);
  EXPECT_EQ(network.resolve_calls, 5);
  sent = WithOp(Step(1), Ops::OP_SERVER_PING);
  ASSERT_EQ(sent.size(), 1u) << "only the server just known: the other had its ping";
  EXPECT_TRUE(sent[0].to.Equals(FirstAddress()));
  EXPECT_TRUE(WithOp(Step(9999), Ops::OP_SERVER_PING).empty());
  EXPECT_EQ(WithOp(Step(1), Ops::OP_SERVER_PING).size(), 2u);  // a ping period after the last regular one

  // Resolved once for every camera: another camera asks no one.
  RelayTestManager other("cam@example.com", "secret", 1, 1);
  other.Process();
  WaitForRelayServerLookupForTesting();
  EXPECT_EQ(network.resolve_calls, 5);
  EXPECT_EQ(WithOp(CameraSent(), Ops::OP_SERVER_PING).size(), 2u);
}

// Pings at 0, 10.001, 20.002 s...; a lookup can only start at one of them.
TEST_F(SlowNameService, TheBackOffRunsFromTheEndOfTheFailedLookup) {
  ConfigureRelays({"relay-one.test:" + std::to_string(first.Port()), second.Endpoint()});
  HoldLookups();
  Start();
  EXPECT_EQ(WithOp(Step(), Ops::OP_SERVER_PING).size(), 1u);
  ASSERT_TRUE(IsRelayServerLookupRunning());
  AnswerLookupAfter(9000);  // fails: the back-off of 10 s runs to 19 s

  EXPECT_EQ(WithOp(Step(1001), Ops::OP_SERVER_PING).size(), 1u);  // 10.001 s
  EXPECT_FALSE(IsRelayServerLookupRunning());
  EXPECT_EQ(WithOp(Step(10001), Ops::OP_SERVER_PING).size(), 1u);  // 20.002 s
  ASSERT_TRUE(IsRelayServerLookupRunning());
  AnswerLookupAfter(5000);  // 25.002 s: the back-off of 20 s runs to 45.002 s

  EXPECT_EQ(WithOp(Step(5001), Ops::OP_SERVER_PING).size(), 1u);  // 30.003 s
  EXPECT_FALSE(IsRelayServerLookupRunning());
  EXPECT_EQ(WithOp(Step(10001), Ops::OP_SERVER_PING).size(), 1u);  // 40.004 s
  EXPECT_FALSE(IsRelayServerLookupRunning());
  Step(10001);  // 50.005 s
  EXPECT_TRUE(IsRelayServerLookupRunning());
  AnswerLookupAfter(0);
  EXPECT_EQ(network.resolve_calls, 3);
}

TEST_F(RelayLink, AGoneRelayConnectionLeavesNothingQueuedOnTheSocket) {
  Start();
  ManagerSocket socket(manager.get());
  ASSERT_EQ(socket.Create(0), 0);
  auto relay = std::make_unique<ServerConnection>(&socket, manager.get(), 1);
  network.writable = false;
  relay->Process();
  socket.Poll();
  EXPECT_EQ(socket.GetQueuedCount(relay.get()), 2);  // both pings wait
  relay.reset();
  network.writable = true;
  socket.Poll();
  for (const Sent& sent : CameraSent()) EXPECT_NE(sent.fd, socket.GetFD());
}

}  // namespace
