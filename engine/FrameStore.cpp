#include "engine/FrameStore.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/MotionDetector.h"
#include "engine/MotionEvents.h"
#include "foundation/CameraSettings.h"
#include "foundation/MainThreadPosts.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"
#include "platform/ImageOps.h"
#include "platform/JpegCodec.h"
#include "platform/Resources.h"

namespace {

constexpr u32 kFrameRecords = 16;
// Motion frames closer together than this belong to one event.
constexpr i32 kEventGapMs = 30001;
// Recorded motion frames are encoded at this quality.
constexpr float kMotionFrameQuality = 0.5f;
// The offline picture is read whole; it is a small resource.
constexpr std::streamsize kMaxOfflineImageBytes = 8 << 20;

struct JpegCacheEntry {
  u32 width = 0;
  u32 height = 0;
  ByteBuffer jpeg;  // empty: not yet encoded for the current picture
  u64 last_used = 0;
};

struct FrameRecord {
  std::mutex lock;  // guards every field below
  VideoFrame video_frame;
  ByteBuffer jpeg_frame;
  std::vector<JpegCacheEntry> jpeg_cache;
  u64 cache_clock = 0;  // orders the cache entries by last use
  u64 encode_count = 0;
  MotionDetector motion_detector;
  timeval last_motion_time{};
  std::string event_name;
};

std::array<FrameRecord, kFrameRecords>& Records() {
  static std::array<FrameRecord, kFrameRecords> records;
  return records;
}

// The cached JPEG of exactly this size, marked as just used; null when
// there is none (an entry without a JPEG counts as none).
const ByteBuffer* FindCachedJpeg(FrameRecord& record, u32 width, u32 height) {
  for (JpegCacheEntry& entry : record.jpeg_cache) {
    if (entry.width == width && entry.height == height) {
      entry.last_used = ++record.cache_clock;
      return entry.jpeg.Size() > 0 ? &entry.jpeg : nullptr;
    }
  }
  return nullptr;
}

// Empties every size's JPEG; the entries stay, with their use order.
void EmptyJpegCache(FrameRecord& record) {
  for (JpegCacheEntry& entry : record.jpeg_cache) entry.jpeg.Clear();
}

// Stores the JPEG of a size, making room by dropping the size used least
// recently when the cache is full.
void StoreCachedJpeg(FrameRecord& record, u32 width, u32 height, ByteBuffer jpeg) {
  auto found = std::find_if(record.jpeg_cache.begin(), record.jpeg_cache.end(),
                            [&](const JpegCacheEntry& entry) { return entry.width == width && entry.height == height; });
  if (found == record.jpeg_cache.end()) {
    if (record.jpeg_cache.size() >= kMaxCachedJpegSizes) {
      record.jpeg_cache.erase(std::min_element(
          record.jpeg_cache.begin(), record.jpeg_cache.end(),
          [](const JpegCacheEntry& a, const JpegCacheEntry& b) { return a.last_used < b.last_used; }));
    }
    record.jpeg_cache.push_back(JpegCacheEntry{width, height, {}, 0});
    found = std::prev(record.jpeg_cache.end());
  }
  found->jpeg = std::move(jpeg);
  found->last_used = ++record.cache_clock;
}

ByteBuffer ToByteBuffer(const std::vector<u8>& bytes) {
  return bytes.empty() ? ByteBuffer() : ByteBuffer(bytes.data(), static_cast<u32>(bytes.size()));
}

// Local calendar time of a second as "%Y-%m-%d_%H.%M.%S".
std::string EventTimeText(time_t seconds) {
  tm local{};
  localtime_r(&seconds, &local);
  char text[80];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d_%H.%M.%S", &local);
  return std::string(text, length);
}

// Whether a motion frame recorded now joins the camera's current event: its
// last recorded frame is less than 30 s old. Runs under the record's lock.
bool JoinsCurrentEvent(const FrameRecord& record, const timeval& now) {
  return !record.event_name.empty() && ElapsedMs(now, record.last_motion_time) < kEventGapMs;
}

// Writes the analysed bitmap into the camera's current motion event, or
// into a new one when the last recorded frame is 30 s old or more. Runs
// under the record's lock. The gap is measured on the steady clock, the
// names carry the time of day.
void RecordMotionFrame(FrameRecord& record, u32 camera, const Image& bitmap) {
  const timeval now = Now();
  const timeval wall = WallNow();
  const std::string second = EventTimeText(wall.tv_sec);
  if (!JoinsCurrentEvent(record, now)) record.event_name = second;
  char millisecond[8];
  std::snprintf(millisecond, sizeof(millisecond), ".%03u", static_cast<unsigned>(wall.tv_usec / 1000) % 1000u);
  record.last_motion_time = now;
  const std::string folder = GetMotionEventsFolder(camera) + "/" + record.event_name;
  mkdir(folder.c_str(), 0777);  // an existing folder is fine; other failures show at the write
  const std::vector<u8> jpeg = EncodeJpeg(bitmap, kMotionFrameQuality);
  WriteMotionFrame(folder, second + millisecond, jpeg.data(), jpeg.size());
}

}  // namespace

