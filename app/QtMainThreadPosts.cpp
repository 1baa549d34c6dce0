#include "app/QtMainThreadPosts.h"

#include <QMetaObject>

#include <memory>
#include <utility>

#include "app/TaviSourceAppDelegate.h"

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
  std::lock_guard<std::mutex> hold(m_lock);
  p_delegate = nullptr;
}

void QtMainThreadPosts::ReceivedVideoFrame() {
  Post([](TaviSourceAppDelegate& delegate) { delegate.ReceivedVideoFrame(); });
}

void QtMainThreadPosts::ReceivedMJPEGFrame(ByteBuffer jpeg) {
  // Shared, so that the queued call can be copied; the bytes are not.
  auto frame = std::make_shared<ByteBuffer>(std::move(jpeg));
  Post([frame](TaviSourceAppDelegate& delegate) { delegate.ReceivedMJPEGFrame(std::move(*frame)); });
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
