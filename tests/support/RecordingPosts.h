// A main-thread sink for tests: records every post, in order, as a short
// text ("ReceivedMJPEGError 3", "SoundDetected 1", "ReceivedPong", a frame
// post as "ReceivedMJPEGFrame" with its camera and byte count) and keeps
// the JPEG bytes of frame posts. Safe to post to from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/MainThreadPosts.h"

class RecordingPosts : public MainThreadPosts {
 public:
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

  // The posts so far, oldest first; Take also forgets them.
  std::vector<std::string> Posts() const;
  std::vector<std::string> Take();
  // The JPEG bytes of the frame posts so far, oldest first.
  std::vector<ByteBuffer> Frames() const;

 protected:
  void Record(std::string text);

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_posts;
  std::vector<ByteBuffer> m_frames;
};

// Installs a recorder as the process sink for the life of a scope.
class ScopedPosts {
 public:
  explicit ScopedPosts(std::shared_ptr<RecordingPosts> recorder = std::make_shared<RecordingPosts>())
      : m_recorder(std::move(recorder)) {
    SetMainThreadPosts(m_recorder);
  }
  ~ScopedPosts() { SetMainThreadPosts(nullptr); }
  ScopedPosts(const ScopedPosts&) = delete;
  ScopedPosts& operator=(const ScopedPosts&) = delete;

  RecordingPosts& operator*() const { return *m_recorder; }
  RecordingPosts* operator->() const { return m_recorder.get(); }

 private:
  std::shared_ptr<RecordingPosts> m_recorder;
};
