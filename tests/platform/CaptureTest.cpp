// The GStreamer capture layer driven by its test sources: listing, lookup,
// opening, and what a running session delivers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Utilities.h"
#include "platform/CaptureDevice.h"
#include "platform/CaptureSession.h"
#include "platform/VideoFrame.h"

namespace {

using namespace std::chrono_literals;

// Sets the test-source variable for one test and clears it afterwards.
class ScopedTestSources {
 public:
  explicit ScopedTestSources(const char* value) { setenv(kTestCaptureSourcesVariable, value, 1); }
  ~ScopedTestSources() { unsetenv(kTestCaptureSourcesVariable); }
};

struct ReceivedFrame {
  VideoFrame frame;
  i64 timestamp_ns;
};

// Collects what a session delivers; tests wait for a count with a bound.
class Recorder final : public CaptureReceiver {
 public:
  void OnVideoFrame(const VideoFrame& frame, i64 timestamp_ns) override {
    if (m_busy_first_frame.count() > 0 && m_frames.empty()) {
      // A receiver that is slow once: frames made meanwhile must not queue up.
      std::this_thread::sleep_for(m_busy_first_frame);
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_frames.push_back({frame, timestamp_ns});
    if (m_frames.size() > kKeepFrames) m_frames.erase(m_frames.begin());
    ++m_video_count;
    m_changed.notify_all();
  }
  void OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_formats.push_back(format);
    m_lengths.push_back(length);
    if (m_samples.size() < 100000) m_samples.insert(m_samples.end(), bytes, bytes + length);
    m_changed.notify_all();
  }

  bool WaitForVideo(size_t count) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, 30s, [&] { return m_video_count >= count; });
  }
  bool WaitForAudio(size_t count) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, 30s, [&] { return m_formats.size() >= count; });
  }
  std::vector<ReceivedFrame> Frames() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_frames;
  }
  size_t VideoCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_video_count;
  }
  std::vector<CapturedAudioFormat> Formats() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_formats;
  }
  std::vector<u32> Lengths() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lengths;
  }
  std::vector<u8> Samples() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_samples;
  }

  std::chrono::milliseconds m_busy_first_frame{0};

 private:
  static constexpr size_t kKeepFrames = 16;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<ReceivedFrame> m_frames;  // the latest few, pixels held
  size_t m_video_count = 0;
  std::vector<CapturedAudioFormat> m_formats;
  std::vector<u32> m_lengths;
  std::vector<u8> m_samples;
};

std::unique_ptr<CaptureDevice> OpenDevice(const std::string& id) {
  auto device = CaptureDevice::WithUniqueId(id);
  if (device == nullptr || !device->Open()) return nullptr;
  return device;
}

TEST(CaptureDevicesTest, TestSourcesAreListedOnlyWhenNamedAndMalformedEntriesAreSkipped) {
  for (const auto& device : ListCaptureDevices()) {
    EXPECT_NE(device.unique_id.rfind("test:", 0), 0u) << device.unique_id;
  }
  ScopedTestSources sources(
      "audio:mic:48000x2,video:cam:640x480,video:bad name:640x480,video:zero:0x480,"
      "video:huge:99999x480,audio:many:8000x9,radio:fm:1x1,video:noformat,video:wide:1280x720,"
      "video:still:320x240:once,video:odd:320x240:twice");
  std::vector<CaptureDeviceInfo> tests;
  for (const auto& device : ListCaptureDevices()) {
    if (device.unique_id.rfind("test:", 0) == 0) tests.push_back(device);
  }
  ASSERT_EQ(tests.size(), 4u);
  // Video sources first, each kind in the order named.
  EXPECT_EQ(tests[0].unique_id, "test:cam");
  EXPECT_EQ(tests[0].type, CaptureMediaType::kVideo);
  EXPECT_EQ(tests[1].unique_id, "test:wide");
  EXPECT_EQ(tests[2].unique_id, "test:still");
  EXPECT_EQ(tests[3].unique_id, "test:mic");
  EXPECT_EQ(tests[3].type, CaptureMediaType::kAudio);
  EXPECT_FALSE(tests[3].name.empty());
}

