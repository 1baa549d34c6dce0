// A capture session: pictures from one camera as BGRX frames of a chosen size
// and sound from one microphone as interleaved signed 16-bit samples, handed
// to a receiver on the capture back-end's own threads.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/Types.h"
#include "platform/CaptureDevice.h"
#include "platform/VideoFrame.h"

// Format flags of captured sound: signed integer samples, packed, and
// big-endian ones flagged as such.
inline constexpr u32 kAudioFormatFlagIsBigEndian = 2;
inline constexpr u32 kAudioFormatFlagIsSignedInteger = 4;
inline constexpr u32 kAudioFormatFlagIsPacked = 8;

// The format flags of captured sound, whose samples come in the host's byte
// order: signed and packed, and big-endian on a big-endian host.
constexpr u32 CapturedAudioFormatFlags(bool big_endian_host) {
  return kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
         (big_endian_host ? kAudioFormatFlagIsBigEndian : 0);
}

// The format of a buffer of captured sound, in the fields a media packet keeps.
struct CapturedAudioFormat {
  u32 sample_rate = 0;
  u8 channels = 0;
  u8 bits_per_channel = 0;
  u32 frames_per_packet = 0;
  u32 format_flags = 0;
  u32 bytes_per_packet = 0;
  u32 bytes_per_frame = 0;
};

// Called on the back-end's threads: video and sound may arrive at the same
// time on different threads. No call is made once StopRunning has returned.
class CaptureReceiver {
 public:
  virtual ~CaptureReceiver() = default;
  // A frame of BGRX rows; a copy of it keeps the pixels after the call.
  // timestamp_ns is its capture time on the session's clock, -1 when unknown.
  virtual void OnVideoFrame(const VideoFrame& frame, i64 timestamp_ns) = 0;
  virtual void OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) = 0;
};

struct VideoOutputSettings {
  i32 width = 640;  // every frame is scaled to exactly this size
  i32 height = 480;
  // No two frames closer than 1/max_frames_per_second s; 0: every frame.
  u32 max_frames_per_second = 0;
  bool drop_late_frames = true;   // a frame that waits for a busy receiver is dropped
};

struct CaptureSessionState;

// How many sessions' pipelines GStreamer has not freed yet: a session's
// pipeline goes with the session, so this counts the sessions alive unless
// something still holds a pipeline. For tests and diagnostics.
size_t LiveCapturePipelines();

class CaptureSession {
 public:
  explicit CaptureSession(CaptureReceiver& receiver);
  ~CaptureSession();  // stops the session first
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Inputs take an opened device of their kind; one of each at most. The
  // session keeps what it needs of the device, which may go away after this.
  bool AddVideoInput(CaptureDevice& device);
  bool AddAudioInput(CaptureDevice& device);
  // False when the back-end lacks what the output needs or the size is not
  // usable.
  bool AddVideoOutput(const VideoOutputSettings& settings);
  bool AddAudioOutput();

  // Captures from each input that has an output of its kind. A session with
  // no such pair runs and delivers nothing. False when the capture cannot
  // start.
  bool StartRunning();
  // Returns once no callback runs and none will come.
  void StopRunning();
  bool IsRunning() const;

 private:
  std::unique_ptr<CaptureSessionState> p_state;
};
