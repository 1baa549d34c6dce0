// A camera set-up for the frame-store and motion-event tests: settings in
// memory, motion events under a fresh temporary folder, a fake clock, local
// time in UTC, a recorder of the posts to the user interface, and the frame
// store as at program start.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "platform/JpegCodec.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPosts.h"

class FramesFixture : public ::testing::Test {
 protected:
  // 2011-03-04 05:06:07.250 UTC.
  static constexpr long kStartSeconds = 1299215167;

  FramesFixture() {
    setenv("TZ", "UTC", 1);
    tzset();
    static int serial = 0;
    m_folder = ::testing::TempDir() + "/frames_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder + "/events");
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    SetSelectedCamera(0);
    ResetFrameStoreForTesting();  // detectors built now, at the fake time
    for (u32 camera = 0; camera <= 5; ++camera) SaveCamera(camera);
  }

  ~FramesFixture() override {
    ResetFrameStoreForTesting();
    SetCurrentSettingsStore(nullptr);
    std::filesystem::remove_all(m_folder);
  }

  // The settings of every camera the tests use: motion events under the
  // temporary folder, detection on with its usual wait, nothing else.
  void SaveCamera(u32 index, const std::function<void(CameraSettings&)>& change = {}) {
    while (GetNumCameras() < index) SaveCamera(GetNumCameras());
    CameraSettings settings(-1);
    settings.MotionEventsFolder = EventsRoot();
    settings.LastVideoID = "device-" + std::to_string(index);
    if (change) change(settings);
    ASSERT_TRUE(settings.Save(index));
  }

  std::string EventsRoot() const { return m_folder + "/events"; }
  const std::string& Folder() const { return m_folder; }

  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void WriteFile(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static Image Decode(const ByteBuffer& jpeg) { return DecodeJpeg(jpeg.Data(), jpeg.Size()); }

  FakeClock m_clock{kStartSeconds, 250'000};
  ScopedClock m_installed{m_clock};
  ScopedPosts m_posts;

 private:
  std::string m_folder;
};
