#include "foundation/MainThreadPosts.h"

#include <mutex>
#include <utility>

#include "foundation/ThreadData.h"

namespace {

// Guards only the pointer: it is held to copy or swap it, never while a sink
// runs, so a post cannot be held up by the main thread.
std::mutex& SinkLock() {
  static std::mutex* lock = new std::mutex;  // outlives threads still ending at exit
  return *lock;
}

std::shared_ptr<MainThreadPosts>& Sink() {
  static auto* sink = new std::shared_ptr<MainThreadPosts>;
  return *sink;
}

std::shared_ptr<MainThreadPosts> CurrentSink() {
  std::lock_guard<std::mutex> hold(SinkLock());
  return Sink();
}

}  // namespace

void SetMainThreadPosts(std::shared_ptr<MainThreadPosts> sink) {
  {
    std::lock_guard<std::mutex> hold(SinkLock());
    std::swap(Sink(), sink);
  }
  // The previous sink is released here, outside the lock.
}

void PostReceivedVideoFrame() {
  if (auto sink = CurrentSink()) sink->ReceivedVideoFrame();
}

void PostReceivedMJPEGFrame(int camera, ByteBuffer jpeg) {
  if (!IsCameraIndex(camera)) return;
  if (auto sink = CurrentSink()) sink->ReceivedMJPEGFrame(camera, std::move(jpeg));
}

void PostMotionDetected(bool motion) {
  if (auto sink = CurrentSink()) sink->MotionDetected(motion);
}

void PostSoundDetected(bool sound) {
  if (auto sink = CurrentSink()) sink->SoundDetected(sound);
}

void PostReceivedMJPEGError(int camera) {
  if (!IsCameraIndex(camera)) return;
  if (auto sink = CurrentSink()) sink->ReceivedMJPEGError(camera);
}

void PostMotionDetectionSettingsUpdated(int camera) {
  if (!IsCameraIndex(camera)) return;
  if (auto sink = CurrentSink()) sink->MotionDetectionSettingsUpdated(camera);
}

void PostNoPushNotificationTokens(int camera) {
  if (!IsCameraIndex(camera)) return;
  if (auto sink = CurrentSink()) sink->NoPushNotificationTokens(camera);
}

void PostEnableSendPushNotifications() {
  if (auto sink = CurrentSink()) sink->EnableSendPushNotifications();
}

void PostCheckThreadData() {
  if (auto sink = CurrentSink()) sink->CheckThreadData();
}

void PostReceivedPong() {
  if (auto sink = CurrentSink()) sink->ReceivedPong();
}
