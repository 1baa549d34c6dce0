// The frame store: for each of the 16 cameras the latest picture (a captured
// frame or a network camera's JPEG), the JPEG encodings of it that viewers
// asked for, by size, the camera's motion detector and the motion event
// being recorded. ProcessFrame is the per-frame pipeline; GetFrameJPEG the
// viewers' side. Each camera's record has a lock of its own; every function
// here may be called from any thread, but never while holding the shared-state
// lock: the camera's settings are read with the record's lock held, so that
// lock always comes first.
#pragma once

#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "platform/Image.h"
#include "platform/VideoFrame.h"

// Sizes whose JPEG a camera keeps at once; asking for another size drops
// the one asked for least recently.
constexpr size_t kMaxCachedJpegSizes = 8;

// Once, before any camera starts: every record without a picture and with
// no motion recorded yet (the next motion frame begins a new event).
void InitFrameStore();

// The per-frame pipeline: stores the picture (exactly one of video_frame and
// jpeg; with neither nothing happens), drops the JPEGs of the previous one,
// tells the user interface when camera is the selected camera, and, when
// the camera's detection wait has passed, runs motion detection, reports
// the result, marks a push notification as due and records the frame into
// the current motion event. Called on the capture threads and on the
// network camera's connection thread.
void ProcessFrame(u32 camera, const VideoFrame* video_frame, const ByteBuffer* jpeg);

// Makes jpeg the camera's live picture, for the previews and the viewers, as
// ProcessFrame does, but with no motion detection, recording or
// notification: for a picture the camera did not take (the offline picture
// of a network camera gone silent), which the detector must neither compare
// nor keep as the picture to compare the next one with.
void ShowPicture(u32 camera, const ByteBuffer& jpeg);

// The name of the motion event the camera is recording: the event its next
// motion frame would join (its last frame is less than 30 s old); empty when
// there is none.
std::string RecordingMotionEvent(u32 camera);

// A JPEG of the camera's current picture at width x height, stretched; the
// picture's full size when either side asked for is larger than it. A
// captured frame is first cut to its 4:3 centre. Encoded once per picture
// and size at the camera's compression; empty when there is no picture, a
// side is 0 or any step fails.
ByteBuffer GetFrameJPEG(u32 camera, u32 width, u32 height);

// Drops the camera's cached JPEGs.
void ClearJpegCache(u32 camera);

// How many JPEGs GetFrameJPEG has encoded for the camera since the program
// started: each is a cache miss.
u64 GetJpegEncodeCount(u32 camera);

// The camera's motion-events folder: its "MotionEventsFolder" followed by
// the SHA-1 (hex) of what the camera shows (a network camera's URL, else
// the capture device's ID). Creates the last level.
std::string GetMotionEventsFolder(u32 camera);

// The bytes of the network camera's offline picture; empty when the
// resource is missing or unreadable.
ByteBuffer LoadOfflineImage();

// For the previews: a new reference to the camera's current captured frame,
// or none.
VideoFrame RetainCurrentVideoFrame(u32 camera);
// A picture of the camera's current captured frame (the whole clean
// rectangle, red first), or none.
Image GetPreviewImageRep(u32 camera);

// The picture's centre in the aspect ratio 4:3, sharing its pixels. The
// crop is whole pixels: its size is the 4:3 size rounded to the nearest
// pixel (853 x 480 gives 640 x 480) and the margins split it evenly, the
// odd pixel going to the right or bottom.
Image CropTo4x3(const Image& image);

// A captured frame's clean rectangle cut to 4:3, sharing its pixels.
Image PixelBufferToCGImage(const VideoFrame& frame);
// The whole picture stretched to exactly width x height.
Image ScaleCGImage(const Image& image, i32 width, i32 height);
// The bitmap that motion detection reads (4 bytes a pixel, red first, rows
// packed): of a captured frame's 4:3 centre, or of a decoded JPEG.
Image FrameToBitmap(u32 camera, const VideoFrame& frame);
Image JpegToBitmap(u32 camera, const ByteBuffer& jpeg);

// Tests only: every record as at program start, built at the current time
// of the installed clock.
void ResetFrameStoreForTesting();
