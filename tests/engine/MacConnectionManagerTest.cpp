// The camera connection manager on the simulated network and the fake
// clock: the socket's port and router rules, viewers announced again, the
// silence watch, the router refresh, the schedule's day codes and the
// bounded pan/tilt queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/MacConnection.h"
#include "engine/MacConnectionManager.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "net/PortMapper.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeNetwork.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/ScriptedRouter.h"
#include "tests/support/SeededRandom.h"

namespace {

// The settings notices among the posts so far, which are forgotten.
std::vector<std::string> TakeSettingsNotices(RecordingPosts& posts) {
  // Collects matches into a fresh vector, so the caller owns the result and the recording is left
  // empty.
  std::vector<std::string> found;
  // Take empties the recording, so posts that are not notices are dropped as well and a later call
  // sees only posts made after this one.
  for (const std::string& post : posts.Take()) {
    // rfind with position 0 can only match at index 0, so this is a prefix test:
    // "MotionDetectionSettingsUpdated 0" counts, a post naming the phrase further in does not.
    if (post.rfind("MotionDetectionSettingsUpdated", 0) == 0) found.push_back(post);
  }
  return found;
}

// Members are built in declaration order, so each scoped member receives an already built fake,
// and destroyed in reverse, so the manager, declared last, goes first.
class MacConnectionManagerTest : public ::testing::Test {
 protected:
  // Monday 4 March 2024, 06:59:30 UTC.
  MacConnectionManagerTest() : clock(UtcSeconds(2024, 3, 4, 6, 59, 30)) {
    // Local time is made UTC, so any local-time conversion of the fake clock gives the same
    // weekday and hour as the UtcSeconds values used for the schedule cases.
    setenv("TZ", "UTC", 1);
    tzset();
    // Each test gets a fresh in-memory store before SaveCamera writes camera 0 into it.
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    SaveCamera();
  }
  // The manager is reset explicitly, while the port mapper factory and settings store it may use
  // are still installed, and only then are those cleared.
  ~MacConnectionManagerTest() override {
    manager.reset();
    SetPortMapperFactory(nullptr);
    SetCurrentSettingsStore(nullptr);
  }

  // The change runs after the defaults and before Save; ASSERT_TRUE inside a void helper returns
  // from the helper only, so a failed save does not stop the calling test.
  void SaveCamera(const std::function<void(CameraSettings&)>& change = {}) {
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    camera.Password = "secret";
    camera.MotionEventsFolder = "/nonexistent";
    if (change) change(camera);
    // Stored as camera 0, which Make's manager serves and CameraSettings(0) reads back.
    ASSERT_TRUE(camera.Save(0));
  }
  // Tests set the global options before calling this, since the port test cases show the manager
  // picking its port from the range in effect when it is built.
  void Make() { manager = std::make_unique<MacConnectionManager>(0); }
  u16 CommonPort() const { return manager->GetCommonSocket()->GetLocalPort(); }
  // The clock moves first and then one Process pass runs, so Step(0) is a pass with no time
  // passing and a test's timing is the sum of its Step arguments.
  void Step(long ms) {
    clock.AdvanceMs(ms);
    manager->Process();
  }
  // A viewer as the relay announces it: external and internal addresses.
  static Host Viewer(u32 external_ip, u16 external_port, u32 internal_ip, u16 internal_port, u32 npat = 1) {
    // NAT class defaults to 1; the announced host is built from the two socket addresses plus that
    // class.
    return Host(Address(external_ip, external_port).GetSockAddr(), Address(internal_ip, internal_port).GetSockAddr(),
                npat);
  }

