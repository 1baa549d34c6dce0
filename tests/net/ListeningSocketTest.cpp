// The public proxy on loopback, with plain framed clients standing in for the
// camera's proxy client and the viewer. Time comes from a fake clock, the key
// from a seeded source, router answers from a script.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "net/ListeningSocket.h"
#include "net/PortMapper.h"
#include "net/SocketApi.h"
#include "net/StreamSocketApi.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackRelayProxy.h"
#include "tests/support/PortRemappingStreams.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/ScriptedRouter.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TempSettings.h"

namespace {

std::vector<u8> Counting(u8 first, size_t size) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(first + i);
  return bytes;
}

std::vector<u8> Join(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<u8> Bytes(const ByteBuffer& buffer) { return {buffer.Data(), buffer.Data() + buffer.Size()}; }

u16 ListeningPort(const ListeningSocket& proxy) {
  sockaddr_in bound{};
  if (CurrentStreamSocketApi().GetLocalAddress(proxy.GetFD(), &bound) != 0) return 0;
  return ntohs(bound.sin_port);
}

class ListeningSocketTest : public ::testing::Test {
 protected:
  ListeningSocketTest() {
    SetPublicProxyAutoConfigRouter(false);
    SetPublicProxyPort(12000);
    TakeGlobalStatusText();  // the shared state outlives each test
  }
  ~ListeningSocketTest() override { SetPortMapperFactory(nullptr); }

  // Time moves on a little each step: the proxy's sockets read only as
  // much as their bandwidth window allows.
  void Step(ListeningSocket& proxy) {
    clock.AdvanceMs(step_ms);
    if (owner_waits) WaitAsOwner(proxy);
    proxy.Process();
    for (RawFrameClient* client : clients) client->Pump();
  }
  bool StepUntil(ListeningSocket& proxy, const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      Step(proxy);
    }
    return done();
  }
  // Connects a client and lets the proxy accept it.
  void Admit(ListeningSocket& proxy, RawFrameClient& client) {
    const size_t before = proxy.GetNumRawSockets();
    ASSERT_TRUE(client.Connect(ListeningPort(proxy)));
    clients.push_back(&client);
    ASSERT_TRUE(StepUntil(proxy, [&] { return proxy.GetNumRawSockets() > before; }));
  }
  std::vector<u8> KeyOf(const ListeningSocket& proxy) { return Bytes(proxy.GetKey()); }
  // Waits once over all the proxy's sockets and hands each what the wait
  // saw, as an owning thread does.
  static void WaitAsOwner(ListeningSocket& proxy) {
    std::vector<TSocket*> sockets;
    proxy.GetSockets(&sockets);
    std::vector<TSocket*> waited;
    std::vector<WaitEntry> entries;
    for (TSocket* socket : sockets) {
      if (socket->JoinOwnersWait(&entries)) waited.push_back(socket);
    }
    CurrentSocketApi().WaitAll(entries, 1);
    for (size_t i = 0; i < waited.size(); ++i) {
      waited[i]->KeepWaitResult(entries[i].fd, entries[i].result, entries[i].events, entries[i].want_write);
    }
  }

  TempSettings settings;
  // No test holds a fixed port: the one configured is bound as port 0.
  PortRemappingStreams streams;
  ScopedPosts posts;
  FakeClock clock;
  ScopedClock use_clock{clock};
  SeededRandom random{77};
  ScopedRandom use_random{random};
  std::vector<RawFrameClient*> clients;
  long step_ms = 20;
  // Each step waits as an owner of the proxy's sockets first.
  bool owner_waits = false;
};

