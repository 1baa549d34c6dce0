// Motion detection of one camera: reduces each analysed picture to the mean
// grey level of its 32 x 32 pixel blocks, compares them with the previous
// picture's, limited to the zones the user enabled, and paces push
// notifications (at most one a minute, after a run of pictures with motion).
#pragma once

#include <sys/time.h>

#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

// What an analysis reads of the camera's settings.
struct MotionDetectionOptions {
  i32 sensitivity = 32;                // 0 (least) to 56 (most sensitive)
  bool send_push_notifications = false;
  i32 notification_threshold = 1;      // pictures with motion in a row
  i32 zone_grid_size = -2;             // zones apply when 1 or more
  std::vector<i32> disabled_zones;     // of the grid of that size
};

// The options of a camera, from its stored settings.
MotionDetectionOptions LoadMotionDetectionOptions(u32 camera);

// Results of MotionDetector::Detect.
enum MotionResult : int {
  kNoMotion = 0,
  kMotion = 1,
  kMotionNotify = 2,  // motion, and a push notification is now due
};

class MotionDetector {
 public:
  // The first notification may come 5 s after construction: the last one is
  // taken to have been 55 s ago.
  MotionDetector();

  // True when wait_ms or more have passed since the last analysis (a wait of
  // 0 or less is always true).
  bool IsTimeToAnalyse(i32 wait_ms) const;

  // Analyses a picture of width x height pixels of bytes_per_pixel bytes
  // each (3 or more; the first three bytes are weighted 0.3, 0.59, 0.11),
  // rows packed, with the camera's settings. Returns a MotionResult. A
  // picture whose length is short of width x height x bytes_per_pixel, or
  // that is larger than any picture of the system, is refused with
  // kNoMotion and changes nothing.
  int Detect(u32 camera, const u8* data, u32 length, i32 width, i32 height, i32 bytes_per_pixel);
  // The same with the options given.
  int Detect(const MotionDetectionOptions& options, const u8* data, u32 length, i32 width,
             i32 height, i32 bytes_per_pixel);

  // One byte per block, row by row, of the last analysed picture; empty
  // before the first analysis.
  const ByteBuffer& PreviousMeans() const { return m_previous_means; }

 private:
  bool BlockCounts(const MotionDetectionOptions& options, const std::vector<i64>& disabled,
                   i32 width, i32 height, i32 x0, i32 y0, i32 block_width,
                   i32 block_height) const;

  ByteBuffer m_previous_means;
  timeval m_last_analysis{};
  timeval m_last_notification{};
  i32 m_count = 0;
};

// The grey level of count pixels of bytes_per_pixel bytes each:
// (u8)(int)(0.3 x p0 + 0.59 x p1 + 0.11 x p2) in double arithmetic, where
// p0, p1 and p2 are a pixel's first three bytes in memory order.
void ComputeGreyRow(const u8* pixels, i32 count, i32 bytes_per_pixel, u8* grey);

// The mean grey level of every 32 x 32 block, row by row: ceil(width / 32)
// x ceil(height / 32) bytes. The last column and row of blocks may be
// narrower. The caller has checked the sizes.
void ComputeBlockMeans(const u8* data, i32 width, i32 height, i32 bytes_per_pixel, u8* means);
