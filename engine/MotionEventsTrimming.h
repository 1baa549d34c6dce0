// The housekeeping of a camera's motion-events folder: a thread of its own
// that, every 301 seconds, cuts the folder down to the camera's size limit
// (the newest events are kept, the oldest go) and removes events with fewer
// frames than the camera asks for, sparing the event being recorded and the
// newest event while it may still be recording.
#pragma once

#include <functional>

#include "engine/CameraThreads.h"
#include "foundation/Types.h"

// What one pass found and did.
struct TrimPassResult {
  u64 total_bytes = 0;  // frame bytes counted, less those of short events and of frames removed
  u64 limit_bytes = 0;  // 0 when the camera has no usable limit
  bool crossed_limit = false;
  u32 removed_events = 0;
};

// Cameras start their passes this many seconds apart, by index.
constexpr long kTrimmingStartStaggerSeconds = 15;
// Whole seconds from one pass to the next.
constexpr long kTrimmingPeriodSeconds = 301;
// How long the thread rests between looks at the clock and its stop signal.
constexpr long kTrimmingRestMs = 100;

// One pass over the camera's events folder.
//
// Events (folders named "%Y-%m-%d_%H.%M.%S", not links, not hidden) are
// taken newest first and their frames ("...%S.%03u.jpg" regular files, not
// links, not hidden: a frame still being written has a hidden temporary
// name) are sized and added up. The event whose frames take the total past
// "MotionEventsFolderLimit" megabytes (of 1,000,000 bytes) is removed, and
// every older one with it. The event the camera is still recording is
// never removed whole: it loses its oldest frames only, until the camera is
// within its limit, but keeps at least its newest frame. An event with fewer
// frames than "MotionEventImageThreshold" is removed too and its bytes no
// longer count, except the event being recorded and the newest event while
// its latest frame is from this minute or the one before. Entries that are
// neither events nor frames are left alone.
TrimPassResult TrimMotionEventsPass(u32 camera);

// The trimming thread's loop: waits camera x 15 s (ending early on a stop),
// runs a pass at once, then one whenever 301 whole seconds have passed since
// the last (or the clock has gone back before it), calling rest between
// looks; returns as soon as should_stop reads true after a rest.
void RunMotionEventsTrimming(int camera, const std::function<bool()>& should_stop,
                             const std::function<void()>& rest, const std::function<void()>& pass);

// The body of a camera's trimming thread (CameraThreadKind::kTrimming): the
// loop above at a priority below the connection thread's, resting 100 ms at
// a time, until the thread is asked to end or the camera's stop flag is set.
void TrimMotionEventsFolder(const CameraThreadContext& context);