TEST_F(ListeningSocketTest, ListensOnTheConfiguredPortAndSaysSo) {
  streams.taken = {12345};
  struct Case {
    int port;
    bool router_option;
    const char* text;
  };
  // With the router option on but no way to reach a router, the configured
  // port is used.
  for (const Case& c : {Case{12346, false, "Listening on port 12346"},
                        Case{12346, true, "Listening on port 12346"},
                        Case{12345, false, "ERROR binding to port 12345"},
                        Case{70000, false, "ERROR binding to port 70000"}}) {
    SCOPED_TRACE(c.port);
    SetPublicProxyPort(c.port);
    SetPublicProxyAutoConfigRouter(c.router_option);
    posts->Take();
    ListeningSocket proxy;
    EXPECT_EQ(TakeGlobalStatusText(), c.text);
    EXPECT_EQ(posts->Take(), std::vector<std::string>{"CheckThreadData"});
    const bool listening = std::string(c.text).rfind("Listening", 0) == 0;
    EXPECT_EQ(proxy.IsListening(), listening);
    if (listening) {
      EXPECT_EQ(proxy.GetPort(), static_cast<u32>(c.port));
    }
    EXPECT_EQ(proxy.GetNumProxyConnections(), 0u);
  }
  // The key: twenty bytes of the process's random source.
  SeededRandom same{77};
  std::vector<u8> expected(20);
  same.Fill(expected.data(), expected.size());
  SeededRandom fresh{77};
  ScopedRandom use_fresh{fresh};
  ListeningSocket proxy;
  EXPECT_EQ(KeyOf(proxy), expected);
  EXPECT_TRUE(proxy.CheckKey(ByteBuffer(expected.data(), 20)));
  EXPECT_FALSE(proxy.CheckKey(ByteBuffer(expected.data(), 19)));
}

