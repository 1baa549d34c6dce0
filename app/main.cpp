// Entry point of TaviSource: the desktop program, or with --headless the
// engine alone. --single-camera builds the window on the single-camera
// view, which reads the rest of the command line itself (device numbers and
// the account); otherwise an unknown argument is an error. --help (or -h)
// and --version answer on stdout and do nothing else.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/DesktopApp.h"
#include "app/Headless.h"
#include "foundation/Utilities.h"

namespace {

// The usage, for --help on stdout and after a wrong argument on stderr.
void Usage(std::FILE* out) {
  std::fputs(
      "usage: tavisource [--defaults PATH]\n"
      "       tavisource --single-camera [--defaults PATH] [-v=VIDEO] [-a=AUDIO] [-u=E-MAIL] [-p=PASSWORD]\n"
      "       tavisource --headless [--defaults PATH]\n"
      "       tavisource --version | --help\n"
      "\n"
      "  --defaults PATH    use the settings file PATH instead of ~/.config/tavisource/defaults.json\n"
      "  --single-camera    build the window on the single-camera view (camera 0), which also reads:\n"
      "    -v=N, -a=N       the video and audio device by their place in the device menus (from 0)\n"
      "    -u=E-MAIL        the account's e-mail\n"
      "    -p=PASSWORD      the account's password (visible to other users in the process list)\n"
      "  --headless         run the cameras without any window; SIGINT or SIGTERM stops them\n"
      "  --version          print the version and exit\n"
      "  -h, --help         print this help and exit\n"
      "\n"
      "One copy runs per settings file: starting TaviSource again on the same file brings the\n"
      "running copy's window up.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  // A log read through a pipe that was closed (tavisource --headless 2>&1 |
  // head) must not end the program: its lines are dropped, and the writes
  // to sockets of peers that went away fail as errors.
  signal(SIGPIPE, SIG_IGN);
  bool headless = false;
  bool single_camera = false;
  std::string defaults_path;
  bool defaults_given = false;
  std::string unknown;
  bool help = false;
  bool version = false;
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
    } else if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else if (unknown.empty()) {
      unknown = argument;
    }
  }
  if (help) {
    Usage(stdout);
    return 0;
  }
  if (version) {
    std::printf("TaviSource %s\n", GetBundleVersion().c_str());
    return 0;
  }
  // A settings file asked for but not named must not fall back to the
  // usual one: Start would store into the user's own settings. In
  // "--defaults --headless" the path was left out, and the next switch is no
  // settings file (a file so named is given as ./--name). The last
  // --defaults given is the one that counts.
  const bool path_is_switch = defaults_path.rfind("--", 0) == 0;
  if (defaults_given && (defaults_path.empty() || path_is_switch)) {
    std::string text = "tavisource: --defaults needs the path of a settings file";
    if (path_is_switch) text += ", not " + defaults_path;
    PrintLine(text.c_str());
    Usage(stderr);
    return 2;
  }
  // The single-camera view takes what it knows of the rest and leaves the
  // others alone.
  if (!unknown.empty() && (headless || !single_camera)) {
    PrintLine(("tavisource: unknown argument " + unknown).c_str());
    Usage(stderr);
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
