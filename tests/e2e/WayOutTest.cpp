// The real program on its way out, in each of its views: stopped while its
// cameras' connection threads are still inside the router step (held there
// by a gateway that takes the connection and never answers), it waits for
// those threads to end on their own time-outs before it ends, so that none
// runs while the process destroys its static objects; it exits 0 with
// nothing for the sanitizers to report. The threads are seen to have run to
// their end by the NAT-PMP stand-in, which they reach only once the silent
// gateway has timed out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "tests/support/HeadlessProcess.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/LoopbackNatPmp.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

// A UPnP gateway on 127.0.0.1 that accepts connections and never answers:
// every camera thread that asks it waits for its library's time-out.
class SilentGateway {
 public:
  SilentGateway() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listener, 64) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
  }
  ~SilentGateway() {
    for (const int fd : m_held) close(fd);
    if (m_listener >= 0) close(m_listener);
  }
  SilentGateway(const SilentGateway&) = delete;
  SilentGateway& operator=(const SilentGateway&) = delete;

  std::string DescriptionUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml"; }
  bool Ready() const { return m_port != 0; }

  // Takes connections until count of them are held open (false when limit
  // passes first).
  bool HoldConnections(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_held.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd wait{m_listener, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) m_held.push_back(connection);
    }
    return true;
  }

 private:
  int m_listener = -1;
  unsigned m_port = 0;
  std::vector<int> m_held;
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
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << stop.name; }

class WayOut : public ::testing::TestWithParam<StopCase> {};

TEST_P(WayOut, CameraThreadsStillInTheRouterStepEndBeforeTheProgramDoes) {
  const StopCase& run = GetParam();
  // Repeated: a thread cut off by the process's end shows only now and then
  // as a crash, always as a NAT-PMP request missing.
  for (int repeat = 0; repeat < 2; ++repeat) {
    SCOPED_TRACE(repeat);
    TempSettings settings;
    LoopbackNatPmp natpmp;
    ASSERT_TRUE(natpmp.Start());
    SilentGateway gateway;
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
        {"XDG_RUNTIME_DIR", settings.Folder()},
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
    // Every camera's connection thread is inside the router step.
    if (!gateway.HoldConnections(static_cast<size_t>(run.cameras), 30s)) {
      program.WaitForLine("never said", 1s);
      FAIL() << "the cameras did not reach the router step\n" << program.Errors();
    }
    ASSERT_TRUE(program.Signal(run.signal));
    EXPECT_EQ(program.WaitForExit(60s), 0) << program.Errors();
    // The stop's own deadline passed with the threads held; the way out
    // waited on for them, and only then said that the program stopped.
    const size_t waiting = program.Errors().find("waiting for the cameras' work that is still ending");
    const size_t stopped = program.Errors().find("TaviSource: stopped");
    EXPECT_NE(waiting, std::string::npos) << program.Errors();
    EXPECT_NE(stopped, std::string::npos) << program.Errors();
    EXPECT_LT(waiting, stopped) << program.Errors();
    EXPECT_EQ(program.Errors().find("did not end"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("Sanitizer"), std::string::npos) << program.Errors();
    EXPECT_EQ(program.Errors().find("runtime error"), std::string::npos) << program.Errors();
    // Each held thread went on to NAT-PMP once the gateway had timed out:
    // it ran to its end before the process did.
    size_t address_requests = 0;
    for (const LoopbackNatPmp::Request& request : natpmp.Requests()) address_requests += request.op == 0 ? 1 : 0;
    EXPECT_GE(address_requests, static_cast<size_t>(run.cameras)) << program.Errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Views, WayOut,
                         ::testing::Values(StopCase{"Headless", View::kHeadless, 8, SIGTERM},
                                           StopCase{"HeadlessInterrupted", View::kHeadless, 8, SIGINT},
                                           StopCase{"Window", View::kWindow, 2, SIGTERM},
                                           StopCase{"SingleCameraView", View::kSingleCamera, 1, SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& p_info) { return std::string(p_info.param.name); });

}  // namespace