TEST_F(ListeningSocketTest, AskedToUseTheRouterItTakesTheFirstPortForwarded) {
  SetPublicProxyAutoConfigRouter(true);
  struct Case {
    const char* what;
    std::map<int, int> answers;
    std::set<u16> taken;
    int listening_port;  // 0: not listening
    std::vector<int> asked;
  };
  std::vector<int> every_port;
  for (int port = 12000; port <= 12100; ++port) every_port.push_back(port);
  const std::vector<Case> cases = {
      {"dual NAT ends the search", {{12000, 2}}, {}, 0, {12000}},
      {"no router ends the search", {{12000, 33}}, {}, 0, {12000}},
      {"failed and refused ports are passed over", {{12000, 1}, {12001, 3}, {12002, 0}}, {}, 12002,
       {12000, 12001, 12002}},
      {"ports that cannot be bound are not asked about", {{12001, 0}}, {12000}, 12001, {12001}},
      {"no port forwarded", {}, {}, 0, every_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRouter router{ScriptedRouter::Protocol::kTcp};
    router.answers = c.answers;
    SetPortMapperFactory(router.Factory());
    streams.taken = c.taken;
    ListeningSocket proxy;
    EXPECT_EQ(router.asked, c.asked);
    EXPECT_EQ(router.made, 1);
    EXPECT_EQ(proxy.IsListening(), c.listening_port != 0);
    EXPECT_EQ(proxy.IsOpen(), c.listening_port != 0);
    if (c.listening_port != 0) {
      EXPECT_EQ(proxy.GetPort(), static_cast<u32>(c.listening_port));
    }
    // The router reports for itself; the proxy adds no text.
    EXPECT_EQ(TakeGlobalStatusText(), "");
  }
}

TEST_F(ListeningSocketTest, RenewsItsRouterMappingEveryHourLessNineSeconds) {
  SetPublicProxyAutoConfigRouter(true);
  ScriptedRouter router{ScriptedRouter::Protocol::kTcp};
  router.answers = {{12000, 0}};
  SetPortMapperFactory(router.Factory());
  clock.Set(5000000, 0);
  ListeningSocket proxy;
  ASSERT_TRUE(proxy.IsListening());
  router.answers = {};  // the renewal's answer does not matter
  clock.Set(5003590, 999999);
  proxy.Process();
  EXPECT_EQ(router.asked, std::vector<int>{12000});
  clock.Set(5003591, 0);
  proxy.Process();
  EXPECT_EQ(router.asked, (std::vector<int>{12000, 12000}));
  EXPECT_EQ(router.made, 2);
  clock.Set(5007181, 0);
  proxy.Process();
  EXPECT_EQ(router.asked.size(), 2u);
  clock.Set(5007182, 0);
  proxy.Process();
  EXPECT_EQ(router.asked.size(), 3u);
  EXPECT_TRUE(proxy.IsListening());
}

TEST_F(ListeningSocketTest, PairsTheTwoConnectionsThatPresentOneTokenAndRelaysBetweenThem) {
  ListeningSocket proxy;
  ASSERT_TRUE(proxy.IsListening());
  const std::vector<u8> key = KeyOf(proxy);
  const std::vector<u8> token = Counting(0x90, 20);
  RawFrameClient camera, idle, wrong, viewer, late;
  Admit(proxy, camera);
  Admit(proxy, idle);
  Admit(proxy, wrong);

  camera.SendFrame(0, Join(key, token));
  camera.SendFrame(3, {1, 1, 1});  // before pairing: dropped
  std::vector<u8> bad_key = key;
  bad_key[19] ^= 1;
  wrong.SendFrame(0, Join(bad_key, token));
  ASSERT_TRUE(StepUntil(proxy, [&] { return wrong.PeerClosed(); }));
  for (int i = 0; i < 30; ++i) Step(proxy);
  EXPECT_EQ(proxy.GetNumProxyConnections(), 0u);

  Admit(proxy, viewer);
  viewer.SendFrame(0, Join(key, token));
  ASSERT_TRUE(StepUntil(proxy, [&] { return !camera.frames.empty() && !viewer.frames.empty() && idle.PeerClosed(); }));
  EXPECT_EQ(proxy.GetNumProxyConnections(), 1u);
  EXPECT_EQ(proxy.GetNumRawSockets(), 0u);
  for (RawFrameClient* end : {&camera, &viewer}) {
    ASSERT_EQ(end->frames.size(), 1u);
    EXPECT_EQ(end->frames[0].type, 1);
    EXPECT_TRUE(end->frames[0].body.empty());
  }
  EXPECT_TRUE(idle.frames.empty());
  // The presenting connection comes first in the pair.
  const std::vector<ProxyStats> stats = proxy.CollectStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].m_first_address.ToString(), "127.0.0.1:" + std::to_string(viewer.LocalPort()));
  EXPECT_EQ(stats[0].m_second_address.ToString(), "127.0.0.1:" + std::to_string(camera.LocalPort()));

  // A connection arriving while a pair is up is closed at once.
  ASSERT_TRUE(late.Connect(ListeningPort(proxy)));
  clients.push_back(&late);
  ASSERT_TRUE(StepUntil(proxy, [&] { return late.PeerClosed(); }));
  EXPECT_TRUE(late.frames.empty());

  // Frames pass unchanged both ways; out-of-band data is batched again on
  // the way out and acknowledged hop by hop.
  camera.frames.clear();
  viewer.frames.clear();
  viewer.SendFrame(3, {2, 2});
  camera.SendFrame(3, Counting(0, 300));
  std::vector<u8> oob;
  for (u8 i = 0; i < 6; ++i) {
    camera.SendFrame(4, Counting(i, 1000));
    oob = Join(oob, Counting(i, 1000));
  }
  ASSERT_TRUE(StepUntil(proxy, [&] { return viewer.frames.size() == 3 && !camera.frames.empty(); }));
  EXPECT_EQ(camera.frames[0].type, 3);
  EXPECT_EQ(camera.frames[0].body, (std::vector<u8>{2, 2}));
  EXPECT_EQ(viewer.frames[0].type, 3);
  EXPECT_EQ(viewer.frames[0].body, Counting(0, 300));
  EXPECT_EQ(viewer.frames[1].type, 4);
  EXPECT_EQ(viewer.frames[1].body, oob);
  EXPECT_EQ(viewer.frames[2].type, 5);

  // Either end leaving ends the pair and closes the other.
  camera.Close();
  ASSERT_TRUE(StepUntil(proxy, [&] { return viewer.PeerClosed(); }));
  EXPECT_EQ(proxy.GetNumProxyConnections(), 0u);
}

