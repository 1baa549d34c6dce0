#include "engine/MotionEventsTrimming.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/FrameStore.h"
#include "engine/MotionEvents.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"

namespace {

constexpr u64 kBytesPerMegabyte = 1000000;
// The newest event is spared the frame-count rule while its latest frame is
// less than this many minutes from now (minute against minute): it may still
// be recording.
constexpr long kRecordingMinutes = 2;

// The names of the event folders directly inside root, newest first.
std::vector<std::string> EventFoldersNewestFirst(const std::string& root) {
  std::vector<std::string> names = ListEventFolders(root);
  std::reverse(names.begin(), names.end());
  return names;
}

struct EventTally {
  i32 frames = 0;
  u64 bytes = 0;
  std::string latest_frame;  // greatest frame name seen; "" when none
  bool crossed_limit = false;
};

// The size of the frame named name in the folder open as folder_fd; false
// when it is not a regular file. Opened without following a link and
// without waiting on a pipe.
bool FrameSize(int folder_fd, const char* name, u64& size) {
  const int file = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat info {};
  const bool regular = fstat(file, &info) == 0 && S_ISREG(info.st_mode);
  close(file);
  size = regular ? static_cast<u64>(info.st_size) : 0;
  return regular;
}

// Sizes the frames of one event, adding them to total until it passes
// limit. False when the folder cannot be opened.
bool TallyEvent(const std::string& folder, u64 limit, u64& total, EventTally& tally) {
  DIR* dir = OpenFolderNoFollow(folder);
  if (dir == nullptr) return false;
  const int fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (!IsFrameFileName(entry->d_name)) continue;
    if (tally.latest_frame.empty() || std::strcmp(entry->d_name, tally.latest_frame.c_str()) > 0) {
      tally.latest_frame = entry->d_name;
    }
    u64 size = 0;
    if (!FrameSize(fd, entry->d_name, size)) continue;
    total += size;
    tally.bytes += size;
    ++tally.frames;
    if (total > limit) {
      tally.crossed_limit = true;
      break;
    }
  }
  closedir(dir);
  return true;
}

// Keeps the newest frames of an event that fit in room bytes together and
// removes the older ones, oldest first: frame names are their times. The
// newest frame is kept even when it alone does not fit: the event is still
// being recorded, and an event left without a frame would read as one just
// begun. Returns the bytes kept.
u64 KeepNewestFrames(const std::string& folder, u64 room) {
  DIR* dir = OpenFolderNoFollow(folder);
  if (dir == nullptr) return 0;
  const int fd = dirfd(dir);
  std::vector<std::pair<std::string, u64>> frames;
  while (const dirent* entry = readdir(dir)) {
    u64 size = 0;
    if (IsFrameFileName(entry->d_name) && FrameSize(fd, entry->d_name, size)) frames.emplace_back(entry->d_name, size);
  }
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  u64 kept = 0;
  bool full = false;
  for (const auto& [name, size] : frames) {
    if (!full && (kept + size <= room || name == frames.front().first)) {
      kept += size;
      continue;
    }
    // Nothing older is kept once a frame did not fit: the event keeps an
    // unbroken stretch of its latest pictures.
    full = true;
    unlinkat(fd, name.c_str(), 0);
  }
  closedir(dir);
  return kept;
}

