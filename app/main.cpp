// Entry point of TaviSource: the desktop program, or with --headless the
// engine alone. --single-camera builds the window on the single-camera
// view, which reads the rest of the command line itself (device numbers and
// the account); otherwise an unknown argument is an error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/DesktopApp.h"
#include "app/Headless.h"
#include "foundation/Utilities.h"

namespace {

void Usage() {
  PrintLine("usage: tavisource [--defaults PATH]");
  PrintLine("       tavisource --single-camera [--defaults PATH] [-v=VIDEO] [-a=AUDIO] [-u=E-MAIL] [-p=PASSWORD]");
  PrintLine("       tavisource --headless [--defaults PATH]");
  PrintLine("       tavisource --version");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool single_camera = false;
  std::string defaults_path;
  bool defaults_given = false;
  std::string unknown;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--headless") {
      headless = true;
    } else if (argument == "--single-camera") {
      single_camera = true;
    } else if (argument == "--defaults") {
      defaults_given = true;
      defaults_path = i + 1 < argc ? argv[++i] : "";
    } else if (argument.rfind("--defaults=", 0) == 0) {
      defaults_given = true;
      defaults_path = argument.substr(std::strlen("--defaults="));
    } else if (argument == "--version") {
      std::printf("TaviSource %s\n", GetBundleVersion().c_str());
      return 0;
    } else if (unknown.empty()) {
      unknown = argument;
    }
  }
  // A settings file asked for but not named must not fall back to the
  // usual one: Start would store into the user's own settings.
  if (defaults_given && defaults_path.empty()) {
    PrintLine("tavisource: --defaults needs the path of a settings file");
    Usage();
    return 2;
  }
  // The single-camera view takes what it knows of the rest and leaves the
  // others alone.
  if (!unknown.empty() && (headless || !single_camera)) {
    PrintLine(("tavisource: unknown argument " + unknown).c_str());
    Usage();
    return 2;
  }
  if (headless) return RunHeadless(defaults_path);
  if (!CanShowWindows()) {
    PrintLine("TaviSource: no display found. To run the cameras without the desktop interface, use:");
    PrintLine("    tavisource --headless [--defaults PATH]");
    return 1;
  }
  return RunDesktop(defaults_path, argc, argv, single_camera ? PanelKind::kSingleCamera : PanelKind::kCameras);
}
