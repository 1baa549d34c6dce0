// The real program on its way out, in each of its views: stopped while its
// cameras' connection threads are still inside the router step (held there
// by a gateway until the test lets them go), it waits for those threads to
// end before it ends, so that none runs while the process destroys its
// static objects, and until then still holds its settings file; it exits 0
// with nothing for the sanitizers to report. The threads are seen to have
// run to their end by the NAT-PMP stand-in, which they reach only once the
// gateway has let them go. A stop signal given again during the wait ends
// the program at once, the threads still held.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/RunningCopy.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "tests/support/HeadlessProcess.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/LoopbackIgd.h"
#include "tests/support/LoopbackNatPmp.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

// A UPnP gateway on 127.0.0.1 that keeps the cameras' connection threads in
// the router step until the test releases them. It describes itself and
// names a public address at once, but answers port mapping requests only all
// together, once a second, each with "port taken", and every thread asks for
// its next port: through the program's whole range of ports, a thread stays
// in the step for far longer than a test takes, and each of its mapping
// attempts keeps well within its own time bound. Released, it refuses every
// mapping with an error at once (held ones too), and the threads go on to
// NAT-PMP and from there to their end.
class HoldingGateway {
 public:
  HoldingGateway() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listener, 64) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~HoldingGateway() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (const Exchange& exchange : m_exchanges) close(exchange.fd);
    for (const int fd : m_held) close(fd);
    if (m_listener >= 0) close(m_listener);
  }
  HoldingGateway(const HoldingGateway&) = delete;
  HoldingGateway& operator=(const HoldingGateway&) = delete;

  std::string DescriptionUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml"; }
  bool Ready() const { return m_port != 0; }

  // Waits until count mapping requests were held at once (a thread makes
  // one at a time, so that many threads are in the step); false when limit
  // passes first.
  bool WaitForHeld(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_most_held_changed.wait_for(hold, limit, [&] { return m_most_held >= count; });
  }
  void Release() { m_released = true; }

 private:
  // A request being read.
  struct Exchange {
    int fd;
    std::string request;
  };

  static constexpr auto kPace = std::chrono::seconds(1);
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  void Serve() {
    auto next_answer = std::chrono::steady_clock::now() + kPace;
    while (!m_stop) {
      std::vector<pollfd> waits = {{m_listener, POLLIN, 0}};
      for (const Exchange& exchange : m_exchanges) waits.push_back({exchange.fd, POLLIN, 0});
      poll(waits.data(), waits.size(), 20);
      if ((waits[0].revents & POLLIN) != 0) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_exchanges.push_back({fd, {}});
      }
      for (size_t i = waits.size() - 1; i >= 1; --i) {
        if (waits[i].revents == 0) continue;
        Exchange& exchange = m_exchanges[i - 1];
        char buffer[4096];
        const ssize_t got = recv(exchange.fd, buffer, sizeof(buffer), 0);
        if (got > 0) exchange.request.append(buffer, static_cast<size_t>(got));
        if (got > 0 && !Whole(exchange.request)) continue;
        if (got > 0) Answer(exchange.fd, exchange.request);
        if (got <= 0) close(exchange.fd);
        m_exchanges.erase(m_exchanges.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
      const bool due = std::chrono::steady_clock::now() >= next_answer;
      if (!m_released && !due) continue;
      if (due) {
        next_answer = std::chrono::steady_clock::now() + kPace;
        std::lock_guard<std::mutex> hold(m_lock);
        m_most_held = std::max(m_most_held, m_held.size());
        m_most_held_changed.notify_all();
      }
      for (const int fd : m_held) Reply(fd, 500, Refusal());
      m_held.clear();
    }
  }

  static bool Whole(const std::string& request) {
    const size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = request.substr(0, head_end);
    size_t length = 0;
    const size_t at = head.find("Content-Length:");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    return request.size() >= head_end + 4 + length;
  }

  // Answers at once, or keeps a mapping request for the next answer.
  void Answer(int fd, const std::string& request) {
    if (request.rfind("GET ", 0) == 0) return Reply(fd, 200, GatewayDescription(kService));
    if (request.find("#GetExternalIPAddress") != std::string::npos) {
      return Reply(fd, 200, UpnpEnvelope(std::string("<u:GetExternalIPAddressResponse xmlns:u=\"") + kService +
                                     "\"><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
                                     "</u:GetExternalIPAddressResponse>"));
    }
    if (request.find("#AddPortMapping") != std::string::npos && !m_released) return m_held.push_back(fd);
    Reply(fd, 500, UpnpFault(501, "ActionFailed"));
  }

  // "Port taken" while holding, a plain failure once released.
  std::string Refusal() const {
    return m_released ? UpnpFault(501, "ActionFailed") : UpnpFault(718, "ConflictInMappingEntry");
  }

  static void Reply(int fd, int status, const std::string& body) {
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                               "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  }


  int m_listener = -1;
  unsigned m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_released{false};
  // Only the serving thread touches these two.
  std::vector<Exchange> m_exchanges;
  std::vector<int> m_held;
  std::mutex m_lock;
  std::condition_variable m_most_held_changed;
  size_t m_most_held = 0;
  std::thread m_thread;
};

// Router auto-configuration is an option of an installation: it is turned
// on for the program that the test starts.
bool TurnOnProgramsRouterConfiguration(TempSettings& settings) {
  const char* bin_dir = std::getenv("TAVI_BIN_DIR");
  if (bin_dir == nullptr) return false;
  std::error_code error;
  const auto program = std::filesystem::canonical(std::string(bin_dir) + "/tavisource", error);
  if (error) return false;
  return settings.Store().Update([&](SettingsValue::Dictionary& values) {
    values["BundleOptions"] = SettingsValue::Dictionary{
        {InstallationKey(program.string()), SettingsValue::Dictionary{{"AutoConfigRouter", true}}}};
    return true;
  });
}

enum class View { kHeadless, kWindow, kSingleCamera };

struct StopCase {
  const char* name;
  View view;
  int cameras;
  int signal;
  // A second stop signal during the wait, which ends the program at once.
  int again = 0;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class WayOut : public ::testing::TestWithParam<StopCase> {};

TEST_P(WayOut, CameraThreadsStillInTheRouterStepEndBeforeTheProgramDoes) {
  const StopCase& run = GetParam();
  TempSettings settings;
  LoopbackNatPmp natpmp;
  ASSERT_TRUE(natpmp.Start());
  HoldingGateway gateway;
  ASSERT_TRUE(gateway.Ready());

  for (int i = 0; i < run.cameras; ++i) {
    CameraSettings camera(-1);
    camera.Login = "owner@example.com";
    camera.Password = "correct horse";
    camera.Type = 1;  // a network camera that nothing serves
    camera.MJPEGURL = "127.0.0.1:9/video";
    camera.MotionEventsFolder = settings.Folder() + "/events";
    ASSERT_TRUE(camera.Save(static_cast<u32>(i)));
  }
  ASSERT_TRUE(TurnOnProgramsRouterConfiguration(settings));
  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(SetLogin("owner@example.com"));

  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},
      {kTestLockRootVariable, settings.Folder()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"QT_QPA_PLATFORM", std::nullopt},
      {"TAVI_ROUTER_DESCRIPTION_URL", gateway.DescriptionUrl()},
      {"TAVI_NATPMP_GATEWAY", natpmp.GatewayAddress()}};
  std::vector<std::string> arguments = {"--defaults", settings.Path()};
  switch (run.view) {
    case View::kHeadless:
      arguments.insert(arguments.begin(), "--headless");
      break;
    case View::kWindow:
      env["QT_QPA_PLATFORM"] = "offscreen";
      break;
    case View::kSingleCamera:
      env["QT_QPA_PLATFORM"] = "offscreen";
      env["TAVI_TEST_CAPTURE_SOURCES"] = "video:cam:320x240";
      arguments.insert(arguments.begin(), "--single-camera");
      arguments.push_back("-p=correct horse");
      arguments.push_back("-v=0");
      break;
  }

  HeadlessProcess program;
  ASSERT_TRUE(program.Start(arguments, env));
  // Every camera's connection thread is inside the router step, and stays
  // there until the gateway is released.
  if (!gateway.WaitForHeld(static_cast<size_t>(run.cameras), 60s)) {
    program.WaitForLine("never said", 1s);
    FAIL() << "the cameras did not reach the router step\n" << program.Errors();
  }
  ASSERT_TRUE(program.Signal(run.signal));
  // The stop's own deadline passes with the threads held: the way out waits
  // on for them, and meanwhile still holds the settings file (a later start
  // is refused) and has not said that it stopped.
  ASSERT_TRUE(program.WaitForLine("waiting for the cameras' work that is still ending", 60s)) << program.Errors();
  HeadlessProcess later;
  ASSERT_TRUE(later.Start({"--headless", "--defaults", settings.Path()}, env));
  EXPECT_EQ(later.WaitForExit(60s), 1) << later.Errors();
  EXPECT_NE(later.Errors().find("another copy of TaviSource already runs on"), std::string::npos) << later.Errors();
  EXPECT_EQ(program.Errors().find("TaviSource: stopped"), std::string::npos) << program.Errors();

  if (run.again != 0) {
    // The threads are still held, for longer than the wait would last.
    ASSERT_TRUE(program.Signal(run.again));
    EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
    const size_t left = program.Errors().find(std::string(run.again == SIGINT ? "SIGINT" : "SIGTERM") +
                                              " again; leaving without waiting for the cameras' work");
    EXPECT_NE(left, std::string::npos) << program.Errors();
    EXPECT_LT(left, program.Errors().find("TaviSource: stopped")) << program.Errors();
    EXPECT_EQ(program.Errors().find("did not end"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("runtime error"), std::string::npos) << program.Errors();
    return;
  }
  gateway.Release();
  EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
  const size_t waiting = program.Errors().find("waiting for the cameras' work that is still ending");
  const size_t stopped = program.Errors().find("TaviSource: stopped");
  EXPECT_NE(stopped, std::string::npos) << program.Errors();
  EXPECT_LT(waiting, stopped) << program.Errors();
  EXPECT_EQ(program.Errors().find("did not end"), std::string::npos) << program.Errors();
  EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
  EXPECT_EQ(program.Errors().find("runtime error"), std::string::npos) << program.Errors();
  // Each held thread went on to NAT-PMP once released: it ran to its end
  // before the process did.
  size_t address_requests = 0;
  for (const LoopbackNatPmp::Request& request : natpmp.Requests()) address_requests += request.op == 0 ? 1 : 0;
  EXPECT_GE(address_requests, static_cast<size_t>(run.cameras)) << program.Errors();
}

INSTANTIATE_TEST_SUITE_P(Views, WayOut,
                         ::testing::Values(StopCase{"Headless", View::kHeadless, 8, SIGTERM},
                                           StopCase{"HeadlessInterrupted", View::kHeadless, 8, SIGINT},
                                           StopCase{"Window", View::kWindow, 2, SIGTERM},
                                           StopCase{"SingleCameraView", View::kSingleCamera, 1, SIGINT},
                                           StopCase{"HeadlessSignalledAgain", View::kHeadless, 2, SIGTERM, SIGINT},
                                           StopCase{"WindowSignalledAgain", View::kWindow, 1, SIGINT, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& p_info) {
                           return std::string(p_info.param.name);
                         });

}  // namespace
