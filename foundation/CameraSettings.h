// One camera's settings as a plain record. The settings of every camera live
// in the "Cameras" list of the settings store, the position being the camera
// index (0 to 15); code builds a record on its own stack from the index,
// reads or changes it and saves it back whole. There is no shared copy.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/Types.h"
#include "platform/SettingsStore.h"

// The description made from the host name when a camera has none is cut to
// this many characters; a description that was set is kept whole.
constexpr std::size_t kDefaultDescriptionMaxCharacters = 45;

// A switch point of the schedule.
struct ScheduleItem {
  // -3 every day, -2 weekdays, -1 weekends, 0 Sunday to 6 Saturday.
  i32 Day = 0;
  i32 Hour = 0;    // 0 to 23
  i32 Minute = 0;  // 0 to 59
  bool SendPushNotifications = false;
  bool RecordMotionEvents = false;
  bool operator==(const ScheduleItem&) const = default;
};

// The zones switched off for one grid size.
struct ZoneGrid {
  i32 GridSize = 0;
  std::vector<i32> DisabledZones;
  bool operator==(const ZoneGrid&) const = default;
};

class CameraSettings {
 public:
  // A record of defaults (index -1), or camera index as stored.
  explicit CameraSettings(int index);

  // Every field to its default, both lists emptied.
  void Reset();
  // Reset, then the stored camera (defaults when there is none), then the
  // default description and motion-events folder when those are empty. A
  // key missing from a stored camera reads as "", 0 or false.
  void Load(u32 index);
  // Writes the whole record at index of "Cameras": replaces an existing
  // camera, or appends when index is the count. The settings in memory change
  // under the shared-state lock; the file is written after it is released,
  // so camera threads never wait for the disk. Refuses (false) an index past
  // the count or beyond the last camera index, and reports a failed write as
  // false, the record then left as it was.
  bool Save(u32 index) const;

  // The two texts whose SHA-1 digests are the account keys.
  std::string GetLoginPassword() const;
  std::string GetPasswordLogin() const;

  // Appends every day at 07:00, push notifications and recording on.
  void AddScheduleItem();

  // Stored (scrambled) bytes to text, read up to the first zero byte.
  static std::string DecryptPassword(const std::vector<u8>& data);
  // Text to the scrambled bytes that are stored (no terminator).
  static std::vector<u8> EncryptPassword(const std::string& text);

  bool operator==(const CameraSettings&) const = default;

  std::string Login;
  std::string Password;
  std::string Description;
  i32 Type = 0;  // 0 a capture device of the computer, 1 a network camera
  std::string LastAudioID;
  std::string LastVideoID;
  std::string MJPEGLogin;
  std::string MJPEGPass;
  i32 MJPEGType = 0;  // 0 a multipart stream, 1 one request per picture
  std::string MJPEGURL;
  bool DetectMotion = true;
  i32 MotionSensitivity = 32;
  bool SendMotionDetectionPushNotifications = false;
  bool RecordMotionEvents = false;
  std::string MotionEventsFolder;
  i32 MotionEventsFolderLimit = 500;  // megabytes
  i32 ImageCompressionFactor = 0;     // percent
  i32 MotionDetectionWait = 500;      // milliseconds
  std::vector<ScheduleItem> ScheduleItems;
  bool AndroidAudio = false;
  bool DetectSound = false;
  i32 SoundSensitivity = 16895;
  bool SendSoundDetectionPushNotifications = false;
  std::vector<ZoneGrid> MotionDetectionZoneGrids;
  i32 MotionDetectionZoneGridSize = -2;
  i32 SortOrderIndex = 0;
  i32 MotionEventImageThreshold = 1;  // 1 to 9
  i32 NotificationThreshold = 1;      // 1 to 9
  i32 Width = 0;
  i32 Height = 0;
  i32 Encryption = 0;  // 0 as the viewer asks, 1 always, -1 never

 private:
  // Every field at its default.
  CameraSettings() = default;
};

// The number of stored cameras, at most 16 (kMaxCameras of ThreadData.h:
// every per-camera table holds 16 entries). With none stored, a record of
// defaults is saved as camera 0 and the count is 1.
u32 GetNumCameras();
// The number of cameras the "Cameras" list of the settings holds, however
// many (more than 16 of them never start), 0 when none; saves nothing.
u32 GetStoredCameraCount();
// Adds a camera that copies the last one's account, detection, recording,
// schedule and zones but not its source; returns its index, or -1 when 16
// cameras exist already or the camera could not be saved.
int AddCamera();
// Removes the camera at index; the cameras behind it move down by one.
// False when there is no such camera or the change could not be saved.
bool RemoveCamera(u32 index);

// "$HOME/Pictures/TaviSource Motion Events", created (with its parent) when
// missing.
std::string DefaultMotionEventsFolder();

// The kind that each key of a stored camera is kept as: texts, whole
// numbers, switches, the two passwords as data and the schedule and zones as
// lists. Load reads a value of another kind as what it converts to (mostly
// empty, 0 or off), and Save writes the record in these kinds.
const SettingsStore::ExpectedKinds& CameraRecordKinds();