// Under an owner's wait over all its sockets, a frame read from one end of a
// pair leaves by the other end in the step that read it, though the wait,
// made before the frame was read, did not ask that end about writing.
TEST_F(ListeningSocketTest, UnderAnOwnersWaitARelayedFrameLeavesInTheStepThatReadIt) {
  owner_waits = true;
  ListeningSocket proxy;
  const std::vector<u8> key = KeyOf(proxy);
  RawFrameClient camera, viewer;
  Admit(proxy, camera);
  Admit(proxy, viewer);
  camera.SendFrame(0, Join(key, {6}));
  for (int i = 0; i < 5; ++i) Step(proxy);  // the camera's token is read first
  viewer.SendFrame(0, Join(key, {6}));
  ASSERT_TRUE(StepUntil(proxy, [&] { return camera.frames.size() == 1 && viewer.frames.size() == 1; }));
  // The pair is polled presenter first: the viewer's frames are read before
  // the camera's end is looked at.
  ASSERT_EQ(proxy.GetPair(0)->GetSocket(1)->GetRemoteAddress().GetPort(), camera.LocalPort());
  const TSocket& to_camera = *proxy.GetPair(0)->GetSocket(1);

  for (u8 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    viewer.SendFrame(3, {i});
    // The frame may be held back a while by the viewer's system (small
    // writes wait for the acknowledgement of the last); it is read within
    // the steps' real waits.
    int steps = 0;
    while (camera.frames.size() < 2u + i && steps++ < 400) {
      Step(proxy);
      EXPECT_EQ(to_camera.GetQueuedFrameCount(), 0u);
    }
    ASSERT_EQ(camera.frames.size(), 2u + i);
    EXPECT_EQ(camera.frames.back().body, std::vector<u8>{i});
  }
}

// A paired end may send as fast as it likes: the proxy takes in and passes
// on a frame at about its per-socket limit, never the whole burst at once.
TEST_F(ListeningSocketTest, RelayedFramesMoveAtTheSocketsBandwidthLimit) {
  ListeningSocket proxy;
  const std::vector<u8> key = KeyOf(proxy);
  RawFrameClient camera, viewer;
  Admit(proxy, camera);
  Admit(proxy, viewer);
  camera.SendFrame(0, Join(key, {5}));
  viewer.SendFrame(0, Join(key, {5}));
  ASSERT_TRUE(StepUntil(proxy, [&] { return viewer.frames.size() == 1; }));

  // About ten seconds' worth at the limit; even read and written at twice
  // the limit it could not have passed within three seconds.
  std::vector<u8> burst(10 * ProxySocket::kBandwidthLimit);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<u8>(i * 7);
  camera.SendFrame(3, burst);
  step_ms = 50;
  for (int i = 0; i < 60; ++i) Step(proxy);
  EXPECT_EQ(viewer.frames.size(), 1u);
  for (int i = 0; i < 400 && viewer.frames.size() < 2; ++i) Step(proxy);
  ASSERT_EQ(viewer.frames.size(), 2u);
  EXPECT_EQ(viewer.frames[1].body, burst);
}

TEST_F(ListeningSocketTest, OnlyConnectionsThatProvedTheKeyArePaired) {
  ListeningSocket proxy;
  const std::vector<u8> key = KeyOf(proxy);
  RawFrameClient silent, keyed, short_key, second;
  Admit(proxy, silent);
  Admit(proxy, keyed);
  Admit(proxy, short_key);
  // An empty token matches the empty token of a connection that never
  // presented one - but that one has not proved the key.
  keyed.SendFrame(0, key);
  short_key.SendFrame(0, std::vector<u8>(key.begin(), key.begin() + 10));
  ASSERT_TRUE(StepUntil(proxy, [&] { return short_key.PeerClosed(); }));
  for (int i = 0; i < 20; ++i) Step(proxy);
  EXPECT_EQ(proxy.GetNumProxyConnections(), 0u);
  EXPECT_FALSE(silent.PeerClosed());

  Admit(proxy, second);
  second.SendFrame(0, key);
  ASSERT_TRUE(StepUntil(proxy, [&] { return proxy.GetNumProxyConnections() == 1 && silent.PeerClosed(); }));
  EXPECT_EQ(proxy.GetPair(0)->GetSocket(1)->GetRemoteAddress().GetPort(), keyed.LocalPort());
}

