#include "engine/MotionDetector.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "tests/support/FakeClock.h"

namespace {

// The grey formula as written, for comparison with the detector's fast one.
u8 ReferenceGrey(const u8* p) { return static_cast<u8>(static_cast<int>(0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2])); }

// A packed picture of bytes_per_pixel bytes a pixel, filled with one value.
struct Picture {
  Picture(i32 w, i32 h, u8 value = 0, i32 bpp = 4)
      : width(w), height(h), bytes_per_pixel(bpp), bytes(static_cast<size_t>(w) * h * bpp, value) {}
  void Fill(i32 x, i32 y, i32 w, i32 h, u8 value) {
    for (i32 row = y; row < y + h; ++row) {
      for (i32 col = x; col < x + w; ++col) {
        for (i32 b = 0; b < bytes_per_pixel; ++b) {
          bytes[(static_cast<size_t>(row) * width + col) * bytes_per_pixel + b] = value;
        }
      }
    }
  }
  u32 Length() const { return static_cast<u32>(bytes.size()); }
  i32 width, height, bytes_per_pixel;
  std::vector<u8> bytes;
};

// A 64 x 64 picture whose every pixel has the grey level given.
Picture PictureOfGrey(int level) {
  for (int v = 0; v < 256; ++v) {
    for (int p2 = 0; p2 < 256; ++p2) {
      const u8 pixel[3] = {static_cast<u8>(v), static_cast<u8>(v), static_cast<u8>(p2)};
      if (ReferenceGrey(pixel) != level) continue;
      Picture picture(64, 64);
      for (size_t i = 0; i < picture.bytes.size(); i += 4) {
        picture.bytes[i] = pixel[0];
        picture.bytes[i + 1] = pixel[1];
        picture.bytes[i + 2] = pixel[2];
      }
      return picture;
    }
  }
  ADD_FAILURE() << "no colour of grey " << level;
  return Picture(64, 64);
}

int Analyse(MotionDetector& detector, const MotionDetectionOptions& options, const Picture& picture) {
  return detector.Detect(options, picture.bytes.data(), picture.Length(), picture.width, picture.height,
                         picture.bytes_per_pixel);
}

