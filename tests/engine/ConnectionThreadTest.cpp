// The connection thread: each running camera has its own thread, manager
// and port; a camera's stop flag ends its thread, which closes its sockets,
// and leaves the other cameras running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/CameraThreads.h"
#include "engine/ConnectionThread.h"
#include "foundation/CameraSettings.h"
#include "foundation/GlobalSettings.h"
#include "foundation/ThreadData.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

// Whether a UDP port of the any-address is taken: a bind to it fails.
bool PortTaken(u16 port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
  close(fd);
  return taken;
}

// Two neighbouring ports that are free now.
u16 FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    const u16 port = ntohs(address.sin_port);
    if (port < 65535 && !PortTaken(port) && !PortTaken(static_cast<u16>(port + 1))) return port;
  }
  return 0;
}

// Waits, a bounded time, for a condition that other threads bring about.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The connection thread of a camera, with a record of its end.
class ThreadRun {
 public:
  CameraThreadBody Body() {
    return [this](const CameraThreadContext& context) {
      ConnectionThread::Run(context);
      std::lock_guard<std::mutex> hold(m_lock);
      m_ended = true;
      m_changed.notify_all();
    };
  }
  bool Ended() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ended;
  }
  bool WaitForEnd() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, 10s, [&] { return m_ended; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_ended = false;
};

TEST(ConnectionThread, EachCameraRunsItsOwnUntilItsStopFlag) {
  TempSettings settings;
  for (u32 camera = 0; camera < 2; ++camera) {
    CameraSettings record(-1);
    record.Login = "owner@example.com";
    record.Password = "secret";
    record.MotionEventsFolder = settings.Folder();
    ASSERT_TRUE(record.Save(camera));
  }
  const u16 port = FreePortPair();
  ASSERT_NE(port, 0);
  // Two ports for two cameras: each camera takes one of them.
  ASSERT_TRUE(SetPortRangeSet(true));
  ASSERT_TRUE(SetPortRange(port, port + 1));
  InitThreadData();

  ThreadRun first;
  ThreadRun second;
  SetKillThread(0, 0);
  SetKillThread(1, 0);
  StartCameraThread(0, CameraThreadKind::kConnection, first.Body());
  StartCameraThread(1, CameraThreadKind::kConnection, second.Body());
  ASSERT_TRUE(Eventually([&] { return PortTaken(port) && PortTaken(static_cast<u16>(port + 1)); }));

  // Camera 0's flag ends its thread alone; the other camera keeps its port.
  SetKillThread(0, 1);
  ASSERT_TRUE(first.WaitForEnd());
  EXPECT_FALSE(second.Ended());
  EXPECT_NE(PortTaken(port), PortTaken(static_cast<u16>(port + 1))) << "one port freed, one still held";

  SetKillThread(1, 1);
  ASSERT_TRUE(second.WaitForEnd());
  EXPECT_FALSE(PortTaken(port));
  EXPECT_FALSE(PortTaken(static_cast<u16>(port + 1)));
  EXPECT_TRUE(StopCameraThread(0, CameraThreadKind::kConnection, 5s));
  EXPECT_TRUE(StopCameraThread(1, CameraThreadKind::kConnection, 5s));
}

}  // namespace
