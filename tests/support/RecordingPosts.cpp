/*
 * Records each main-thread post as a line of text under one lock, so posts from several threads
 * keep a single order. Frame posts also keep their JPEG. The readers return copies taken under the
 * same lock.
 */
#include "tests/support/RecordingPosts.h"

#include <utility>

void RecordingPosts::Record(std::string text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_posts.push_back(std::move(text));
}

void RecordingPosts::ReceivedVideoFrame() { Record("ReceivedVideoFrame"); }

void RecordingPosts::ReceivedMJPEGFrame(int camera, ByteBuffer jpeg) {
  // Text and frame are stored under one lock, so Frames stays in step with the frame posts in
  // Posts.
  std::lock_guard<std::mutex> hold(m_lock);
  m_posts.push_back("ReceivedMJPEGFrame " + std::to_string(camera) + " " + std::to_string(jpeg.Size()));
  m_frames.push_back(std::move(jpeg));
}

void RecordingPosts::MotionDetected(bool motion) { Record(std::string("MotionDetected ") + (motion ? "1" : "0")); }

void RecordingPosts::SoundDetected(bool sound) { Record(std::string("SoundDetected ") + (sound ? "1" : "0")); }

void RecordingPosts::ReceivedMJPEGError(int camera) { Record("ReceivedMJPEGError " + std::to_string(camera)); }

void RecordingPosts::MotionDetectionSettingsUpdated(int camera) {
  Record("MotionDetectionSettingsUpdated " + std::to_string(camera));
}

void RecordingPosts::NoPushNotificationTokens(int camera) {
  Record("NoPushNotificationTokens " + std::to_string(camera));
}

void RecordingPosts::EnableSendPushNotifications() { Record("EnableSendPushNotifications"); }

void RecordingPosts::CheckThreadData() { Record("CheckThreadData"); }

void RecordingPosts::ReceivedPong() { Record("ReceivedPong"); }

std::vector<std::string> RecordingPosts::Posts() const {
  std::lock_guard<std::mutex> hold(m_lock);
  // A copy is returned, so callers can read it while other threads keep posting.
  return m_posts;
}

std::vector<std::string> RecordingPosts::Take() {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<std::string> taken;
  taken.swap(m_posts);
  // Frames are forgotten along with the posts, so the next Frames call sees only later frame
  // posts.
  m_frames.clear();
  return taken;
}

std::vector<ByteBuffer> RecordingPosts::Frames() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_frames;
}