// The local time named by the first six numbers of an event or frame name,
// with its seconds dropped; false when they are not a plausible time.
bool MinuteOfName(const std::string& name, time_t& minute) {
  unsigned n[6];
  if (std::sscanf(name.c_str(), "%u-%u-%u_%u.%u.%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6) return false;
  if (n[0] < 1900 || n[0] > 9999 || n[1] < 1 || n[1] > 12 || n[2] < 1 || n[2] > 31 || n[3] > 23 || n[4] > 59) {
    return false;
  }
  tm local{};
  local.tm_year = static_cast<int>(n[0]) - 1900;
  local.tm_mon = static_cast<int>(n[1]) - 1;
  local.tm_mday = static_cast<int>(n[2]);
  local.tm_hour = static_cast<int>(n[3]);
  local.tm_min = static_cast<int>(n[4]);
  local.tm_sec = 0;
  local.tm_isdst = -1;
  minute = mktime(&local);
  return minute != static_cast<time_t>(-1);
}

time_t MinuteOfNow() {
  const time_t now = WallNow().tv_sec;
  tm local{};
  localtime_r(&now, &local);
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return mktime(&local);
}

// Whether the newest event may still be recording: its latest frame (or,
// with no frame yet, the event's own start) lies in the current minute or
// the one before. Whole times are compared, so an event going on across the
// turn of an hour or a day is spared as well, and one from the same minute
// of another hour is not.
bool MayStillBeRecording(const std::string& event_name, const std::string& latest_frame) {
  time_t minute = 0;
  if (!MinuteOfName(latest_frame.empty() ? event_name : latest_frame, minute)) return false;
  const long minutes_apart = std::labs(static_cast<long>(MinuteOfNow() - minute)) / 60;
  return minutes_apart < kRecordingMinutes;
}

}  // namespace

TrimPassResult TrimMotionEventsPass(u32 camera) {
  Log("Trimming Motion Events Folder", 1);
  TrimPassResult result;
  const std::string root = GetMotionEventsFolder(camera);
  const std::vector<std::string> events = EventFoldersNewestFirst(root);

  const CameraSettings settings(static_cast<int>(camera));
  // A limit of 0 MB or less is what a record without the setting (or a
  // broken one) reads as; it would remove every event, so such a pass
  // keeps the size rule out and applies only the frame-count rule.
  const bool limited = settings.MotionEventsFolderLimit > 0;
  result.limit_bytes = limited ? static_cast<u64>(settings.MotionEventsFolderLimit) * kBytesPerMegabyte : 0;
  const u64 limit = limited ? result.limit_bytes : UINT64_MAX;
  const i32 threshold = settings.MotionEventImageThreshold;

  // Motion that never stops keeps one event recording for good; removed
  // whole, it would lose the newest pictures at every pass.
  const std::string recording = RecordingMotionEvent(camera);

  u64 total = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string folder = root + "/" + events[i];
    // Not always the newest: the clock may have been set back while it
    // records, below the names of events recorded before.
    const bool is_recording = events[i] == recording;
    if (result.crossed_limit) {
      // The limit is used up by newer events: the one being recorded keeps
      // its newest frame alone.
      if (is_recording) {
        total += KeepNewestFrames(folder, 0);
        continue;
      }
      RemoveDirectoryRecursive(folder);
      ++result.removed_events;
      continue;
    }
    EventTally tally;
    const u64 newer_bytes = total;
    if (!TallyEvent(folder, limit, total, tally)) continue;  // kept; tried again next pass
    if (tally.crossed_limit) {
      // Every older event goes. So does this one, unless it is still being
      // recorded: then only its oldest frames go, until the camera is
      // within its limit.
      result.crossed_limit = true;
      if (is_recording) {
        total = newer_bytes + KeepNewestFrames(folder, limit - newer_bytes);
        continue;
      }
      RemoveDirectoryRecursive(folder);
      ++result.removed_events;
      continue;
    }
    // The event being recorded has not all its frames yet.
    if (is_recording || (i == 0 && MayStillBeRecording(events[i], tally.latest_frame))) continue;
    if (tally.frames < threshold) {
      RemoveDirectoryRecursive(folder);
      ++result.removed_events;
      total -= tally.bytes;
    }
  }
  result.total_bytes = total;

  if (result.crossed_limit) {
    Log("Trimming Motion Events Folder - DONE", 1);
  } else {
    char line[128];
    std::snprintf(line, sizeof(line), "Trimming Motion Events Folder - DONE - %llu MB / %llu MB limit",
                  static_cast<unsigned long long>(total / kBytesPerMegabyte),
                  static_cast<unsigned long long>(result.limit_bytes / kBytesPerMegabyte));
    Log(line, 1);
  }
  return result;
}

void RunMotionEventsTrimming(int camera, const std::function<bool()>& should_stop, const std::function<void()>& rest,
                             const std::function<void()>& pass) {
  if (should_stop()) return;
  // The cameras' passes are spread out: camera 3 starts after 45 s.
  const long delay_rests = static_cast<long>(std::max(camera, 0)) * kTrimmingStartStaggerSeconds * 1000 / kTrimmingRestMs;
  for (long i = 0; i < delay_rests; ++i) {
    rest();
    if (should_stop()) return;
  }
  char line[64];
  std::snprintf(line, sizeof(line), "Delay done for camera index %u", static_cast<unsigned>(camera));
  Log(line, 1);

  timeval last = Now();
  last.tv_sec -= 3600;  // the first pass runs at once
  for (;;) {
    const timeval now = Now();
    if (now.tv_sec - last.tv_sec >= kTrimmingPeriodSeconds || now.tv_sec < last.tv_sec) {
      last = now;
      pass();
    }
    rest();
    if (should_stop()) return;
  }
}

void TrimMotionEventsFolder(const CameraThreadContext& context) {
  const int camera = context.Camera();
  // Two steps down: below the camera's connection thread, which takes one.
  LowerThisThreadsPriority(2);
  RunMotionEventsTrimming(
      camera, [&] { return context.ShouldStop() || GetKillThread(camera) == 1; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kTrimmingRestMs)); },
      [camera] { TrimMotionEventsPass(static_cast<u32>(camera)); });
}
