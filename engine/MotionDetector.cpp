#include "engine/MotionDetector.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "foundation/CameraSettings.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"
#include "platform/Image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr i32 kBlockSide = 32;
// Motion closer than this to the last notification only restarts the count.
constexpr i32 kNotificationQuietMs = 60001;

// The grey formula exactly as defined: double arithmetic, truncated. The
// build keeps floating-point contraction off (ISO C++ mode), so no fused
// multiply-add changes the rounding.
inline u8 ExactGrey(u32 p0, u32 p1, u32 p2) {
  return static_cast<u8>(static_cast<int>(0.3 * p0 + 0.59 * p1 + 0.11 * p2));
}

// The same value, mostly in integers. With s = 30 p0 + 59 p1 + 11 p2 the
// formula's real value is s / 100; when s is not a multiple of 100 it lies at
// least 0.01 from an integer, far beyond the double rounding error (about
// 1e-13), so truncation gives s / 100. Multiples of 100 are where the double
// sum may fall just below the integer, so those take the exact formula.
inline u8 Grey(u32 p0, u32 p1, u32 p2) {
  const u32 s = 30 * p0 + 59 * p1 + 11 * p2;
  const u32 q = s / 100;
  return s == q * 100 ? ExactGrey(p0, p1, p2) : static_cast<u8>(q);
}

#if defined(__SSE2__)
// Sixteen 4-byte pixels at once. s fits 16 bits (at most 25500); s / 100 is
// (s x 41944) >> 22 for every s up to 25500.
inline void GreySixteen(const u8* pixels, u8* grey) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i weights02 = _mm_set1_epi32((11 << 16) | 30);
  const __m128i weights1 = _mm_set1_epi32(59);
  __m128i sums[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16 * i));
    const __m128i p02 = _mm_and_si128(v, low_bytes);                     // p0 | p2 << 16
    const __m128i p13 = _mm_and_si128(_mm_srli_epi32(v, 8), low_bytes);  // p1 | p3 << 16
    sums[i] = _mm_add_epi32(_mm_madd_epi16(p02, weights02), _mm_madd_epi16(p13, weights1));
  }
  const __m128i s01 = _mm_packs_epi32(sums[0], sums[1]);
  const __m128i s23 = _mm_packs_epi32(sums[2], sums[3]);
  const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(41944));
  const __m128i q01 = _mm_srli_epi16(_mm_mulhi_epu16(s01, reciprocal), 6);
  const __m128i q23 = _mm_srli_epi16(_mm_mulhi_epu16(s23, reciprocal), 6);
  const __m128i hundred = _mm_set1_epi16(100);
  const __m128i whole01 = _mm_cmpeq_epi16(s01, _mm_mullo_epi16(q01, hundred));
  const __m128i whole23 = _mm_cmpeq_epi16(s23, _mm_mullo_epi16(q23, hundred));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(grey), _mm_packus_epi16(q01, q23));
  unsigned whole = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(whole01, whole23)));
  while (whole != 0) {
    const int i = __builtin_ctz(whole);
    whole &= whole - 1;
    grey[i] = ExactGrey(pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2]);
  }
}
#endif

// Sum of count grey values.
inline u32 SumBytes(const u8* grey, i32 count) {
  u32 sum = 0;
  i32 i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= count; i += 16) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + i)), zero));
  }
  sum = static_cast<u32>(_mm_cvtsi128_si32(acc)) +
        static_cast<u32>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < count; ++i) sum += grey[i];
  return sum;
}

// Block columns and rows: the float arithmetic of the definition, which for
// every size the detector accepts equals ceil(side / 32).
inline i32 BlocksAcross(i32 side) { return static_cast<i32>(std::ceil(static_cast<float>(side) * 0.03125f)); }

