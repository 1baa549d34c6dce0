// PanelView: what the application delegate asks of the view inside its
// preferences window, whichever view that is: the multi-camera panel
// (TaviSourceView2) or the single-camera view (TaviSourceView). The
// delegate loads it once at start-up, routes its Start/Stop menu item and
// the window's close to it, and hands it every message the engine posts to
// the main thread. ViewEnvironment is what either view needs of the program
// around it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/Camera.h"
#include "foundation/ByteBuffer.h"
#include "platform/CaptureDevice.h"

class Dialogs;

// Which view the preferences window is built on.
enum class PanelKind {
  kCameras,       // every configured camera (TaviSourceView2)
  kSingleCamera,  // camera 0 alone, with the global account (TaviSourceView)
};

// What the view needs from the program around it; tests give their own.
struct ViewEnvironment {
  Dialogs* dialogs = nullptr;
  // The computer's capture devices, as the device menus offer them.
  std::function<std::vector<CaptureDeviceInfo>()> list_devices;
  // Timers of the engine, served by the event loop; outlive the view.
  EngineTimers* timers = nullptr;
  // The work of each camera's worker threads.
  CameraThreadBodies bodies;
  // Whether a status icon exists to reach the program by once the window is
  // closed; without one the menu-bar notice has nothing to point at.
  bool has_status_item = true;
  PanelKind panel = PanelKind::kCameras;
  // The program's command line, its path first. Only the single-camera
  // view reads it.
  std::vector<std::string> arguments;
};

class PanelView {
 public:
  virtual ~PanelView() = default;

  // Start-up, once: fills the controls from the settings, then starts at
  // once or brings the window up.
  virtual void viewDidLoad() = 0;
  // Start or stop, as the view's Start/Stop button says.
  virtual void onGo() = 0;
  // Whether the cameras run (the button reads "Stop").
  virtual bool IsRunning() const = 0;
  // The window was closed while the program keeps running.
  virtual void ShowMenuBarNotice() = 0;

  // ---- What the engine reports (on the main thread) ----
  virtual void ReceivedVideoFrame() = 0;
  virtual void ReceivedMJPEGFrame(ByteBuffer jpeg) = 0;
  virtual void MotionDetected(bool motion) = 0;
  virtual void SoundDetected(bool sound) = 0;
  virtual void ReceivedMJPEGError(int camera) = 0;
  virtual void UpdateMotionDetectionSettings(int camera) = 0;
  virtual void TurnOffSendPushNotifications(int camera) = 0;
  virtual void EnableSendPushNotifications() = 0;
  virtual void CheckThreadData() = 0;
  virtual void ReceivedPong() = 0;
};
