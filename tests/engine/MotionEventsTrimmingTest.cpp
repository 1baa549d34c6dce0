// The motion-events housekeeping: which events a pass keeps and removes,
// what it counts, what it never touches, and when the thread runs its
// passes and ends.
#include "engine/MotionEventsTrimming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/engine/FramesFixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestPictures.h"
#include "foundation/Utilities.h"

namespace {

namespace fs = std::filesystem;

class MotionEventsTrimmingTest : public FramesFixture {
 protected:
  MotionEventsTrimmingTest() { m_root = GetMotionEventsFolder(0); }

  void Limits(i32 megabytes, i32 threshold = 1) {
    SaveCamera(0, [&](CameraSettings& s) {
      s.MotionEventsFolderLimit = megabytes;
      s.MotionEventImageThreshold = threshold;
    });
  }

  // A file of that many bytes (sparse: only its size matters here).
  static void SizedFile(const std::string& path, u64 bytes) {
    WriteFile(path, {});
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0) << path;
  }

  // An event folder with frames of the given sizes, named from the event's
  // own second on, a millisecond field apart ("...05.00.00.000.jpg").
  void Event(const std::string& name, const std::vector<u64>& frames) {
    fs::create_directories(m_root + "/" + name);
    for (size_t i = 0; i < frames.size(); ++i) {
      char stem[32];
      std::snprintf(stem, sizeof(stem), ".%03zu.jpg", i);
      SizedFile(m_root + "/" + name + "/" + name + stem, frames[i]);
    }
  }

  std::vector<std::string> Left() const { return Names(m_root); }

  // Camera 0 sees the still picture, then the one that moved, then the
  // still one again, 0.5 s, 1.5 s and 1 s on: motion begins an event, and
  // both changes are recorded as its frames.
  void RecordTwoFrames() {
    for (const auto& [advance_ms, frame] : {std::pair{500L, &m_still}, {1500L, &m_moved}, {1000L, &m_still}}) {
      m_clock.AdvanceMs(advance_ms);
      ProcessFrame(0, frame, nullptr);
    }
  }
  static Image Moved() {
    Image square = MakeSolidImage(640, 480, 30, 30, 30);
    FillRect(square, PixelRect{100, 200, 64, 64}, 230, 230, 230);
    return square;
  }

  const VideoFrame m_still{MakeSolidImage(640, 480, 30, 30, 30)};
  const VideoFrame m_moved{Moved()};
  std::string m_root;
};

