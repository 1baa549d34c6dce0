// The desktop program: the Qt application with its status icon (or, where
// the desktop has no status area, its preferences window), run until the
// user quits or the program gets SIGINT or SIGTERM; the cameras are stopped,
// and their threads' work waited for, before it gives the settings file up
// and returns. Started on a settings file that a running copy uses, it has
// that copy bring its window up and returns at once.
#pragma once

#include <string>

#include "app/PanelView.h"

class Dialogs;

// The desktop start's look at the stored cameras before its view loads
// (KeepCameraValuesOfOtherKinds): a value of another kind than a camera
// keeps it as is said on stderr and in an alert through dialogs, once the
// settings file's version is kept beside it, and the start goes on, as it
// does from a file whose "Cameras" is no list. False when that version could
// not be kept: then the start ends after the alert, writing nothing.
bool AlertCameraValuesOfOtherKinds(Dialogs& dialogs);

// True when a window system can be reached: a display is named, or a Qt
// platform was chosen explicitly (QT_QPA_PLATFORM, for example offscreen).
bool CanShowWindows();

// defaults_path: the settings file to use; empty for the usual one. argc and
// argv go to Qt, and what Qt leaves of them to the single-camera view when
// panel asks for that view. Returns the program's exit status.
int RunDesktop(const std::string& defaults_path, int argc, char** argv, PanelKind panel = PanelKind::kCameras);
