/*
 * Checks the shared per-camera records that camera threads, audio sources and the interface
 * exchange. These hold flags that are set and then read or taken, texts, the selected camera, and
 * packet queues that number each packet from a per-camera counter. The accessors tried here refuse
 * a camera index outside 0 to 15. InitThreadData clears flags, counters and error texts but keeps
 * queues, router and global texts, and the selection. A camera error text is posted only after it
 * is stored and the shared lock is free. The fixture drains what InitThreadData keeps, so each
 * test starts empty, and installs a fake clock.
 */
#include "foundation/ThreadData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/SharedStateLock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPosts.h"

namespace {

// Builds four bytes whose first is the marker, so a taken packet can be matched to the one queued.
MediaPacket Packet(u8 marker) {
  const u8 bytes[4] = {marker, 0, 0, 0};
  return MediaPacket(bytes, 4, 0, 8000, 1, 16, 1, 4, 0, 0);
}

std::vector<u32> Seqs(const std::vector<MediaPacket>& packets) {
  std::vector<u32> seqs;
  for (const MediaPacket& packet : packets) seqs.push_back(packet.seq);
  return seqs;
}

class ThreadDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // InitThreadData keeps queued packets and router texts, so they are taken here to stop one
    // test's leftovers from reaching the next.
    for (int camera = 0; camera < kMaxCameras; ++camera) {
      TakeQueuedPackets(camera);
      TakeRouterStatusText(camera);
    }
    TakeGlobalStatusText();
    SetSelectedCamera(0);
    InitThreadData();
  }
  FakeClock m_clock;
  ScopedClock m_scoped{m_clock};
};

TEST_F(ThreadDataTest, QueuedPacketsGetSequenceNumbersAndAreTakenInOrder) {
  for (u8 marker : {10, 11, 12}) ASSERT_TRUE(ThreadData_QueuePacket(2, Packet(marker)));
  // The counter holds the next number to hand out, so three packets leave it at 3.
  EXPECT_EQ(GetPacketCounter(2), 3);
  EXPECT_TRUE(TakeQueuedPackets(3).empty());  // other cameras have queues of their own

  const std::vector<MediaPacket> taken = TakeQueuedPackets(2);
  EXPECT_EQ(Seqs(taken), (std::vector<u32>{0, 1, 2}));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[2].data.GetByte(0), 12);
  EXPECT_EQ(taken[2].sampleRate, 8000u);
  EXPECT_TRUE(TakeQueuedPackets(2).empty());
}

TEST_F(ThreadDataTest, SequenceNumbersStartAgainAtZeroAfterTheLargestPositive) {
  ThreadData_SetPacketCounterForTesting(4, INT_MAX);
  ThreadData_QueuePacket(4, Packet(1));
  ThreadData_QueuePacket(4, Packet(2));
  // The counter wraps from INT_MAX to 0, not to a negative value, so sequence numbers stay in the
  // non-negative i32 range.
  EXPECT_EQ(Seqs(TakeQueuedPackets(4)), (std::vector<u32>{2147483647u, 0u}));
  EXPECT_EQ(GetPacketCounter(4), 1);
}

TEST_F(ThreadDataTest, TakeClearsWhatItReturns) {
  struct TakeCase {
    const char* name;
    bool (*set)(int, u8);
    u8 (*take)(int);
  } cases[] = {
      {"settings changed", SetSettingsChanged, TakeSettingsChanged},
      {"push notification", SetPushNotificationPending, TakePushNotificationPending},
      {"sound notification", SetSoundNotificationPending, TakeSoundNotificationPending},
  };
  // Each Take returns the flag and clears it, and a flag set on camera 6 stays unseen on camera 7.
  for (const TakeCase& c : cases) {
    EXPECT_EQ(c.take(6), 0) << c.name;
    EXPECT_TRUE(c.set(6, 1)) << c.name;
    EXPECT_EQ(c.take(7), 0) << c.name;
    EXPECT_EQ(c.take(6), 1) << c.name;
    EXPECT_EQ(c.take(6), 0) << c.name;
  }

  SetRouterStatusText(6, "Port mapped");
  EXPECT_EQ(TakeRouterStatusText(6), "Port mapped");
  // A taken text is gone, and an empty string means nothing is waiting.
  EXPECT_EQ(TakeRouterStatusText(6), "");
  SetGlobalStatusText("Public proxy running");
  EXPECT_EQ(TakeGlobalStatusText(), "Public proxy running");
  EXPECT_EQ(TakeGlobalStatusText(), "");
}

