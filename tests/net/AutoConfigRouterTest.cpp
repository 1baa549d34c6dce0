// The port mapper's decisions, against a scripted stand-in for the router
// libraries: which method is tried when, which result each answer gives,
// what the status texts say and where they land, and that every NAT-PMP
// request ends within its second.
#include "net/AutoConfigRouter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/ScriptedRouterLibrary.h"

namespace {

using Script = ScriptedRouterLibrary::Script;
using Answer = ScriptedRouterLibrary::NatPmpAnswer;

// Every script uses kPort as both the private port and the expected public port, so a status text
// of "12000 -> 12000" means the router granted exactly the port asked for.
constexpr int kPort = 12000;

Answer PublicAddress(u32 address) {
  Answer answer;
  answer.response.type = 0;
  answer.response.public_address = address;
  return answer;
}

// An answer to a mapping request. The type defaults to 1, which UDP requests send, while the TCP
// test passes 2. The private port is always kPort, so passing a mapped_port other than kPort
// scripts a router that grants a different public port, which the mapper reports as kPortRefused.
Answer Mapping(u16 mapped_port, u16 type = 1) {
  Answer answer;
  answer.response.type = type;
  answer.response.private_port = kPort;
  answer.response.mapped_public_port = mapped_port;
  return answer;
}

// NAT-PMP mapping the port as asked, for UDP.
Script NatPmpWorks(Script script = {}) {
  script.public_address = PublicAddress(0xCB007109);  // 203.0.113.9
  // The trial answers the first, short mapping request (lifetime 5 in the recorded call), and
  // lasting answers the second (lifetime 3600).
  script.trial = Mapping(kPort);
  script.lasting = Mapping(kPort);
  return script;
}

// The router never answers the public-address request, so the NAT-PMP attempt ends in TIMEOUT
// before any mapping request is sent.
Script NatPmpSilent(Script script = {}) {
  script.public_address.silent = true;
  return script;
}

class AutoConfigRouterTest : public ::testing::Test {
 protected:
  // Status texts are held per camera record outside the fixture, and taking a text empties it, so
  // clearing on both sides keeps one test's texts out of the next test's expectations.
  AutoConfigRouterTest() { ClearTexts(); }
  ~AutoConfigRouterTest() override { ClearTexts(); }

  static void ClearTexts() {
    for (int camera = 0; camera < kMaxCameras; ++camera) TakeRouterStatusText(camera);
    TakeGlobalStatusText();
  }

  // A mapper over the script; library stays valid while the mapper lives.
  std::unique_ptr<AutoConfigRouter> Mapper(Script script) {
    // Ownership of the library moves into the mapper, and the raw pointer is kept for inspecting
    // calls. Each call repoints library at the newest script, so reassigning a mapper leaves
    // library on the live one.
    auto owned = std::make_unique<ScriptedRouterLibrary>(std::move(script), &clock);
    library = owned.get();
    return std::make_unique<AutoConfigRouter>(std::move(owned));
  }

  // Texts of every record other than camera 0 and the global text, joined.
  static std::string OtherTexts() {
    std::string texts;
    // Because the texts are taken, this also empties each record it reads, and record 0 is left
    // for the caller to check.
    for (int camera = 1; camera < kMaxCameras; ++camera) texts += TakeRouterStatusText(camera);
    return texts;
  }

