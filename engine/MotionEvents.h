// The motion events kept on disk: under each camera's motion-events folder,
// one folder per event named by the local time of its first frame
// ("%Y-%m-%d_%H.%M.%S") holding one JPEG per recorded frame (the same with
// ".%03u" of the millisecond and ".jpg"). Viewers list, read, and delete
// events and frames through these operations; every call reads the disk
// afresh. Names that viewers send are refused when they could leave the
// camera's folder.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "platform/Image.h"

struct MotionEventEntry {
  std::string name;
  u32 frame_count = 0;
  ByteBuffer data;  // left empty by the store
};

// A viewer's request for one frame of an event; the store fills jpeg and
// timestamp ("%04u-%02u-%02u %02u:%02u:%02u.%03u").
struct EventFrameRequest {
  std::string event_name;
  i32 frame_index = -1;  // 0 is the oldest frame; -1 none
  ByteBuffer jpeg;
  std::string timestamp;

  void Clear();
};

// Thumbnails are never larger than this a side, nor than the frame's own
// square.
constexpr i32 kMaxThumbnailSide = 1024;

// True for the name of an event folder, and of a frame file inside one:
// the numbers of the patterns above, and never a hidden name.
bool IsEventFolderName(const char* name);
bool IsFrameFileName(const char* name);
// Opens a folder of the events tree to read its entries, never through a
// symbolic link; null when it cannot be opened. dirfd() gives its descriptor
// for calls relative to it; closedir() closes both.
DIR* OpenFolderNoFollow(const std::string& folder);
// The names of the event folders directly inside root, in name order, which
// is time order. Links are not events, even when they point at a folder;
// none when root cannot be opened or is itself a link.
std::vector<std::string> ListEventFolders(const std::string& root);

// True for a name that can stand as one path component inside a folder:
// not empty, not "." or "..", and holding no '/' or NUL.
bool IsSafePathComponent(const std::string& name);

// Appends one entry per event folder holding at least one frame, in name
// order, with its number of frames.
void ListMotionEvents(u32 camera, std::vector<MotionEventEntry>& events);
// The square thumbnail (side size) of the event's oldest frame; empty when
// there is none or it is not a picture.
ByteBuffer GetEventThumbnail(u32 camera, const std::string& event_name, i32 size);
// The centred square of the picture, scaled to side x side (side bounded as
// above) and encoded at quality 0.5; empty on failure or a side below 1.
ByteBuffer MakeSquareThumbnail(const Image& image, float side);
// The picture of the request's frame, setting its timestamp; none when the
// event or frame does not exist or is not a picture.
Image LoadEventFrame(u32 camera, EventFrameRequest& request);
// Fills the request's JPEG with its frame stretched to max_width x
// max_height, or at its own size when that is smaller in either direction,
// at the camera's compression; leaves the JPEG as it was when the frame
// cannot be loaded.
void GetEventFrame(u32 camera, EventFrameRequest& request, i32 max_width, i32 max_height);
// Fills the request's JPEG with its frame's square thumbnail.
void GetEventFrameThumbnail(u32 camera, EventFrameRequest& request, i32 size);
// Removes the request's frame; nothing when there is no such frame.
void DeleteEventFrame(u32 camera, const EventFrameRequest& request);
// Removes the event's folder with everything in it.
void DeleteMotionEvent(u32 camera, const std::string& event_name);
// Removes every listed event (folders without frames stay).
void DeleteAllMotionEvents(u32 camera);

// Removes the directory's regular files and sub-directories, then the
// directory: 0 on success, -1 on failure (something was left in it).
// Symbolic links are never followed: a link is left in place, and a path
// that is itself a link is not removed.
int RemoveDirectoryRecursive(const std::string& path);

// Writes one recorded frame as folder/stem.jpg, whole or not at all: the
// bytes go to a hidden temporary file that is renamed into place. False
// (and nothing left behind) when any step fails.
bool WriteMotionFrame(const std::string& folder, const std::string& stem, const u8* jpeg, size_t size);
