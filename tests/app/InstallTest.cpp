// The install step into a temporary prefix: the program, its resources
// where it looks for them, the desktop entry naming the installed program
// (an entry the desktop's own checker accepts), and its icon. The installed
// program comes up with every resource found, and says which one it missed
// when one is taken away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/RunningCopy.h"
#include "tests/support/HeadlessProcess.h"
#include "tests/support/TempSettings.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program at path with the arguments, its output into log; its
// exit status, or -1 when it could not run.
int RunProgram(const std::string& path, std::vector<std::string> arguments, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  arguments.insert(arguments.begin(), path);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// cmake --install BUILD --prefix prefix, its output into log; its exit
// status, or -1 when it could not run.
int Install(const std::string& prefix, const std::string& log) {
  const char* cmake = std::getenv("TAVI_CMAKE");
  const char* build = std::getenv("TAVI_BUILD_DIR");
  if (cmake == nullptr || build == nullptr) return -1;
  return RunProgram(cmake, {"--install", build, "--prefix", prefix}, log);
}

// The desktop's own checker of desktop entries (desktop-file-utils, which
// the set-up script installs); empty when it is not on the PATH.
std::string DesktopFileValidate() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/desktop-file-validate";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(Install, TheInstalledProgramHasItsDesktopEntryIconAndResources) {
  TempSettings settings;
  const std::string prefix = settings.Folder() + "/prefix";
  ASSERT_EQ(Install(prefix, settings.Folder() + "/install.log"), 0) << Read(settings.Folder() + "/install.log");

  const std::string program = prefix + "/bin/tavisource";
  struct stat info {};
  ASSERT_EQ(stat(program.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  const std::string entry = Read(prefix + "/share/applications/tavisource.desktop");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  const std::string lines[] = {"Type=Application\n", "Name=TaviSource\n", "Exec=" + program + "\n",
                               "Icon=tavisource\n", "Terminal=false\n"};
  for (const std::string& line : lines) {
    EXPECT_NE(entry.find("\n" + line), std::string::npos) << line << entry;
  }
  // The desktop's menus accept the entry as it is written (a version or a
  // key they do not know makes them refuse it).
  const std::string validate = DesktopFileValidate();
  ASSERT_FALSE(validate.empty()) << "desktop-file-validate not found; scripts/setup.sh installs desktop-file-utils";
  const std::string validate_log = settings.Folder() + "/validate.log";
  EXPECT_EQ(RunProgram(validate, {prefix + "/share/applications/tavisource.desktop"}, validate_log), 0)
      << Read(validate_log);
  EXPECT_EQ(Read(validate_log), "");

  for (const char* size : {"48x48", "128x128", "256x256"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/icons/hicolor/" + size + "/apps/tavisource.png"))
        << size;
  }

  // The installed program finds its pictures beside it, not in the build
  // tree; a picture taken away is said missing from the installed folder.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},       {"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt}, {kTestLockRootVariable, settings.Folder()}};
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "a picture taken away");
    if (!complete) {
      ASSERT_TRUE(std::filesystem::remove(prefix + "/share/tavisource/TaviSourceStatus_Stopped.png"));
    }
    HeadlessProcess run;
    ASSERT_TRUE(run.Start({"--defaults", settings.Path()}, env, program));
    ASSERT_TRUE(run.WaitForLine("the preferences window carries the menu", 30s)) << run.Errors();
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.WaitForExit(30s), 0) << run.Errors();
    if (complete) {
      EXPECT_EQ(run.Errors().find("not found"), std::string::npos) << run.Errors();
    } else {
      EXPECT_NE(run.Errors().find("resource TaviSourceStatus_Stopped.png not found in " + prefix + "/share/tavisource"),
                std::string::npos)
          << run.Errors();
    }
  }
}

}  // namespace