  bool Called(const std::string& prefix) const {
    for (const std::string& call : library->Calls()) {
      // rfind with position 0 can only match at the start, so this is a starts-with test that lets
      // callers ignore a call's trailing arguments.
      if (call.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Members are built in declaration order, so the fake clock exists before ScopedClock installs
  // it; posts records the names of the work items posted during a test.
  FakeClock clock;
  ScopedClock scoped_clock{clock};
  ScopedPosts posts;
  ScriptedRouterLibrary* library = nullptr;
};

TEST_F(AutoConfigRouterTest, PrivateAddressesAreJudgedByTheirText) {
  const struct {
    const char* address;
    bool is_private;
  } cases[] = {
      {"192.168.1.1", true},     {"192.168.", true},        {"192.168", false},     {"192.169.0.1", false},
      {"10.0.0.1", true},        {"10.", true},             {"100.64.0.1", false},  {"1.10.0.1", false},
      {"172.15.0.1", false},     {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},
      {"172.x.0.1", false},      {"172.", false},           {"", false},            {"203.0.113.5", false},
  };
  // The test goes by text prefix alone: "192.168." counts but "192.168" does not, "10." counts,
  // and 172 counts only with a second part from 16 to 31, so "172." and "172.x" fail. Empty and
  // null strings are both not private.
  for (const auto& c : cases) EXPECT_EQ(AutoConfigRouter::IsPrivateAddress(c.address), c.is_private) << c.address;
  EXPECT_FALSE(AutoConfigRouter::IsPrivateAddress(nullptr));
}

// UPnP first; NAT-PMP only when UPnP failed outright.
TEST_F(AutoConfigRouterTest, UdpOutcomes) {
  // igd is the UPnP discovery result, and the case names give its meaning: 1 is a usable gateway,
  // 0 none, 2 not connected, 3 not a gateway and -1 a library error. A nonzero external_result
  // means the external-address query failed, and the mapper then treats the address as public.
  const auto upnp = [](int igd, int mapping_result, const char* external = "203.0.113.5", int external_result = 0) {
    Script script;
    script.igd = igd;
    script.mapping_result = mapping_result;
    script.external_address = external;
    script.external_result = external_result;
    return script;
  };
  Script init_fails = upnp(2, 0);
  // With igd 2 the mapper falls through to NAT-PMP, where the init call fails. The text "NAT-PMP
  // 1,-3,111" puts the failing stage, 1, ahead of the init result.
  init_fails.init_result = -3;
  const struct {
    const char* name;
    Script script;
    int result;
    const char* text;
    bool mapping_asked;
    bool natpmp_tried;
  } cases[] = {
      {"mapped", upnp(1, 0), PortMapper::kMapped, "UPnP Success 12000 -> 12000", true, false},
      {"dual NAT", upnp(1, 0, "192.168.1.1"), PortMapper::kDualNat, "UPnP Dual NAT ext_ip: 192.168.1.1", false,
       false},
      {"dual NAT in 172.16/12", upnp(1, 0, "172.20.0.1"), PortMapper::kDualNat, "UPnP Dual NAT ext_ip: 172.20.0.1",
       false, false},
      {"port in use", upnp(1, 718), PortMapper::kPortRefused,
       "UPNP_AddPortMapping() Error 718  - ConflictInMappingEntry", true, false},
      {"unknown external address counts as public", upnp(1, 0, "10.0.0.1", 501), PortMapper::kMapped,
       "UPnP Success 12000 -> 12000", true, false},
      {"mapping error, NAT-PMP maps", NatPmpWorks(upnp(1, 402)), PortMapper::kMapped,
       "NAT-PMP Success 12000 -> 12000", true, true},
      {"no gateway, NAT-PMP maps", NatPmpWorks(upnp(0, 0)), PortMapper::kMapped, "NAT-PMP Success 12000 -> 12000",
       false, true},
      {"no gateway, no NAT-PMP answer", NatPmpSilent(upnp(0, 0)), PortMapper::kNoRouter,
       "Error : UPnP 0 : NAT-PMP TIMEOUT", false, true},
      {"gateway not connected, NAT-PMP cannot start", init_fails, PortMapper::kNoRouter,
       "Error : UPnP 2 : NAT-PMP 1,-3,111", false, true},
      {"not a gateway", NatPmpSilent(upnp(3, 0)), PortMapper::kNoRouter, "Error : UPnP 3 : NAT-PMP TIMEOUT", false,
       true},
      {"library error leaves no UPnP text", NatPmpSilent(upnp(-1, 0)), PortMapper::kNoRouter, "NAT-PMP TIMEOUT",
       false, true},
      {"mapping error the library cannot name", NatPmpSilent(upnp(1, 9999)), PortMapper::kNoRouter,
       "UPNP_AddPortMapping() Error 9999 NAT-PMP TIMEOUT", true, true},
  };
  // When UPnP fails and NAT-PMP fails too, both texts land in record 0 joined without a separator,
  // as the 9999 case shows. Whichever path ran, the library must end holding neither gateway URLs
  // nor a NAT-PMP session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the posts first ties the single CheckThreadData expected below to this one
    // AddUDPPortRoute call.
    posts->Take();
    auto mapper = Mapper(c.script);
    EXPECT_EQ(mapper->AddUDPPortRoute(kPort), c.result);
    EXPECT_EQ(TakeRouterStatusText(0), c.text);
    EXPECT_EQ(OtherTexts(), "");
    EXPECT_EQ(TakeGlobalStatusText(), "");
    EXPECT_EQ(Called("AddPortMapping"), c.mapping_asked);
    EXPECT_EQ(Called("InitNatPmp"), c.natpmp_tried);
    EXPECT_FALSE(library->HoldsIGD()) << "the gateway's URLs are released";
    EXPECT_FALSE(library->HoldsNatPmp()) << "the NAT-PMP session is closed";
    EXPECT_EQ(posts->Take(), std::vector<std::string>{"CheckThreadData"});
  }
}

TEST_F(AutoConfigRouterTest, UpnpRequestNamesThePortTheMachineAndTheAnnouncedService) {
  Script script;
  script.igd = 1;
  script.lan_address = "192.168.1.77";
  script.service_type = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  auto mapper = Mapper(script);
  ASSERT_EQ(mapper->AddTCPPortRoute(12044), PortMapper::kMapped);
  // The scripted library records the arguments in its own format: the same internal and external
  // port, the LAN address it reported, the description and the protocol.
  EXPECT_EQ(library->Calls().back(), "AddPortMapping 12044 12044 192.168.1.77 TaviSource TCP (null) 0");
  EXPECT_EQ(library->RequestedServiceType(), "urn:schemas-upnp-org:service:WANPPPConnection:1");

  // When the gateway announces no service type, the mapper asks with WANIPConnection:1 instead.
  script.service_type = "";  // a gateway that announced none
  mapper = Mapper(script);
  ASSERT_EQ(mapper->AddUDPPortRoute(kPort), PortMapper::kMapped);
  EXPECT_EQ(library->RequestedServiceType(), "urn:schemas-upnp-org:service:WANIPConnection:1");
}

// A TCP request (the public proxy's port) reports in the global text.
TEST_F(AutoConfigRouterTest, TcpResultsGoToTheGlobalText) {
  Script script = NatPmpWorks();
  // Answers of type 2 match a TCP request. The recorded request carries protocol 2 and the
  // 5-second trial lifetime.
  script.trial = Mapping(kPort, 2);
  script.lasting = Mapping(kPort, 2);
  auto mapper = Mapper(script);
  EXPECT_EQ(mapper->AddTCPPortRoute(kPort), PortMapper::kMapped);
  EXPECT_EQ(TakeGlobalStatusText(), "NAT-PMP Success 12000 -> 12000");
  EXPECT_EQ(TakeRouterStatusText(0), "");
  EXPECT_TRUE(Called("SendNewPortMappingRequest 2 12000 12000 5"));

  mapper = Mapper(NatPmpSilent());
  EXPECT_EQ(mapper->AddTCPPortRoute(kPort), PortMapper::kNoRouter);
  EXPECT_EQ(TakeGlobalStatusText(), "Error : UPnP 0 : NAT-PMP TIMEOUT");
  EXPECT_EQ(TakeRouterStatusText(0), "");
}

// With no UPnP gateway, each NAT-PMP answer and failure.
TEST_F(AutoConfigRouterTest, NatPmpOutcomes) {
  // A working exchange sends at most three requests: the public address, the trial and the lasting
  // mapping. Each failing case stops at the stage it hit, so its expected list is a prefix of all.
  const std::vector<std::string> public_only = {"SendPublicAddressRequest"};
  const std::vector<std::string> through_trial = {"SendPublicAddressRequest",
                                                  "SendNewPortMappingRequest 1 12000 12000 5"};
  const std::vector<std::string> all = {"SendPublicAddressRequest", "SendNewPortMappingRequest 1 12000 12000 5",
                                        "SendNewPortMappingRequest 1 12000 12000 3600"};
  // Each case starts from the working NAT-PMP script and changes one thing, so it differs from
  // "mapped" in that change alone.
  const auto with = [](auto change) {
    Script script = NatPmpWorks();
    change(script);
    return script;
  };
  // Error texts read "NAT-PMP stage,result,111"; the trial-read stage 5 also appends the try
  // number. Once the trial succeeds, its "NAT-PMP short" text stays, and a later failure is
  // appended to it without the "Error : UPnP 0 :" prefix.
  const struct {
    const char* name;
    Script script;
    int result;
    const char* text;
    std::vector<std::string> requests;
  } cases[] = {
      {"mapped", NatPmpWorks(), PortMapper::kMapped, "NAT-PMP Success 12000 -> 12000", all},
      {"slow but in time", with([](Script& s) { s.trial.delay_ms = 900; }), PortMapper::kMapped,
       "NAT-PMP Success 12000 -> 12000", all},
      {"late answer of another kind is passed over", with([](Script& s) { s.trial.stray_first = true; }),
       PortMapper::kMapped, "NAT-PMP Success 12000 -> 12000", all},
      {"dual NAT", with([](Script& s) { s.public_address = PublicAddress(0x0A010203); }), PortMapper::kDualNat,
       "NAT-PMP Dual NAT ext_ip: 10.1.2.3", public_only},
      {"trial mapped elsewhere", with([](Script& s) { s.trial = Mapping(12345); }), PortMapper::kPortRefused,
       "NAT-PMP short 12345 -> 12000", through_trial},
      {"lasting mapped elsewhere", with([](Script& s) { s.lasting = Mapping(12346); }), PortMapper::kPortRefused,
       "NAT-PMP Success 12346 -> 12000", all},
      {"cannot start", with([](Script& s) { s.init_result = -3; }), PortMapper::kNoRouter,
       "Error : UPnP 0 : NAT-PMP 1,-3,111", {}},
      {"address request not sent", with([](Script& s) { s.public_address.send_result = -10; }),
       PortMapper::kNoRouter, "Error : UPnP 0 : NAT-PMP 2,-10,111", public_only},
      {"address answer fails", with([](Script& s) { s.public_address.read_result = -7; }), PortMapper::kNoRouter,
       "Error : UPnP 0 : NAT-PMP 3,-7,111", public_only},
      {"trial not sent", with([](Script& s) { s.trial.send_result = -10; }), PortMapper::kNoRouter,
       "Error : UPnP 0 : NAT-PMP 4,-10,111", through_trial},
      {"trial refused", with([](Script& s) {
         s.trial.read_result = -51;
         s.trial.try_number = 2;
       }),
       PortMapper::kNoRouter, "Error : UPnP 0 : NAT-PMP 5,-51,111,2", through_trial},
      {"lasting not sent", with([](Script& s) { s.lasting.send_result = -10; }), PortMapper::kNoRouter,
       "NAT-PMP short 12000 -> 12000NAT-PMP 6,-10,111", all},
      {"lasting refused", with([](Script& s) { s.lasting.read_result = -53; }), PortMapper::kNoRouter,
       "NAT-PMP short 12000 -> 12000NAT-PMP 7,-53,111", all},
      {"no answer to the address request", with([](Script& s) { s.public_address.silent = true; }),
       PortMapper::kNoRouter, "Error : UPnP 0 : NAT-PMP TIMEOUT", public_only},
      {"no answer to the trial", with([](Script& s) { s.trial.silent = true; }), PortMapper::kNoRouter,
       "Error : UPnP 0 : NAT-PMP TIMEOUT", through_trial},
      {"readable but no datagram, ever", with([](Script& s) { s.lasting.nothing_read = true; }),
       PortMapper::kNoRouter, "NAT-PMP short 12000 -> 12000NAT-PMP TIMEOUT", all},
  };
  // Within a case, a 900 ms delay still counts as an answer and a stray answer of another kind is
  // skipped. A public port other than kPort, in either the trial or the lasting answer, gives
  // kPortRefused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapper = Mapper(c.script);
    EXPECT_EQ(mapper->AddUDPPortRoute(kPort), c.result);
    EXPECT_EQ(TakeRouterStatusText(0), c.text);
    std::vector<std::string> requests;
    // Only requests sent to the router are compared; the session and read calls are filtered out.
    for (const std::string& call : library->Calls()) {
      if (call.rfind("Send", 0) == 0) requests.push_back(call);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_FALSE(library->HoldsNatPmp());
    // Every request is answered or given up within about a second.
    EXPECT_LE(library->PolledMs(), 3 * 1001);
  }
}

TEST_F(AutoConfigRouterTest, AnUnansweredRequestIsGivenUpJustAfterOneSecond) {
  for (const bool readable_without_datagram : {false, true}) {
    SCOPED_TRACE(readable_without_datagram ? "readable without a datagram" : "silent");
    Script script = NatPmpWorks();
    script.trial.silent = !readable_without_datagram;
    script.trial.nothing_read = readable_without_datagram;
    auto mapper = Mapper(script);
    // Now() reads the fake clock, so the elapsed time is exact. Both kinds of silence, a socket
    // that never becomes readable and one that is readable but yields no datagram, must end at the
    // same moment.
    const timeval before = Now();
    // Called directly, the NAT-PMP attempt reports kFailed rather than kNoRouter, and its text
    // carries no UPnP prefix because UPnP was never tried.
    EXPECT_EQ(mapper->AddNATPMPPortMapping(kPort, false), PortMapper::kFailed);
    // The address answer took 3 ms; the trial is dropped once more than
    // 1000 ms have passed since it was sent.
    EXPECT_EQ(ElapsedMs(Now(), before), 3 + 1001);
    EXPECT_EQ(TakeRouterStatusText(0), "NAT-PMP TIMEOUT");
  }
}

TEST_F(AutoConfigRouterTest, PortsOutsideTheRangeAreNotAskedFor) {
  // Each of these ports is refused before the library sees a single call, yet the mapper still
  // posts CheckThreadData.
  for (const int port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    posts->Take();
    auto mapper = Mapper(NatPmpWorks());
    EXPECT_EQ(mapper->AddUDPPortRoute(port), PortMapper::kFailed);
    EXPECT_TRUE(library->Calls().empty());
    EXPECT_EQ(posts->Take(), std::vector<std::string>{"CheckThreadData"});
  }
}

TEST_F(AutoConfigRouterTest, StatusTextsStayWithinTheirBuffer) {
  // A long text already waiting: the NAT-PMP text appended to it is cut.
  SetRouterStatusText(0, std::string(2000, 'x'));
  auto mapper = Mapper(NatPmpSilent());
  EXPECT_EQ(mapper->AddNATPMPPortMapping(kPort, false), PortMapper::kFailed);
  // A text already waiting is appended to, and whatever the mapper adds, the record keeps no more
  // than 1023 characters.
  EXPECT_EQ(TakeRouterStatusText(0).size(), 1023u);
}

}  // namespace
