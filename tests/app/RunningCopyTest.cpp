// One running copy per settings file: the name every spelling of a file
// shares, the claims of desktop and headless starts beside a running copy,
// a dead copy's socket taken over, and the private folder the lock lives in.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/RunningCopy.h"
#include "tests/app/AppFixture.h"

namespace {

using namespace std::chrono_literals;
using Claim = RunningCopy::Claim;
using Kind = RunningCopy::Kind;

// A fresh private folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/tavi-copy-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Answers the copy's requests on a thread of its own while the test's
// thread makes the later start.
class Answering {
 public:
  explicit Answering(RunningCopy& copy)
      : m_thread([this, &copy] {
          while (!m_stop) {
            pollfd entry{copy.ListenerFd(), POLLIN, 0};
            if (poll(&entry, 1, 10) > 0) copy.AnswerRequests([this] { ++brought_up; });
          }
        }) {}
  ~Answering() {
    m_stop = true;
    m_thread.join();
  }
  std::atomic<int> brought_up{0};

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(RunningCopy, EverySpellingOfOneSettingsFileGivesOneName) {
  TempFolder folder;
  const std::string& base = folder.Path();
  std::filesystem::create_directory(base + "/config");
  std::ofstream(base + "/config/defaults.json") << "{}";
  std::filesystem::create_directory_symlink(base + "/config", base + "/link");
  std::filesystem::create_symlink(base + "/config/defaults.json", base + "/alias.json");

  const std::string name = RunningCopy::NameFor(base + "/config/defaults.json");
  EXPECT_EQ(name.size(), std::strlen("tavisource-") + 16);
  EXPECT_EQ(name.rfind("tavisource-", 0), 0u);
  for (const std::string& spelling : {base + "/config/./defaults.json", base + "/config/../config/defaults.json",
                                      base + "/link/defaults.json", base + "/alias.json"}) {
    EXPECT_EQ(RunningCopy::NameFor(spelling), name) << spelling;
  }
  // Relative to the working folder.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(base + "/config");
  EXPECT_EQ(RunningCopy::NameFor("defaults.json"), name);
  std::filesystem::current_path(here);
  // A file that does not exist yet (the first run) keeps its name once made.
  const std::string before = RunningCopy::NameFor(base + "/link/new.json");
  EXPECT_EQ(RunningCopy::NameFor(base + "/config/new.json"), before);
  std::ofstream(base + "/config/new.json") << "{}";
  EXPECT_EQ(RunningCopy::NameFor(base + "/config/new.json"), before);
  // Another file is another copy.
  EXPECT_NE(before, name);
  EXPECT_NE(RunningCopy::NameFor(base + "/other/defaults.json"), name);
}

TEST(RunningCopy, LaterStartsOnTheSameFileMeetTheRunningCopy) {
  TempFolder folder;
  const std::string file = folder.Path() + "/defaults.json";
  for (const Kind first_kind : {Kind::kDesktop, Kind::kHeadless}) {
    SCOPED_TRACE(first_kind == Kind::kDesktop ? "desktop copy runs" : "headless copy runs");
    auto first = std::make_optional<RunningCopy>(file, first_kind, folder.Path());
    ASSERT_EQ(first->TryToRun(1s), Claim::kOurs);
    EXPECT_GE(first->ListenerFd(), 0);
    EXPECT_TRUE(Exists(first->SocketPath()));
    {
      Answering answering(*first);
      // A desktop start asks the running copy to bring its window up (a
      // headless copy has none and says so).
      RunningCopy desktop(file, Kind::kDesktop, folder.Path());
      EXPECT_EQ(desktop.TryToRun(5s),
                first_kind == Kind::kDesktop ? Claim::kOtherShowedWindow : Claim::kOtherIsHeadless);
      EXPECT_EQ(desktop.ListenerFd(), -1);
      EXPECT_EQ(answering.brought_up, first_kind == Kind::kDesktop ? 1 : 0);
      // A headless start asks nothing: it is refused.
      RunningCopy headless(file, Kind::kHeadless, folder.Path());
      EXPECT_EQ(headless.TryToRun(5s), Claim::kOtherRuns);
      // A copy on another settings file is its own.
      RunningCopy other(folder.Path() + "/other.json", Kind::kDesktop, folder.Path());
      EXPECT_EQ(other.TryToRun(5s), Claim::kOurs);
      EXPECT_EQ(answering.brought_up, first_kind == Kind::kDesktop ? 1 : 0);
    }
    // Once the running copy stops, its files go and the next start runs.
    const std::string socket_path = first->SocketPath();
    const std::string lock_path = first->LockPath();
    first.reset();
    EXPECT_FALSE(Exists(socket_path));
    EXPECT_FALSE(Exists(lock_path));
    RunningCopy next(file, Kind::kDesktop, folder.Path());
    EXPECT_EQ(next.TryToRun(1s), Claim::kOurs);
  }
}

TEST(RunningCopy, ACopyThatDoesNotAnswerIsWaitedForOnlyUntilTheLimit) {
  TempFolder folder;
  const std::string file = folder.Path() + "/defaults.json";
  RunningCopy busy(file, Kind::kDesktop, folder.Path());
  ASSERT_EQ(busy.TryToRun(1s), Claim::kOurs);
  // Nobody serves its socket.
  RunningCopy later(file, Kind::kDesktop, folder.Path());
  EXPECT_EQ(later.TryToRun(200ms), Claim::kOtherDidNotAnswer);
  EXPECT_EQ(later.ListenerFd(), -1);
  // The request waited in the queue: the window still comes up once the
  // busy copy gets to it.
  int brought_up = 0;
  busy.AnswerRequests([&] { ++brought_up; });
  EXPECT_EQ(brought_up, 1);
}

TEST(RunningCopy, ADeadCopysSocketAndLockFileAreTakenOver) {
  TempFolder folder;
  const std::string file = folder.Path() + "/defaults.json";
  const std::string name = RunningCopy::NameFor(file);
  // What a killed copy leaves: its lock file (no longer locked) and its
  // socket file, with nobody listening.
  std::ofstream(folder.Path() + "/" + name + ".lock") << "";
  const std::string socket_path = folder.Path() + "/" + name + ".socket";
  ASSERT_TRUE(LeaveStaleSocket(socket_path));
  ASSERT_TRUE(Exists(socket_path));

  RunningCopy copy(file, Kind::kDesktop, folder.Path());
  ASSERT_EQ(copy.TryToRun(2s), Claim::kOurs);
  EXPECT_EQ(copy.SocketPath(), socket_path);
  // The socket under the name is the new copy's: it answers.
  Answering answering(copy);
  RunningCopy later(file, Kind::kDesktop, folder.Path());
  EXPECT_EQ(later.TryToRun(5s), Claim::kOtherShowedWindow);
  EXPECT_EQ(answering.brought_up, 1);
}

TEST(RunningCopy, TheLockLivesInAFolderOfTheUserAlone) {
  TempFolder folder;
  // The shared folder (/tmp in use) is one of the test's own.
  const std::string shared = folder.Path() + "/tmp";
  std::filesystem::create_directory(shared);
  const std::string fallback = shared + "/tavisource-" + std::to_string(getuid());
  std::filesystem::create_directory(folder.Path() + "/open");
  chmod((folder.Path() + "/open").c_str(), 0755);
  std::filesystem::create_directory_symlink(folder.Path(), folder.Path() + "/link");
  const struct {
    const char* name;
    std::string runtime;
    std::string expected;
  } cases[] = {
      {"private runtime folder", folder.Path(), folder.Path()},
      {"runtime folder others may enter", folder.Path() + "/open", fallback},
      {"runtime folder through a link", folder.Path() + "/link", fallback},
      {"relative runtime folder", "relative", fallback},
      {"runtime folder too long for a socket", folder.Path() + "/" + std::string(100, 'x'), fallback},
  };
  std::filesystem::create_directory(cases[4].runtime);
  chmod(cases[4].runtime.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
    std::string why;
    EXPECT_EQ(RunningCopyFolder(&why, shared), c.expected) << why;
  }
  struct stat info {};
  ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // The shared folder left open to others (by hand, or an older umask) is
  // closed again rather than leaving every later start unguarded; one that
  // is a link is refused.
  ScopedVariable runtime("XDG_RUNTIME_DIR", "relative");
  chmod(fallback.c_str(), 0755);
  std::string why;
  EXPECT_EQ(RunningCopyFolder(&why, shared), fallback) << why;
  ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  std::filesystem::remove(fallback);
  std::filesystem::create_directory(folder.Path() + "/elsewhere");
  std::filesystem::create_directory_symlink(folder.Path() + "/elsewhere", fallback);
  EXPECT_EQ(RunningCopyFolder(&why, shared), "");
  EXPECT_FALSE(why.empty());
}

}  // namespace
