// The install step into a temporary prefix: the program, its resources
// where it looks for them, the desktop entry naming the installed program,
// and its icon. The installed program comes up with every resource found,
// and says which one it missed when one is taken away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <string>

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

// cmake --install BUILD --prefix prefix, its output into log; its exit
// status, or -1 when it could not run.
int Install(const std::string& prefix, const std::string& log) {
  const char* cmake = std::getenv("TAVI_CMAKE");
  const char* build = std::getenv("TAVI_BUILD_DIR");
  if (cmake == nullptr || build == nullptr) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string arguments[] = {cmake, "--install", build, "--prefix", prefix};
  char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(),
                  arguments[4].data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, cmake, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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
  for (const char* size : {"48x48", "128x128", "256x256"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/icons/hicolor/" + size + "/apps/tavisource.png"))
        << size;
  }

  // The installed program finds its pictures beside it, not in the build
  // tree; a picture taken away is said missing from the installed folder.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", settings.Folder()},       {"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", settings.Folder()}};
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