  FakeClock clock;
  ScopedClock scoped_clock{clock};
  SeededRandom random{7};
  ScopedRandom scoped_random{random};
  FakeNetwork network;
  ScopedSocketApi scoped_api{network};
  ScopedPosts posts;
  std::unique_ptr<MacConnectionManager> manager;
};

TEST_F(MacConnectionManagerTest, TheSocketTakesAPortOfTheRange) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::function<bool(u16)> port_ok;
  };
  // Each case prepares the globals and the fake network, then judges only the port the common
  // socket ended on.
  const Case cases[] = {
      {"default range", [] {}, [](u16 port) { return port >= 12000 && port <= 12100; }},
      {"configured range",
       [] {
         SetPortRangeSet(true);
         SetPortRange(20000, 20009);
       },
       [](u16 port) { return port >= 20000 && port <= 20009; }},
      {"a range of one port that is taken ends on any port",
       [this] {
         SetPortRangeSet(true);
         SetPortRange(20000, 20000);
         network.refused_ports.insert(20000);
       },
       [](u16 port) { return port != 0 && port != 20000; }},
      {"a range that is backwards ends on any port",
       [] {
         SetPortRangeSet(true);
         SetPortRange(20009, 20000);
       },
       [](u16 port) { return port != 0 && (port < 20000 || port > 20009); }},
      {"every port of the range taken",
       [this] {
         SetPortRangeSet(true);
         SetPortRange(20000, 20002);
         network.refused_ports = {20000, 20001, 20002};
       },
       [](u16 port) { return port != 0 && (port < 20000 || port > 20002); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a clean state, with no old manager, no refused ports and the
    // configured range off, so no case leaks into the next.
    manager.reset();
    network.refused_ports.clear();
    SetPortRangeSet(false);
    c.set_up();
    Make();
    EXPECT_TRUE(c.port_ok(CommonPort())) << CommonPort();
    // No router step ran, and a mapping time of 0 seconds is how "never mapped" reads.
    EXPECT_EQ(manager->GetLastRouterMapping().tv_sec, 0);
  }
}

TEST_F(MacConnectionManagerTest, TheRouterMapsTheFirstPortItGrants) {
  struct Case {
    const char* name;
    std::map<int, int> answers;
    std::vector<int> asked;
    bool mapped;
  };
  // answers maps each port to the router's reply, and asked is the exact order in which the
  // manager must request ports.
  const Case cases[] = {
      {"first port granted", {{12000, PortMapper::kMapped}}, {12000}, true},
      {"refused ports are skipped",
       {{12000, PortMapper::kPortRefused}, {12001, PortMapper::kFailed}, {12002, PortMapper::kMapped}},
       {12000, 12001, 12002},
       true},
      {"dual NAT stops the router step", {{12000, PortMapper::kFailed}, {12001, PortMapper::kDualNat}}, {12000, 12001},
       false},
      {"no router at all stops it too", {{12000, PortMapper::kNoRouter}}, {12000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    ScriptedRouter router{ScriptedRouter::Protocol::kUdp};
    router.answers = c.answers;
    SetPortMapperFactory(router.Factory());
    ASSERT_TRUE(SetAutoConfigRouter(true));
    Make();
    EXPECT_EQ(router.asked, c.asked);
    // made counts mapper objects created; refused or failed ports reuse the same one while the
    // next port is tried.
    EXPECT_EQ(router.made, 1) << "one router for the whole search";
    // kPortRefused and kFailed move on to the next port, while kDualNat and kNoRouter end the
    // search unmapped.
    EXPECT_EQ(manager->GetLastRouterMapping().tv_sec != 0, c.mapped);
    if (c.mapped) {
      // When mapped, the socket sits on the port the router granted, which is the last one asked.
      EXPECT_EQ(CommonPort(), c.asked.back());
    }
    // Even when the router step stops early, the socket still lands in the default range 12000 to
    // 12100.
    EXPECT_TRUE(CommonPort() >= 12000 && CommonPort() <= 12100) << "the range rules follow a refusal";
  }
}

TEST_F(MacConnectionManagerTest, TheMappingIsRefreshedHourlyWhateverTheOutcome) {
  ScriptedRouter router{ScriptedRouter::Protocol::kUdp};
  router.answers = {{12000, PortMapper::kMapped}};
  SetPortMapperFactory(router.Factory());
  ASSERT_TRUE(SetAutoConfigRouter(true));
  Make();
  ASSERT_EQ(router.asked.size(), 1u);
  router.answers.clear();  // every refresh fails from now on
  Step(3590 * 1000);
  // 3590 s after Make no refresh has been asked yet; one more second brings it.
  EXPECT_EQ(router.asked.size(), 1u);
  Step(1000);
  // The refresh asks for the same port again rather than searching the range anew.
  EXPECT_EQ(router.asked, (std::vector<int>{12000, 12000}));
  Step(3590 * 1000);
  // The failed refresh at about 3591 s is followed by no other until 7182 s: 7181 s shows two
  // requests, 7182 s three.
  EXPECT_EQ(router.asked.size(), 2u) << "a failed refresh waits for the next period";
  Step(1000);
  EXPECT_EQ(router.asked.size(), 3u);
}

TEST_F(MacConnectionManagerTest, SilenceRecreatesTheSocketOnlyWithKeepAlivesOn) {
  // Keep-alives off: any silence is fine.
  Make();
  const int first_fd = manager->GetCommonSocket()->GetFD();
  // With keep-alives off, 2000 s of silence keeps the same descriptor.
  Step(2000 * 1000);
  EXPECT_EQ(manager->GetCommonSocket()->GetFD(), first_fd);

  manager.reset();
  // Keep-alives are switched on in the store before the next manager is built.
  ASSERT_TRUE(CurrentSettingsStore()->Set("SendServerKeepAlives", SettingsValue(true)));
  Make();
  MacSocket* socket = manager->GetCommonSocket();
  const int fd = socket->GetFD();
  // A datagram of any kind counts as life.
  Step(200 * 1000);
  // The datagram arrives at 200 s and the Step(0) that follows lets the manager read it.
  network.Inject(CommonPort(), Address(0x7F000001, 9999), {1, 2, 3});
  Step(0);
  Step(330 * 1000);
  // 330 s after that datagram (530 s in all) the socket is untouched.
  EXPECT_EQ(socket->GetFD(), fd);
  // At 331 s of silence (531 s in all) the socket is bound again.
  Step(1000);
  EXPECT_EQ(manager->GetCommonSocket(), socket) << "the same socket object, bound again";
  EXPECT_NE(socket->GetFD(), fd);
  // The old descriptor is closed in the fake network, not leaked.
  EXPECT_FALSE(network.IsOpen(fd));
  const int second = socket->GetFD();
  // The silence watch restarts from the rebind: 330 s later nothing changes, and at 331 s it
  // rebinds again without any datagram arriving.
  Step(330 * 1000);
  EXPECT_EQ(socket->GetFD(), second);
  Step(1000);
  EXPECT_NE(socket->GetFD(), second);
}

TEST_F(MacConnectionManagerTest, AViewerAnnouncedAgainIsNotAcceptedTwice) {
  Make();
  // External port 40000 and internal port 50000; later announcements vary one field each.
  const Host viewer = Viewer(0x0B000001, 40000, 0x0A000005, 50000);
  manager->AcceptConnection(viewer, Host(), nullptr, nullptr);
  ASSERT_EQ(manager->v_connection.size(), 1u);
  ClientConnection* first = manager->v_connection[0];

  // Same IPs and internal port, even from another external port: a resend.
  manager->AcceptConnection(Viewer(0x0B000001, 40001, 0x0A000005, 50000), Host(), nullptr, nullptr);
  // The resend adds no link and leaves the first one open.
  EXPECT_EQ(manager->v_connection.size(), 1u);
  EXPECT_FALSE(first->IsClosed());

  // Another internal port: the viewer started again; the old link goes.
  manager->AcceptConnection(Viewer(0x0B000001, 40000, 0x0A000005, 50001), Host(), nullptr, nullptr);
  ASSERT_EQ(manager->v_connection.size(), 2u);
  // The old link is closed at once but stays in the list until the next Process pass removes it.
  EXPECT_TRUE(first->IsClosed());
  Step(0);
  ASSERT_EQ(manager->v_connection.size(), 1u);
  // The link left is the new one, on internal port 50001.
  EXPECT_EQ(manager->v_connection[0]->m_remote.GetInternal().GetPort(), 50001);

  // Another viewer behind the same public address is a viewer of its own.
  manager->AcceptConnection(Viewer(0x0B000001, 40000, 0x0A000006, 50001), Host(), nullptr, nullptr);
  // A different internal IP makes a second link alongside the first.
  EXPECT_EQ(manager->v_connection.size(), 2u);
}

// A relay announcing viewers that never answer: at most 64 links are being
// opened at once, the oldest going first together with its descriptor, and
// a viewer that answered keeps its link. However many links wait, a step
// waits once over all their sockets, never once per socket.
TEST_F(MacConnectionManagerTest, LinksBeingOpenedAreCappedAndAStepWaitsOnceForAllSockets) {
  Make();
  const Host answering = Viewer(0x0B000002, 40000, 0x0A000002, 50000);
  manager->AcceptConnection(answering, Host(), nullptr, nullptr);
  ASSERT_EQ(manager->v_connection.size(), 1u);
  // This link is first brought to the connected state, so that the cap, which counts only links
  // being opened, must leave it alone.
  ClientConnection* kept = manager->v_connection[0];
  // The datagrams appear to come from the announced viewer's addresses.
  const Host from(Address(0x0B000002, 40000).GetSockAddr(), Address(0x0A000002, 50000).GetSockAddr(), 0);
  std::vector<u8> syn{ClientConnection::OP_SYN};
  // A SYN is the op byte followed by the 20-byte alternate account hash; a pass and then an ACK
  // complete the handshake.
  syn.insert(syn.end(), manager->m_alt_account_hash.Data(), manager->m_alt_account_hash.Data() + 20);
  ASSERT_TRUE(kept->OnReceive(from, syn.data(), static_cast<u32>(syn.size()), manager->GetCommonSocket()));
  Step(0);
  const u8 ack = ClientConnection::OP_ACK;
  ASSERT_TRUE(kept->OnReceive(from, &ack, 1, manager->GetCommonSocket()));
  ASSERT_TRUE(kept->IsConnectedNow());
  // Descriptors already open are recorded so the loop can count those added per announcement.
  const size_t open_before = network.OpenCount();

  constexpr u32 kAnnounced = 100;
  constexpr size_t kCap = MacConnectionManager::kMaxOpeningLinks;
  // Stderr is captured to count the lines written for dropped links.
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < kAnnounced; ++i) {
    manager->AcceptConnection(Viewer(0x0B000100 + i, 40000, 0x0A000005, 50000), Host(), nullptr, nullptr);
    // Each announcement opens one socket until kCap are open; beyond that the count stays at
    // open_before + kCap, so each new socket is matched by the oldest opening link's socket being
    // closed.
    EXPECT_EQ(network.OpenCount(), open_before + std::min<size_t>(i + 1, kCap));
  }
  Step(0);
  // Each link dropped for the cap is said once, in the line the user reads.
  const std::string said = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Counts occurrences of the user-facing line, one per dropped link.
  for (size_t at = said.find("TaviSource: camera 0: closing the link with "); at != std::string::npos;
       at = said.find("TaviSource: camera 0: closing the link with ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kAnnounced - kCap);
  ASSERT_EQ(manager->v_connection.size(), 1 + kCap);
  EXPECT_EQ(manager->v_connection[0], kept);
  EXPECT_TRUE(kept->IsConnectedNow());
  for (size_t i = 1; i < manager->v_connection.size(); ++i) {
    // The survivors are the newest announcements: with 100 announced and a cap of 64, links 1 to
    // 64 are announcements 36 to 99.
    EXPECT_EQ(manager->v_connection[i]->m_remote.GetExternal().GetIP(), 0x0B000100 + (kAnnounced - kCap) + i - 1);
  }
  // One own socket per link, the kept link's included.
  EXPECT_EQ(manager->v_sockets.size(), 1 + kCap);

  network.timed_waits = 0;
  network.wait_all_sizes.clear();
  Step(0);
  Step(1000);
  EXPECT_EQ(network.timed_waits, 0);
  // Two passes each wait once over 2 + kCap sockets, the common socket plus the 1 + kCap own
  // sockets, and no socket waits on its own timer.
  EXPECT_EQ(network.wait_all_sizes, (std::vector<size_t>{2 + kCap, 2 + kCap}));
}

TEST_F(MacConnectionManagerTest, AViewerGetsASocketOfItsOwnUnlessItNeedsNone) {
  struct Case {
    const char* name;
    Host viewer;
    std::function<void()> set_up;
    bool own_socket;
  };
  Host internal = Viewer(0x0B000001, 40000, 0x0A000005, 50000);
  // Compared with itself, the host has the same external IP, which makes it the viewer on this
  // network in the cases below.
  internal.SetInternalIfSameExternalIP(internal);
  const Case cases[] = {
      {"a viewer elsewhere", Viewer(0x0B000001, 40000, 0x0A000005, 50000), [] {}, true},
      {"a viewer on this network", internal, [] {}, false},
      {"a porter viewer", Viewer(0x0B000001, 40000, 0x0A000005, 50000, 255), [] {}, false},
      {"forwarded ports", Viewer(0x0B000001, 40000, 0x0A000005, 50000), [] { SetPortRangeSet(true); }, false},
      {"a mapped router", Viewer(0x0B000001, 40000, 0x0A000005, 50000), [] { SetAutoConfigRouter(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    // Both router-related options are cleared before each set_up, so only the case's own option is
    // on.
    SetPortRangeSet(false);
    SetAutoConfigRouter(false);
    c.set_up();
    Make();
    manager->AcceptConnection(c.viewer, Host(), nullptr, nullptr);
    ASSERT_EQ(manager->v_connection.size(), 1u);
    // An own socket shows up both as one entry in v_sockets and as a p_socket other than the
    // common socket.
    EXPECT_EQ(manager->v_sockets.size(), c.own_socket ? 1u : 0u);
    EXPECT_EQ(manager->v_connection[0]->p_socket == manager->GetCommonSocket(), !c.own_socket);
    // Whatever its socket, every new link starts out piercing.
    EXPECT_EQ(manager->v_connection[0]->GetConnectState(), ClientConnection::PIERCING);
  }
}

TEST_F(MacConnectionManagerTest, ScheduleItemsFireOnTheirDaysAtTheirMinute) {
  // 2024-03-04 is a Monday; the 9th a Saturday, the 10th a Sunday.
  struct Case {
    i32 day;
    int date;
    bool fires;
  };
  // Day codes as expected here: -3 every day, -2 Monday to Friday, -1 Saturday and Sunday, 0 to 6
  // a single weekday from Sunday (0 fires on Sunday the 10th, 1 on Monday the 4th but not Tuesday
  // the 5th), and 7 or -4 never.
  const Case cases[] = {
      {-3, 4, true}, {-3, 9, true},  {-3, 10, true},                   // every day
      {-2, 4, true}, {-2, 8, true},  {-2, 9, false}, {-2, 10, false},  // weekdays
      {-1, 4, false}, {-1, 9, true}, {-1, 10, true},                   // weekends
      {1, 4, true},  {1, 5, false},  {0, 10, true},  {6, 9, true},     // one weekday
      {7, 4, false}, {-4, 4, false},                                   // nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("day " + std::to_string(c.day) + " on the " + std::to_string(c.date));
    manager.reset();
    // Posts left by the previous case are dropped.
    posts->Take();
    SaveCamera([&](CameraSettings& s) {
      s.SendMotionDetectionPushNotifications = false;
      s.RecordMotionEvents = false;
      // Day, hour 7, minute 0, then the push and record values to set; both start false, so firing
      // shows as true.
      s.ScheduleItems = {ScheduleItem{c.day, 7, 0, true, true}};
    });
    clock.Set(UtcSeconds(2024, 3, c.date, 6, 59, 30), 0);
    Make();
    // 06:59:50, still before the minute; 10 s more reaches 07:00:00.
    Step(20 * 1000);
    EXPECT_FALSE(CameraSettings(0).SendMotionDetectionPushNotifications) << "not before its minute";
    Step(10 * 1000);
    EXPECT_EQ(CameraSettings(0).SendMotionDetectionPushNotifications, c.fires);
    EXPECT_EQ(CameraSettings(0).RecordMotionEvents, c.fires);
    // Exactly one notice when the item fires, none otherwise.
    EXPECT_EQ(TakeSettingsNotices(*posts).size(), c.fires ? 1u : 0u);
  }
}

TEST_F(MacConnectionManagerTest, ItemsOfOneMinuteApplyInOrderWithOneNotice) {
  SaveCamera([](CameraSettings& s) {
    // On a Monday both 07:00 items apply in list order: the first sets push on and record off, the
    // second turns push off and record on; the 07:01 item sets both on.
    s.ScheduleItems = {ScheduleItem{-3, 7, 0, true, false}, ScheduleItem{-2, 7, 0, false, true},
                       ScheduleItem{-3, 7, 1, true, true}};
  });
  Make();
  Step(30 * 1000);
  const CameraSettings at_seven(0);
  EXPECT_FALSE(at_seven.SendMotionDetectionPushNotifications);
  EXPECT_TRUE(at_seven.RecordMotionEvents);
  // Two items in one minute give a single notice.
  EXPECT_EQ(TakeSettingsNotices(*posts), std::vector<std::string>{"MotionDetectionSettingsUpdated 0"});
  // GetSettings returns the manager's own copy of the settings, which is checked separately from
  // the stored ones.
  EXPECT_EQ(manager->GetSettings().RecordMotionEvents, true) << "the manager's copy follows its own change";
  // Within the same minute nothing is applied again.
  Step(30 * 1000);
  EXPECT_TRUE(TakeSettingsNotices(*posts).empty());
  // 07:01:30 is inside the third item's minute, which turns push back on with its own notice.
  Step(30 * 1000);  // 07:01
  EXPECT_TRUE(CameraSettings(0).SendMotionDetectionPushNotifications);
  EXPECT_EQ(TakeSettingsNotices(*posts).size(), 1u);
}

// A store that refuses writes for longer than a minute: the change due at
// 07:00 is neither applied nor posted, and waits past its minute (or until a
// later item takes its place), its save tried again every 5 s and never in
// between; it is saved once the store takes writes again, and posted once.
TEST_F(MacConnectionManagerTest, AScheduleChangeIsTriedAgainPastItsMinuteUntilItIsSaved) {
  struct Case {
    const char* name;
    std::vector<ScheduleItem> items;
    bool push, record;  // what is saved in the end
  };
  const Case cases[] = {
      {"alone", {ScheduleItem{-3, 7, 0, true, true}}, true, true},
      {"followed by a later item while it waits",
       {ScheduleItem{-3, 7, 0, true, true}, ScheduleItem{-3, 7, 1, false, true}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    clock.Set(UtcSeconds(2024, 3, 4, 6, 59, 30), 0);
    bool writes_fail = false;
    int writes = 0;
    // The write-through store counts every write and, once writes_fail is set, fails each one with
    // an error text.
    SetCurrentSettingsStore(SettingsStore::WritingThrough([&](const std::string&, std::string* error) {
      ++writes;
      if (!writes_fail) return true;
      *error = "Read-only file system";
      return false;
    }));
    SaveCamera([&](CameraSettings& s) {
      s.SendMotionDetectionPushNotifications = false;
      s.RecordMotionEvents = false;
      s.ScheduleItems = c.items;
    });
    Make();
    // Posts from the save and start-up are dropped before the failures begin.
    posts->Take();
    // Writes start failing only after Make, so the camera is saved and the manager starts
    // normally.
    writes_fail = true;
    testing::internal::CaptureStderr();
    const int writes_before = writes;
    Step(30 * 1000);  // 07:00:00
    // One try may take several writes, so later checks count tries in multiples of this first one.
    const int writes_per_try = writes - writes_before;
    EXPECT_GT(writes_per_try, 0);
    constexpr long kRetryMs = MacConnectionManager::kScheduleRetrySeconds * 1000;
    // One millisecond short of the retry period no write is tried; at the full period exactly one
    // try is.
    Step(kRetryMs - 1);
    EXPECT_EQ(writes, writes_before + writes_per_try) << "tried again early";
    Step(1);
    EXPECT_EQ(writes, writes_before + 2 * writes_per_try) << "not tried again on time";
    // To 07:01:30 a second at a time.
    for (int period = 0; period < 17; ++period) {
      SCOPED_TRACE(period);
      const int period_start = writes;
      // Whole seconds until one second short of the period, then the last second must bring
      // exactly one try.
      for (long ms = 1000; ms < kRetryMs; ms += 1000) Step(1000);
      EXPECT_EQ(writes, period_start) << "tried again early";
      Step(1000);
      EXPECT_EQ(writes, period_start + writes_per_try) << "not tried again once";
    }
    // Stderr from the failed saves is discarded.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(CameraSettings(0).SendMotionDetectionPushNotifications);
    EXPECT_FALSE(CameraSettings(0).RecordMotionEvents);
    // While saves fail, the manager keeps the settings that were stored rather than the pending
    // change.
    EXPECT_FALSE(manager->GetSettings().RecordMotionEvents) << "kept the settings that were stored";
    EXPECT_TRUE(TakeSettingsNotices(*posts).empty());

    writes_fail = false;
    // The first try after writes succeed saves the pending change; in the second case that is the
    // later item's values, push off.
    Step(kRetryMs);
    EXPECT_EQ(CameraSettings(0).SendMotionDetectionPushNotifications, c.push);
    EXPECT_TRUE(CameraSettings(0).RecordMotionEvents);
    EXPECT_EQ(manager->GetSettings().SendMotionDetectionPushNotifications, c.push);
    EXPECT_TRUE(manager->GetSettings().RecordMotionEvents);
    EXPECT_EQ(TakeSettingsNotices(*posts), std::vector<std::string>{"MotionDetectionSettingsUpdated 0"});

    // Saved once: nothing is written or posted again, nor an earlier item
    // saved over the later one.
    const int saved_writes = writes;
    // Thirty more periods with nothing written or posted.
    for (int i = 0; i < 30; ++i) Step(kRetryMs);
    EXPECT_EQ(writes, saved_writes);
    EXPECT_TRUE(TakeSettingsNotices(*posts).empty());
    EXPECT_EQ(CameraSettings(0).SendMotionDetectionPushNotifications, c.push);
  }
}

TEST_F(MacConnectionManagerTest, PanTiltCommandsWaitInABoundedQueue) {
  Make();
  // Forty requests cycling through 1 to 4, more than the queue holds.
  for (u32 i = 0; i < 40; ++i) manager->AddRequest(1 + i % 4);
  EXPECT_EQ(manager->GetPanTiltRequests().size(), MacConnectionManager::kMaxPanTiltRequests);
  EXPECT_EQ(manager->GetPanTiltRequests().front(), 1u);
  // One Process pass removes exactly one command.
  Step(0);
  EXPECT_EQ(manager->GetPanTiltRequests().size(), MacConnectionManager::kMaxPanTiltRequests - 1)
      << "one command is taken per step";
}

}  // namespace
