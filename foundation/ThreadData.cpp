/*
 * Keeps the shared camera state in one heap-allocated SharedState that is reached only through
 * State(). Per-camera accessors go through Update and Inspect, which check the index first and
 * then run a lambda on the record while SharedStateLock is held. The Take accessors call TakeField
 * inside that lambda, so reading and clearing happen under one lock. Work that takes other locks
 * or posts to the main thread (sound detection, settings loads, PrintableText, the error post) is
 * done before or after the locked part.
 */
#include "foundation/ThreadData.h"

#include <sys/time.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "foundation/CameraSettings.h"
#include "foundation/SharedStateLock.h"
#include "foundation/SoundDetection.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"

namespace {

// One per camera index, read and written only under SharedStateLock.
struct CameraRecord {
  u32 numConnected = 0;
  u8 killThread = 0;
  i32 packetCounter = 0;
  std::vector<MediaPacket> packets;
  u8 spareFlag = 0;
  u8 pushNotificationPending = 0;
  u8 settingsChanged = 0;
  u8 motionDetected = 0;
  std::string routerStatusText;
  CameraError cameraError;
  // Compared by whole seconds only, in QueueAudioPacket.
  timeval lastSoundNotification{};
  u8 soundNotificationPending = 0;
};

struct SharedState {
  CameraRecord records[kMaxCameras];
  int selectedCamera = 0;
  std::string globalStatusText;
};

// Never destroyed: camera threads that are still ending at exit may use it.
SharedState& State() {
  static auto* state = new SharedState;
  return *state;
}

using Hold = std::lock_guard<std::mutex>;

// Runs change on the camera's record under the lock; false for a bad index.
template <typename Change>
bool Update(int camera, Change change) {
  if (!IsCameraIndex(camera)) return false;
  Hold hold(SharedStateLock());
  // change runs with SharedStateLock held and must not take it again. std::mutex is not recursive,
  // so that would block the thread on itself.
  change(State().records[camera]);
  return true;
}

// Reads from the camera's record under the lock; empty for a bad index.
template <typename Result, typename Read>
Result Inspect(int camera, Read read) {
  if (!IsCameraIndex(camera)) return Result{};
  Hold hold(SharedStateLock());
  // The returned value is built before hold is destroyed, so the copy or moved-out field is taken
  // under the lock.
  return read(State().records[camera]);
}

template <typename Value>
Value TakeField(Value& field) {
  // std::exchange moves the old value out and leaves Value{} behind: 0 for a flag, an empty string
  // or an empty queue.
  return std::exchange(field, Value{});
}

}  // namespace

bool IsCameraIndex(int camera) { return camera >= 0 && camera < kMaxCameras; }

void InitThreadData() {
  timeval earlier = Now();
  earlier.tv_sec -= 55;
  Hold hold(SharedStateLock());
  for (CameraRecord& record : State().records) {
    record.numConnected = 0;
    record.killThread = 0;
    record.packetCounter = 0;
    record.spareFlag = 0;
    record.pushNotificationPending = 0;
    record.settingsChanged = 0;
    record.motionDetected = 0;
    record.soundNotificationPending = 0;
    record.cameraError = CameraError{};
    record.lastSoundNotification = earlier;
  }
}

u32 GetNumConnected(int camera) {
  return Inspect<u32>(camera, [](CameraRecord& r) { return r.numConnected; });
}

bool SetNumConnected(int camera, u32 count) {
  return Update(camera, [&](CameraRecord& r) { r.numConnected = count; });
}

u8 GetKillThread(int camera) {
  return Inspect<u8>(camera, [](CameraRecord& r) { return r.killThread; });
}

bool SetKillThread(int camera, u8 kill) {
  return Update(camera, [&](CameraRecord& r) { r.killThread = kill; });
}

i32 GetPacketCounter(int camera) {
  return Inspect<i32>(camera, [](CameraRecord& r) { return r.packetCounter; });
}

bool QueueAudioPacket(int camera, const MediaPacket& packet) {
  if (!IsCameraIndex(camera)) return false;
  // Detection and the settings load run outside the lock.
  if (DetectSound(camera, packet) && CameraSettings(camera).SendSoundDetectionPushNotifications) {
    const timeval now = Now();
    Update(camera, [&](CameraRecord& r) {
      // Example: after a notification at second 100, a loud packet at 160.9 s gives 60 and marks
      // nothing. One at 161.0 s gives 61 and marks the flag.
      if (now.tv_sec - r.lastSoundNotification.tv_sec >= 61) {
        r.lastSoundNotification = now;
        r.soundNotificationPending = 1;
      }
    });
  }
  // The packet is queued whether or not it was loud or a notification was marked; the result
  // reflects the queueing alone.
  return ThreadData_QueuePacket(camera, packet);
}

