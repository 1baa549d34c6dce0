// MainThreadPosts: the only way the engine's threads tell the user interface
// that something happened. Worker threads never touch the interface; they post
// one of the ten messages below to whichever sink the application installed
// (the desktop application queues them onto its event loop, headless mode
// logs them, tests record them). A post never waits for the main thread.
#pragma once

#include <memory>

#include "foundation/ByteBuffer.h"

class MainThreadPosts {
 public:
  virtual ~MainThreadPosts() = default;

  // Each method runs on the posting thread. An implementation hands the
  // message to the main thread and returns at once, never waiting for it to
  // be handled; the main thread then handles the messages in posting order.

  // A frame of a local capture device was stored for the selected camera.
  virtual void ReceivedVideoFrame() = 0;
  // A JPEG frame of a network camera was stored for the selected camera
  // (camera names it); the receiver owns the bytes.
  virtual void ReceivedMJPEGFrame(int camera, ByteBuffer jpeg) = 0;
  // The motion analysis of a frame of the selected camera found motion or none.
  virtual void MotionDetected(bool motion) = 0;
  // The sound state of the selected camera changed.
  virtual void SoundDetected(bool sound) = 0;
  // A camera's error text was set.
  virtual void ReceivedMJPEGError(int camera) = 0;
  // A camera's motion settings were changed from outside the panel.
  virtual void MotionDetectionSettingsUpdated(int camera) = 0;
  // The relay service reported that the account has no device to push to.
  virtual void NoPushNotificationTokens(int camera) = 0;
  // Push notifications may be switched on again.
  virtual void EnableSendPushNotifications() = 0;
  // New router status texts or a new global status text are waiting.
  virtual void CheckThreadData() = 0;
  // The relay service answered.
  virtual void ReceivedPong() = 0;
};

// Installs the process-wide sink; null removes it, after which posts are
// dropped. Safe while other threads post: a post already under way finishes
// on the sink it started with, which stays alive until it returns.
void SetMainThreadPosts(std::shared_ptr<MainThreadPosts> sink);

// The posting side, callable from any thread. Without a sink each post is
// dropped. Posts that name a camera outside 0 to 15 are dropped too.
void PostReceivedVideoFrame();
void PostReceivedMJPEGFrame(int camera, ByteBuffer jpeg);
void PostMotionDetected(bool motion);
void PostSoundDetected(bool sound);
void PostReceivedMJPEGError(int camera);
void PostMotionDetectionSettingsUpdated(int camera);
void PostNoPushNotificationTokens(int camera);
void PostEnableSendPushNotifications();
void PostCheckThreadData();
void PostReceivedPong();
