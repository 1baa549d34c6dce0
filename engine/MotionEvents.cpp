#include "engine/MotionEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "platform/ImageOps.h"
#include "platform/JpegCodec.h"

namespace {

// Sub-folders nested deeper than this are left alone by the removal, which
// keeps one open folder per level.
constexpr int kMaxRemovalDepth = 64;

// The seven numbers of a frame file's name; false when they do not parse.
bool ParseFrameName(const char* name, unsigned n[7]) {
  return std::sscanf(name, "%u-%u-%u_%u.%u.%u.%u.jpg", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6]) == 7;
}

enum class EntryKind { kOther, kFile, kFolder };

// The kind of an entry of an open folder, the entry itself and not what a
// symbolic link points at.
EntryKind KindOf(int folder_fd, const char* name) {
  struct stat info {};
  if (fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
  if (S_ISREG(info.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

// Names of the entries of folder that are of kind and pass accept; false
// when the folder cannot be opened. The folder itself is not followed when
// it is a symbolic link.
template <typename Accept>
bool ListEntries(const std::string& folder, EntryKind kind, Accept accept, std::vector<std::string>& names) {
  DIR* dir = OpenFolderNoFollow(folder);
  if (dir == nullptr) return false;
  const int fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (accept(entry->d_name) && KindOf(fd, entry->d_name) == kind) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

// The frame files of an event in time order (byte order of their names).
std::vector<std::string> FrameList(const std::string& event_folder) {
  std::vector<std::string> frames;
  ListEntries(event_folder, EntryKind::kFile, IsFrameFileName, frames);
  std::sort(frames.begin(), frames.end());
  return frames;
}

std::string EventFolder(u32 camera, const std::string& event_name) {
  return GetMotionEventsFolder(camera) + "/" + event_name;
}

// The path of the request's frame, "" when there is none.
std::string FramePath(u32 camera, const EventFrameRequest& request, std::string* frame_name) {
  if (!IsSafePathComponent(request.event_name)) return {};
  const std::string folder = EventFolder(camera, request.event_name);
  const std::vector<std::string> frames = FrameList(folder);
  // A negative index, taken as unsigned, is past every frame.
  const u32 index = static_cast<u32>(request.frame_index);
  if (index >= frames.size()) return {};
  if (frame_name != nullptr) *frame_name = frames[index];
  return folder + "/" + frames[index];
}

ByteBuffer ToByteBuffer(const std::vector<u8>& bytes) {
  return bytes.empty() ? ByteBuffer() : ByteBuffer(bytes.data(), static_cast<u32>(bytes.size()));
}

// Removes what an open folder holds; the caller removes the folder.
void RemoveContents(int folder_fd, int depth) {
  DIR* dir = fdopendir(folder_fd);
  if (dir == nullptr) {
    close(folder_fd);
    return;
  }
  std::vector<std::string> files, folders;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const EntryKind kind = KindOf(folder_fd, name.c_str());
    if (kind == EntryKind::kFile) files.push_back(name);
    if (kind == EntryKind::kFolder) folders.push_back(name);
  }
  for (const std::string& name : files) unlinkat(folder_fd, name.c_str(), 0);
  for (const std::string& name : folders) {
    if (depth < kMaxRemovalDepth) {
      // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
      const int sub = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) RemoveContents(sub, depth + 1);
    }
    unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
  }
  closedir(dir);
}

std::atomic<u32> g_temporary_counter{0};

}  // namespace

void EventFrameRequest::Clear() {
  event_name.clear();
  frame_index = -1;
  jpeg.Clear();
  timestamp.clear();
}

bool IsEventFolderName(const char* name) {
  unsigned n[6];
  return name[0] != '.' && std::sscanf(name, "%u-%u-%u_%u.%u.%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) == 6;
}

bool IsFrameFileName(const char* name) {
  unsigned n[7];
  return name[0] != '.' && ParseFrameName(name, n);
}

DIR* OpenFolderNoFollow(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) close(fd);
  return dir;
}

std::vector<std::string> ListEventFolders(const std::string& root) {
  std::vector<std::string> names;
  ListEntries(root, EntryKind::kFolder, IsEventFolderName, names);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsSafePathComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void ListMotionEvents(u32 camera, std::vector<MotionEventEntry>& events) {
  const std::string root = GetMotionEventsFolder(camera);
  for (const std::string& name : ListEventFolders(root)) {
    std::vector<std::string> frames;
    ListEntries(root + "/" + name, EntryKind::kFile, IsFrameFileName, frames);
    if (frames.empty()) continue;
    MotionEventEntry entry;
    entry.name = name;
    entry.frame_count = static_cast<u32>(frames.size());
    events.push_back(std::move(entry));
  }
}

ByteBuffer GetEventThumbnail(u32 camera, const std::string& event_name, i32 size) {
  if (!IsSafePathComponent(event_name)) return {};
  const std::string folder = EventFolder(camera, event_name);
  const std::vector<std::string> frames = FrameList(folder);
  if (frames.empty()) return {};
  const Image picture = LoadJpegFile(folder + "/" + frames.front());
  if (!picture.IsValid()) return {};
  return MakeSquareThumbnail(picture, static_cast<float>(size));
}

ByteBuffer MakeSquareThumbnail(const Image& image, float side) {
  if (!image.IsValid() || !(side >= 1.0f)) return {};
  const i32 square = std::min(image.Width(), image.Height());
  // Viewers choose the side: never more than the square the frame has, and
  // never more than a thumbnail needs.
  const i32 pixels = static_cast<i32>(std::min({side, static_cast<float>(square), static_cast<float>(kMaxThumbnailSide)}));
  const PixelRect centre = image.Width() > image.Height()
                               ? PixelRect{(image.Width() - image.Height()) / 2, 0, square, square}
                               : PixelRect{0, (image.Height() - image.Width()) / 2, square, square};
  const Image thumbnail = ScaleImage(image.Crop(centre), pixels, pixels);
  if (!thumbnail.IsValid()) return {};
  return ToByteBuffer(EncodeJpeg(thumbnail, 0.5f));
}

Image LoadEventFrame(u32 camera, EventFrameRequest& request) {
  std::string name;
  const std::string path = FramePath(camera, request, &name);
  if (path.empty()) return {};
  unsigned n[7];
  if (ParseFrameName(name.c_str(), n)) {
    char text[96];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", n[0], n[1], n[2], n[3], n[4], n[5], n[6]);
    request.timestamp = text;
  }
  return LoadJpegFile(path);
}

void GetEventFrame(u32 camera, EventFrameRequest& request, i32 max_width, i32 max_height) {
  Image picture = LoadEventFrame(camera, request);
  if (!picture.IsValid()) return;
  if (static_cast<float>(max_width) <= static_cast<float>(picture.Width()) &&
      static_cast<float>(max_height) <= static_cast<float>(picture.Height())) {
    // Stretched to the size asked for; a size below 1 gives no picture.
    picture = ScaleImage(picture, max_width, max_height);
    if (!picture.IsValid()) return;
  }
  const CameraSettings settings(static_cast<int>(camera));
  const std::vector<u8> jpeg = EncodeJpeg(picture, static_cast<float>(settings.ImageCompressionFactor) / 100.0f);
  if (!jpeg.empty()) request.jpeg = ToByteBuffer(jpeg);
}

void GetEventFrameThumbnail(u32 camera, EventFrameRequest& request, i32 size) {
  const Image picture = LoadEventFrame(camera, request);
  if (picture.IsValid()) request.jpeg = MakeSquareThumbnail(picture, static_cast<float>(size));
}

void DeleteEventFrame(u32 camera, const EventFrameRequest& request) {
  const std::string path = FramePath(camera, request, nullptr);
  if (!path.empty()) unlink(path.c_str());
}

void DeleteMotionEvent(u32 camera, const std::string& event_name) {
  if (IsSafePathComponent(event_name)) RemoveDirectoryRecursive(EventFolder(camera, event_name));
}

void DeleteAllMotionEvents(u32 camera) {
  std::vector<MotionEventEntry> events;
  ListMotionEvents(camera, events);
  for (const MotionEventEntry& event : events) DeleteMotionEvent(camera, event.name);
}

int RemoveDirectoryRecursive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) RemoveContents(fd, 0);
  return rmdir(path.c_str()) == 0 ? 0 : -1;
}

bool WriteMotionFrame(const std::string& folder, const std::string& stem, const u8* jpeg, size_t size) {
  if (jpeg == nullptr || size == 0) return false;
  // Hidden (a leading '.'), so no listing counts it before it is whole;
  // unique within the program, since cameras that show the same source
  // share a folder.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = folder + "/." + stem + "." + std::to_string(g_temporary_counter.fetch_add(1)) + ".tmp";
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(fd, jpeg + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  const bool closed = close(fd) == 0;
  if (done != size || !closed || rename(temporary.c_str(), (folder + "/" + stem + ".jpg").c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