bool ThreadData_QueuePacket(int camera, MediaPacket packet) {
  return Update(camera, [&](CameraRecord& r) {
    // The number is given under the same lock as the push_back, so sequence numbers follow queue
    // order even when several threads queue for one camera.
    packet.seq = static_cast<u32>(r.packetCounter);
    // After the largest positive value the numbers start again at 0.
    r.packetCounter = r.packetCounter == INT32_MAX ? 0 : r.packetCounter + 1;
    r.packets.push_back(std::move(packet));
  });
}

std::vector<MediaPacket> TakeQueuedPackets(int camera) {
  return Inspect<std::vector<MediaPacket>>(camera, [](CameraRecord& r) { return TakeField(r.packets); });
}

u8 GetSpareFlag(int camera) {
  return Inspect<u8>(camera, [](CameraRecord& r) { return r.spareFlag; });
}

bool SetSpareFlag(int camera, u8 flag) {
  return Update(camera, [&](CameraRecord& r) { r.spareFlag = flag; });
}

bool SetPushNotificationPending(int camera, u8 pending) {
  return Update(camera, [&](CameraRecord& r) { r.pushNotificationPending = pending; });
}

u8 TakePushNotificationPending(int camera) {
  return Inspect<u8>(camera, [](CameraRecord& r) { return TakeField(r.pushNotificationPending); });
}

bool SetSettingsChanged(int camera, u8 changed) {
  return Update(camera, [&](CameraRecord& r) { r.settingsChanged = changed; });
}

u8 TakeSettingsChanged(int camera) {
  return Inspect<u8>(camera, [](CameraRecord& r) { return TakeField(r.settingsChanged); });
}

u8 GetMotionDetected(int camera) {
  return Inspect<u8>(camera, [](CameraRecord& r) { return r.motionDetected; });
}

bool SetMotionDetected(int camera, u8 motion) {
  return Update(camera, [&](CameraRecord& r) { r.motionDetected = motion; });
}

bool SetRouterStatusText(int camera, const std::string& text) {
  // Router texts are one line and may carry what a gateway answered.
  const std::string printable = PrintableText(text);
  return Update(camera, [&](CameraRecord& r) { r.routerStatusText = printable; });
}

std::string TakeRouterStatusText(int camera) {
  return Inspect<std::string>(camera, [](CameraRecord& r) { return TakeField(r.routerStatusText); });
}

bool SetCameraErrorText(int camera, const std::string& text, CameraErrorSource source) {
  // The program's own error texts have line breaks; any other control
  // character can only have come from outside.
  const std::string printable = PrintableText(text, true);
  // A refused index returns here, before the post.
  if (!Update(camera, [&](CameraRecord& r) { r.cameraError = CameraError{printable, source}; })) return false;
  PostReceivedMJPEGError(camera);  // the lock is released by now
  return true;
}

std::string GetCameraErrorText(int camera) {
  return Inspect<std::string>(camera, [](CameraRecord& r) { return r.cameraError.text; });
}

CameraError GetCameraError(int camera) {
  return Inspect<CameraError>(camera, [](CameraRecord& r) { return r.cameraError; });
}

bool SetSoundNotificationPending(int camera, u8 pending) {
  return Update(camera, [&](CameraRecord& r) { r.soundNotificationPending = pending; });
}

u8 TakeSoundNotificationPending(int camera) {
  return Inspect<u8>(camera, [](CameraRecord& r) { return TakeField(r.soundNotificationPending); });
}

int GetSelectedCamera() {
  Hold hold(SharedStateLock());
  return State().selectedCamera;
}

bool SetSelectedCamera(int camera) {
  if (!IsCameraIndex(camera)) return false;
  Hold hold(SharedStateLock());
  State().selectedCamera = camera;
  return true;
}

void SetGlobalStatusText(const std::string& text) {
  const std::string printable = PrintableText(text);
  Hold hold(SharedStateLock());
  State().globalStatusText = printable;
}

std::string TakeGlobalStatusText() {
  Hold hold(SharedStateLock());
  return TakeField(State().globalStatusText);
}

void ThreadData_PostMotionDetectionSettingsUpdated(int camera) { PostMotionDetectionSettingsUpdated(camera); }

void ThreadData_SetPacketCounterForTesting(int camera, i32 counter) {
  // Returns nothing, so a bad index is ignored without notice.
  Update(camera, [&](CameraRecord& r) { r.packetCounter = counter; });
}
