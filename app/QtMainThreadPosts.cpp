#include "app/QtMainThreadPosts.h"

#include <QMetaObject>

#include <memory>
#include <utility>

#include "app/TaviSourceAppDelegate.h"
#include "foundation/ThreadData.h"

template <class Handler>
void QtMainThreadPosts::Post(Handler handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (p_delegate == nullptr) return;
  TaviSourceAppDelegate* delegate = p_delegate;
  // The delegate is the context: a message still queued when it is deleted
  // is dropped with it.
  QMetaObject::invokeMethod(
      delegate, [delegate, handler = std::move(handler)]() mutable { handler(*delegate); }, Qt::QueuedConnection);
}

void QtMainThreadPosts::Detach() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    p_delegate = nullptr;
  }
  // Pictures that no handling will take any more.
  std::lock_guard<std::mutex> hold(p_previews->lock);
  for (ByteBuffer& jpeg : p_previews->jpeg) jpeg = ByteBuffer();
}

int QtMainThreadPosts::WaitingPreviews() const {
  std::lock_guard<std::mutex> hold(p_previews->lock);
  int waiting = 0;
  for (const bool camera_waiting : p_previews->waiting) waiting += camera_waiting ? 1 : 0;
  return waiting;
}

void QtMainThreadPosts::ReceivedVideoFrame() {
  Post([](TaviSourceAppDelegate& delegate) { delegate.ReceivedVideoFrame(); });
}

void QtMainThreadPosts::ReceivedMJPEGFrame(int camera, ByteBuffer jpeg) {
  if (!IsCameraIndex(camera)) return;
  {
    std::lock_guard<std::mutex> hold(p_previews->lock);
    p_previews->jpeg[camera] = std::move(jpeg);  // the older picture goes
    if (p_previews->waiting[camera]) return;     // its handling is queued
    p_previews->waiting[camera] = true;
  }
  Post([previews = p_previews, camera](TaviSourceAppDelegate& delegate) {
    ByteBuffer newest;
    {
      std::lock_guard<std::mutex> hold(previews->lock);
      newest = std::move(previews->jpeg[camera]);  // leaves the slot empty
      previews->waiting[camera] = false;
    }
    // The window shows the selected camera only: a picture of the camera
    // selected until a moment ago must not be left in its place.
    if (camera != GetSelectedCamera()) return;
    delegate.ReceivedMJPEGFrame(std::move(newest));
  });
}

void QtMainThreadPosts::MotionDetected(bool motion) {
  Post([motion](TaviSourceAppDelegate& delegate) { delegate.MotionDetected(motion); });
}

void QtMainThreadPosts::SoundDetected(bool sound) {
  Post([sound](TaviSourceAppDelegate& delegate) { delegate.SoundDetected(sound); });
}

void QtMainThreadPosts::ReceivedMJPEGError(int camera) {
  Post([camera](TaviSourceAppDelegate& delegate) { delegate.ReceivedMJPEGError(camera); });
}

void QtMainThreadPosts::MotionDetectionSettingsUpdated(int camera) {
  Post([camera](TaviSourceAppDelegate& delegate) { delegate.MotionDetectionSettingsUpdated(camera); });
}

void QtMainThreadPosts::NoPushNotificationTokens(int camera) {
  Post([camera](TaviSourceAppDelegate& delegate) { delegate.NoPushNotificationTokens(camera); });
}

void QtMainThreadPosts::EnableSendPushNotifications() {
  Post([](TaviSourceAppDelegate& delegate) { delegate.EnableSendPushNotifications(); });
}

void QtMainThreadPosts::CheckThreadData() {
  Post([](TaviSourceAppDelegate& delegate) { delegate.CheckThreadData(); });
}

void QtMainThreadPosts::ReceivedPong() {
  Post([](TaviSourceAppDelegate& delegate) { delegate.ReceivedPong(); });
}