void InitFrameStore() {
  for (FrameRecord& record : Records()) {
    VideoFrame previous;
    {
      std::lock_guard<std::mutex> hold(record.lock);
      record.last_motion_time = timeval{};
      previous = std::move(record.video_frame);
      record.video_frame = VideoFrame();
      record.jpeg_frame.Clear();
      EmptyJpegCache(record);  // no picture, so nothing cached of one either
    }
  }
}

void ResetFrameStoreForTesting() {
  for (FrameRecord& record : Records()) {
    std::lock_guard<std::mutex> hold(record.lock);
    record.video_frame = VideoFrame();
    record.jpeg_frame.Clear();
    record.jpeg_cache.clear();
    record.cache_clock = 0;
    record.encode_count = 0;
    record.motion_detector = MotionDetector();
    record.last_motion_time = timeval{};
    record.event_name.clear();
  }
}

namespace {

// Makes the picture (exactly one of the two) the camera's live picture and
// tells the user interface when the camera is the selected one.
void StorePicture(FrameRecord& record, u32 camera, bool selected, const VideoFrame* video_frame,
                  const ByteBuffer* jpeg) {
  // The cache is emptied under the same hold as the picture changes, so no
  // viewer is served the old picture's JPEG once the new one is stored, nor
  // has what it encoded of the new one thrown away.
  if (video_frame != nullptr) {
    VideoFrame previous;  // released after the lock is left
    {
      std::lock_guard<std::mutex> hold(record.lock);
      previous = std::exchange(record.video_frame, *video_frame);
      EmptyJpegCache(record);
    }
    if (selected) PostReceivedVideoFrame();
  } else {
    {
      std::lock_guard<std::mutex> hold(record.lock);
      record.jpeg_frame = *jpeg;
      EmptyJpegCache(record);
    }
    if (selected) PostReceivedMJPEGFrame(static_cast<int>(camera), *jpeg);
  }
}

}  // namespace

void ProcessFrame(u32 camera, const VideoFrame* video_frame, const ByteBuffer* jpeg) {
  if (camera >= kFrameRecords) return;
  if (video_frame != nullptr && !video_frame->IsValid()) video_frame = nullptr;
  if (video_frame == nullptr && jpeg == nullptr) return;
  if (video_frame != nullptr) jpeg = nullptr;  // one picture a call; a frame wins
  FrameRecord& record = Records()[camera];
  const bool selected = GetSelectedCamera() == static_cast<int>(camera);
  StorePicture(record, camera, selected, video_frame, jpeg);

  const CameraSettings settings(static_cast<int>(camera));
  {
    std::lock_guard<std::mutex> hold(record.lock);
    if (!settings.DetectMotion || !record.motion_detector.IsTimeToAnalyse(settings.MotionDetectionWait)) return;
  }

  const Image bitmap = video_frame != nullptr ? FrameToBitmap(camera, *video_frame) : JpegToBitmap(camera, *jpeg);
  if (!bitmap.IsValid()) return;
  const u32 length = static_cast<u32>(bitmap.Width()) * static_cast<u32>(bitmap.Height()) * 4;

  int result = kNoMotion;
  {
    std::lock_guard<std::mutex> hold(record.lock);
    result = record.motion_detector.Detect(camera, bitmap.Pixels(), length, bitmap.Width(), bitmap.Height(), 4);
    if (result != kNoMotion && settings.RecordMotionEvents) RecordMotionFrame(record, camera, bitmap);
  }
  // The shared state and the user interface are told once the record's lock
  // is left: neither waits on it.
  const bool motion = result != kNoMotion;
  if (selected) PostMotionDetected(motion);
  SetMotionDetected(static_cast<int>(camera), motion ? 1 : 0);
  if (result == kMotionNotify) SetPushNotificationPending(static_cast<int>(camera), 1);
}

void ShowPicture(u32 camera, const ByteBuffer& jpeg) {
  if (camera >= kFrameRecords) return;
  StorePicture(Records()[camera], camera, GetSelectedCamera() == static_cast<int>(camera), nullptr, &jpeg);
}

std::string RecordingMotionEvent(u32 camera) {
  if (camera >= kFrameRecords) return {};
  FrameRecord& record = Records()[camera];
  std::lock_guard<std::mutex> hold(record.lock);
  return JoinsCurrentEvent(record, Now()) ? record.event_name : std::string();
}

