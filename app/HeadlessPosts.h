// HeadlessPosts: what the engine tells the user interface, when there is no
// panel: each message becomes a line on stderr, and the two messages that
// make the panel change the engine's settings have the same effect here.
#pragma once

#include <mutex>
#include <vector>

#include "foundation/MainThreadPosts.h"

class HeadlessPosts final : public MainThreadPosts {
 public:
  void ReceivedVideoFrame() override {}
  void ReceivedMJPEGFrame(int /*camera*/, ByteBuffer /*jpeg*/) override {}
  void MotionDetected(bool motion) override;
  void SoundDetected(bool sound) override;
  void ReceivedMJPEGError(int camera) override;
  void MotionDetectionSettingsUpdated(int camera) override;
  void NoPushNotificationTokens(int camera) override;
  void EnableSendPushNotifications() override;
  void CheckThreadData() override;
  void ReceivedPong() override;

 private:
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::mutex m_lock;
  int m_motion = -1;  // last motion state printed, -1 none yet
  bool m_pong_seen = false;
};