class MotionDetectorTest : public ::testing::Test {
 protected:
  FakeClock clock{5'000'000, 250'000};
  ScopedClock installed{clock};
};

TEST(GreyTest, MatchesTheDoubleFormulaForEveryColour) {
  // Every (p0, p1, p2) once, through the 4-byte path and, for a slice, the
  // generic one; odd counts exercise the tails after whole groups of pixels.
  std::vector<u8> pixels(65536 * 4);
  std::vector<u8> grey(65536);
  for (int p0 = 0; p0 < 256; ++p0) {
    for (int i = 0; i < 65536; ++i) {
      pixels[i * 4 + 0] = static_cast<u8>(p0);
      pixels[i * 4 + 1] = static_cast<u8>(i >> 8);
      pixels[i * 4 + 2] = static_cast<u8>(i);
      pixels[i * 4 + 3] = static_cast<u8>(i * 7);
    }
    const int count = 65536 - (p0 % 17);
    ComputeGreyRow(pixels.data(), count, 4, grey.data());
    int mismatches = 0;
    for (int i = 0; i < count; ++i) mismatches += grey[i] != ReferenceGrey(&pixels[i * 4]);
    ASSERT_EQ(mismatches, 0) << "p0 = " << p0;
  }
  for (int bpp : {3, 5}) {
    std::vector<u8> packed(static_cast<size_t>(65536) * bpp);
    for (int i = 0; i < 65536; ++i) {
      packed[i * bpp + 0] = static_cast<u8>(i * 13);
      packed[i * bpp + 1] = static_cast<u8>(i >> 8);
      packed[i * bpp + 2] = static_cast<u8>(i);
    }
    ComputeGreyRow(packed.data(), 65536, bpp, grey.data());
    for (int i = 0; i < 65536; ++i) ASSERT_EQ(grey[i], ReferenceGrey(&packed[i * bpp])) << bpp << " " << i;
  }
}

TEST(GreyTest, BlockMeansCoverEdgeBlocks) {
  struct Case {
    i32 width, height, bpp, across, down;
  };
  std::mt19937 random(7);
  for (const Case& c : {Case{100, 100, 4, 4, 4}, Case{640, 480, 4, 20, 15}, Case{33, 31, 3, 2, 1},
                        Case{1, 1, 4, 1, 1}, Case{853, 480, 4, 27, 15}}) {
    Picture picture(c.width, c.height, 0, c.bpp);
    for (u8& b : picture.bytes) b = static_cast<u8>(random());
    std::vector<u8> means(static_cast<size_t>(c.across) * c.down);
    ComputeBlockMeans(picture.bytes.data(), c.width, c.height, c.bpp, means.data());
    for (i32 by = 0; by < c.down; ++by) {
      for (i32 bx = 0; bx < c.across; ++bx) {
        const i32 w = std::min(32, c.width - bx * 32), h = std::min(32, c.height - by * 32);
        u32 sum = 0;
        for (i32 y = by * 32; y < by * 32 + h; ++y) {
          for (i32 x = bx * 32; x < bx * 32 + w; ++x) {
            sum += ReferenceGrey(&picture.bytes[(static_cast<size_t>(y) * c.width + x) * c.bpp]);
          }
        }
        ASSERT_EQ(means[by * c.across + bx], sum / static_cast<u32>(w * h))
            << c.width << "x" << c.height << " block " << bx << "," << by;
      }
    }
  }
  // In a 100 x 100 picture the last column of blocks is 4 pixels wide: a
  // white strip of 4 pixels there makes that block's mean white.
  Picture strip(100, 100);
  strip.Fill(96, 0, 4, 100, 255);
  std::vector<u8> means(16);
  ComputeBlockMeans(strip.bytes.data(), 100, 100, 4, means.data());
  EXPECT_EQ(means[3], 255);
  EXPECT_EQ(means[15], 255);
  EXPECT_EQ(means[2], 0);
}

TEST_F(MotionDetectorTest, MovingSquareIsMotionAndAStillPictureIsNot) {
  MotionDetector detector;
  const MotionDetectionOptions options;  // sensitivity 32: a change of 24
  Picture first(640, 480, 40);
  first.Fill(100, 100, 64, 64, 220);
  Picture moved(640, 480, 40);
  moved.Fill(300, 200, 64, 64, 220);

  EXPECT_EQ(Analyse(detector, options, first), kNoMotion);  // only records
  EXPECT_EQ(detector.PreviousMeans().Size(), 20u * 15u);
  EXPECT_EQ(Analyse(detector, options, first), kNoMotion);
  EXPECT_EQ(Analyse(detector, options, moved), kMotion);
  EXPECT_EQ(Analyse(detector, options, moved), kNoMotion);

  // Another size is motion even when nothing moved.
  EXPECT_EQ(Analyse(detector, options, Picture(320, 240, 40)), kMotion);
  EXPECT_EQ(detector.PreviousMeans().Size(), 10u * 8u);
}

TEST_F(MotionDetectorTest, SensitivitySetsTheThreshold) {
  // Uniform pictures whose grey levels differ by d; the threshold is
  // 56 - sensitivity, kept within 0 to 255 rather than wrapped round.
  struct Case {
    i32 sensitivity;
    int d;
    bool motion;
  };
  for (const Case& c : {Case{32, 24, true}, Case{32, 23, false}, Case{56, 1, true}, Case{56, 0, false},
                        Case{0, 56, true}, Case{0, 55, false}, Case{57, 1, true}, Case{1000, 1, true},
                        Case{-10, 66, true}, Case{-10, 65, false}, Case{-40, 96, true}, Case{-40, 95, false},
                        Case{-300, 155, false}, Case{std::numeric_limits<i32>::min(), 155, false}}) {
    MotionDetector detector;
    MotionDetectionOptions options;
    options.sensitivity = c.sensitivity;
    const Picture a = PictureOfGrey(100);
    const Picture b = PictureOfGrey(100 + c.d);
    EXPECT_EQ(Analyse(detector, options, a), kNoMotion);
    EXPECT_EQ(Analyse(detector, options, b), c.motion ? kMotion : kNoMotion)
        << "sensitivity " << c.sensitivity << ", d " << c.d;
  }
}

TEST_F(MotionDetectorTest, ZonesLimitDetection) {
  // 256 x 256 with a 2 x 2 grid: zones of 128 x 128, blocks of 32. A block
  // touching a zone's edge counts for that zone too.
  struct Case {
    i32 grid;
    std::vector<i32> disabled;
    i32 block_x, block_y;
    bool motion;
  };
  const std::vector<Case> cases = {
      {2, {}, 0, 0, true},
      {2, {0}, 0, 0, false},
      {2, {1, 2, 3}, 0, 0, true},
      {2, {0}, 96, 0, true},  // touches zone 1 at x = 128
      {2, {0, 1}, 96, 0, false},
      {2, {3}, 224, 224, false},
      {2, {0, 1, 2}, 224, 224, true},
      {2, {-1, 4, 99}, 224, 224, true},  // numbers outside the grid disable nothing
      {0, {0, 1, 2, 3}, 0, 0, true},     // zones off
      {-2, {0, 1, 2, 3}, 0, 0, true},
      {300, {}, 64, 0, false},           // zones of width 0 only reach blocks at x = 0
      {300, {}, 0, 64, false},
      {300, {}, 0, 0, true},
  };
  for (const Case& c : cases) {
    MotionDetector detector;
    MotionDetectionOptions options;
    options.zone_grid_size = c.grid;
    options.disabled_zones = c.disabled;
    Picture still(256, 256, 50);
    Picture changed = still;
    changed.Fill(c.block_x, c.block_y, 32, 32, 200);
    Analyse(detector, options, still);
    EXPECT_EQ(Analyse(detector, options, changed), c.motion ? kMotion : kNoMotion)
        << "grid " << c.grid << " block " << c.block_x << "," << c.block_y;
  }

  // Every zone disabled: nothing is motion, even a whole new picture.
  MotionDetector detector;
  MotionDetectionOptions options;
  options.zone_grid_size = 2;
  options.disabled_zones = {3, 2, 1, 0, 2};
  Analyse(detector, options, Picture(256, 256, 10));
  EXPECT_EQ(Analyse(detector, options, Picture(256, 256, 250)), kNoMotion);
}

TEST_F(MotionDetectorTest, ZoneEdgesOn640x480) {
  // Grid 3: zones of 213 x 160; the block at x = 608 belongs to column 2
  // only. Grid 5: zones of 128 x 96; the block at x = 128 belongs to columns
  // 0 and 1. Enabled: only the zone given.
  struct Case {
    i32 grid, block_x, enabled_zone;
    bool motion;
  };
  for (const Case& c : {Case{3, 608, 2, true}, Case{3, 608, 1, false}, Case{5, 128, 0, true},
                        Case{5, 128, 1, true}, Case{5, 128, 2, false}}) {
    MotionDetector detector;
    MotionDetectionOptions options;
    options.zone_grid_size = c.grid;
    for (i32 z = 0; z < c.grid * c.grid; ++z) {
      if (z != c.enabled_zone) options.disabled_zones.push_back(z);
    }
    Picture still(640, 480, 30);
    Picture changed = still;
    changed.Fill(c.block_x, 0, 32, 32, 230);
    Analyse(detector, options, still);
    EXPECT_EQ(Analyse(detector, options, changed), c.motion ? kMotion : kNoMotion)
        << "grid " << c.grid << " zone " << c.enabled_zone;
  }
}

// Whether a changed block counts, read straight from its definition: some
// enabled zone overlaps it, every bound inclusive.
bool ReferenceCounts(i32 n, const std::vector<i32>& disabled, i32 width, i32 height, i32 x0, i32 y0) {
  const i32 bw = std::min(32, width - x0), bh = std::min(32, height - y0);
  const i32 zw = width / n, zh = height / n;
  for (i32 z = 0; z < n * n; ++z) {
    if (std::find(disabled.begin(), disabled.end(), z) != disabled.end()) continue;
    const i32 column = z % n, row = z / n;
    if (x0 + bw >= column * zw && x0 <= column * zw + zw && y0 + bh >= row * zh && y0 <= row * zh + zh) {
      return true;
    }
  }
  return false;
}

TEST_F(MotionDetectorTest, ZonesAgreeWithTheirDefinitionOnRandomLayouts) {
  std::mt19937 random(2024);
  for (int trial = 0; trial < 400; ++trial) {
    const i32 width = 40 + static_cast<i32>(random() % 300);
    const i32 height = 40 + static_cast<i32>(random() % 300);
    const i32 n = 1 + static_cast<i32>(random() % 8);
    MotionDetectionOptions options;
    options.zone_grid_size = n;
    for (i32 z = 0; z < n * n; ++z) {
      if (random() % 3 != 0) options.disabled_zones.push_back(z);
    }
    const i32 across = (width + 31) / 32, down = (height + 31) / 32;
    const i32 x0 = static_cast<i32>(random() % across) * 32, y0 = static_cast<i32>(random() % down) * 32;
    Picture still(width, height, 20);
    Picture changed = still;
    changed.Fill(x0, y0, std::min(32, width - x0), std::min(32, height - y0), 240);
    MotionDetector detector;
    Analyse(detector, options, still);
    const bool expected = ReferenceCounts(n, options.disabled_zones, width, height, x0, y0);
    ASSERT_EQ(Analyse(detector, options, changed), expected ? kMotion : kNoMotion)
        << width << "x" << height << " grid " << n << " block " << x0 << "," << y0;
  }
}

TEST_F(MotionDetectorTest, PushNotificationsArePaced) {
  const Picture dark(64, 64, 20), light(64, 64, 200);
  struct Step {
    long advance_ms;
    bool moving;
    int expected;
  };
  struct Case {
    const char* name;
    bool push;
    i32 threshold;
    std::vector<Step> steps;
  };
  // The detector is built at time 0: its last notification counts as 55 s
  // earlier. The first picture only records.
  const std::vector<Case> cases = {
      {"threshold 1", true, 1,
       {{0, false, kNoMotion},
        {1000, true, kMotion},         // 56 s after the last notification
        {4000, true, kMotion},         // 60.000 s
        {1, true, kMotionNotify},      // 60.001 s
        {59000, true, kMotion},        // 59 s after that one
        {1001, true, kMotionNotify}}},
      {"threshold 3", true, 3,
       {{0, false, kNoMotion},
        {6000, true, kMotion},
        {500, true, kMotion},
        {500, false, kNoMotion},       // a still picture starts the run again
        {500, true, kMotion},
        {500, true, kMotion},
        {500, true, kMotionNotify},
        {500, true, kMotion}}},
      {"quiet period restarts the count", true, 2,
       {{0, false, kNoMotion},
        {4000, true, kMotion},         // inside the quiet period: count stays 0
        {2000, true, kMotion},         // count 1
        {500, true, kMotionNotify}}},
      {"switched off", false, 1,
       {{0, false, kNoMotion}, {61000, true, kMotion}, {61000, true, kMotion}}},
  };
  for (const Case& c : cases) {
    clock.Set(5'000'000, 250'000);
    MotionDetector detector;
    MotionDetectionOptions options;
    options.send_push_notifications = c.push;
    options.notification_threshold = c.threshold;
    bool lit = false;
    int index = 0;
    for (const Step& step : c.steps) {
      clock.AdvanceMs(step.advance_ms);
      if (step.moving) lit = !lit;
      EXPECT_EQ(Analyse(detector, options, lit ? light : dark), step.expected) << c.name << ", step " << index;
      ++index;
    }
  }
}

TEST_F(MotionDetectorTest, RefusesPicturesThatDoNotMatchTheirLength) {
  MotionDetector detector;
  const MotionDetectionOptions options;
  const Picture first(64, 64, 10), moved(64, 64, 200);
  EXPECT_EQ(Analyse(detector, options, first), kNoMotion);
  const ByteBuffer means = detector.PreviousMeans();
  clock.AdvanceMs(1000);

  struct Case {
    const u8* data;
    u32 length;
    i32 width, height, bpp;
  };
  const u8* data = moved.bytes.data();
  for (const Case& c : {Case{data, moved.Length() - 1, 64, 64, 4}, Case{data, moved.Length(), 65, 64, 4},
                        Case{data, moved.Length(), 64, 64, 5}, Case{data, moved.Length(), 64, 64, 2},
                        Case{data, moved.Length(), 0, 64, 4}, Case{data, moved.Length(), 64, -1, 4},
                        Case{nullptr, moved.Length(), 64, 64, 4},
                        Case{data, moved.Length(), 2147483647, 2147483647, 4}}) {
    EXPECT_EQ(detector.Detect(options, c.data, c.length, c.width, c.height, c.bpp), kNoMotion);
  }
  // Nothing changed: the analysis time, and the means that the next picture
  // is compared with.
  EXPECT_EQ(detector.PreviousMeans(), means);
  EXPECT_TRUE(detector.IsTimeToAnalyse(1000));
  EXPECT_EQ(Analyse(detector, options, moved), kMotion);
  // A longer buffer than needed is fine: the rows are read from its start.
  std::vector<u8> longer = first.bytes;
  longer.resize(longer.size() + 100, 255);
  EXPECT_EQ(detector.Detect(options, longer.data(), static_cast<u32>(longer.size()), 64, 64, 4), kMotion);
}

TEST_F(MotionDetectorTest, AnalysesAreSpacedByTheWait) {
  MotionDetector detector;
  clock.AdvanceMs(499);
  EXPECT_FALSE(detector.IsTimeToAnalyse(500));
  EXPECT_TRUE(detector.IsTimeToAnalyse(0));
  EXPECT_TRUE(detector.IsTimeToAnalyse(-5));
  clock.AdvanceMs(1);
  EXPECT_TRUE(detector.IsTimeToAnalyse(500));
  Analyse(detector, MotionDetectionOptions(), Picture(32, 32));
  EXPECT_FALSE(detector.IsTimeToAnalyse(500));
  clock.AdvanceMs(500);
  EXPECT_TRUE(detector.IsTimeToAnalyse(500));
}

}  // namespace
