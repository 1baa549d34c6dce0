// QtMainThreadPosts: the desktop program's receiver of the engine's
// messages. Each post, from whatever thread, is queued onto the Qt event
// loop and handled later on the main thread by the application delegate, in
// posting order; the poster never waits.
//
// Network-camera previews are the exception: a camera can send pictures
// (up to 2 MiB each) faster than the window decodes them, and a queued copy
// of each would pile up for as long as the window falls behind. Each camera
// has one slot holding its newest preview and one queued handling; a preview
// that comes while the slot waits replaces the picture in it, and the window
// draws the newest picture when it gets to it (at the place of the first
// waiting one among the other messages).
#pragma once

#include <memory>
#include <mutex>

#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"

class TaviSourceAppDelegate;

class QtMainThreadPosts final : public MainThreadPosts {
 public:
  explicit QtMainThreadPosts(TaviSourceAppDelegate* delegate) : p_delegate(delegate) {}

  // After this returns no post reaches the delegate, and none is under way;
  // messages queued earlier are dropped with the delegate when it goes.
  void Detach();

  // How many network-camera previews wait for the main thread (one a
  // camera at most).
  int WaitingPreviews() const;

  void ReceivedVideoFrame() override;
  void ReceivedMJPEGFrame(int camera, ByteBuffer jpeg) override;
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

  // Shared with the queued handlings, which may run after the sink is gone.
  struct PreviewSlots {
    std::mutex lock;
    ByteBuffer jpeg[kMaxCameras];
    bool waiting[kMaxCameras] = {};
  };

  std::mutex m_lock;
  TaviSourceAppDelegate* p_delegate;
  const std::shared_ptr<PreviewSlots> p_previews = std::make_shared<PreviewSlots>();
};