// However many connect, only so many wait to pair, so that a flood cannot
// use up the process's descriptors. Connections that present nothing cannot
// keep key holders out: a newcomer takes the place of the oldest one that
// has not shown the key. Only when every waiting connection showed the key
// is the newcomer closed.
TEST_F(ListeningSocketTest, IdleConnectionsMakeRoomForNewcomersOnlyKeyHoldersKeepTheirPlace) {
  ListeningSocket proxy;
  const std::vector<u8> key = KeyOf(proxy);
  constexpr size_t kSlots = ListeningSocket::kMaxRawSockets;
  RawFrameClient camera;
  Admit(proxy, camera);
  camera.SendFrame(0, Join(key, {3}));
  std::vector<RawFrameClient> idle(kSlots - 1);
  for (RawFrameClient& client : idle) Admit(proxy, client);
  ASSERT_EQ(proxy.GetNumRawSockets(), kSlots);

  // Each newcomer pushes out the oldest idle connection, in order of arrival.
  std::vector<RawFrameClient> newcomers(3);
  for (size_t i = 0; i < newcomers.size(); ++i) {
    ASSERT_TRUE(newcomers[i].Connect(ListeningPort(proxy)));
    clients.push_back(&newcomers[i]);
    ASSERT_TRUE(StepUntil(proxy, [&] { return idle[i].PeerClosed(); }));
    for (int s = 0; s < 5; ++s) Step(proxy);
    EXPECT_EQ(proxy.GetNumRawSockets(), kSlots);
    EXPECT_FALSE(newcomers[i].PeerClosed());
    EXPECT_FALSE(camera.PeerClosed());
    EXPECT_FALSE(idle[i + 1].PeerClosed());
  }

  // The viewer, arriving while every slot is taken, pairs with the camera.
  RawFrameClient viewer;
  ASSERT_TRUE(viewer.Connect(ListeningPort(proxy)));
  clients.push_back(&viewer);
  viewer.SendFrame(0, Join(key, {3}));
  ASSERT_TRUE(StepUntil(proxy, [&] { return proxy.GetNumProxyConnections() == 1; }));
  ASSERT_TRUE(StepUntil(proxy, [&] { return !camera.frames.empty() && !viewer.frames.empty(); }));
  EXPECT_EQ(camera.frames[0].type, 1);
  EXPECT_EQ(viewer.frames[0].type, 1);
}

TEST_F(ListeningSocketTest, WhenEveryWaitingConnectionShowedTheKeyANewcomerIsClosed) {
  ListeningSocket proxy;
  const std::vector<u8> key = KeyOf(proxy);
  std::vector<RawFrameClient> waiting(ListeningSocket::kMaxRawSockets);
  for (size_t i = 0; i < waiting.size(); ++i) {
    Admit(proxy, waiting[i]);
    waiting[i].SendFrame(0, Join(key, {static_cast<u8>(i)}));  // tokens all differ: nobody pairs
  }
  for (int s = 0; s < 20; ++s) Step(proxy);
  RawFrameClient extra;
  ASSERT_TRUE(extra.Connect(ListeningPort(proxy)));
  clients.push_back(&extra);
  ASSERT_TRUE(StepUntil(proxy, [&] { return extra.PeerClosed(); }));
  EXPECT_EQ(proxy.GetNumRawSockets(), ListeningSocket::kMaxRawSockets);
  for (const RawFrameClient& client : waiting) EXPECT_FALSE(client.PeerClosed());

  // Those waiting can still pair.
  RawFrameClient partner;
  waiting.front().Close();  // a closed connection frees its place first
  for (int s = 0; s < 5; ++s) Step(proxy);
  ASSERT_TRUE(partner.Connect(ListeningPort(proxy)));
  clients.push_back(&partner);
  partner.SendFrame(0, Join(key, {5}));
  ASSERT_TRUE(StepUntil(proxy, [&] { return proxy.GetNumProxyConnections() == 1; }));
  EXPECT_EQ(proxy.GetPair(0)->GetSocket(1)->GetRemoteAddress().GetPort(), waiting[5].LocalPort());
}