TEST_F(MotionEventsTrimmingTest, SizeLimitKeepsTheNewestEvents) {
  const struct {
    const char* name;
    std::vector<u64> newest, middle, oldest;  // one frame each of these sizes
    std::vector<std::string> left;
    bool crossed;
  } cases[] = {
      {"the event crossing the limit goes, and every older one",
       {600000}, {600000}, {600000}, {"2011-03-04_04.00.00"}, true},
      {"a total equal to the limit removes nothing",
       {400000}, {300000, 200000}, {100000}, {"2011-03-02_04.00.00", "2011-03-03_04.00.00", "2011-03-04_04.00.00"},
       false},
      {"one byte more does", {400000}, {300000, 200000}, {100001},
       {"2011-03-03_04.00.00", "2011-03-04_04.00.00"}, true},
      {"a newest event larger than the limit goes too", {1000001}, {1}, {1}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    Limits(1);
    Event("2011-03-04_04.00.00", c.newest);
    Event("2011-03-03_04.00.00", c.middle);
    Event("2011-03-02_04.00.00", c.oldest);
    const TrimPassResult result = TrimMotionEventsPass(0);
    EXPECT_EQ(Left(), c.left);
    EXPECT_EQ(result.crossed_limit, c.crossed);
    EXPECT_EQ(result.limit_bytes, 1000000u);
    if (!c.crossed) {
      EXPECT_EQ(result.total_bytes, 1000000u);
    }
  }
}

// With motion that never stops, the event still being recorded is the one
// that crosses the limit at every pass: it loses its oldest frames only, and
// the recorder goes on writing into it. Once recording has stopped (30 s
// without a motion frame) an event crossing the limit goes whole, as ever.
TEST_F(MotionEventsTrimmingTest, TheEventBeingRecordedLosesItsOldestFramesOnly) {
  const struct {
    const char* name;
    long quiet_ms;  // from the last motion frame to the pass
    std::vector<std::string> left;
  } cases[] = {
      {"still recording", 29500,
       {"2011-03-04_05.06.09.001.jpg", "2011-03-04_05.06.09.002.jpg", "2011-03-04_05.06.09.250.jpg",
        "2011-03-04_05.06.10.250.jpg", "2011-03-04_05.06.40.250.jpg"}},
      {"no longer recording", 30001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    m_clock.Set(kStartSeconds, 250'000);
    ResetFrameStoreForTesting();  // detectors built at the start time
    SaveCamera(0, [](CameraSettings& s) {
      s.MotionEventsFolderLimit = 1;
      s.MotionEventImageThreshold = 1;
      s.RecordMotionEvents = true;
    });
    Event("2011-03-03_04.00.00", {100000});  // an older event: goes in every case
    // Motion at 05:06:09.250 begins the event; the pictures keep changing.
    RecordTwoFrames();
    const std::string event = m_root + "/2011-03-04_05.06.09";
    // Frames of the same event written before (the earlier part of a long
    // recording), large enough together to cross the limit.
    for (const char* older : {"000", "001", "002"}) {
      SizedFile(event + "/2011-03-04_05.06.09." + older + ".jpg", 400000);
    }
    m_clock.AdvanceMs(30000);
    ProcessFrame(0, &m_moved, nullptr);  // 05:06:40.250, the last motion frame
    const u64 recorded = fs::file_size(event + "/2011-03-04_05.06.09.250.jpg") +
                         fs::file_size(event + "/2011-03-04_05.06.10.250.jpg") +
                         fs::file_size(event + "/2011-03-04_05.06.40.250.jpg");
    ASSERT_LT(recorded, 200000u);

    m_clock.AdvanceMs(c.quiet_ms);
    const TrimPassResult result = TrimMotionEventsPass(0);
    EXPECT_TRUE(result.crossed_limit);
    if (c.left.empty()) {
      EXPECT_EQ(Left(), std::vector<std::string>{});
      EXPECT_EQ(result.removed_events, 2u);
      continue;
    }
    EXPECT_EQ(Left(), std::vector<std::string>{"2011-03-04_05.06.09"});
    EXPECT_EQ(Names(event), c.left);
    EXPECT_EQ(result.removed_events, 1u);
    EXPECT_EQ(result.total_bytes, 800000u + recorded);
    // The recorder goes on in the same event.
    m_clock.AdvanceMs(500);
    ProcessFrame(0, &m_still, nullptr);
    EXPECT_EQ(Names(event).size(), c.left.size() + 1);
  }
}

// The event being recorded is never removed whole, wherever it stands
// among the events (a clock set back leaves newer names above it): when
// the size rule reaches it, it keeps at least its newest frame; the
// frame-count rule passes it by.
TEST_F(MotionEventsTrimmingTest, TheEventBeingRecordedKeepsItsNewestFrameUnderEitherRule) {
  const std::string event = "2011-03-04_05.06.09";
  const std::string later = "2011-03-05_00.00.00";
  const struct {
    const char* name;
    i32 limit_mb, threshold;
    std::vector<u64> later_frames;  // of an event named later; none when empty
    u64 last_frame;                 // a frame of the event after the two recorded; none when 0
    std::vector<std::string> left, frames_left;
  } cases[] = {
      {"a later-named event uses up the limit", 1, 1, {1000001}, 0, {event}, {"2011-03-04_05.06.10.250.jpg"}},
      {"a later-named event fills the limit exactly", 1, 1, {1000000}, 0, {event, later},
       {"2011-03-04_05.06.10.250.jpg"}},
      {"its newest frame alone is over the limit", 1, 1, {}, 1000001, {event}, {"2011-03-04_05.06.10.999.jpg"}},
      {"fewer frames than asked for, below a later-named event", 500, 3, {1000, 1000, 1000}, 0, {event, later},
       {"2011-03-04_05.06.09.250.jpg", "2011-03-04_05.06.10.250.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    m_clock.Set(kStartSeconds, 250'000);
    ResetFrameStoreForTesting();
    SaveCamera(0, [&](CameraSettings& s) {
      s.MotionEventsFolderLimit = c.limit_mb;
      s.MotionEventImageThreshold = c.threshold;
      s.RecordMotionEvents = true;
    });
    // Motion at 05:06:09.250 and 05:06:10.250: two frames of the event.
    RecordTwoFrames();
    ASSERT_EQ(RecordingMotionEvent(0), event);
    Event("2011-03-03_04.00.00", {100000});  // an older event
    if (!c.later_frames.empty()) Event(later, c.later_frames);
    if (c.last_frame != 0) SizedFile(m_root + "/" + event + "/2011-03-04_05.06.10.999.jpg", c.last_frame);

    TrimMotionEventsPass(0);
    EXPECT_EQ(Left(), c.left);
    EXPECT_EQ(Names(m_root + "/" + event), c.frames_left);
  }
}

TEST_F(MotionEventsTrimmingTest, ShortEventsGoAndNoLongerCount) {
  Limits(1, 3);
  Event("2011-03-04_05.06.00", {100000, 100000});          // newest, still recording: kept
  Event("2011-03-04_04.00.00", {300000, 300000});          // too short: goes
  Event("2011-03-04_03.00.00", {200000, 200000, 200000});  // fits once the short one is not counted
  const TrimPassResult result = TrimMotionEventsPass(0);
  EXPECT_EQ(Left(), (std::vector<std::string>{"2011-03-04_03.00.00", "2011-03-04_05.06.00"}));
  EXPECT_FALSE(result.crossed_limit);
  EXPECT_EQ(result.total_bytes, 800000u);
  EXPECT_EQ(result.removed_events, 1u);
}

// The newest event is spared the frame-count rule while its latest frame is
// from this minute or the one before, judged on whole times.
TEST_F(MotionEventsTrimmingTest, TheNewestEventIsSparedWhileItMayBeRecording) {
  const struct {
    const char* name;
    long now;
    std::string event;
    std::vector<std::string> frames;
    bool kept;
  } cases[] = {
      {"last frame this minute", UtcSeconds(2011, 3, 4, 5, 6, 50), "2011-03-04_05.05.30",
       {"2011-03-04_05.05.30.000.jpg", "2011-03-04_05.06.10.000.jpg"}, true},
      {"last frame the minute before", UtcSeconds(2011, 3, 4, 5, 6, 1), "2011-03-04_05.05.00",
       {"2011-03-04_05.05.00.000.jpg", "2011-03-04_05.05.59.900.jpg"}, true},
      {"last frame two minutes before", UtcSeconds(2011, 3, 4, 5, 7, 0), "2011-03-04_05.05.00",
       {"2011-03-04_05.05.00.000.jpg", "2011-03-04_05.05.59.900.jpg"}, false},
      {"across the turn of the hour", UtcSeconds(2011, 3, 4, 11, 0, 1), "2011-03-04_10.59.50",
       {"2011-03-04_10.59.50.000.jpg", "2011-03-04_10.59.58.500.jpg"}, true},
      {"across the turn of the year", UtcSeconds(2012, 1, 1, 0, 0, 3), "2011-12-31_23.59.40",
       {"2011-12-31_23.59.40.000.jpg", "2011-12-31_23.59.59.990.jpg"}, true},
      {"the same minute of an hour before", UtcSeconds(2011, 3, 4, 6, 6, 10), "2011-03-04_05.06.00",
       {"2011-03-04_05.06.00.000.jpg", "2011-03-04_05.06.05.000.jpg"}, false},
      {"an event just begun, no frame written yet", UtcSeconds(2011, 3, 4, 5, 6, 1), "2011-03-04_05.06.00", {}, true},
      {"an empty event from long ago", UtcSeconds(2011, 3, 4, 5, 6, 1), "2011-03-01_05.06.00", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    Limits(500, 3);
    m_clock.Set(c.now, 0);
    fs::create_directories(m_root + "/" + c.event);
    for (const std::string& frame : c.frames) SizedFile(m_root + "/" + c.event + "/" + frame, 1000);
    Event("2011-02-01_00.00.00", {1000, 1000});  // an older short event goes in every case
    TrimMotionEventsPass(0);
    EXPECT_EQ(Left(), c.kept ? std::vector<std::string>{c.event} : std::vector<std::string>{});
  }
}

// Only frames count: not hidden files being written, not other files, not
// folders, pipes or links named like frames (links are never followed).
TEST_F(MotionEventsTrimmingTest, OnlyFramesAreCountedAndSized) {
  Limits(1, 2);
  const std::string outside = Folder() + "/outside";
  fs::create_directories(outside);
  SizedFile(outside + "/big.jpg", 5000000);

  // The newest event (kept while it may be recording) holds one frame among
  // entries that would cross the limit if they were sized.
  const std::string newest = m_root + "/2011-03-04_05.06.00";
  Event("2011-03-04_05.06.00", {100});
  SizedFile(newest + "/.2011-03-04_05.06.01.000.jpg.tmp", 3000000);  // being written
  SizedFile(newest + "/notes.txt", 3000000);
  fs::create_directories(newest + "/2011-03-04_05.06.02.000.jpg");
  SizedFile(newest + "/2011-03-04_05.06.02.000.jpg/inside.jpg", 3000000);
  fs::create_symlink(outside + "/big.jpg", newest + "/2011-03-04_05.06.03.000.jpg");
  ASSERT_EQ(mkfifo((newest + "/2011-03-04_05.06.04.000.jpg").c_str(), 0600), 0);

  // An older event whose one frame is below the threshold of 2, beside a
  // hidden file being written and a file that is no frame.
  const std::string older = m_root + "/2011-03-04_04.00.00";
  Event("2011-03-04_04.00.00", {100});
  SizedFile(older + "/.2011-03-04_04.00.01.000.jpg.tmp", 3000000);
  SizedFile(older + "/notes.txt", 3000000);

  const TrimPassResult result = TrimMotionEventsPass(0);
  EXPECT_FALSE(result.crossed_limit);
  EXPECT_EQ(result.total_bytes, 100u);
  EXPECT_EQ(Left(), std::vector<std::string>{"2011-03-04_05.06.00"});
  EXPECT_EQ(Names(newest).size(), 6u);
  EXPECT_TRUE(fs::exists(outside + "/big.jpg"));
}

// Entries that are not events are never touched, even when every event goes;
// removal never follows a link.
TEST_F(MotionEventsTrimmingTest, OnlyEventsAreRemoved) {
  Limits(1);
  const std::string outside = Folder() + "/outside";
  fs::create_directories(outside + "/2011-03-01_00.00.00");
  SizedFile(outside + "/big.jpg", 100);
  SizedFile(outside + "/2011-03-01_00.00.00/2011-03-01_00.00.00.000.jpg", 100);

  fs::create_directories(m_root + "/holiday");
  SizedFile(m_root + "/holiday/2011-03-08_00.00.00.000.jpg", 100);
  fs::create_directories(m_root + "/.2011-03-07_00.00.00");
  SizedFile(m_root + "/.2011-03-07_00.00.00/2011-03-07_00.00.00.000.jpg", 100);
  SizedFile(m_root + "/2011-03-09_00.00.00", 100);  // a file named like an event
  fs::create_directory_symlink(outside + "/2011-03-01_00.00.00", m_root + "/2011-03-10_00.00.00");

  Event("2011-03-04_04.00.00", {2000000});  // newest, over the limit by itself
  Event("2011-03-03_00.00.00", {100});
  Event("2011-03-02_00.00.00", {100});
  fs::create_symlink(outside + "/big.jpg", m_root + "/2011-03-02_00.00.00/2011-03-02_00.00.00.001.jpg");

  const TrimPassResult result = TrimMotionEventsPass(0);
  EXPECT_TRUE(result.crossed_limit);
  // The event holding a link keeps only the link: what it points at stays.
  EXPECT_EQ(Left(), (std::vector<std::string>{".2011-03-07_00.00.00", "2011-03-02_00.00.00", "2011-03-09_00.00.00",
                                              "2011-03-10_00.00.00", "holiday"}));
  EXPECT_EQ(Names(m_root + "/2011-03-02_00.00.00"), std::vector<std::string>{"2011-03-02_00.00.00.001.jpg"});
  EXPECT_TRUE(fs::exists(outside + "/big.jpg"));
  EXPECT_EQ(Names(outside + "/2011-03-01_00.00.00"), std::vector<std::string>{"2011-03-01_00.00.00.000.jpg"});
  EXPECT_EQ(Names(m_root + "/holiday"), std::vector<std::string>{"2011-03-08_00.00.00.000.jpg"});
  EXPECT_EQ(Names(m_root + "/.2011-03-07_00.00.00").size(), 1u);
}

// A record without a usable limit (a missing setting reads as 0) keeps its
// events; the frame-count rule still applies.
TEST_F(MotionEventsTrimmingTest, NoUsableLimitRemovesNothingForSize) {
  for (const i32 limit : {0, -5}) {
    SCOPED_TRACE(limit);
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    Limits(limit, 2);
    Event("2011-03-04_04.00.00", {600000, 600000});
    Event("2011-03-03_04.00.00", {600000, 600000});
    Event("2011-03-02_04.00.00", {600000});
    const TrimPassResult result = TrimMotionEventsPass(0);
    EXPECT_FALSE(result.crossed_limit);
    EXPECT_EQ(Left(), (std::vector<std::string>{"2011-03-03_04.00.00", "2011-03-04_04.00.00"}));
  }
}

TEST_F(MotionEventsTrimmingTest, MissingFolderIsAnEmptyPass) {
  SaveCamera(0, [&](CameraSettings& s) { s.MotionEventsFolder = Folder() + "/no/such/place"; });
  const TrimPassResult result = TrimMotionEventsPass(0);
  EXPECT_EQ(result.total_bytes, 0u);
  EXPECT_EQ(result.removed_events, 0u);
}

// The thread's loop on the fake clock: each rest moves it on by 100 ms.
class TrimmingLoopTest : public FramesFixture {
 protected:
  // Runs camera's loop until the clock has moved on by run_ms (or stop
  // returns true); the times of the passes, in ms from the start.
  std::vector<long> Run(int camera, long run_ms, const std::function<bool()>& stop = {}) {
    const timeval start = Now();
    std::vector<long> passes;
    RunMotionEventsTrimming(
        camera,
        [&] { return ElapsedMs(Now(), start) >= run_ms || (stop && stop()); },
        [&] {
          m_clock.AdvanceMs(kTrimmingRestMs);
          ++rests;
        },
        [&] { passes.push_back(ElapsedMs(Now(), start)); });
    return passes;
  }

  long rests = 0;
};

TEST_F(TrimmingLoopTest, PassesAreStaggeredByCameraThenEvery301Seconds) {
  // The fake clock starts a quarter second into a second; the period is
  // counted in whole seconds of the clock.
  const struct {
    int camera;
    std::vector<long> passes;
  } cases[] = {
      {0, {0, 300800, 601800}},
      {2, {30000, 330800, 631800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    EXPECT_EQ(Run(c.camera, 700000), c.passes);
  }
}

TEST_F(TrimmingLoopTest, EndsOnItsStopSignal) {
  // During the start delay: no pass at all.
  long looks = 0;
  EXPECT_TRUE(Run(3, 1000000, [&] { return ++looks > 10; }).empty());
  EXPECT_EQ(rests, 10);

  // Between passes: right after the next rest.
  rests = 0;
  looks = 0;
  EXPECT_EQ(Run(0, 1000000, [&] { return ++looks > 5; }).size(), 1u);
  EXPECT_EQ(rests, 5);

  // Stopped before it began: nothing.
  rests = 0;
  EXPECT_TRUE(Run(0, 1000000, [] { return true; }).empty());
  EXPECT_EQ(rests, 0);
}

TEST_F(TrimmingLoopTest, AClockSetBackDoesNotHoldThePassesUp) {
  const timeval start = Now();
  std::vector<long> passes;
  int looks = 0;
  RunMotionEventsTrimming(
      0, [&] { return ++looks > 20; },
      [&] {
        // An hour back after the first pass, as when the time of day is
        // corrected.
        if (looks == 1) m_clock.Set(start.tv_sec - 3600, 0);
        m_clock.AdvanceMs(kTrimmingRestMs);
      },
      [&] { passes.push_back(static_cast<long>(Now().tv_sec - start.tv_sec)); });
  EXPECT_EQ(passes, (std::vector<long>{0, -3600}));
}

// The real thread body: camera 0 trims at once and ends when its thread is
// asked to.
TEST_F(MotionEventsTrimmingTest, ThreadBodyTrimsAndEndsWhenAsked) {
  Limits(1);
  Event("2011-03-04_04.00.00", {600000});
  Event("2011-03-03_04.00.00", {600000});
  StartCameraThread(0, CameraThreadKind::kTrimming, &TrimMotionEventsFolder);
  // Bounded wait for the other thread's first pass.
  for (int i = 0; i < 500 && Left().size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Left(), std::vector<std::string>{"2011-03-04_04.00.00"});
  EXPECT_TRUE(StopCameraThread(0, CameraThreadKind::kTrimming, std::chrono::milliseconds(2000)));
}

// The camera's stop flag alone ends the thread body, without its thread
// being asked to end.
TEST_F(MotionEventsTrimmingTest, ThreadBodyEndsOnTheCameraStopFlag) {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  StartCameraThread(0, CameraThreadKind::kTrimming, [&](const CameraThreadContext& context) {
    TrimMotionEventsFolder(context);
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
  });
  SetKillThread(0, 1);
  {
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(5), [&] { return ended; }));
  }
  EXPECT_TRUE(StopCameraThread(0, CameraThreadKind::kTrimming, std::chrono::milliseconds(2000)));
  SetKillThread(0, 0);
}

}  // namespace
