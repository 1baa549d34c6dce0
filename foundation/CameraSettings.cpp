#include "foundation/CameraSettings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/GlobalSettings.h"
#include "foundation/SharedStateLock.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/SettingsStore.h"

namespace {

using Dictionary = SettingsValue::Dictionary;
using Array = SettingsValue::Array;

constexpr const char* kCameras = "Cameras";
constexpr u32 kCameraLimit = static_cast<u32>(kMaxCameras);

// The cameras are kept as a list. A settings file whose "Cameras" is of
// another kind (a hand edit that lost the brackets, say) is damaged, not a
// file without cameras to be written over: the store keeps it aside when it
// opens it. Stated as the program loads, before the store is first opened.
[[maybe_unused]] const bool g_cameras_kind_expected = [] {
  ExpectInProgramSettings(kCameras, SettingsValue::Kind::Array);
  return true;
}();

// The key's value, or null when the dictionary lacks it.
const SettingsValue* Find(const Dictionary& dictionary, const char* key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

std::string TextOf(const Dictionary& d, const char* key) {
  const SettingsValue* value = Find(d, key);
  return value == nullptr ? std::string() : value->ToString();
}

i32 NumberOf(const Dictionary& d, const char* key) {
  const SettingsValue* value = Find(d, key);
  return value == nullptr ? 0 : value->ToInt32();
}

bool SwitchOf(const Dictionary& d, const char* key) {
  const SettingsValue* value = Find(d, key);
  return value != nullptr && value->ToBool();
}

std::vector<u8> DataOf(const Dictionary& d, const char* key) {
  const SettingsValue* value = Find(d, key);
  return value == nullptr ? std::vector<u8>() : value->ToData();
}

i32 ClampThreshold(i32 value) {
  if (value < 1) return 1;
  if (value > 9) return 9;
  return value;
}

// The stored "Cameras" list, or an empty list when absent. (A file whose
// "Cameras" is of another kind is kept aside by the store when it is opened.)
// The list shares its cameras with the store: this copies references only.
Array StoredCameras(const SettingsStore& store) {
  const std::optional<SettingsValue> cameras = store.Get(kCameras);
  if (!cameras || cameras->AsArray() == nullptr) return Array();
  return *cameras->AsArray();
}

// Counts without copying the list: the value read shares it with the store.
u32 StoredCameraCount(const SettingsStore& store) {
  const std::optional<SettingsValue> cameras = store.Get(kCameras);
  const Array* list = cameras ? cameras->AsArray() : nullptr;
  return list == nullptr ? 0 : static_cast<u32>(list->size());
}

SettingsValue StoredForm(const CameraSettings& s) {
  Array schedule;
  for (const ScheduleItem& item : s.ScheduleItems) {
    schedule.push_back(Dictionary{{"Day", item.Day},
                                  {"Hour", item.Hour},
                                  {"Minute", item.Minute},
                                  {"SendPushNotifications", item.SendPushNotifications},
                                  {"RecordMotionEvents", item.RecordMotionEvents}});
  }
  Array grids;
  for (const ZoneGrid& grid : s.MotionDetectionZoneGrids) {
    Array zones(grid.DisabledZones.begin(), grid.DisabledZones.end());
    grids.push_back(Dictionary{{"GridSize", grid.GridSize}, {"DisabledZones", std::move(zones)}});
  }
  return Dictionary{
      {"Login", s.Login},
      {"Password", CameraSettings::EncryptPassword(s.Password)},
      {"Description", s.Description},
      {"Type", s.Type},
      {"LastAudioID", s.LastAudioID},
      {"LastVideoID", s.LastVideoID},
      {"MJPEGLogin", s.MJPEGLogin},
      {"MJPEGPass", CameraSettings::EncryptPassword(s.MJPEGPass)},
      {"MJPEGType", s.MJPEGType},
      {"MJPEGURL", s.MJPEGURL},
      {"DetectMotion", s.DetectMotion},
      {"MotionSensitivity", s.MotionSensitivity},
      {"SendMotionDetectionPushNotifications", s.SendMotionDetectionPushNotifications},
      {"RecordMotionEvents", s.RecordMotionEvents},
      {"MotionEventsFolder", s.MotionEventsFolder},
      {"MotionEventsFolderLimit", s.MotionEventsFolderLimit},
      {"ImageCompressionFactor", s.ImageCompressionFactor},
      {"MotionDetectionWait", s.MotionDetectionWait},
      {"ScheduleItems", std::move(schedule)},
      {"AndroidAudio", s.AndroidAudio},
      {"DetectSound", s.DetectSound},
      {"SoundSensitivity", s.SoundSensitivity},
      {"SendSoundDetectionPushNotifications", s.SendSoundDetectionPushNotifications},
      {"MotionDetectionZoneGrids", std::move(grids)},
      {"MotionDetectionZoneGridSize", s.MotionDetectionZoneGridSize},
      {"SortOrderIndex", s.SortOrderIndex},
      {"MotionEventImageThreshold", s.MotionEventImageThreshold},
      {"NotificationThreshold", s.NotificationThreshold},
      {"Width", s.Width},
      {"Height", s.Height},
      {"Encryption", s.Encryption},
  };
}

// Puts a record at index of "Cameras" in memory, replacing an existing camera
// or appending when index is the count; *refused when index lies past the
// end. The caller holds the shared-state lock and commits the ticket after
// releasing it, so that lock is never held while the file is written.
SettingsStore::Ticket PutLocked(SettingsStore& store, SettingsValue stored, u32 index, bool* refused) {
  return store.Change([&](Dictionary& values) {
    SettingsValue& cameras = values[kCameras];
    if (cameras.GetKind() == SettingsValue::Kind::Null) cameras = SettingsValue(Array());
    // A value of another kind is never written over.
    if (cameras.AsArray() == nullptr) {
      *refused = true;
      return false;
    }
    Array& list = *cameras.AsArray();
    // Only existing cameras are replaced; a new one goes at the end.
    if (index > list.size()) {
      *refused = true;
      return false;
    }
    if (index < list.size()) {
      list[index] = std::move(stored);
    } else {
      list.push_back(std::move(stored));
    }
    return true;
  });
}

// The camera count, putting a record of defaults in as camera 0 when there is
// none (*ticket then names that change, to be committed after the
// shared-state lock is released); the caller holds the shared-state lock.
u32 CountLocked(SettingsStore& store, SettingsStore::Ticket* ticket) {
  const u32 count = StoredCameraCount(store);
  if (count > 0) return count < kCameraLimit ? count : kCameraLimit;
  bool refused = false;
  *ticket = PutLocked(store, StoredForm(CameraSettings(-1)), 0, &refused);
  return *ticket ? 1 : 0;
}

void MakeFolder(const std::string& path) {
  // An existing folder is no error; any other failure shows later when the
  // folder is used.
  mkdir(path.c_str(), 0777);
}

}  // namespace

CameraSettings::CameraSettings(int index) {
  Reset();
  if (index >= 0) Load(static_cast<u32>(index));
}

void CameraSettings::Reset() { *this = CameraSettings(); }

void CameraSettings::Load(u32 index) {
  Reset();
  const Array cameras = StoredCameras(*CurrentSettingsStore());
  const Dictionary* stored =
      index < cameras.size() ? cameras[index].AsDictionary() : nullptr;
  if (stored != nullptr) {
    const Dictionary& d = *stored;
    Login = TextOf(d, "Login");
    Password = DecryptPassword(DataOf(d, "Password"));
    Description = TextOf(d, "Description");
    Type = NumberOf(d, "Type");
    LastAudioID = TextOf(d, "LastAudioID");
    LastVideoID = TextOf(d, "LastVideoID");
    MJPEGLogin = TextOf(d, "MJPEGLogin");
    MJPEGPass = DecryptPassword(DataOf(d, "MJPEGPass"));
    MJPEGType = NumberOf(d, "MJPEGType");
    MJPEGURL = TextOf(d, "MJPEGURL");
    DetectMotion = SwitchOf(d, "DetectMotion");
    MotionSensitivity = NumberOf(d, "MotionSensitivity");
    SendMotionDetectionPushNotifications = SwitchOf(d, "SendMotionDetectionPushNotifications");
    RecordMotionEvents = SwitchOf(d, "RecordMotionEvents");
    MotionEventsFolder = TextOf(d, "MotionEventsFolder");
    MotionEventsFolderLimit = NumberOf(d, "MotionEventsFolderLimit");
    ImageCompressionFactor = NumberOf(d, "ImageCompressionFactor");
    MotionDetectionWait = NumberOf(d, "MotionDetectionWait");
    // Cameras stored before these options existed keep their defaults.
    if (Find(d, "AndroidAudio") != nullptr) AndroidAudio = SwitchOf(d, "AndroidAudio");
    if (Find(d, "DetectSound") != nullptr) {
      DetectSound = SwitchOf(d, "DetectSound");
      SoundSensitivity = NumberOf(d, "SoundSensitivity");
      SendSoundDetectionPushNotifications = SwitchOf(d, "SendSoundDetectionPushNotifications");
    }
    MotionDetectionZoneGridSize = NumberOf(d, "MotionDetectionZoneGridSize");
    SortOrderIndex = NumberOf(d, "SortOrderIndex");
    MotionEventImageThreshold = ClampThreshold(NumberOf(d, "MotionEventImageThreshold"));
    NotificationThreshold = ClampThreshold(NumberOf(d, "NotificationThreshold"));
    Width = NumberOf(d, "Width");
    Height = NumberOf(d, "Height");
    Encryption = NumberOf(d, "Encryption");

    if (const SettingsValue* items = Find(d, "ScheduleItems"); items && items->AsArray()) {
      for (const SettingsValue& entry : *items->AsArray()) {
        const Dictionary* e = entry.AsDictionary();
        if (e == nullptr) continue;
        ScheduleItems.push_back(ScheduleItem{NumberOf(*e, "Day"), NumberOf(*e, "Hour"),
                                             NumberOf(*e, "Minute"),
                                             SwitchOf(*e, "SendPushNotifications"),
                                             SwitchOf(*e, "RecordMotionEvents")});
      }
    }
    if (const SettingsValue* grids = Find(d, "MotionDetectionZoneGrids"); grids && grids->AsArray()) {
      for (const SettingsValue& entry : *grids->AsArray()) {
        const Dictionary* e = entry.AsDictionary();
        if (e == nullptr) continue;
        ZoneGrid grid;
        grid.GridSize = NumberOf(*e, "GridSize");
        if (const SettingsValue* zones = Find(*e, "DisabledZones"); zones && zones->AsArray()) {
          for (const SettingsValue& zone : *zones->AsArray()) grid.DisabledZones.push_back(zone.ToInt32());
        }
        MotionDetectionZoneGrids.push_back(std::move(grid));
      }
    }
  }
  // Defaults filled in for use, not saved here.
  if (Description.empty()) {
    Description = CutUtf8ToCharacters(DescriptionFromHostName(GetHostName()),
                                      kDefaultDescriptionMaxCharacters);
  }
  if (MotionEventsFolder.empty()) MotionEventsFolder = DefaultMotionEventsFolder();
}

bool CameraSettings::Save(u32 index) const {
  if (index >= kCameraLimit) return false;
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  SettingsValue stored = StoredForm(*this);
  bool refused = false;
  SettingsStore::Ticket ticket;
  {
    std::lock_guard<std::mutex> hold(SharedStateLock());
    ticket = PutLocked(*store, std::move(stored), index, &refused);
  }
  return !refused && store->Commit(ticket);
}

std::string CameraSettings::GetLoginPassword() const { return Login + Password; }
std::string CameraSettings::GetPasswordLogin() const { return Password + Login; }

void CameraSettings::AddScheduleItem() { ScheduleItems.push_back(ScheduleItem{-3, 7, 0, true, true}); }

std::string CameraSettings::DecryptPassword(const std::vector<u8>& data) {
  std::vector<u8> bytes = data;
  ScramblePassword(bytes.data(), static_cast<u32>(bytes.size()), ScrambleSeeding::kCameraPassword);
  // The clear text ends at its first zero byte.
  bytes.push_back(0);
  return std::string(reinterpret_cast<const char*>(bytes.data()));
}

std::vector<u8> CameraSettings::EncryptPassword(const std::string& text) {
  std::vector<u8> bytes(text.begin(), text.end());
  ScramblePassword(bytes.data(), static_cast<u32>(bytes.size()), ScrambleSeeding::kCameraPassword);
  return bytes;
}

u32 GetNumCameras() {
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  SettingsStore::Ticket ticket;
  u32 count = 0;
  {
    std::lock_guard<std::mutex> hold(SharedStateLock());
    count = CountLocked(*store, &ticket);
  }
  return store->Commit(ticket) ? count : 0;
}

u32 GetStoredCameraCount() { return StoredCameraCount(*CurrentSettingsStore()); }

int AddCamera() {
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  SettingsStore::Ticket first;
  SettingsStore::Ticket added;
  u32 count = 0;
  {
    // Held while the count is read and the camera put in, so two additions
    // cannot both take the same index.
    std::lock_guard<std::mutex> hold(SharedStateLock());
    count = CountLocked(*store, &first);
    if (count == 0 || count >= kCameraLimit) return -1;
    CameraSettings settings(static_cast<int>(count - 1));
    // The new camera keeps the account, detection, recording, schedule and
    // zones, but not the source.
    settings.Description.clear();
    settings.LastAudioID.clear();
    settings.LastVideoID.clear();
    settings.MJPEGLogin.clear();
    settings.MJPEGPass.clear();
    settings.MJPEGURL.clear();
    settings.Type = 0;
    settings.MJPEGType = 0;
    settings.Width = 0;
    settings.Height = 0;
    bool refused = false;
    added = PutLocked(*store, StoredForm(settings), count, &refused);
  }
  // One write carries the first camera, when one was made, and the addition.
  const bool first_saved = store->Commit(first);
  return added && first_saved && store->Commit(added) ? static_cast<int>(count) : -1;
}

bool RemoveCamera(u32 index) {
  const std::shared_ptr<SettingsStore> store = CurrentSettingsStore();
  SettingsStore::Ticket ticket;
  u32 before = 0;
  {
    std::lock_guard<std::mutex> hold(SharedStateLock());
    PrintLine("1");
    if (!store->Has(kCameras)) return false;
    PrintLine("2");
    ticket = store->Change([&](Dictionary& values) {
      Array* list = values[kCameras].AsArray();
      if (list == nullptr || index >= list->size()) return false;
      before = static_cast<u32>(list->size());
      list->erase(list->begin() + index);
      return true;
    });
  }
  if (!ticket || !store->Commit(ticket)) return false;
  PrintLine("3");
  char line[64];
  std::snprintf(line, sizeof(line), "REMOVING %u -> %u", before, before - 1);
  PrintLine(line);
  return true;
}

std::string DefaultMotionEventsFolder() {
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] != 0) {
    home = variable;
  } else if (const passwd* entry = getpwuid(getuid())) {
    home = entry->pw_dir;
  }
  if (home.empty()) return std::string();
  const std::string pictures = home + "/Pictures";
  MakeFolder(pictures);
  const std::string folder = pictures + "/TaviSource Motion Events";
  MakeFolder(folder);
  return folder;
}

const SettingsStore::ExpectedKinds& CameraRecordKinds() {
  // Read off the stored form itself, so that the two cannot differ.
  static const SettingsStore::ExpectedKinds kinds = [] {
    SettingsStore::ExpectedKinds found;
    const SettingsValue stored = StoredForm(CameraSettings(-1));
    for (const auto& [key, value] : *stored.AsDictionary()) found[key] = value.GetKind();
    return found;
  }();
  return kinds;
}