// Out of descriptors or memory, an accept fails and the connection stays
// waiting: the proxy rests 100 ms before it looks again, rather than at
// every step, and takes the connection once accepting works again. Another
// failure is no reason to rest: the next step looks again.
TEST_F(ListeningSocketTest, AnAcceptThatFailsForWantOfResourcesRestsBeforeTheNextTry) {
  const struct {
    int error;
    bool rests;
  } cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true}, {ECONNABORTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ListeningSocket proxy;
    streams.failing_accepts = 1000;
    streams.accept_error = c.error;
    streams.accepts = 0;
    RawFrameClient client;
    ASSERT_TRUE(client.Connect(ListeningPort(proxy)));
    clients = {&client};
    ASSERT_TRUE(StepUntil(proxy, [&] { return streams.accepts > 0; }));
    for (int s = 0; s < 25; ++s) Step(proxy);  // 500 ms of 20 ms steps
    if (c.rests) {
      EXPECT_GE(streams.accepts, 5);
      EXPECT_LE(streams.accepts, 7);
    } else {
      EXPECT_GE(streams.accepts, 26);
    }
    EXPECT_EQ(proxy.GetNumRawSockets(), 0u);

    streams.failing_accepts = 0;
    ASSERT_TRUE(StepUntil(proxy, [&] { return proxy.GetNumRawSockets() == 1; }));
    EXPECT_FALSE(client.PeerClosed());
  }
  clients.clear();
}

TEST_F(ListeningSocketTest, UnpairedConnectionsWaitTenWholeSecondsAtMost) {
  clock.Set(6000000, 0);
  ListeningSocket proxy;
  RawFrameClient silent, lonely;
  ASSERT_TRUE(silent.Connect(ListeningPort(proxy)));
  ASSERT_TRUE(lonely.Connect(ListeningPort(proxy)));
  clients = {&silent, &lonely};
  for (int i = 0; i < 200 && proxy.GetNumRawSockets() < 2; ++i) proxy.Process();
  ASSERT_EQ(proxy.GetNumRawSockets(), 2u);
  lonely.SendFrame(0, Join(KeyOf(proxy), Counting(1, 20)));
  for (int i = 0; i < 20; ++i) Step(proxy);  // 400 ms: the token is read, no partner

  clock.Set(6000010, 999999);
  proxy.Process();
  EXPECT_EQ(proxy.GetNumRawSockets(), 2u);
  clock.Set(6000011, 0);
  proxy.Process();
  EXPECT_EQ(proxy.GetNumRawSockets(), 0u);
  for (int i = 0; i < 100 && !(silent.PeerClosed() && lonely.PeerClosed()); ++i) {
    silent.Pump();
    lonely.Pump();
  }
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(lonely.PeerClosed());
}

TEST_F(ListeningSocketTest, APairLivesThreeHundredAndOneWholeSecondsHoweverBusy) {
  clock.Set(7000000, 0);
  ListeningSocket proxy;
  const std::vector<u8> key = KeyOf(proxy);
  RawFrameClient camera, viewer;
  Admit(proxy, camera);
  Admit(proxy, viewer);
  camera.SendFrame(0, Join(key, {7}));
  viewer.SendFrame(0, Join(key, {7}));
  ASSERT_TRUE(StepUntil(proxy, [&] { return proxy.GetNumProxyConnections() == 1; }));
  const long formed = clock.Now().tv_sec;

  // Steady traffic until just before the end.
  clock.Set(formed + 300, 0);
  step_ms = 5;
  for (int round = 0; round < 3; ++round) {
    viewer.SendFrame(3, {static_cast<u8>(round)});
    for (int i = 0; i < 60 && camera.frames.size() < static_cast<size_t>(round) + 2; ++i) Step(proxy);
  }
  ASSERT_LT(clock.Now().tv_sec, formed + 301);
  EXPECT_EQ(camera.frames.size(), 4u);  // established, then three data frames
  EXPECT_EQ(proxy.GetNumProxyConnections(), 1u);

  clock.Set(formed + 301, 0);
  proxy.Process();
  EXPECT_EQ(proxy.GetNumProxyConnections(), 0u);
  for (int i = 0; i < 100 && !(camera.PeerClosed() && viewer.PeerClosed()); ++i) {
    camera.Pump();
    viewer.Pump();
  }
  EXPECT_TRUE(camera.PeerClosed());
  EXPECT_TRUE(viewer.PeerClosed());

  // Free again: a new connection is taken.
  RawFrameClient next;
  Admit(proxy, next);
  EXPECT_EQ(proxy.GetNumRawSockets(), 1u);
}

}  // namespace