ByteBuffer GetFrameJPEG(u32 camera, u32 width, u32 height) {
  if (camera >= kFrameRecords || width == 0 || height == 0) return {};
  FrameRecord& record = Records()[camera];
  std::lock_guard<std::mutex> hold(record.lock);
  if (const ByteBuffer* cached = FindCachedJpeg(record, width, height)) return *cached;

  const bool has_frame = record.video_frame.IsValid();
  if (!has_frame && record.jpeg_frame.Size() == 0) return {};
  i32 source_width = 0, source_height = 0;
  if (has_frame) {
    source_width = record.video_frame.CleanRect().width;
    source_height = record.video_frame.CleanRect().height;
  } else if (!ReadJpegSize(record.jpeg_frame.Data(), record.jpeg_frame.Size(), &source_width, &source_height)) {
    return {};
  }
  // A request larger than the picture in either direction gets the whole
  // picture, never a mix of the two sizes.
  if (static_cast<float>(width) > static_cast<float>(source_width) ||
      static_cast<float>(height) > static_cast<float>(source_height)) {
    width = static_cast<u32>(source_width);
    height = static_cast<u32>(source_height);
    if (const ByteBuffer* cached = FindCachedJpeg(record, width, height)) return *cached;
  }

  Image picture = has_frame ? PixelBufferToCGImage(record.video_frame)
                            : DecodeJpeg(record.jpeg_frame.Data(), record.jpeg_frame.Size());
  if (!picture.IsValid()) return {};
  if (static_cast<double>(source_width) > width || static_cast<double>(source_height) > height) {
    picture = ScaleCGImage(picture, static_cast<i32>(width), static_cast<i32>(height));
    if (!picture.IsValid()) return {};
  }
  const CameraSettings settings(static_cast<int>(camera));
  ByteBuffer jpeg = ToByteBuffer(EncodeJpeg(picture, static_cast<float>(settings.ImageCompressionFactor) / 100.0f));
  if (jpeg.Size() == 0) return {};
  ++record.encode_count;
  StoreCachedJpeg(record, width, height, jpeg);
  return jpeg;
}

void ClearJpegCache(u32 camera) {
  if (camera >= kFrameRecords) return;
  FrameRecord& record = Records()[camera];
  std::lock_guard<std::mutex> hold(record.lock);
  EmptyJpegCache(record);
}

u64 GetJpegEncodeCount(u32 camera) {
  if (camera >= kFrameRecords) return 0;
  FrameRecord& record = Records()[camera];
  std::lock_guard<std::mutex> hold(record.lock);
  return record.encode_count;
}

std::string GetMotionEventsFolder(u32 camera) {
  const CameraSettings settings(static_cast<int>(camera));
  const std::string& identity = settings.Type != 0 ? settings.MJPEGURL : settings.LastVideoID;
  u8 digest[20];
  ComputeSha1(digest, identity.data(), static_cast<u32>(identity.size()));
  const std::string folder = settings.MotionEventsFolder + "/" + ToHexString(digest, 20);
  mkdir(folder.c_str(), 0777);  // the parent exists once the settings are loaded; failures show later
  return folder;
}

ByteBuffer LoadOfflineImage() {
  const std::string path = FindResource("network_camera_offline", "jpg");
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes;
  bytes.reserve(64 << 10);
  char chunk[16 << 10];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (static_cast<std::streamsize>(bytes.size()) > kMaxOfflineImageBytes) return {};
  }
  if (in.bad() || bytes.empty()) return {};
  return ByteBuffer(bytes.data(), static_cast<u32>(bytes.size()));
}

VideoFrame RetainCurrentVideoFrame(u32 camera) {
  if (camera >= kFrameRecords) return {};
  FrameRecord& record = Records()[camera];
  std::lock_guard<std::mutex> hold(record.lock);
  return record.video_frame;
}

Image GetPreviewImageRep(u32 camera) {
  const VideoFrame frame = RetainCurrentVideoFrame(camera);
  return frame.IsValid() ? ConvertImage(frame.CleanImage(), PixelOrder::kRGBX) : Image();
}

Image CropTo4x3(const Image& image) {
  if (!image.IsValid()) return {};
  const i64 width = image.Width(), height = image.Height();
  if (width * 3 == height * 4) return image;
  if (width * 3 > height * 4) {
    // Wider than 4:3: keep round(4h / 3) columns.
    const i64 keep = (4 * height + 1) / 3;
    return image.Crop(PixelRect{static_cast<i32>((width - keep) / 2), 0, static_cast<i32>(keep), image.Height()});
  }
  // Taller: keep round(3w / 4) rows.
  const i64 keep = (3 * width + 2) / 4;
  return image.Crop(PixelRect{0, static_cast<i32>((height - keep) / 2), image.Width(), static_cast<i32>(keep)});
}

Image PixelBufferToCGImage(const VideoFrame& frame) { return CropTo4x3(frame.CleanImage()); }

Image ScaleCGImage(const Image& image, i32 width, i32 height) { return ScaleImage(image, width, height); }

Image FrameToBitmap(u32 /*camera*/, const VideoFrame& frame) {
  const Image picture = PixelBufferToCGImage(frame);
  return picture.IsValid() ? ConvertImage(picture, PixelOrder::kRGBX) : Image();
}

Image JpegToBitmap(u32 /*camera*/, const ByteBuffer& jpeg) {
  return DecodeJpeg(jpeg.Data(), jpeg.Size(), PixelOrder::kRGBX);
}