TEST(CaptureDevicesTest, LookupGivesTheFirstFormatAndUnknownIdsGiveNothing) {
  ScopedTestSources sources("video:cam:160x120,audio:mic:8000x1");
  EXPECT_EQ(CaptureDevice::WithUniqueId("test:nothing"), nullptr);
  EXPECT_EQ(CaptureDevice::WithUniqueId(""), nullptr);

  auto camera = CaptureDevice::WithUniqueId("test:cam");
  ASSERT_NE(camera, nullptr);
  i32 w = 0, h = 0;
  ASSERT_TRUE(camera->FirstFormatPixelSize(&w, &h));
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 120);
  EXPECT_FALSE(camera->IsOpen());
  EXPECT_TRUE(camera->Open());
  EXPECT_TRUE(camera->IsOpen());

  auto mic = CaptureDevice::WithUniqueId("test:mic");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->Info().type, CaptureMediaType::kAudio);
  EXPECT_FALSE(mic->FirstFormatPixelSize(&w, &h));

  // Several at once: one entry per ID, in the order asked.
  const auto both = CaptureDevice::WithUniqueIds({"test:mic", "", "test:nothing", "test:cam", "test:cam"});
  ASSERT_EQ(both.size(), 5u);
  ASSERT_NE(both[0], nullptr);
  EXPECT_EQ(both[0]->Info().unique_id, "test:mic");
  EXPECT_EQ(both[1], nullptr);
  EXPECT_EQ(both[2], nullptr);
  ASSERT_NE(both[3], nullptr);
  EXPECT_EQ(both[3]->Info().unique_id, "test:cam");
  EXPECT_EQ(both[4], nullptr);  // a device is handed out once
}

// A device that is gone for good (a microphone named in the settings of a
// computer without sound server) is probed for once, not at every look:
// each probe of a sound back-end without its server leaks descriptors.
TEST(CaptureDevicesTest, AMissingIdIsProbedForOnceUntilAChangeIsReported) {
  ScriptedCaptureDevices devices;
  const CaptureDeviceInfo camera{"video:v4l2:/dev/video0", "Desk camera", CaptureMediaType::kVideo};
  const CaptureDeviceInfo microphone{"audio:pulse:mic", "Desk microphone", CaptureMediaType::kAudio};
  devices.SetDevices({camera});
  auto look = [](const std::string& video, const std::string& audio) {
    const auto found = CaptureDevice::WithUniqueIds({video, audio});
    return std::pair{found[0] != nullptr, found[1] != nullptr};
  };

  // The first look probes, and the missing ID was looked for in it.
  EXPECT_EQ(look(camera.unique_id, microphone.unique_id), std::pair(true, false));
  EXPECT_EQ(devices.Probes(), 1);
  for (int restart = 0; restart < 4; ++restart) {
    EXPECT_EQ(look(camera.unique_id, microphone.unique_id), std::pair(true, false));
  }
  EXPECT_EQ(devices.Probes(), 1) << "restarts probed again for the same missing device";

  // Another ID not looked for yet: one probe afresh, which finds a device
  // plugged in without a report; once found, the list known serves.
  const CaptureDeviceInfo headset{"audio:pulse:headset", "Headset", CaptureMediaType::kAudio};
  devices.SetDevices({camera, headset});
  EXPECT_EQ(look(camera.unique_id, headset.unique_id), std::pair(true, true));
  EXPECT_EQ(devices.Probes(), 2);
  EXPECT_EQ(look(camera.unique_id, headset.unique_id), std::pair(true, true));
  EXPECT_EQ(look(camera.unique_id, microphone.unique_id), std::pair(true, false));
  EXPECT_EQ(devices.Probes(), 2);

  // A reported change: the next look probes once and finds the device back.
  devices.SetDevices({camera, microphone});
  devices.ReportChange();
  EXPECT_EQ(look(camera.unique_id, microphone.unique_id), std::pair(true, true));
  EXPECT_EQ(devices.Probes(), 3);
  // A change that leaves it missing again is probed for once more, by the
  // look that follows the report.
  devices.SetDevices({camera});
  devices.ReportChange();
  EXPECT_EQ(look(camera.unique_id, microphone.unique_id), std::pair(true, false));
  EXPECT_EQ(look(camera.unique_id, microphone.unique_id), std::pair(true, false));
  EXPECT_EQ(devices.Probes(), 4);

  // The user's list is always probed afresh; the known list never is.
  EXPECT_EQ(ListCaptureDevices().size(), 1u);
  EXPECT_EQ(devices.Probes(), 5);
  const auto known = KnownCaptureDevices();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].unique_id, camera.unique_id);
  EXPECT_EQ(known[0].name, camera.name);
  EXPECT_EQ(devices.Probes(), 5);
  // A scripted device is listed only.
  EXPECT_FALSE(CaptureDevice::WithUniqueId(camera.unique_id)->Open());
}

