// The computer's own capture devices (cameras and microphones): listing them
// with IDs that stay the same from one run to the next, finding one by its ID,
// and opening it for a capture session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/Types.h"

enum class CaptureMediaType : u8 { kVideo, kAudio };

struct CaptureDeviceInfo {
  std::string unique_id;  // what the settings store to name the device
  std::string name;       // what the user is shown
  CaptureMediaType type = CaptureMediaType::kVideo;
};

// Every video and every audio source present now, video sources first.
std::vector<CaptureDeviceInfo> ListCaptureDevices();

// Names the test sources that tests add to the device list, for example
// "video:wide:1280x720,audio:tone:44100x2" (30 pictures a second of a moving
// ball; a 440 Hz tone). A ":once" after the size gives one picture or sound
// buffer and then silence. Only tests set it; a user never sees these
// sources. Their IDs are "test:" followed by the name.
inline constexpr const char* kTestCaptureSourcesVariable = "TAVI_TEST_CAPTURE_SOURCES";

struct CaptureDeviceState;  // the back-end's side of a device

class CaptureDevice {
 public:
  // The present device whose unique ID is unique_id; null when there is none.
  static std::unique_ptr<CaptureDevice> WithUniqueId(const std::string& unique_id);
  // The devices of several IDs from one look at the devices present: one
  // entry per ID, null where none is present.
  static std::vector<std::unique_ptr<CaptureDevice>> WithUniqueIds(
      const std::vector<std::string>& unique_ids);
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  const CaptureDeviceInfo& Info() const;
  // The picture size of the device's first format; false when the device
  // names none (an audio device, or a camera that does not say).
  bool FirstFormatPixelSize(i32* width, i32* height) const;

  // Takes hold of the device so that a session can capture from it. False
  // when the device cannot be opened (gone, busy, not permitted).
  bool Open();
  bool IsOpen() const;

 private:
  friend class CaptureSession;  // moves the opened source into its pipeline

  explicit CaptureDevice(std::unique_ptr<CaptureDeviceState> state);
  std::unique_ptr<CaptureDeviceState> p_state;
};