TEST_F(ThreadDataTest, GetReadsWhatSetWrote) {
  SetNumConnected(9, 3);
  SetKillThread(9, 1);
  SetSpareFlag(9, 1);
  SetMotionDetected(9, 1);
  SetSelectedCamera(9);
  EXPECT_EQ(GetNumConnected(9), 3u);
  EXPECT_EQ(GetKillThread(9), 1);
  EXPECT_EQ(GetSpareFlag(9), 1);
  EXPECT_EQ(GetMotionDetected(9), 1);
  EXPECT_EQ(GetSelectedCamera(), 9);
  // Neighbouring indexes, left at the fixture's defaults, show that each camera has its own
  // record.
  EXPECT_EQ(GetNumConnected(8), 0u);  // records do not bleed into each other
  EXPECT_EQ(GetKillThread(10), 0);
}

TEST_F(ThreadDataTest, CameraIndexesOutsideTheTablesAreRefused) {
  ScopedPosts posts;
  SetSelectedCamera(5);
  // 16 and 17 lie just past the last camera, and INT_MAX and INT_MIN probe the extremes. Refused
  // setters return false, getters return 0 or empty, and the selection and the sink are left
  // untouched.
  for (int camera : {-1, 16, 17, INT_MAX, INT_MIN}) {
    EXPECT_FALSE(SetNumConnected(camera, 1)) << camera;
    EXPECT_FALSE(SetKillThread(camera, 1)) << camera;
    EXPECT_FALSE(SetSettingsChanged(camera, 1)) << camera;
    EXPECT_FALSE(SetRouterStatusText(camera, "x")) << camera;
    EXPECT_FALSE(SetCameraErrorText(camera, "x")) << camera;
    EXPECT_FALSE(ThreadData_QueuePacket(camera, Packet(1))) << camera;
    EXPECT_FALSE(SetSelectedCamera(camera)) << camera;
    EXPECT_EQ(GetKillThread(camera), 0) << camera;
    EXPECT_EQ(GetPacketCounter(camera), 0) << camera;
    EXPECT_EQ(GetCameraErrorText(camera), "") << camera;
    EXPECT_TRUE(TakeQueuedPackets(camera).empty()) << camera;
  }
  EXPECT_EQ(GetSelectedCamera(), 5);
  EXPECT_TRUE(posts->Posts().empty());
}

TEST_F(ThreadDataTest, InitResetsFlagsButKeepsQueuesAndRouterTexts) {
  for (int camera : {0, 15}) {
    SetNumConnected(camera, 2);
    SetKillThread(camera, 1);
    SetSpareFlag(camera, 1);
    SetPushNotificationPending(camera, 1);
    SetSettingsChanged(camera, 1);
    SetMotionDetected(camera, 1);
    SetSoundNotificationPending(camera, 1);
    ThreadData_QueuePacket(camera, Packet(7));
    SetRouterStatusText(camera, "mapped");
  }
  SetCameraErrorText(15, "No relay servers are configured", CameraErrorSource::kRelay);
  SetSelectedCamera(3);
  SetGlobalStatusText("global");

  InitThreadData();

  for (int camera : {0, 15}) {
    EXPECT_EQ(GetNumConnected(camera), 0u);
    EXPECT_EQ(GetKillThread(camera), 0);
    EXPECT_EQ(GetSpareFlag(camera), 0);
    EXPECT_EQ(TakePushNotificationPending(camera), 0);
    EXPECT_EQ(TakeSettingsChanged(camera), 0);
    EXPECT_EQ(GetMotionDetected(camera), 0);
    EXPECT_EQ(TakeSoundNotificationPending(camera), 0);
    EXPECT_EQ(GetCameraErrorText(camera), "");
    // The error source also returns to kNetworkCamera, the default that a plain SetCameraErrorText
    // uses.
    EXPECT_EQ(GetCameraError(camera).source, CameraErrorSource::kNetworkCamera);
    EXPECT_EQ(GetPacketCounter(camera), 0);
    // The packet queued before Init is still there, though the counter restarted at 0.
    EXPECT_EQ(TakeQueuedPackets(camera).size(), 1u);
    EXPECT_EQ(TakeRouterStatusText(camera), "mapped");
  }
  EXPECT_EQ(GetSelectedCamera(), 3);
  EXPECT_EQ(TakeGlobalStatusText(), "global");
}

// Reads the error text and tries the shared lock from inside the post.
class ErrorTextReader : public RecordingPosts {
 public:
  void ReceivedMJPEGError(int camera) override {
    // Succeeding here means the setter released the shared lock before posting; the lock is
    // dropped again at once, before the text is read.
    if (!SharedStateLock().try_lock()) {
      Record("lock held");  // reading the text now would deadlock
      return;
    }
    SharedStateLock().unlock();
    Record("lock free, " + GetCameraErrorText(camera));
  }
};

