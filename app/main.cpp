// Entry point of TaviSource: the desktop program, or with --headless the
// engine alone.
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
  PrintLine("       tavisource --headless [--defaults PATH]");
  PrintLine("       tavisource --version");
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
  if (headless) return RunHeadless(defaults_path);
  if (!CanShowWindows()) {
    PrintLine("TaviSource: no display found. To run the cameras without the desktop interface, use:");
    PrintLine("    tavisource --headless [--defaults PATH]");
    return 1;
  }
  return RunDesktop(defaults_path, argc, argv);
}