TEST(CaptureDevicesTest, WithoutAWatchingBackEndEachLookProbesOnceAndNoMore) {
  ScriptedCaptureDevices devices(false);
  devices.SetDevices({{"video:v4l2:/dev/video0", "Desk camera", CaptureMediaType::kVideo}});
  // Nothing known yet: the known list is probed for once.
  EXPECT_EQ(KnownCaptureDevices().size(), 1u);
  EXPECT_EQ(devices.Probes(), 1);
  for (int look = 1; look <= 3; ++look) {
    const auto found = CaptureDevice::WithUniqueIds({"video:v4l2:/dev/video0", "audio:pulse:mic"});
    EXPECT_NE(found[0], nullptr);
    EXPECT_EQ(found[1], nullptr);
    EXPECT_EQ(devices.Probes(), 1 + look);
  }
}

TEST(CaptureSessionTest, RefusesInputsAndOutputsThatCannotWork) {
  ScopedTestSources sources("video:cam:320x240,audio:mic:8000x1");
  Recorder recorder;
  CaptureSession session(recorder);

  auto unopened = CaptureDevice::WithUniqueId("test:cam");
  ASSERT_NE(unopened, nullptr);
  EXPECT_FALSE(session.AddVideoInput(*unopened));

  auto mic = OpenDevice("test:mic");
  auto camera = OpenDevice("test:cam");
  ASSERT_NE(mic, nullptr);
  ASSERT_NE(camera, nullptr);
  EXPECT_FALSE(session.AddVideoInput(*mic));  // wrong kind
  EXPECT_FALSE(session.AddAudioInput(*camera));
  EXPECT_TRUE(session.AddVideoInput(*camera));
  EXPECT_FALSE(session.AddVideoInput(*camera));  // one of each kind

  // A device already taken by one session cannot feed another.
  Recorder other_recorder;
  CaptureSession other(other_recorder);
  EXPECT_FALSE(other.AddVideoInput(*camera));

  for (auto size : {std::pair{0, 480}, std::pair{640, 0}, std::pair{-1, 480}, std::pair{9000, 480}}) {
    VideoOutputSettings settings;
    settings.width = size.first;
    settings.height = size.second;
    EXPECT_FALSE(session.AddVideoOutput(settings)) << size.first << "x" << size.second;
  }
  EXPECT_TRUE(session.AddVideoOutput(VideoOutputSettings{}));
  EXPECT_FALSE(session.AddVideoOutput(VideoOutputSettings{}));
}

// A 16:9 camera at 30 frames per second, asked for 853 x 480 at most 15 a
// second: every frame has the asked size, BGRX, and no two are closer in time
// than a fifteenth of a second.
TEST(CaptureSessionTest, DeliversScaledBgrxFramesAtMostFifteenPerSecond) {
  ScopedTestSources sources("video:wide:1280x720");
  Recorder recorder;
  CaptureSession session(recorder);
  auto camera = OpenDevice("test:wide");
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(session.AddVideoInput(*camera));
  camera.reset();  // the session keeps what it needs
  VideoOutputSettings settings;
  settings.width = 853;
  settings.height = 480;
  settings.max_frames_per_second = 15;
  ASSERT_TRUE(session.AddVideoOutput(settings));
  ASSERT_TRUE(session.StartRunning());
  EXPECT_TRUE(session.IsRunning());
  ASSERT_TRUE(recorder.WaitForVideo(10));
  session.StopRunning();
  EXPECT_FALSE(session.IsRunning());
  // Once the stop has returned no frame comes (three would in 200 ms).
  const size_t delivered = recorder.VideoCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.VideoCount(), delivered);

  const auto frames = recorder.Frames();
  ASSERT_GE(frames.size(), 10u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const VideoFrame& frame = frames[i].frame;
    EXPECT_EQ(frame.Width(), 853);
    EXPECT_EQ(frame.Height(), 480);
    EXPECT_EQ(frame.CleanRect().width, 853);
    EXPECT_EQ(frame.CleanRect().height, 480);
    EXPECT_GE(frame.BytesPerRow(), 853u * 4);
    ASSERT_GE(frames[i].timestamp_ns, 0);
    if (i > 0) {
      // A 30 fps source halved: 66.7 ms apart, never 33.3.
      EXPECT_GE(frames[i].timestamp_ns - frames[i - 1].timestamp_ns, 60'000'000) << i;
    }
  }
  // The picture is really there (the test pattern is a white ball on black),
  // and held frames stay readable after the session has stopped.
  const Image last = frames.back().frame.CleanImage();
  bool bright = false, dark = false;
  for (i32 y = 0; y < last.Height(); y += 4) {
    const u8* row = last.Row(y);
    for (i32 x = 0; x < last.Width(); x += 4) {
      const int sum = row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2];
      bright |= sum > 600;
      dark |= sum < 30;
    }
  }
  EXPECT_TRUE(bright);
  EXPECT_TRUE(dark);
}

