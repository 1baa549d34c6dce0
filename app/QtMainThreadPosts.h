// QtMainThreadPosts: the desktop program's receiver of the engine's
// messages. Each post, from whatever thread, is queued onto the Qt event
// loop and handled later on the main thread by the application delegate, in
// posting order; the poster never waits.
#pragma once

#include <mutex>

#include "foundation/MainThreadPosts.h"

class TaviSourceAppDelegate;

class QtMainThreadPosts final : public MainThreadPosts {
 public:
  explicit QtMainThreadPosts(TaviSourceAppDelegate* delegate) : p_delegate(delegate) {}

  // After this returns no post reaches the delegate, and none is under way;
  // messages queued earlier are dropped with the delegate when it goes.
  void Detach();

  void ReceivedVideoFrame() override;
  void ReceivedMJPEGFrame(ByteBuffer jpeg) override;
  void MotionDetected(bool motion) override;
  void SoundDetected(bool sound) override;
  void ReceivedMJPEGError(int camera) override;
  void MotionDetectionSettingsUpdated(int camera) override;
  void NoPushNotificationTokens(int camera) override;
  void EnableSendPushNotifications() override;
  void CheckThreadData() override;
  void ReceivedPong() override;

 private:
  template <class Handler>
  void Post(Handler handler);

  std::mutex m_lock;
  TaviSourceAppDelegate* p_delegate;
};
