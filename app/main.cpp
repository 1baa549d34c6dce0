// Entry point of TaviSource. The desktop interface is not part of this
// build yet; the engine runs without it under --headless.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Headless.h"
#include "foundation/Utilities.h"

namespace {

void Usage() {
  PrintLine("usage: tavisource --headless [--defaults PATH]");
  PrintLine("       tavisource --version");
}

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::string defaults_path;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--headless") {
      headless = true;
    } else if (argument == "--defaults" && i + 1 < argc) {
      defaults_path = argv[++i];
    } else if (argument.rfind("--defaults=", 0) == 0) {
      defaults_path = argument.substr(std::strlen("--defaults="));
    } else if (argument == "--version") {
      std::printf("TaviSource %s\n", GetBundleVersion().c_str());
      return 0;
    } else {
      PrintLine(("tavisource: unknown argument " + argument).c_str());
      Usage();
      return 2;
    }
  }
  if (!headless) {
    if (!HasDisplay()) {
      PrintLine("TaviSource: no display found. To run the cameras without the desktop interface, use:");
    } else {
      PrintLine("TaviSource: the desktop interface is not available in this build. To run the cameras, use:");
    }
    PrintLine("    tavisource --headless [--defaults PATH]");
    return 1;
  }
  return RunHeadless(defaults_path);
}