// The first and last zone (column or row) of a grid of n zones of size z
// that a block spanning [start, start + extent] touches, bounds inclusive.
// False when it touches none.
bool ZoneSpan(i32 start, i32 extent, i32 n, i32 z, i32* first, i32* last) {
  if (z == 0) {
    // Every zone spans [0, 0]: only a block starting at 0 touches them.
    if (start > 0) return false;
    *first = 0;
    *last = n - 1;
    return true;
  }
  // start + extent >= k z and start <= k z + z.
  *last = std::min(n - 1, (start + extent) / z);
  *first = std::max(0, (start + z - 1) / z - 1);
  return *first <= *last;
}

}  // namespace

void ComputeGreyRow(const u8* pixels, i32 count, i32 bytes_per_pixel, u8* grey) {
  i32 i = 0;
#if defined(__SSE2__)
  if (bytes_per_pixel == 4) {
    for (; i + 16 <= count; i += 16) GreySixteen(pixels + 4 * static_cast<size_t>(i), grey + i);
  }
#endif
  for (; i < count; ++i) {
    const u8* p = pixels + static_cast<size_t>(i) * static_cast<size_t>(bytes_per_pixel);
    grey[i] = Grey(p[0], p[1], p[2]);
  }
}

void ComputeBlockMeans(const u8* data, i32 width, i32 height, i32 bytes_per_pixel, u8* means) {
  const i32 across = BlocksAcross(width);
  const i32 down = BlocksAcross(height);
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(bytes_per_pixel);
  std::vector<u8> grey(static_cast<size_t>(width));
  std::vector<u32> sums(static_cast<size_t>(across));
  for (i32 block_row = 0; block_row < down; ++block_row) {
    const i32 y0 = block_row * kBlockSide;
    const i32 block_height = std::min(kBlockSide, height - y0);
    std::fill(sums.begin(), sums.end(), 0u);
    for (i32 y = y0; y < y0 + block_height; ++y) {
      ComputeGreyRow(data + static_cast<size_t>(y) * row_bytes, width, bytes_per_pixel, grey.data());
      for (i32 column = 0; column < across; ++column) {
        const i32 x0 = column * kBlockSide;
        sums[static_cast<size_t>(column)] += SumBytes(grey.data() + x0, std::min(kBlockSide, width - x0));
      }
    }
    for (i32 column = 0; column < across; ++column) {
      const i32 block_width = std::min(kBlockSide, width - column * kBlockSide);
      means[static_cast<size_t>(block_row) * static_cast<size_t>(across) + static_cast<size_t>(column)] =
          static_cast<u8>(sums[static_cast<size_t>(column)] / static_cast<u32>(block_width * block_height));
    }
  }
}

MotionDetectionOptions LoadMotionDetectionOptions(u32 camera) {
  const CameraSettings settings(static_cast<int>(camera));
  MotionDetectionOptions options;
  options.sensitivity = settings.MotionSensitivity;
  options.send_push_notifications = settings.SendMotionDetectionPushNotifications;
  options.notification_threshold = settings.NotificationThreshold;
  options.zone_grid_size = settings.MotionDetectionZoneGridSize;
  // The disabled zones of the first grid of the size in use; none when the
  // user never edited a grid of that size.
  for (const ZoneGrid& grid : settings.MotionDetectionZoneGrids) {
    if (grid.GridSize == options.zone_grid_size) {
      options.disabled_zones = grid.DisabledZones;
      break;
    }
  }
  return options;
}

MotionDetector::MotionDetector() {
  m_last_analysis = Now();
  m_last_notification = m_last_analysis;
  m_last_notification.tv_sec -= 55;
}

bool MotionDetector::IsTimeToAnalyse(i32 wait_ms) const { return ElapsedMs(Now(), m_last_analysis) >= wait_ms; }

