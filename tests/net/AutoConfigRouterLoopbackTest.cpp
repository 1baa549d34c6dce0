// The port mapper over the real UPnP and NAT-PMP libraries, talking to a
// stand-in gateway on loopback: the UPnP library is pointed at the stand-in's
// device description (or a stand-in search names it; no discovery on the
// network) and NAT-PMP at a loopback address.
#include <gtest/gtest.h>
#include <miniupnpc/upnpdev.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ThreadData.h"
#include "net/AutoConfigRouter.h"
#include "net/GatewayHttp.h"
#include "tests/support/LoopbackCameraServer.h"
#include "tests/support/LoopbackIgd.h"
#include "tests/support/LoopbackNatPmp.h"
#include "tests/support/RecordingPosts.h"

namespace {

class AutoConfigRouterLoopbackTest : public ::testing::Test {
 protected:
  AutoConfigRouterLoopbackTest() {
    for (int camera = 0; camera < kMaxCameras; ++camera) TakeRouterStatusText(camera);
    TakeGlobalStatusText();
  }

  // A UPnP attempt that must succeed (or be refused, which the gateway says
  // at once) is given ample time for a slow, busy machine: it ends as soon
  // as the gateway has answered, so the time is only spent when it fails.
  static constexpr int kAmpleMs = 20000;

  static AutoConfigRouter Mapper(const std::string& igd_url, const std::string& natpmp_gateway) {
    return AutoConfigRouter(MakeSystemRouterLibrary(RouterEndpoints{igd_url, natpmp_gateway, kAmpleMs}));
  }

  ScopedPosts posts;
};

TEST_F(AutoConfigRouterLoopbackTest, UpnpGatewayMapsThePort) {
  LoopbackIgd igd;
  // A DSL gateway: it takes actions only under the service type it announced.
  igd.service_type = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  ASSERT_TRUE(igd.Start());
  LoopbackNatPmp natpmp;
  ASSERT_TRUE(natpmp.Start());

  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    AutoConfigRouter mapper = Mapper(igd.DescriptionUrl(), natpmp.GatewayAddress());
    EXPECT_EQ(tcp ? mapper.AddTCPPortRoute(12000) : mapper.AddUDPPortRoute(12000), PortMapper::kMapped);
    EXPECT_EQ(tcp ? TakeGlobalStatusText() : TakeRouterStatusText(0), "UPnP Success 12000 -> 12000");
  }
  const std::vector<LoopbackIgd::Request> requests = igd.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].soap_action, "urn:schemas-upnp-org:service:WANPPPConnection:1#GetExternalIPAddress");
  EXPECT_EQ(requests[1].soap_action, "urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping");
  const std::map<std::string, std::string> expected = {
      {"NewRemoteHost", ""},         {"NewExternalPort", "12000"},
      {"NewProtocol", "UDP"},        {"NewInternalPort", "12000"},
      {"NewInternalClient", "127.0.0.1"}, {"NewEnabled", "1"},
      {"NewPortMappingDescription", "TaviSource"}, {"NewLeaseDuration", "0"},
  };
  EXPECT_EQ(requests[1].arguments, expected);
  EXPECT_EQ(requests[3].arguments.at("NewProtocol"), "TCP");
  EXPECT_TRUE(natpmp.Requests().empty()) << "NAT-PMP is not tried once UPnP has mapped";
  EXPECT_EQ(posts->Take(), (std::vector<std::string>{"CheckThreadData", "CheckThreadData"}));
}

// What a search of the network would have found: the devices described at
// urls, in that order, listed as miniupnpc lists them (one allocation per
// device, which freeUPNPDevlist releases).
UPNPDev* DeviceList(const std::vector<std::string>& urls, const std::string& type) {
  UPNPDev* list = nullptr;
  for (auto url = urls.rbegin(); url != urls.rend(); ++url) {
    const size_t bytes = sizeof(UPNPDev) + url->size() + 1 + type.size() + 1 + 1;
    auto* device = static_cast<UPNPDev*>(std::calloc(1, bytes));
    if (device == nullptr) break;
    char* text = reinterpret_cast<char*>(device) + sizeof(UPNPDev);
    device->descURL = text;
    std::memcpy(device->descURL, url->c_str(), url->size() + 1);
    device->st = device->descURL + url->size() + 1;
    std::memcpy(device->st, type.c_str(), type.size() + 1);
    device->usn = device->st + type.size() + 1;  // empty
    device->pNext = list;
    list = device;
  }
  return list;
}

