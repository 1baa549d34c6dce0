/*
 * Checks how per-camera records are kept as dictionaries in the settings store's "Cameras" list.
 * Covered: round trips through disk, the defaults filled in on load, conversion and clamping of
 * hand-edited values, appending, adding and removing cameras, the sixteen-camera limit, and the
 * password scrambling. Other tests check that the shared-state lock is released during a disk
 * write, that a failed write restores memory and file, and that a "Cameras" value that is not a
 * list is kept aside as a ".corrupt" copy. Each test starts from a fresh temporary store;
 * HeldSettingsFile lets a test hold, pass or fail each write in turn.
 */
#include "foundation/CameraSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "foundation/GlobalSettings.h"
#include "foundation/SharedStateLock.h"
#include "tests/support/HeldSettingsFile.h"
#include "tests/support/TempSettings.h"

namespace {

using Dictionary = SettingsValue::Dictionary;
using Array = SettingsValue::Array;

// The first key bytes of the camera passwords' scrambling, fixed by the
// passwords already stored.
const u8 kCameraKeys[] = {232, 6, 105, 111, 95, 93, 232, 175, 136, 149, 3, 92};

// Returns an empty list when the key is absent or holds something other than an array, so callers
// can index without checking.
Array StoredCameras(SettingsStore& store) {
  const auto cameras = store.Get("Cameras");
  return cameras && cameras->AsArray() ? *cameras->AsArray() : Array();
}

// Stores the given camera dictionaries as the whole "Cameras" list.
void StoreCameras(SettingsStore& store, Array cameras) {
  ASSERT_TRUE(store.Set("Cameras", std::move(cameras)));
}

// A record with every field away from its default.
CameraSettings Unusual(const std::string& tag) {
  // The tag goes into every text field, so records built with different tags compare unequal while
  // all other fields stay away from their defaults.
  CameraSettings s(-1);
  s.Login = "login-" + tag;
  s.Password = "pass-\xC3\xA9-" + tag;
  s.Description = "Garage " + tag;
  s.Type = 1;
  s.LastAudioID = "audio-" + tag;
  s.LastVideoID = "video-" + tag;
  s.MJPEGLogin = "admin-" + tag;
  s.MJPEGPass = "mjpeg-" + tag;
  s.MJPEGType = 1;
  s.MJPEGURL = "http://127.0.0.1:8080/" + tag;
  s.DetectMotion = false;
  s.MotionSensitivity = 40;
  s.SendMotionDetectionPushNotifications = true;
  s.RecordMotionEvents = true;
  s.MotionEventsFolder = "/tmp/events-" + tag;
  s.MotionEventsFolderLimit = 250;
  s.ImageCompressionFactor = 30;
  s.MotionDetectionWait = 1000;
  s.ScheduleItems = {{-2, 8, 30, true, false}, {6, 23, 59, false, true}};
  s.AndroidAudio = true;
  s.DetectSound = true;
  s.SoundSensitivity = 20000;
  s.SendSoundDetectionPushNotifications = true;
  s.MotionDetectionZoneGrids = {{4, {1, 5, 2}}, {8, {}}};
  s.MotionDetectionZoneGridSize = 4;
  s.SortOrderIndex = 2;
  s.MotionEventImageThreshold = 3;
  s.NotificationThreshold = 9;
  s.Width = 640;
  s.Height = 480;
  s.Encryption = -1;
  return s;
}

class CameraSettingsTest : public testing::Test {
 protected:
  TempSettings m_temp;
};

TEST_F(CameraSettingsTest, EveryFieldSurvivesSaveAndLoad) {
  const CameraSettings original = Unusual("a");
  ASSERT_TRUE(original.Save(0));
  // Reopening reads the store back from the file, so the comparison checks what was written to
  // disk, not only what is in memory.
  m_temp.Reopen();
  EXPECT_EQ(CameraSettings(0), original);

  // The stored form: 31 keys, passwords scrambled, switches as booleans,
  // numbers as integers.
  const Dictionary stored = *StoredCameras(m_temp.Store()).at(0).AsDictionary();
  EXPECT_EQ(stored.size(), 31u);
  SettingsValue::Data scrambled(original.Password.begin(), original.Password.end());
  // Scrambling is a byte-by-byte XOR with the key table; this password is nine bytes, inside the
  // twelve keys listed.
  for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= kCameraKeys[i];
  EXPECT_EQ(stored.at("Password"), SettingsValue(scrambled));
  EXPECT_EQ(stored.at("DetectMotion"), SettingsValue(false));
  EXPECT_EQ(stored.at("Encryption"), SettingsValue(-1));
  EXPECT_EQ(stored.at("ScheduleItems").AsArray()->at(0),
            SettingsValue(Dictionary{{"Day", -2},
                                     {"Hour", 8},
                                     {"Minute", 30},
                                     {"SendPushNotifications", true},
                                     {"RecordMotionEvents", false}}));
  EXPECT_EQ(stored.at("MotionDetectionZoneGrids").AsArray()->at(0),
            SettingsValue(Dictionary{{"GridSize", 4}, {"DisabledZones", Array{1, 5, 2}}}));
}

TEST_F(CameraSettingsTest, FirstCountStoresADefaultCameraAndLoadFillsItsDefaults) {
  // Counting with no cameras stored writes one default record; the stored form keeps an empty
  // description and folder, sensitivity 32 and grid size -2.
  EXPECT_EQ(GetNumCameras(), 1u);
  const Array cameras = StoredCameras(m_temp.Store());
  ASSERT_EQ(cameras.size(), 1u);
  const Dictionary& stored = *cameras[0].AsDictionary();
  EXPECT_EQ(stored.at("Description"), SettingsValue(""));
  EXPECT_EQ(stored.at("MotionEventsFolder"), SettingsValue(""));
  EXPECT_EQ(stored.at("MotionSensitivity"), SettingsValue(32));
  EXPECT_EQ(stored.at("MotionDetectionZoneGridSize"), SettingsValue(-2));

  const CameraSettings loaded(0);
  // The description comes from the host name, cut to 45 characters; the folder sits under the
  // temporary home, and loading creates that directory.
  EXPECT_EQ(loaded.Description,
            CutUtf8ToCharacters(DescriptionFromHostName(GetHostName()), 45));
  const std::string folder = m_temp.Folder() + "/Pictures/TaviSource Motion Events";
  EXPECT_EQ(loaded.MotionEventsFolder, folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The filled-in defaults were not saved.
  EXPECT_EQ(StoredCameras(m_temp.Store()).at(0).AsDictionary()->at("Description"), SettingsValue(""));
  EXPECT_EQ(loaded.MotionSensitivity, 32);
  EXPECT_EQ(loaded.SoundSensitivity, 16895);
}

// A dictionary missing a key loads zero or false for most fields, but both thresholds are clamped
// up to 1. The sound options keep their defaults when absent, while a present DetectSound makes a
// missing SoundSensitivity load as 0.
TEST_F(CameraSettingsTest, MissingKeysLoadAsZeroExceptTheLaterOptions) {
  StoreCameras(m_temp.Store(),
               Array{Dictionary{{"Login", "only"}},
                     Dictionary{{"DetectSound", true}, {"AndroidAudio", true}},
                     "not a dictionary"});
  const CameraSettings sparse(0);
  EXPECT_EQ(sparse.Login, "only");
  EXPECT_EQ(sparse.MotionSensitivity, 0);  // not 32
  EXPECT_FALSE(sparse.DetectMotion);       // not true
  EXPECT_EQ(sparse.MotionEventsFolderLimit, 0);
  EXPECT_EQ(sparse.MotionDetectionWait, 0);
  EXPECT_EQ(sparse.MotionDetectionZoneGridSize, 0);
  EXPECT_EQ(sparse.MotionEventImageThreshold, 1);  // 0 clamped
  EXPECT_EQ(sparse.NotificationThreshold, 1);
  // Cameras stored before the sound options keep their defaults.
  EXPECT_FALSE(sparse.AndroidAudio);
  EXPECT_FALSE(sparse.DetectSound);
  EXPECT_EQ(sparse.SoundSensitivity, 16895);

  const CameraSettings with_sound(1);
  EXPECT_TRUE(with_sound.DetectSound);
  EXPECT_TRUE(with_sound.AndroidAudio);
  EXPECT_EQ(with_sound.SoundSensitivity, 0);

  // A camera that is not a dictionary, or not stored at all, loads the
  // defaults.
  for (const int index : {2, 9}) {
    CameraSettings defaults(index);
    EXPECT_EQ(defaults.MotionSensitivity, 32) << index;
    EXPECT_FALSE(defaults.Description.empty()) << index;
  }
}

TEST_F(CameraSettingsTest, StoredValuesAreConvertedAndThresholdsClamped) {
  struct Case {
    SettingsValue stored;
    i32 threshold;
  };
  // Thresholds are clamped to 1 through 9, a fraction is cut toward zero (4.8 gives 4), and a
  // numeric string is parsed ("7" gives 7).
  const Case cases[] = {{-5, 1}, {0, 1}, {1, 1}, {5, 5}, {9, 9}, {10, 9}, {12, 9}, {4.8, 4}, {"7", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(SettingsStore::SerializeText(Dictionary{{"v", c.stored}}));
    StoreCameras(m_temp.Store(), Array{Dictionary{{"NotificationThreshold", c.stored},
                                                  {"MotionEventImageThreshold", c.stored}}});
    const CameraSettings s(0);
    EXPECT_EQ(s.NotificationThreshold, c.threshold);
    EXPECT_EQ(s.MotionEventImageThreshold, c.threshold);
  }

  // Each entry tests one conversion: 40.7 is cut to 40, 1 and "YES" load as true, "640" parses,
  // and 1e12 is capped at the largest i32. A password stored as text rather than data loads empty.
  // In the schedule, the bare 7 is skipped, Day 2.0 becomes 2, Hour true becomes 1 and the missing
  // keys become 0. A grid without DisabledZones gets an empty list.
  StoreCameras(m_temp.Store(),
               Array{Dictionary{{"MotionSensitivity", 40.7},
                                {"DetectMotion", 1},
                                {"RecordMotionEvents", "YES"},
                                {"Width", "640"},
                                {"Height", 1e12},
                                {"Password", "clear text is not scrambled data"},
                                {"ScheduleItems", Array{Dictionary{{"Day", 2.0}, {"Hour", true}}, 7}},
                                {"MotionDetectionZoneGrids", Array{Dictionary{{"GridSize", 3}}}}}});
  const CameraSettings s(0);
  EXPECT_EQ(s.MotionSensitivity, 40);
  EXPECT_TRUE(s.DetectMotion);
  EXPECT_TRUE(s.RecordMotionEvents);
  EXPECT_EQ(s.Width, 640);
  EXPECT_EQ(s.Height, 2147483647);
  EXPECT_EQ(s.Password, "");
  EXPECT_EQ(s.ScheduleItems, (std::vector<ScheduleItem>{{2, 1, 0, false, false}}));
  ASSERT_EQ(s.MotionDetectionZoneGrids.size(), 1u);
  EXPECT_EQ(s.MotionDetectionZoneGrids[0], (ZoneGrid{3, {}}));
}

TEST_F(CameraSettingsTest, LoadingAgainDoesNotDuplicateTheSchedule) {
  CameraSettings s(-1);
  // A new schedule item starts as day -3, 7:00, with both switches on.
  s.AddScheduleItem();
  EXPECT_EQ(s.ScheduleItems, (std::vector<ScheduleItem>{{-3, 7, 0, true, true}}));
  s.MotionDetectionZoneGrids = {{2, {1}}};
  ASSERT_TRUE(s.Save(0));
  CameraSettings loaded(0);
  // Loading into an already loaded object replaces the lists rather than appending to them, so
  // each still holds one entry.
  loaded.Load(0);
  EXPECT_EQ(loaded.ScheduleItems.size(), 1u);
  EXPECT_EQ(loaded.MotionDetectionZoneGrids.size(), 1u);
  loaded.Reset();
  EXPECT_TRUE(loaded.ScheduleItems.empty());
  EXPECT_TRUE(loaded.MotionDetectionZoneGrids.empty());
}

// An index equal to the count appends, a smaller index replaces only that camera, and any larger
// index fails and leaves the stored list as it was.
TEST_F(CameraSettingsTest, SaveReplacesOrAppendsButNeverSkips) {
  ASSERT_TRUE(Unusual("a").Save(0));
  ASSERT_TRUE(Unusual("b").Save(1));  // index = count appends
  ASSERT_TRUE(Unusual("c").Save(1));  // replaces only that camera
  EXPECT_EQ(GetNumCameras(), 2u);
  EXPECT_EQ(CameraSettings(0), Unusual("a"));
  EXPECT_EQ(CameraSettings(1), Unusual("c"));

  const Array before = StoredCameras(m_temp.Store());
  EXPECT_FALSE(Unusual("d").Save(3));  // past the end
  EXPECT_FALSE(Unusual("d").Save(4000000000u));
  EXPECT_EQ(StoredCameras(m_temp.Store()), before);
}

TEST_F(CameraSettingsTest, AddedCameraCopiesAllButItsSource) {
  ASSERT_TRUE(Unusual("a").Save(0));
  ASSERT_TRUE(Unusual("b").Save(1));
  EXPECT_EQ(AddCamera(), 2);
  EXPECT_EQ(GetNumCameras(), 3u);

  // The new camera takes the last stored camera's settings, but gets the host-name description and
  // an empty or zero identity, connection and size fields.
  CameraSettings expected = Unusual("b");
  expected.Description = CutUtf8ToCharacters(DescriptionFromHostName(GetHostName()), 45);
  expected.LastAudioID = expected.LastVideoID = "";
  expected.MJPEGLogin = expected.MJPEGPass = expected.MJPEGURL = "";
  expected.Type = expected.MJPEGType = expected.Width = expected.Height = 0;
  EXPECT_EQ(CameraSettings(2), expected);
}

TEST_F(CameraSettingsTest, NoMoreThanSixteenCameras) {
  EXPECT_EQ(GetNumCameras(), 1u);
  // Sixteen is the limit; after that AddCamera returns -1 and Save at index 16 fails.
  for (int i = 1; i < 16; ++i) ASSERT_EQ(AddCamera(), i);
  EXPECT_EQ(AddCamera(), -1);
  EXPECT_EQ(GetNumCameras(), 16u);
  EXPECT_EQ(StoredCameras(m_temp.Store()).size(), 16u);
  EXPECT_FALSE(CameraSettings(-1).Save(16));

  // A hand-edited list longer than that counts as sixteen.
  Array cameras = StoredCameras(m_temp.Store());
  // Padding the stored list to twenty copies of the first camera checks that the count is capped
  // at sixteen rather than taken from the list's size.
  cameras.resize(20, cameras[0]);
  StoreCameras(m_temp.Store(), cameras);
  EXPECT_EQ(GetNumCameras(), 16u);
  EXPECT_EQ(AddCamera(), -1);
}

TEST_F(CameraSettingsTest, RemovingMovesLaterCamerasDown) {
  ASSERT_TRUE(Unusual("a").Save(0));
  ASSERT_TRUE(Unusual("b").Save(1));
  ASSERT_TRUE(Unusual("c").Save(2));
  ASSERT_EQ(GetNumCameras(), 3u);
  EXPECT_FALSE(RemoveCamera(3));
  EXPECT_TRUE(RemoveCamera(0));
  EXPECT_EQ(GetNumCameras(), 2u);
  EXPECT_EQ(CameraSettings(0), Unusual("b"));
  EXPECT_EQ(CameraSettings(1), Unusual("c"));
}

TEST_F(CameraSettingsTest, TheSharedStateLockIsFreeWhileASaveIsWritten) {
  // The save runs on another thread and stops inside its disk write until Decide is called;
  // WaitForWrites makes sure that write has begun before the lock is tried.
  HeldSettingsFile file(true);
  SetCurrentSettingsStore(file.MakeStore());
  auto saving = std::async(std::launch::async, [] { return Unusual("a").Save(0); });
  ASSERT_TRUE(file.WaitForWrites(1));
  // Camera threads take the lock and read the record while the disk is
  // written, and already see the new record.
  ASSERT_TRUE(SharedStateLock().try_lock()) << "the save holds the shared-state lock across its write";
  SharedStateLock().unlock();
  // The new record is already in memory before the write finishes.
  EXPECT_EQ(CameraSettings(0), Unusual("a"));
  file.Decide(true);
  EXPECT_TRUE(saving.get());
  // After the write is let through, the file's contents match the store's snapshot.
  EXPECT_EQ(file.LastValues(), CurrentSettingsStore()->Snapshot());
}

TEST_F(CameraSettingsTest, AFailedWriteLeavesTheCamerasAsTheyWere) {
  struct Case {
    const char* name;
    std::function<bool()> change;
  };
  const Case cases[] = {
      {"save", [] { return Unusual("c").Save(1); }},
      {"save appending", [] { return Unusual("c").Save(2); }},
      {"add", [] { return AddCamera() != -1; }},
      {"remove", [] { return RemoveCamera(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSettingsFile file(true);
    SetCurrentSettingsStore(file.MakeStore());
    // The two Decide(true) calls let the two setup saves below succeed; the Decide(false) that
    // follows makes the change's write fail.
    file.Decide(true);
    file.Decide(true);
    ASSERT_TRUE(Unusual("a").Save(0));
    ASSERT_TRUE(Unusual("b").Save(1));
    const Dictionary before = CurrentSettingsStore()->Snapshot();

    file.Decide(false);
    // Captures stderr only to keep the failure message out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.change());
    testing::internal::GetCapturedStderr();
    // Both memory and the file still hold the state from before the change, for saves, appends,
    // additions and removals alike.
    EXPECT_EQ(CurrentSettingsStore()->Snapshot(), before);
    EXPECT_EQ(file.LastValues(), before);
    EXPECT_EQ(CameraSettings(1), Unusual("b"));
  }
}

TEST_F(CameraSettingsTest, CamerasOfAnotherKindAreADamagedFileKeptWhole) {
  const std::string camera = R"({"Login": "me@example.com", "MJPEGURL": "http://127.0.0.1:81/video"})";
  // Each shape is a value other than a list: a single camera dictionary, a dictionary keyed by
  // number, null, a number, a string and a boolean.
  const std::string shapes[] = {
      camera,                                           // the brackets left out
      R"({"0": )" + camera + R"(, "1": )" + camera + "}",  // numbered like a list
      "null",
      "3",
      R"("cameras")",
      "true",
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    const std::string text = "{\n  \"AutoStart\": true,\n  \"Cameras\": " + shape + "\n}\n";
    // Removes the previous round's copy, so the check below sees only the file kept in this round.
    std::filesystem::remove(m_temp.Path() + ".corrupt");
    {
      std::ofstream out(m_temp.Path(), std::ios::trunc);
      out << text;
    }
    testing::internal::CaptureStderr();
    m_temp.Reopen();
    const std::string said = testing::internal::GetCapturedStderr();
    // The message names the problem and the path of the kept copy; the store then starts empty,
    // and counting creates one default camera.
    EXPECT_NE(said.find("\"Cameras\" holds"), std::string::npos) << said;
    EXPECT_NE(said.find(m_temp.Path() + ".corrupt"), std::string::npos) << said;
    EXPECT_TRUE(m_temp.Store().Snapshot().empty());
    // The program goes on from empty settings; the user's file is kept whole.
    EXPECT_EQ(GetNumCameras(), 1u);
    std::ifstream in(m_temp.Path() + ".corrupt");
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kept copy is the user's file byte for byte.
    EXPECT_EQ(kept, text);
  }

  // A list, empty or not, is read as the cameras.
  {
    std::ofstream out(m_temp.Path(), std::ios::trunc);
    out << "{\"Cameras\": [" << camera << "]}";
  }
  m_temp.Reopen();
  EXPECT_EQ(GetNumCameras(), 1u);
  EXPECT_EQ(CameraSettings(0).Login, "me@example.com");

  // A settings file named to the program is opened with the same rule.
  std::filesystem::remove(m_temp.Path() + ".corrupt");
  {
    std::ofstream out(m_temp.Path(), std::ios::trunc);
    out << "{\"Cameras\": null}";
  }
  std::string error;
  testing::internal::CaptureStderr();
  // Opening a file by name follows the same rule: it succeeds, reports the null, keeps a copy and
  // starts from empty settings.
  ASSERT_TRUE(UseSettingsFile(m_temp.Path(), &error)) << error;
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("\"Cameras\" holds null where a list belongs"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(m_temp.Path() + ".corrupt"));
  EXPECT_TRUE(CurrentSettingsStore()->Snapshot().empty());

  // Whatever put a value of another kind in memory, nothing writes over it.
  const SettingsValue odd(Dictionary{{"Login", "me@example.com"}});
  SetCurrentSettingsStore(SettingsStore::InMemory());
  ASSERT_TRUE(CurrentSettingsStore()->Set("Cameras", odd));
  // With a dictionary already in memory, the count is 0 and no default is created. Save and
  // AddCamera both fail and leave the value untouched.
  EXPECT_EQ(GetNumCameras(), 0u);
  EXPECT_FALSE(Unusual("a").Save(0));
  EXPECT_EQ(AddCamera(), -1);
  EXPECT_EQ(CurrentSettingsStore()->Get("Cameras"), odd);
}

TEST_F(CameraSettingsTest, ConcurrentSavesLoseNothingAndTheFileEndsWithTheLastSave) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  const u32 shared = kThreads;  // a camera every thread saves
  // Stores cameras 0 to 6, so every thread's own index (0 to 5) and the shared index 6 already
  // exist before the threads start.
  for (u32 camera = 0; camera <= shared; ++camera) ASSERT_TRUE(Unusual(std::to_string(camera)).Save(camera));

  std::vector<std::thread> threads;
  std::vector<int> added(kThreads, -1);
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, shared, &added, &failed] {
      added[t] = AddCamera();
      CameraSettings own = Unusual(std::to_string(t));
      CameraSettings common = Unusual("shared");
      for (int round = 1; round <= kRounds; ++round) {
        own.MotionSensitivity = round;
        own.Description = "camera " + std::to_string(t) + " round " + std::to_string(round);
        common.Description = "thread " + std::to_string(t) + " round " + std::to_string(round);
        // Any failed save is counted rather than asserted, because gtest assertions inside worker
        // threads do not stop the test.
        if (!own.Save(static_cast<u32>(t)) || !common.Save(shared)) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  // Each addition took its own index after the cameras stored before.
  EXPECT_EQ(std::set<int>(added.begin(), added.end()).size(), static_cast<size_t>(kThreads));
  for (const int index : added) EXPECT_GT(index, static_cast<int>(shared));

  // The file holds what memory holds: the last save of every camera.
  const Dictionary in_memory = m_temp.Store().Snapshot();
  m_temp.Reopen();
  EXPECT_EQ(m_temp.Store().Snapshot(), in_memory);
  // Seven seeded cameras plus six added ones give 13.
  EXPECT_EQ(GetNumCameras(), static_cast<u32>(shared + 1 + kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const CameraSettings own(t);
    EXPECT_EQ(own.MotionSensitivity, kRounds) << t;
    EXPECT_EQ(own.Description, "camera " + std::to_string(t) + " round " + std::to_string(kRounds));
  }
  // Which thread saved last is not fixed, but every thread's final save is round 25, so the shared
  // camera's description must say round 25.
  EXPECT_NE(CameraSettings(static_cast<int>(shared)).Description.find("round " + std::to_string(kRounds)),
            std::string::npos);
}

TEST_F(CameraSettingsTest, AccountTextsAndPasswords) {
  struct Case {
    const char* login;
    const char* password;
    const char* login_password;
    const char* password_login;
  };
  // Login and password are joined in either order; an empty part adds nothing, so only the other
  // text remains.
  const Case cases[] = {
      {"me@x.com", "pw", "me@x.compw", "pwme@x.com"},
      {"me@x.com", "", "me@x.com", "me@x.com"},
      {"", "pw", "pw", "pw"},
  };
  for (const Case& c : cases) {
    CameraSettings s(-1);
    s.Login = c.login;
    s.Password = c.password;
    EXPECT_EQ(s.GetLoginPassword(), c.login_password);
    EXPECT_EQ(s.GetPasswordLogin(), c.password_login);
  }

  const std::vector<u8> scrambled = CameraSettings::EncryptPassword("pw");
  EXPECT_EQ(scrambled, (std::vector<u8>{static_cast<u8>('p' ^ kCameraKeys[0]), static_cast<u8>('w' ^ kCameraKeys[1])}));
  EXPECT_EQ(CameraSettings::DecryptPassword(scrambled), "pw");
  EXPECT_TRUE(CameraSettings::EncryptPassword("").empty());
  // The decoded text ends at its first zero byte, so "a\0b" comes back as "a".
  EXPECT_EQ(CameraSettings::DecryptPassword(CameraSettings::EncryptPassword(std::string("a\0b", 3))), "a");
}

TEST_F(CameraSettingsTest, OnlyTheDescriptionMadeFromTheHostNameIsCut) {
  std::string long_text;
  // Fifty characters exceed the 45-character cut that applies to the host-name default.
  for (int i = 0; i < 50; ++i) long_text += "\xC3\xA9";  // 50 two-byte characters
  CameraSettings s(-1);
  s.Description = long_text;
  ASSERT_TRUE(s.Save(0));
  EXPECT_EQ(StoredCameras(m_temp.Store()).at(0).AsDictionary()->at("Description"), SettingsValue(long_text));
  // Loaded and saved again, it is never rewritten shorter.
  CameraSettings loaded(0);
  EXPECT_EQ(loaded.Description, long_text);
  loaded.MotionSensitivity = 12;
  // Saving the loaded record again keeps the full text, so only the default made from the host
  // name is ever shortened.
  ASSERT_TRUE(loaded.Save(0));
  m_temp.Reopen();
  EXPECT_EQ(CameraSettings(0).Description, long_text);

  // A longer text written into the file by hand loads whole too; an empty
  // one gives the default, which is cut.
  StoreCameras(m_temp.Store(), Array{Dictionary{{"Description", std::string(300, 'x')}}, Dictionary{}});
  EXPECT_EQ(CameraSettings(0).Description, std::string(300, 'x'));
  EXPECT_EQ(CameraSettings(1).Description, CutUtf8ToCharacters(DescriptionFromHostName(GetHostName()), 45));
}

}  // namespace