bool MotionDetector::BlockCounts(const MotionDetectionOptions& options, const std::vector<i64>& disabled,
                                 i32 width, i32 height, i32 x0, i32 y0, i32 block_width,
                                 i32 block_height) const {
  const i32 n = options.zone_grid_size;
  i32 first_column = 0, last_column = 0, first_row = 0, last_row = 0;
  if (!ZoneSpan(x0, block_width, n, width / n, &first_column, &last_column) ||
      !ZoneSpan(y0, block_height, n, height / n, &first_row, &last_row)) {
    return false;
  }
  // The block counts when some zone it touches is enabled: when the zones it
  // touches outnumber the disabled ones among them.
  const i64 columns = last_column - first_column + 1;
  const i64 touched = columns * (last_row - first_row + 1);
  if (touched > static_cast<i64>(disabled.size())) return true;
  for (i64 row = first_row; row <= last_row; ++row) {
    for (i64 column = first_column; column <= last_column; ++column) {
      if (!std::binary_search(disabled.begin(), disabled.end(), row * n + column)) return true;
    }
  }
  return false;
}

int MotionDetector::Detect(u32 camera, const u8* data, u32 length, i32 width, i32 height, i32 bytes_per_pixel) {
  return Detect(LoadMotionDetectionOptions(camera), data, length, width, height, bytes_per_pixel);
}

int MotionDetector::Detect(const MotionDetectionOptions& options, const u8* data, u32 length,
                           i32 width, i32 height, i32 bytes_per_pixel) {
  if (data == nullptr || width < 1 || height < 1 || width > kMaxImageSide ||
      height > kMaxImageSide || bytes_per_pixel < 3 ||
      static_cast<u64>(width) * static_cast<u64>(height) * static_cast<u64>(bytes_per_pixel) > length) {
    return kNoMotion;
  }
  m_last_analysis = Now();

  const i32 across = BlocksAcross(width);
  const u32 block_count = static_cast<u32>(across * BlocksAcross(height));
  ByteBuffer means(block_count);
  ComputeBlockMeans(data, width, height, bytes_per_pixel, means.Data());

  // A sensitivity outside 0 to 56 still counts as such: a negative one asks
  // for a bigger change than 56, one above 56 for any change at all. The
  // difference is worked out wide so that it never wraps round.
  const i64 threshold = std::clamp<i64>(i64{56} - options.sensitivity, 0, 255);

  bool motion = false;
  if (m_previous_means.Size() != block_count) {
    // A first picture only records its means; a picture of another size is
    // taken as motion.
    motion = m_previous_means.Size() != 0;
  } else {
    std::vector<i64> disabled;
    bool disabled_ready = false;
    const u8* previous = m_previous_means.Data();
    for (u32 i = 0; i < block_count && !motion; ++i) {
      const int d = std::abs(static_cast<int>(previous[i]) - static_cast<int>(means.Data()[i]));
      if (d < threshold || d == 0) continue;
      if (options.zone_grid_size < 1) {
        motion = true;
        break;
      }
      if (!disabled_ready) {
        // Only zone numbers of this grid matter; sorted for lookups.
        const i64 zones = static_cast<i64>(options.zone_grid_size) * options.zone_grid_size;
        for (i32 zone : options.disabled_zones) {
          if (zone >= 0 && zone < zones) disabled.push_back(zone);
        }
        std::sort(disabled.begin(), disabled.end());
        disabled.erase(std::unique(disabled.begin(), disabled.end()), disabled.end());
        disabled_ready = true;
      }
      const i32 x0 = static_cast<i32>(i % static_cast<u32>(across)) * kBlockSide;
      const i32 y0 = static_cast<i32>(i / static_cast<u32>(across)) * kBlockSide;
      motion = BlockCounts(options, disabled, width, height, x0, y0, std::min(kBlockSide, width - x0),
                           std::min(kBlockSide, height - y0));
    }
  }

  int result = kNoMotion;
  if (!motion) {
    m_count = 0;
  } else {
    const timeval now = Now();
    result = kMotion;
    if (!options.send_push_notifications || ElapsedMs(now, m_last_notification) < kNotificationQuietMs) {
      m_count = 0;
    } else {
      if (m_count < INT_MAX) ++m_count;
      Log("incrementing count", 4);
      if (m_count >= options.notification_threshold) {
        m_last_notification = now;
        m_count = 0;
        result = kMotionNotify;
      }
    }
  }
  m_previous_means = std::move(means);
  return result;
}
