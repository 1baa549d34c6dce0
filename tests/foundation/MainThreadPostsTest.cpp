/*
 * Checks the free Post functions that hand messages to the one installed main-thread sink. Each
 * message reaches the sink in call order with its camera, flag or frame. Posts go nowhere when no
 * sink is installed or when the camera index is out of range. ScopedPosts installs a
 * RecordingPosts sink for a test's lifetime, and the last test swaps sinks with SetMainThreadPosts
 * while three threads keep posting.
 */
#include "foundation/MainThreadPosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RecordingPosts.h"

namespace {

// Calls each of the ten Post functions once, in the order the first test expects them back.
void PostAllTen(int camera) {
  PostReceivedVideoFrame();
  PostReceivedMJPEGFrame(camera, ByteBuffer("\xff\xd8\xff\xd9", 4));
  PostMotionDetected(true);
  PostSoundDetected(false);
  PostReceivedMJPEGError(camera);
  PostMotionDetectionSettingsUpdated(camera);
  PostNoPushNotificationTokens(camera);
  PostEnableSendPushNotifications();
  PostCheckThreadData();
  PostReceivedPong();
}

TEST(MainThreadPostsTest, EveryMessageReachesTheSinkInOrderWithItsArgument) {
  ScopedPosts posts;
  PostAllTen(15);
  EXPECT_EQ(posts->Posts(), (std::vector<std::string>{
                                "ReceivedVideoFrame", "ReceivedMJPEGFrame 15 4", "MotionDetected 1", "SoundDetected 0",
                                "ReceivedMJPEGError 15", "MotionDetectionSettingsUpdated 15",
                                "NoPushNotificationTokens 15", "EnableSendPushNotifications", "CheckThreadData",
                                "ReceivedPong"}));
  // Frames() holds the posted buffer itself, not just the byte count of 4 shown in the text above.
  ASSERT_EQ(posts->Frames().size(), 1u);
  EXPECT_EQ(posts->Frames()[0].ToHex(), "ffd8ffd9");
}

TEST(MainThreadPostsTest, WithoutASinkPostsAreDropped) {
  PostAllTen(0);  // nothing installed: no crash, nothing kept for later
  ScopedPosts posts;
  EXPECT_TRUE(posts->Posts().empty());
}

TEST(MainThreadPostsTest, PostsNamingNoCameraAreDropped) {
  ScopedPosts posts;
  // 16 is refused, so the valid cameras here are 0 to 15; 1 << 30 checks a large positive index as
  // well.
  for (int camera : {-1, 16, 1 << 30}) {
    PostReceivedMJPEGFrame(camera, ByteBuffer("\xff\xd8\xff\xd9", 4));
    PostReceivedMJPEGError(camera);
    PostMotionDetectionSettingsUpdated(camera);
    PostNoPushNotificationTokens(camera);
  }
  EXPECT_TRUE(posts->Posts().empty());
}

TEST(MainThreadPostsTest, TheSinkCanBeReplacedWhileThreadsPost) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&] {
      for (int n = 0; n < 50000000 && !stop.load(); ++n) PostReceivedPong();
    });
  }
  // Each sink is removed only once posts reach it, so removal races posting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::shared_ptr<RecordingPosts>> sinks;
  for (int round = 0; round < 50; ++round) {
    sinks.push_back(std::make_shared<RecordingPosts>());
    SetMainThreadPosts(sinks.back());
    while (sinks.back()->Posts().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    SetMainThreadPosts(nullptr);
    EXPECT_FALSE(sinks.back()->Posts().empty()) << round;
  }
  stop = true;
  for (auto& poster : posters) poster.join();
  // Each sink saw only whole posts; the last one is no longer installed.
  for (const auto& sink : sinks) {
    for (const std::string& post : sink->Posts()) EXPECT_EQ(post, "ReceivedPong");
  }
  // Once the sink is removed and the posters are joined, only this vector still holds the last
  // sink.
  EXPECT_EQ(sinks.back().use_count(), 1);
}

}  // namespace
