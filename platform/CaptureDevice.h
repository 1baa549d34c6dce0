// The computer's own capture devices (cameras and microphones): listing them
// with IDs that stay the same from one run to the next, finding one by its ID,
// and opening it for a capture session.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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
// The sources as last listed, in the same order, without asking the
// back-ends again unless they were never asked: what a message about a
// device that is not there names, at no cost.
std::vector<CaptureDeviceInfo> KnownCaptureDevices();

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
  // entry per ID, null where none is present. The devices known from before
  // are looked at again only when they may have changed, or when an ID is
  // missing that was not looked for since the last reported change.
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

// While it lives, stands in for the back-ends that list the computer's
// devices, so that tests can count the probes and report changes. Each probe
// finds the devices set here (listed only: they cannot be opened); the test
// sources are listed as ever. What was known of the devices is forgotten
// when it starts and when it ends.
class ScriptedCaptureDevices {
 public:
  // watching: changes are reported (ReportChange), as a back-end that
  // watches its devices does; otherwise every look probes.
  explicit ScriptedCaptureDevices(bool watching = true);
  ~ScriptedCaptureDevices();
  ScriptedCaptureDevices(const ScriptedCaptureDevices&) = delete;
  ScriptedCaptureDevices& operator=(const ScriptedCaptureDevices&) = delete;

  void SetDevices(std::vector<CaptureDeviceInfo> devices);
  // A device added, removed or changed, as a watching back-end tells of it.
  void ReportChange();
  // How many times the devices were probed.
  int Probes() const;

  // The device list's side.
  bool Watching() const;
  u64 Changes() const;
  std::vector<CaptureDeviceInfo> Probe();

 private:
  const bool m_watching;
  std::atomic<u64> m_changes{0};
  std::atomic<int> m_probes{0};
  std::mutex m_lock;  // guards the devices
  std::vector<CaptureDeviceInfo> m_devices;
};