// Discovery is one search for gateway devices with a 1000 ms wait (not one
// wait for each of several types), made once for the mapper; the gateway it
// finds is then chosen, and mapped on, under the service type it announced.
TEST_F(AutoConfigRouterLoopbackTest, DiscoverySearchesOnceForGatewaysAndMapsOnTheOneFound) {
  LoopbackIgd igd;
  igd.service_type = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  igd.external_address = "93.184.216.34";
  ASSERT_TRUE(igd.Start());
  LoopbackNatPmp natpmp;
  ASSERT_TRUE(natpmp.Start());
  const struct {
    const char* name;
    bool gateway_answers;
    int result;
    const char* text;
  } cases[] = {
      {"a gateway answers", true, PortMapper::kMapped, "UPnP Success 12004 -> 12004"},
      {"nothing answers", false, PortMapper::kMapped, "NAT-PMP Success 12004 -> 12004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> searches;
    const std::string url = igd.DescriptionUrl();
    const bool answers = c.gateway_answers;
    const UpnpDeviceSearch search = [&searches, url, answers](const char* device_type, int delay_ms) -> UPNPDev* {
      searches.emplace_back(device_type, delay_ms);
      return answers ? DeviceList({url}, device_type) : nullptr;
    };
    AutoConfigRouter mapper(MakeSystemRouterLibrary(RouterEndpoints{"", natpmp.GatewayAddress(), kAmpleMs}, search));
    const std::vector<std::pair<std::string, int>> one_search = {
        {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", 1000}};
    EXPECT_EQ(searches, one_search);
    EXPECT_EQ(mapper.AddUDPPortRoute(12004), c.result);
    EXPECT_EQ(TakeRouterStatusText(0), c.text);
    EXPECT_EQ(mapper.AddUDPPortRoute(12004), c.result);  // the renewal of the hour
    EXPECT_EQ(searches, one_search);
  }
  // Every request (the library's own checks among them) went to the
  // announced service; the gateway was asked for two mappings.
  size_t mappings = 0;
  for (const LoopbackIgd::Request& request : igd.Requests()) {
    EXPECT_EQ(request.soap_action.rfind("urn:schemas-upnp-org:service:WANPPPConnection:1#", 0), 0u)
        << request.soap_action;
    if (request.soap_action.ends_with("#AddPortMapping")) ++mappings;
  }
  EXPECT_EQ(mappings, 2u);
  EXPECT_EQ(posts->Take().size(), 4u);
}

// Several devices answer discovery. The first gateway that says it is
// connected is mapped on, and the devices after it are not asked at all. A
// device before it that is slow or sends too much is passed over at its own
// bound, leaving the gateway its whole time, and is not asked again for the
// next port, which UPnP still maps; a gateway not connected gives way to one
// that is, and is what UPnP settles for when no other gateway is left.
TEST_F(AutoConfigRouterLoopbackTest, AmongSeveralDevicesTheFirstConnectedGatewayIsMappedOn) {
  // Each device has this long for its exchange: a trickling device is
  // given up at it, while the gateway, asked after it, still has all of it.
  constexpr int kDeviceMs = 1500;
  struct Device {
    int trickle_description_ms;
    size_t padding;
    const char* status;
  };
  const Device gateway{0, 0, "Connected"};
  const Device trickling{20, 0, "Connected"};
  const Device bloated{0, size_t{400} * 1024 * 1024, "Connected"};
  const Device not_connected{0, 0, "Disconnected"};
  const struct {
    const char* name;
    std::vector<Device> devices;
    int mapped_on;  // the device given both mappings; -1: none (NAT-PMP maps)
    std::vector<int> fetches;  // each device's description fetches, for both ports
  } cases[] = {
      {"a trickling device, then the gateway", {trickling, gateway}, 1, {1, 2}},
      {"a bloated device, then the gateway", {bloated, gateway}, 1, {1, 2}},
      {"a gateway not connected, then a connected one", {not_connected, gateway}, 1, {2, 2}},
      {"the gateway, then a trickling device", {gateway, trickling}, 0, {2, 0}},
      {"a trickling device, then a gateway not connected", {trickling, not_connected}, -1, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<LoopbackIgd>> devices;
    std::vector<std::string> urls;
    for (const Device& script : c.devices) {
      devices.push_back(std::make_unique<LoopbackIgd>());
      devices.back()->trickle_description_ms = script.trickle_description_ms;
      devices.back()->description_padding = script.padding;
      devices.back()->connection_status = script.status;
      ASSERT_TRUE(devices.back()->Start());
      urls.push_back(devices.back()->DescriptionUrl());
    }
    LoopbackNatPmp natpmp;
    ASSERT_TRUE(natpmp.Start());
    const UpnpDeviceSearch search = [urls](const char* device_type, int) { return DeviceList(urls, device_type); };
    AutoConfigRouter mapper(MakeSystemRouterLibrary(RouterEndpoints{"", natpmp.GatewayAddress(), kDeviceMs}, search));
    for (const int port : {12008, 12009}) {
      SCOPED_TRACE(port);
      EXPECT_EQ(mapper.AddUDPPortRoute(port), PortMapper::kMapped);
      const std::string how = c.mapped_on >= 0 ? "UPnP" : "NAT-PMP";
      EXPECT_EQ(TakeRouterStatusText(0), how + " Success " + std::to_string(port) + " -> " + std::to_string(port));
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(devices[i]->DescriptionFetches(), c.fetches[i]);
      int mappings = 0;
      for (const LoopbackIgd::Request& request : devices[i]->Requests()) {
        if (request.soap_action.ends_with("#AddPortMapping")) ++mappings;
      }
      EXPECT_EQ(mappings, static_cast<int>(i) == c.mapped_on ? 2 : 0);
    }
    EXPECT_EQ(natpmp.Requests().empty(), c.mapped_on >= 0);
  }
}

// A mapping's description and lease as the library itself fills them: only
// one not given at all takes the library's default; an empty one is sent
// empty.
TEST_F(AutoConfigRouterLoopbackTest, AMappingsDescriptionAndLeaseAreSentAsTheLibrarySendsThem) {
  LoopbackIgd igd;
  ASSERT_TRUE(igd.Start());
  const std::unique_ptr<RouterLibrary> library =
      MakeSystemRouterLibrary(RouterEndpoints{igd.DescriptionUrl(), "", kAmpleMs});
  char lan_address[64] = {};
  ASSERT_EQ(library->GetValidIGD(lan_address, sizeof(lan_address)), 1);
  const std::string service = library->GetServiceType();
  const struct {
    const char* description;
    const char* lease;
    const char* description_sent;
    const char* lease_sent;
  } cases[] = {
      {nullptr, nullptr, "libminiupnpc", "0"},
      {"", "", "", ""},
      {"TaviSource", "3600", "TaviSource", "3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description_sent);
    ASSERT_EQ(library->AddPortMapping(service.c_str(), "12007", "12007", lan_address, c.description, "UDP", nullptr,
                                      c.lease),
              0);
    const std::vector<LoopbackIgd::Request> requests = igd.Requests();
    ASSERT_FALSE(requests.empty());
    // Each element is present, empty or not.
    std::map<std::string, std::string> arguments = requests.back().arguments;
    for (const char* name : {"NewPortMappingDescription", "NewLeaseDuration", "NewRemoteHost"}) {
      EXPECT_EQ(arguments.count(name), 1u) << name;
    }
    EXPECT_EQ(arguments["NewPortMappingDescription"], c.description_sent);
    EXPECT_EQ(arguments["NewLeaseDuration"], c.lease_sent);
    EXPECT_EQ(arguments["NewRemoteHost"], "");
  }
  library->ReleaseIGD();
}

TEST_F(AutoConfigRouterLoopbackTest, UpnpGatewayRefusals) {
  const struct {
    const char* name;
    std::string external_address;
    int mapping_error;
    int result;
    const char* text;
    size_t requests;
  } cases[] = {
      {"port taken", "203.0.113.7", 718, PortMapper::kPortRefused,
       "UPNP_AddPortMapping() Error 718  - ConflictInMappingEntry", 2},
      {"behind another NAT", "192.168.0.1", 0, PortMapper::kDualNat, "UPnP Dual NAT ext_ip: 192.168.0.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackIgd igd;
    igd.external_address = c.external_address;
    igd.mapping_error = c.mapping_error;
    ASSERT_TRUE(igd.Start());
    LoopbackNatPmp natpmp;
    ASSERT_TRUE(natpmp.Start());
    AutoConfigRouter mapper = Mapper(igd.DescriptionUrl(), natpmp.GatewayAddress());
    EXPECT_EQ(mapper.AddUDPPortRoute(12001), c.result);
    EXPECT_EQ(TakeRouterStatusText(0), c.text);
    EXPECT_EQ(igd.Requests().size(), c.requests);
    EXPECT_TRUE(natpmp.Requests().empty());
  }
}

// No UPnP gateway answers; NAT-PMP does.
TEST_F(AutoConfigRouterLoopbackTest, NatPmpGateway) {
  const struct {
    const char* name;
    u32 public_address;
    u16 trial_port;  // granted to the 5-second request; 0: the port asked
    size_t short_copy;
    int address_copies;
    int result;
    const char* text;
    std::vector<u32> lifetimes;
  } cases[] = {
      {"maps", 0xCB007109, 0, 0, 1, PortMapper::kMapped, "NAT-PMP Success 12002 -> 12002", {5, 3600}},
      {"truncated answers are passed over", 0xCB007109, 0, 10, 1, PortMapper::kMapped,
       "NAT-PMP Success 12002 -> 12002", {5, 3600}},
      {"answers cut inside the header too", 0xCB007109, 0, 3, 1, PortMapper::kMapped,
       "NAT-PMP Success 12002 -> 12002", {5, 3600}},
      {"the address answer arrives twice", 0xCB007109, 0, 0, 2, PortMapper::kMapped, "NAT-PMP Success 12002 -> 12002",
       {5, 3600}},
      {"another port", 0xCB007109, 40000, 0, 1, PortMapper::kPortRefused, "NAT-PMP short 40000 -> 12002", {5}},
      {"behind another NAT", 0xAC1F0001, 0, 0, 1, PortMapper::kDualNat, "NAT-PMP Dual NAT ext_ip: 172.31.0.1", {}},
  };
  RefusingPort no_igd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackNatPmp natpmp;
    natpmp.public_address = c.public_address;
    natpmp.short_copy = c.short_copy;
    natpmp.address_copies = c.address_copies;
    const u16 trial_port = c.trial_port;
    natpmp.grant = [trial_port](const LoopbackNatPmp::Request& request) {
      return request.lifetime == 5 && trial_port != 0 ? trial_port : request.public_port;
    };
    ASSERT_TRUE(natpmp.Start());
    AutoConfigRouter mapper = Mapper(no_igd.Url("/rootDesc.xml"), natpmp.GatewayAddress());
    EXPECT_EQ(mapper.AddUDPPortRoute(12002), c.result);
    EXPECT_EQ(TakeRouterStatusText(0), c.text);

    const std::vector<LoopbackNatPmp::Request> requests = natpmp.Requests();
    ASSERT_EQ(requests.size(), 1 + c.lifetimes.size());
    EXPECT_EQ(requests[0].op, 0);
    for (size_t i = 0; i < c.lifetimes.size(); ++i) {
      EXPECT_EQ(requests[i + 1].op, 1);
      EXPECT_EQ(requests[i + 1].private_port, 12002);
      EXPECT_EQ(requests[i + 1].public_port, 12002);
      EXPECT_EQ(requests[i + 1].lifetime, c.lifetimes[i]);
    }
  }
}

TEST_F(AutoConfigRouterLoopbackTest, NeitherMethodAnswers) {
  RefusingPort no_igd;
  const std::string nobody = LoopbackNatPmp::UnusedAddress();
  ASSERT_FALSE(nobody.empty());
  AutoConfigRouter mapper = Mapper(no_igd.Url("/rootDesc.xml"), nobody);
  EXPECT_EQ(mapper.AddUDPPortRoute(12003), PortMapper::kNoRouter);
  // The refused datagram ends the wait for the address at once.
  EXPECT_EQ(TakeRouterStatusText(0).rfind("Error : UPnP 0 : NAT-PMP 3,", 0), 0u);
}

// A gateway that answers slowly or sends a bloated description is given up
// within the attempt's deadline and the description's bound, and NAT-PMP
// maps instead; a description just within the bound, however it is framed,
// is still read. Each case has its own deadline: a gateway that must be
// given up is given up after half a second, so those cases stay quick, while
// one that must map has ample time for its whole exchange on a slow, busy
// machine (it ends as soon as the mapping is made). What is asserted is the
// outcome, not the time taken.
TEST_F(AutoConfigRouterLoopbackTest, ASlowOrBloatedGatewayIsGivenUpForNatPmp) {
  using Framing = LoopbackIgd::Framing;
  constexpr size_t kHuge = size_t{400} * 1024 * 1024;
  constexpr int kGivenUpMs = 500;
  constexpr int kMapsMs = kAmpleMs;
  const struct {
    const char* name;
    int trickle_description_ms;
    int trickle_soap_ms;
    size_t padding;
    Framing framing;
    bool upnp_maps;
    int deadline_ms;
  } cases[] = {
      {"description a byte at a time", 20, 0, 0, Framing::kLength, false, kGivenUpMs},
      {"answers a byte at a time", 0, 20, 0, Framing::kLength, false, kGivenUpMs},
      {"400 MB announced", 0, 0, kHuge, Framing::kLength, false, kGivenUpMs},
      {"400 MB up to the close", 0, 0, kHuge, Framing::kClose, false, kGivenUpMs},
      {"400 MB in chunks", 0, 0, kHuge, Framing::kChunked, false, kGivenUpMs},
      {"just past the bound", 0, 0, kMaxGatewayBody, Framing::kClose, false, kGivenUpMs},
      {"within the bound, up to the close", 0, 0, kMaxGatewayBody - 4096, Framing::kClose, true, kMapsMs},
      {"within the bound, in chunks", 0, 0, kMaxGatewayBody - 4096, Framing::kChunked, true, kMapsMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackIgd igd;
    igd.trickle_description_ms = c.trickle_description_ms;
    igd.trickle_soap_ms = c.trickle_soap_ms;
    igd.description_padding = c.padding;
    igd.description_framing = c.framing;
    ASSERT_TRUE(igd.Start());
    LoopbackNatPmp natpmp;
    ASSERT_TRUE(natpmp.Start());
    AutoConfigRouter mapper(
        MakeSystemRouterLibrary(RouterEndpoints{igd.DescriptionUrl(), natpmp.GatewayAddress(), c.deadline_ms}));
    EXPECT_EQ(mapper.AddUDPPortRoute(12005), PortMapper::kMapped);
    const std::string text = TakeRouterStatusText(0);
    EXPECT_EQ(igd.DescriptionFetches(), 1);
    // The next port of the same series: a gateway given up on is not asked
    // again (each attempt would cost the whole deadline).
    EXPECT_EQ(mapper.AddUDPPortRoute(12006), PortMapper::kMapped);
    EXPECT_EQ(TakeRouterStatusText(0), c.upnp_maps ? "UPnP Success 12006 -> 12006" : "NAT-PMP Success 12006 -> 12006");
    EXPECT_EQ(igd.DescriptionFetches(), c.upnp_maps ? 2 : 1);
    if (c.upnp_maps) {
      EXPECT_EQ(text, "UPnP Success 12005 -> 12005");
      EXPECT_TRUE(natpmp.Requests().empty());
      continue;
    }
    EXPECT_EQ(text, "NAT-PMP Success 12005 -> 12005");
    // A gateway whose description was refused is asked nothing (one whose
    // answers trickle may still find the abandoned requests in its queue).
    if (c.trickle_soap_ms == 0) {
      EXPECT_TRUE(igd.Requests().empty());
    }
    if (c.trickle_description_ms != 0) {
      EXPECT_LT(igd.DescriptionBytesSent(), 1000u);  // far from whole
    }
    // Reading stopped at the bound: the gateway could push no more than
    // the connection's buffers hold.
    if (c.padding == kHuge) {
      EXPECT_LT(igd.DescriptionBytesSent(), size_t{64} * 1024 * 1024);
    }
  }
}

// One exchange refuses an answer past the bound it is given, and reads one
// within it whole.
TEST_F(AutoConfigRouterLoopbackTest, AnExchangeReadsNoFurtherThanItsBound) {
  LoopbackIgd igd;
  ASSERT_TRUE(igd.Start());
  // Every exchange here ends without waiting for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAmpleMs);
  const GatewayAnswer whole = ExchangeWithGateway(igd.DescriptionUrl(), "", "", deadline);
  ASSERT_TRUE(whole.complete) << whole.problem;
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.body.find("<controlURL>/ctl/Conn</controlURL>"), std::string::npos);
  EXPECT_EQ(whole.local_address, "127.0.0.1");

  const GatewayAnswer refused = ExchangeWithGateway(igd.DescriptionUrl(), "", "", deadline, whole.body.size() - 1);
  EXPECT_FALSE(refused.complete);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_NE(refused.problem.find("more than"), std::string::npos) << refused.problem;

  for (const char* url : {"https://127.0.0.1/x", "http://gateway.local/x", "http://127.0.0.1:0/x"}) {
    EXPECT_FALSE(ExchangeWithGateway(url, "", "", deadline).complete) << url;
  }
}

// Gateway answers of every framing, whole or not, as one exchange reads them.
// An answer that must be read whole has ample time (the exchange ends as
// soon as it is); one that must be given up has a short deadline, so that a
// silent gateway costs little.
TEST_F(AutoConfigRouterLoopbackTest, AnExchangeReadsEachFramingAndGivesUpOnTheRest) {
  using Script = LoopbackCameraServer::Script;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    const char* name;
    Script script;
    bool complete;
    int status;
    std::string body;
    bool out_of_bounds;
  } cases[] = {
      {"by length, left open", Script().Send(ok + "Content-Length: 5\r\n\r\nhello").Hold(), true, 200, "hello", false},
      {"up to the close", Script().Send("HTTP/1.0 200 OK\r\n\r\nhel").Send("lo", 1).Close(), true, 200, "hello", false},
      {"in chunks", Script().Send(ok + "Transfer-Encoding: Chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 4).Hold(),
       true, 200, "hello", false},
      {"a refusal, with its body", Script().Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nnope").Hold(),
       true, 500, "nope", false},
      {"in chunks, a byte at a time",
       Script().Send(ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 1).Hold(), true, 200,
       "hello", false},
      {"a malformed chunk", Script().Send(ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n").Hold(), false, 200, "", false},
      {"a chunk size without end",
       Script().Send(ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(300, '1')).Hold(), false, 200, "", false},
      {"closed short of its length", Script().Send(ok + "Content-Length: 10\r\n\r\nhello").Close(), false, 200, "", false},
      {"reset", Script().Send(ok).Reset(), false, 0, "", false},
      {"not HTTP", Script().Send("SSH-2.0-gateway\r\n\r\n").Hold(), false, 0, "", false},
      {"a head without end", Script().Send(ok + "X-Padding: " + std::string(9000, 'a')).Hold(), false, 0, "", true},
      {"silent", Script().Hold(), false, 0, "", true},
      {"a chunk larger than the bound", Script().Send(ok + "Transfer-Encoding: chunked\r\n\r\n10001\r\n").Hold(), false,
       200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackCameraServer gateway;
    gateway.AddScript(c.script);
    std::atomic<bool> done{false};
    std::thread serve([&] {
      while (!done) {
        gateway.Wait(5);
        gateway.Service();
      }
    });
    const auto allowed = std::chrono::milliseconds(c.complete ? kAmpleMs : 300);
    const GatewayAnswer answer =
        ExchangeWithGateway(gateway.Url("/x"), "", "", std::chrono::steady_clock::now() + allowed, kMaxGatewayBody);
    done = true;
    serve.join();
    EXPECT_EQ(answer.complete, c.complete) << answer.problem;
    EXPECT_EQ(answer.out_of_bounds, c.out_of_bounds) << answer.problem;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