TEST(CaptureSessionTest, FramesThatWaitForABusyReceiverAreDropped) {
  ScopedTestSources sources("video:cam:320x240");
  Recorder recorder;
  recorder.m_busy_first_frame = 600ms;
  CaptureSession session(recorder);
  auto camera = OpenDevice("test:cam");
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(session.AddVideoInput(*camera));
  ASSERT_TRUE(session.AddVideoOutput(VideoOutputSettings{}));
  ASSERT_TRUE(session.StartRunning());
  ASSERT_TRUE(recorder.WaitForVideo(2));
  session.StopRunning();
  const auto frames = recorder.Frames();
  ASSERT_GE(frames.size(), 2u);
  // Without dropping, the second frame would be the one made 33 ms after the
  // first; with it, the frame delivered next is one made while the receiver
  // was busy, at least half a second later.
  EXPECT_GE(frames[1].timestamp_ns - frames[0].timestamp_ns, 500'000'000);
}

struct AudioCase {
  const char* sources;
  u32 rate;
  u8 channels;
};

TEST(CaptureSessionTest, DeliversInterleavedSigned16BitSoundWithItsFormat) {
  for (const AudioCase& c : {AudioCase{"audio:mic:44100x2", 44100, 2},
                             AudioCase{"audio:mic:8000x1", 8000, 1}}) {
    SCOPED_TRACE(c.sources);
    ScopedTestSources sources(c.sources);
    Recorder recorder;
    CaptureSession session(recorder);
    auto mic = OpenDevice("test:mic");
    ASSERT_NE(mic, nullptr);
    ASSERT_TRUE(session.AddAudioInput(*mic));
    ASSERT_TRUE(session.AddAudioOutput());
    ASSERT_TRUE(session.StartRunning());
    ASSERT_TRUE(recorder.WaitForAudio(3));
    session.StopRunning();

    const u32 frame_bytes = 2u * c.channels;
    for (const auto& format : recorder.Formats()) {
      EXPECT_EQ(format.sample_rate, c.rate);
      EXPECT_EQ(format.channels, c.channels);
      EXPECT_EQ(format.bits_per_channel, 16);
      EXPECT_EQ(format.frames_per_packet, 1u);
      EXPECT_EQ(format.format_flags, IsBigEndian() ? 14u : 12u);  // samples in the host's order
      EXPECT_EQ(format.bytes_per_frame, frame_bytes);
      EXPECT_EQ(format.bytes_per_packet, frame_bytes);
    }
    for (u32 length : recorder.Lengths()) {
      EXPECT_GT(length, 0u);
      EXPECT_EQ(length % frame_bytes, 0u);
    }
    // A sine at half volume: the 16-bit samples swing to about +-16384.
    const auto samples = recorder.Samples();
    int peak = 0;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
      const int value = static_cast<i16>(samples[i] | (samples[i + 1] << 8));
      peak = std::max(peak, std::abs(value));
    }
    EXPECT_GT(peak, 12000);
    EXPECT_LT(peak, 20000);
  }
}

// Captured samples come in the host's byte order, and their flags say so:
// signed and packed (12), with the big-endian flag (14) on a big-endian host.
TEST(CaptureSessionTest, CapturedSoundIsFlaggedInTheHostsByteOrder) {
  EXPECT_EQ(CapturedAudioFormatFlags(false), 12u);
  EXPECT_EQ(CapturedAudioFormatFlags(true), 14u);
}

TEST(CaptureSessionTest, ASessionWithoutAPairOfInputAndOutputRunsAndDeliversNothing) {
  ScopedTestSources sources("video:cam:320x240,audio:mic:8000x1");
  Recorder recorder;
  {
    CaptureSession empty(recorder);
    EXPECT_TRUE(empty.StartRunning());
    empty.StopRunning();
  }
  // An input with no output of its kind is left out, and the pair that is
  // complete still runs.
  CaptureSession session(recorder);
  auto camera = OpenDevice("test:cam");
  auto mic = OpenDevice("test:mic");
  ASSERT_NE(camera, nullptr);
  ASSERT_NE(mic, nullptr);
  ASSERT_TRUE(session.AddVideoInput(*camera));
  ASSERT_TRUE(session.AddAudioInput(*mic));
  ASSERT_TRUE(session.AddAudioOutput());
  ASSERT_TRUE(session.StartRunning());
  ASSERT_TRUE(recorder.WaitForAudio(2));
  session.StopRunning();
  EXPECT_EQ(recorder.VideoCount(), 0u);
}

}  // namespace