TEST_F(ThreadDataTest, CameraErrorPostComesAfterTheTextIsStoredAndTheLockReleased) {
  ScopedPosts posts(std::make_shared<ErrorTextReader>());
  EXPECT_TRUE(SetCameraErrorText(11, "Camera not found"));
  EXPECT_EQ(posts->Posts(), (std::vector<std::string>{"lock free, Camera not found"}));
  // Without a source argument, the text counts as the camera's own failure.
  EXPECT_EQ(GetCameraError(11).source, CameraErrorSource::kNetworkCamera);

  // The relay connection's text is posted and shown alike; its source tells
  // it from a failure of the camera, and goes with the next text.
  EXPECT_TRUE(SetCameraErrorText(11, "No relay servers are configured", CameraErrorSource::kRelay));
  EXPECT_EQ(posts->Posts().back(), "lock free, No relay servers are configured");
  EXPECT_EQ(GetCameraError(11).source, CameraErrorSource::kRelay);
  EXPECT_TRUE(SetCameraErrorText(11, "Camera not found"));
  EXPECT_EQ(GetCameraError(11).text, "Camera not found");
  EXPECT_EQ(GetCameraError(11).source, CameraErrorSource::kNetworkCamera);

  // This post carries the camera index through unchanged to the sink.
  ThreadData_PostMotionDetectionSettingsUpdated(11);
  EXPECT_EQ(posts->Take().back(), "MotionDetectionSettingsUpdated 11");
}

// Camera threads, audio sources and the interface all at once. Run once under
// ThreadSanitizer as well: every field is reached only under the one lock.
TEST_F(ThreadDataTest, ConcurrentQueuesFlagsAndStopFlags) {
  // Two producers feed each of cameras 0 and 1, so each queue receives 1000 packets.
  constexpr int kProducers = 4;
  constexpr u32 kPerProducer = 500;
  // Every wait loop also stops at this deadline, so a lost packet or flag fails the checks instead
  // of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // Each "camera thread" of cameras 0 to 3 runs until its stop flag is set,
  // meanwhile reading and writing its other fields.
  std::atomic<int> stopped{0};
  std::vector<std::thread> cameras;
  for (int camera = 0; camera < 4; ++camera) {
    cameras.emplace_back([&, camera] {
      u32 steps = 0;
      while (GetKillThread(camera) == 0 && std::chrono::steady_clock::now() < deadline) {
        SetNumConnected(camera, steps++ % 3);
        TakeSettingsChanged(camera);
        SetMotionDetected(camera, static_cast<u8>(steps & 1));
        TakeRouterStatusText(camera);
        std::this_thread::yield();
      }
      // Counts only threads that left because of the stop flag, not because the deadline passed.
      if (GetKillThread(camera) == 1) ++stopped;
    });
  }

  // Audio sources queue for cameras 0 and 1 while a consumer takes.
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (u32 n = 0; n < kPerProducer; ++n) ThreadData_QueuePacket(p % 2, Packet(static_cast<u8>(p)));
    });
  }
  std::vector<u32> seen[2];
  std::thread consumer([&] {
    const size_t expected = kProducers / 2 * kPerProducer;
    while ((seen[0].size() < expected || seen[1].size() < expected) && std::chrono::steady_clock::now() < deadline) {
      for (int camera = 0; camera < 2; ++camera) {
        for (const MediaPacket& packet : TakeQueuedPackets(camera)) seen[camera].push_back(packet.seq);
      }
      std::this_thread::yield();
    }
  });

  // The interface side: settings changes, texts and the selection.
  for (int n = 0; n < 2000; ++n) {
    SetSettingsChanged(n % 4, 1);
    SetRouterStatusText(n % 4, "status");
    SetCameraErrorText(n % 4, "error");
    // n % 16 moves the selection across every valid index while the camera threads run.
    SetSelectedCamera(n % 16);
    GetNumConnected(n % 4);
  }
  for (auto& producer : producers) producer.join();
  consumer.join();
  // Stop flags are set only after all packets are taken, so the camera threads run alongside the
  // producers and the consumer throughout.
  for (int camera = 0; camera < 4; ++camera) SetKillThread(camera, 1);
  for (auto& thread : cameras) thread.join();

  EXPECT_EQ(stopped.load(), 4);
  for (int camera = 0; camera < 2; ++camera) {
    // Every packet was taken exactly once, in sequence order, numbers unbroken.
    ASSERT_EQ(seen[camera].size(), kProducers / 2 * kPerProducer) << camera;
    // Packets of two producers interleave, yet their sequence numbers arrive as 0, 1, 2 and so on.
    // So a number is handed out in the same step that the packet joins the queue.
    for (u32 i = 0; i < seen[camera].size(); ++i) ASSERT_EQ(seen[camera][i], i) << camera;
  }
}

}  // namespace
