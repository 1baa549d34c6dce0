// One running copy per settings file: the name every spelling of a file
// shares, the claims of desktop and headless starts beside a running copy,
// whatever environment each started in, a dead copy's socket taken over,
// the private folder the lock lives in, and what another user of the
// computer can and cannot do to the guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "app/ProgramStart.h"
#include "app/RunningCopy.h"
#include "tests/app/AppFixture.h"

namespace {

using namespace std::chrono_literals;
using Claim = RunningCopy::Claim;
using Kind = RunningCopy::Kind;

// The limit of a start expected to meet an answer or to run: it comes at
// once in a passing run, and the limit is only there for a failing one, so
// it is generous enough for a loaded machine under the sanitizers.
constexpr auto kAnswerLimit = 30s;
// The limit of a start expected to hear nothing, waited out in full.
constexpr auto kSilenceLimit = 200ms;

// A user id of nobody on the test machine, for files of "another user"
// (made with chown, as the tests run as root).
constexpr uid_t kStranger = 54321;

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

// Sets (or, given nullopt, removes) an environment variable for the life
// of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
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

// Whether a lock file's lock is held (by anyone but the caller).
bool LockIsHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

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
    ASSERT_EQ(first->TryToRun(kAnswerLimit), Claim::kOurs);
    EXPECT_GE(first->ListenerFd(), 0);
    EXPECT_TRUE(Exists(first->SocketPath()));
    {
      Answering answering(*first);
      // A desktop start asks the running copy to bring its window up (a
      // headless copy has none and says so).
      RunningCopy desktop(file, Kind::kDesktop, folder.Path());
      EXPECT_EQ(desktop.TryToRun(kAnswerLimit),
                first_kind == Kind::kDesktop ? Claim::kOtherShowedWindow : Claim::kOtherIsHeadless);
      EXPECT_EQ(desktop.ListenerFd(), -1);
      EXPECT_EQ(answering.brought_up, first_kind == Kind::kDesktop ? 1 : 0);
      // A headless start asks nothing: it is refused.
      RunningCopy headless(file, Kind::kHeadless, folder.Path());
      EXPECT_EQ(headless.TryToRun(kAnswerLimit), Claim::kOtherRuns);
      // A copy on another settings file is its own.
      RunningCopy other(folder.Path() + "/other.json", Kind::kDesktop, folder.Path());
      EXPECT_EQ(other.TryToRun(kAnswerLimit), Claim::kOurs);
      EXPECT_EQ(answering.brought_up, first_kind == Kind::kDesktop ? 1 : 0);
    }
    // Once the running copy stops, its files go and the next start runs.
    const std::string socket_path = first->SocketPath();
    const std::string lock_path = first->LockPath();
    first.reset();
    EXPECT_FALSE(Exists(socket_path));
    EXPECT_FALSE(Exists(lock_path));
    RunningCopy next(file, Kind::kDesktop, folder.Path());
    EXPECT_EQ(next.TryToRun(kAnswerLimit), Claim::kOurs);
  }
}

TEST(RunningCopy, ACopyThatDoesNotAnswerIsWaitedForOnlyUntilTheLimit) {
  TempFolder folder;
  const std::string file = folder.Path() + "/defaults.json";
  RunningCopy busy(file, Kind::kDesktop, folder.Path());
  ASSERT_EQ(busy.TryToRun(kAnswerLimit), Claim::kOurs);
  // Nobody serves its socket.
  RunningCopy later(file, Kind::kDesktop, folder.Path());
  EXPECT_EQ(later.TryToRun(kSilenceLimit), Claim::kOtherDidNotAnswer);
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
  ASSERT_EQ(copy.TryToRun(kAnswerLimit), Claim::kOurs);
  EXPECT_EQ(copy.SocketPath(), socket_path);
  // The socket under the name is the new copy's: it answers.
  Answering answering(copy);
  RunningCopy later(file, Kind::kDesktop, folder.Path());
  EXPECT_EQ(later.TryToRun(kAnswerLimit), Claim::kOtherShowedWindow);
  EXPECT_EQ(answering.brought_up, 1);
}

// A cleaner of old files in /tmp passes over a folder held with a file
// lock: the running copy holds its folder so (shared, so other copies in it
// run as well) and lets go at its way out.
TEST(RunningCopy, TheFolderOfTheLockIsHeldWhileTheCopyRuns) {
  TempFolder folder;
  const auto cleaner_may_enter = [&] {
    const int fd = open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
  };
  RunningCopy copy(folder.Path() + "/one.json", Kind::kHeadless, folder.Path());
  RunningCopy other(folder.Path() + "/two.json", Kind::kHeadless, folder.Path());
  ASSERT_EQ(copy.TryToRun(kAnswerLimit), Claim::kOurs);
  ASSERT_EQ(other.TryToRun(kAnswerLimit), Claim::kOurs);
  EXPECT_FALSE(cleaner_may_enter());
  copy.GiveUp();
  EXPECT_FALSE(cleaner_may_enter());
  other.GiveUp();
  EXPECT_TRUE(cleaner_may_enter());
}

TEST(RunningCopy, TheLockLivesInAFolderOfTheUserAloneWhateverTheEnvironment) {
  TempFolder folder;
  const std::string settings = folder.Path() + "/defaults.json";
  std::filesystem::create_directory(folder.Path() + "/open");
  chmod((folder.Path() + "/open").c_str(), 0755);
  // The shared folder (/tmp in use) is one of the test's own.
  const std::string shared = folder.Path() + "/tmp";
  std::filesystem::create_directory(shared);
  const std::string expected = shared + "/tavisource-" + std::to_string(getuid());
  // A start from cron or ssh has no runtime folder, one from a desktop
  // session or a user service has a private one: the same folder serves.
  const struct {
    const char* name;
    std::optional<std::string> runtime;
  } cases[] = {
      {"no runtime folder", std::nullopt},
      {"private runtime folder", folder.Path()},
      {"runtime folder others may enter", folder.Path() + "/open"},
      {"relative runtime folder", "relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
    std::string why;
    std::string notice;
    EXPECT_EQ(RunningCopyFolder(settings, &why, &notice, shared), expected) << why;
    EXPECT_EQ(notice, "");
  }
  struct stat info {};
  ASSERT_EQ(lstat(expected.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

// A copy started in a desktop session (or a user service) and one started
// from cron or ssh on the same settings file meet, whichever runs first:
// the environment has no say in where the lock is. The program's own
// choice of folder is used, with the test's folder in place of /tmp.
TEST(RunningCopy, StartsFromDifferentEnvironmentsOnOneFileMeet) {
  TempFolder folder;
  const std::string file = folder.Path() + "/defaults.json";
  const std::string runtime = folder.Path() + "/runtime";
  std::filesystem::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  ScopedVariable root(kTestLockRootVariable, folder.Path());
  const struct {
    const char* name;
    Kind first_kind;
    std::optional<std::string> first_runtime;
    std::optional<std::string> later_runtime;
  } cases[] = {
      {"desktop copy of a session, later starts from cron", Kind::kDesktop, runtime, std::nullopt},
      {"desktop copy from ssh, later starts in a session", Kind::kDesktop, std::nullopt, runtime},
      {"headless copy from cron, later starts in a session", Kind::kHeadless, std::nullopt, runtime},
      {"headless user service, later starts from ssh", Kind::kHeadless, runtime, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RunningCopy> first;
    {
      ScopedVariable environment("XDG_RUNTIME_DIR", c.first_runtime);
      first.emplace(file, c.first_kind);
      ASSERT_EQ(first->TryToRun(kAnswerLimit), Claim::kOurs);
    }
    Answering answering(*first);
    ScopedVariable environment("XDG_RUNTIME_DIR", c.later_runtime);
    RunningCopy headless(file, Kind::kHeadless);
    ASSERT_EQ(headless.TryToRun(kAnswerLimit), Claim::kOtherRuns);
    EXPECT_EQ(headless.LockPath(), first->LockPath());
    RunningCopy desktop(file, Kind::kDesktop);
    EXPECT_EQ(desktop.TryToRun(kAnswerLimit),
              c.first_kind == Kind::kDesktop ? Claim::kOtherShowedWindow : Claim::kOtherIsHeadless);
    EXPECT_EQ(desktop.ListenerFd(), -1);
    EXPECT_EQ(answering.brought_up, c.first_kind == Kind::kDesktop ? 1 : 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// A copy that had to keep its lock beside the settings file (another user
// held the shared name) is met by a later start even once the shared
// folder can be used again.
TEST(RunningCopy, ACopyWhoseLockIsBesideTheSettingsFileIsMetFromTheSharedFolder) {
  TempFolder beside;
  TempFolder shared;
  const std::string settings = beside.Path() + "/defaults.json";
  std::optional<RunningCopy> first(std::in_place, settings, Kind::kHeadless, beside.Path());
  ASSERT_EQ(first->TryToRun(kAnswerLimit), Claim::kOurs);
  {
    RunningCopy later(settings, Kind::kHeadless, shared.Path());
    EXPECT_EQ(later.TryToRun(kAnswerLimit), Claim::kOtherRuns);
    EXPECT_EQ(later.LockPath(), first->LockPath());
    // A desktop start asks that copy, through its socket beside the file.
    Answering answering(*first);
    RunningCopy desktop(settings, Kind::kDesktop, shared.Path());
    EXPECT_EQ(desktop.TryToRun(kAnswerLimit), Claim::kOtherIsHeadless);
    // Neither left anything in the shared folder.
    EXPECT_TRUE(std::filesystem::is_empty(shared.Path()));
  }
  first.reset();
  RunningCopy later(settings, Kind::kHeadless, shared.Path());
  EXPECT_EQ(later.TryToRun(kAnswerLimit), Claim::kOurs);
  EXPECT_EQ(later.LockPath().rfind(shared.Path() + "/", 0), 0u) << later.LockPath();
}

// A copy that kept its lock beside the settings file and was killed left
// its files there. The next start, which keeps its own lock in the shared
// folder, takes them over (holding that lock while it runs) and removes
// them on its way out; they are not left there for good. Anything else
// under those names is not the guard's, and stays.
TEST(RunningCopy, WhatAKilledCopyLeftBesideTheSettingsFileIsTakenOverAndRemovedAtTheWayOut) {
  enum class Left { kLockAndSocket, kLockAlone, kSocketAlone, kLinkUnderTheLocksName };
  const struct {
    const char* name;
    Left left;
  } cases[] = {
      {"its lock file and its socket", Left::kLockAndSocket},
      {"its lock file alone", Left::kLockAlone},
      {"its socket alone (killed between its two names)", Left::kSocketAlone},
      {"a link under the lock's name, not a copy's", Left::kLinkUnderTheLocksName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder beside;
    TempFolder shared;
    const std::string settings = beside.Path() + "/defaults.json";
    std::ofstream(settings) << "{}";
    const std::string name = RunningCopy::NameFor(settings);
    const std::string lock_path = beside.Path() + "/" + name + ".lock";
    const std::string socket_path = beside.Path() + "/" + name + ".socket";
    const std::string target = shared.Path() + "/target";
    switch (c.left) {
      case Left::kLockAndSocket:
        std::ofstream(lock_path) << "";
        ASSERT_TRUE(LeaveStaleSocket(socket_path));
        break;
      case Left::kLockAlone:
        std::ofstream(lock_path) << "";
        break;
      case Left::kSocketAlone:
        ASSERT_TRUE(LeaveStaleSocket(socket_path));
        break;
      case Left::kLinkUnderTheLocksName:
        std::ofstream(target) << "kept";
        std::filesystem::create_symlink(target, lock_path);
        break;
    }
    const bool taken_over = c.left != Left::kLinkUnderTheLocksName;

    std::optional<RunningCopy> copy(std::in_place, settings, Kind::kDesktop, shared.Path());
    std::string why;
    ASSERT_EQ(copy->TryToRun(kAnswerLimit, &why), Claim::kOurs) << why;
    EXPECT_EQ(copy->LockPath().rfind(shared.Path() + "/", 0), 0u) << copy->LockPath();
    EXPECT_EQ(LockIsHeld(lock_path), taken_over);
    {
      // Later starts meet this copy where it runs.
      Answering answering(*copy);
      RunningCopy desktop(settings, Kind::kDesktop, shared.Path());
      EXPECT_EQ(desktop.TryToRun(kAnswerLimit), Claim::kOtherShowedWindow);
      EXPECT_EQ(answering.brought_up, 1);
      RunningCopy headless(settings, Kind::kHeadless, shared.Path());
      EXPECT_EQ(headless.TryToRun(kAnswerLimit), Claim::kOtherRuns);
      EXPECT_EQ(headless.LockPath(), copy->LockPath());
    }
    copy->GiveUp();
    EXPECT_FALSE(Exists(copy->LockPath()));
    EXPECT_FALSE(Exists(copy->SocketPath()));
    if (taken_over) {
      EXPECT_FALSE(Exists(lock_path));
      EXPECT_FALSE(Exists(socket_path));
    } else {
      // Neither removed nor followed.
      EXPECT_TRUE(std::filesystem::is_symlink(lock_path));
      std::ifstream kept(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
    // The settings file itself is never the guard's.
    EXPECT_TRUE(Exists(settings));
    // The next start finds nothing beside the file and runs.
    copy.emplace(settings, Kind::kHeadless, shared.Path());
    EXPECT_EQ(copy->TryToRun(kAnswerLimit), Claim::kOurs);
  }
}

// The shared folder's name is everyone's to take: what another user (or
// this one) left under it decides whether the lock goes there, beside the
// settings file, or nowhere; it never turns the guard off.
TEST(RunningCopy, ASharedFolderThatCannotBeTrustedIsPassedOverNotObeyed) {
  enum class Shared { kNone, kOwnLeftOpen, kStrangers, kLink, kFile };
  enum class Expect { kShared, kBeside, kNowhere };
  const struct {
    const char* name;
    Shared shared;
    mode_t settings_folder_mode;
    bool settings_folder_strangers;
    bool settings_through_link;
    Expect expected;
  } cases[] = {
      {"no shared folder yet", Shared::kNone, 0755, false, false, Expect::kShared},
      {"own shared folder left open to others", Shared::kOwnLeftOpen, 0755, false, false, Expect::kShared},
      {"shared name taken by another user", Shared::kStrangers, 0755, false, false, Expect::kBeside},
      {"the same, the settings file named through a link", Shared::kStrangers, 0700, false, true, Expect::kBeside},
      {"shared name a link to a folder of this user", Shared::kLink, 0700, false, false, Expect::kBeside},
      {"shared name a file", Shared::kFile, 0700, false, false, Expect::kBeside},
      {"another user's, and others may write beside the settings", Shared::kStrangers, 01777, false, false,
       Expect::kNowhere},
      {"another user's, and the settings folder another user's", Shared::kStrangers, 0755, true, false,
       Expect::kNowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string shared_root = folder.Path() + "/tmp";
    const std::string shared = shared_root + "/tavisource-" + std::to_string(getuid());
    const std::string beside = folder.Path() + "/settings";
    std::filesystem::create_directories(shared_root);
    std::filesystem::create_directory(beside);
    ASSERT_EQ(chmod(beside.c_str(), c.settings_folder_mode), 0);
    if (c.settings_folder_strangers && chown(beside.c_str(), kStranger, kStranger) != 0) {
      GTEST_SKIP() << "cannot give a folder to another user";
    }
    std::filesystem::create_directory_symlink(beside, folder.Path() + "/link");
    switch (c.shared) {
      case Shared::kNone:
        break;
      case Shared::kOwnLeftOpen:
        std::filesystem::create_directory(shared);
        chmod(shared.c_str(), 0777);
        break;
      case Shared::kStrangers:
        std::filesystem::create_directory(shared);
        chmod(shared.c_str(), 0700);
        if (chown(shared.c_str(), kStranger, kStranger) != 0) GTEST_SKIP() << "cannot give a folder to another user";
        break;
      case Shared::kLink:
        std::filesystem::create_directory_symlink(beside, shared);
        break;
      case Shared::kFile:
        std::ofstream(shared) << "";
        break;
    }
    struct stat before {};
    lstat(shared.c_str(), &before);

    const std::string settings = folder.Path() + (c.settings_through_link ? "/link" : "/settings") + "/defaults.json";
    std::string why;
    std::string notice;
    const std::string chosen = RunningCopyFolder(settings, &why, &notice, shared_root);
    switch (c.expected) {
      case Expect::kShared: {
        EXPECT_EQ(chosen, shared) << why;
        EXPECT_EQ(notice, "");
        struct stat info {};
        ASSERT_EQ(lstat(shared.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0077, 0u);
        break;
      }
      case Expect::kBeside:
        // Said, naming the folder passed over; and the guard still holds.
        EXPECT_EQ(chosen, beside) << why;
        EXPECT_NE(notice.find(shared), std::string::npos) << notice;
        EXPECT_NE(notice.find(beside), std::string::npos) << notice;
        break;
      case Expect::kNowhere:
        EXPECT_EQ(chosen, "");
        EXPECT_NE(why.find(shared), std::string::npos) << why;
        EXPECT_NE(why.find(beside), std::string::npos) << why;
        break;
    }
    if (c.shared != Shared::kNone && c.shared != Shared::kOwnLeftOpen) {
      // Someone else's folder, a link or a file is never touched.
      struct stat after {};
      ASSERT_EQ(lstat(shared.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
}

// A first start whose settings folder is not made yet, with the shared name
// taken: the folder is made, private to the user, and the lock goes there.
TEST(RunningCopy, AMissingSettingsFolderIsMadeForTheLockBesideIt) {
  TempFolder folder;
  const std::string shared_root = folder.Path() + "/tmp";
  std::filesystem::create_directories(shared_root);
  std::ofstream(shared_root + "/tavisource-" + std::to_string(getuid())) << "";
  const std::string beside = folder.Path() + "/home/.config/tavisource";
  std::string why;
  std::string notice;
  EXPECT_EQ(RunningCopyFolder(beside + "/defaults.json", &why, &notice, shared_root), beside) << why;
  for (const std::string& made : {beside, folder.Path() + "/home"}) {
    struct stat info {};
    ASSERT_EQ(lstat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
}

// A folder left open to others, or a copy of this user's whose files were
// swapped while it was: the lock file, a link or a folder someone else put
// under the lock's name is removed, and the socket someone else put under
// the socket's name is neither asked nor kept. The other user's copy is
// stood in for by a running copy whose files are moved in and given away.
TEST(RunningCopy, WhatAnotherUserLeftInTheFolderIsRemovedNotUsed) {
  enum class UnderLockName { kStrangersHeldLock, kLinkToAFile, kStrangersFolder };
  const struct {
    const char* name;
    UnderLockName planted;
  } cases[] = {
      {"another user's lock file, held, and their socket answering", UnderLockName::kStrangersHeldLock},
      {"a link to a file elsewhere, and another user's socket", UnderLockName::kLinkToAFile},
      {"another user's folder, and their socket", UnderLockName::kStrangersFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    TempFolder elsewhere;
    const std::string file = folder.Path() + "/defaults.json";
    const std::string lock_path = folder.Path() + "/" + RunningCopy::NameFor(file) + ".lock";
    const std::string socket_path = folder.Path() + "/" + RunningCopy::NameFor(file) + ".socket";
    RunningCopy stranger(file, Kind::kDesktop, elsewhere.Path());
    ASSERT_EQ(stranger.TryToRun(kAnswerLimit), Claim::kOurs);
    Answering strangers_answers(stranger);
    ASSERT_EQ(rename(stranger.SocketPath().c_str(), socket_path.c_str()), 0);
    if (lchown(socket_path.c_str(), kStranger, kStranger) != 0) GTEST_SKIP() << "cannot give a file to another user";
    const std::string target = elsewhere.Path() + "/target";
    switch (c.planted) {
      case UnderLockName::kStrangersHeldLock:
        ASSERT_EQ(rename(stranger.LockPath().c_str(), lock_path.c_str()), 0);
        ASSERT_EQ(chown(lock_path.c_str(), kStranger, kStranger), 0);
        break;
      case UnderLockName::kLinkToAFile:
        std::ofstream(target) << "kept";
        std::filesystem::create_symlink(target, lock_path);
        break;
      case UnderLockName::kStrangersFolder:
        std::filesystem::create_directory(lock_path);
        std::ofstream(lock_path + "/inside") << "";
        ASSERT_EQ(chown(lock_path.c_str(), kStranger, kStranger), 0);
        break;
    }

    RunningCopy copy(file, Kind::kDesktop, folder.Path());
    std::string why;
    ASSERT_EQ(copy.TryToRun(kAnswerLimit, &why), Claim::kOurs) << why;
    struct stat info {};
    ASSERT_EQ(lstat(lock_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, getuid());
    ASSERT_EQ(lstat(socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, getuid());
    if (c.planted == UnderLockName::kLinkToAFile) {
      std::ifstream kept(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
    // Later starts meet this copy, not the other user's.
    Answering answers(copy);
    RunningCopy later(file, Kind::kDesktop, folder.Path());
    EXPECT_EQ(later.TryToRun(kAnswerLimit), Claim::kOtherShowedWindow);
    EXPECT_EQ(answers.brought_up, 1);
    EXPECT_EQ(strangers_answers.brought_up, 0);
  }
}

// A folder for the lock that another user owns or may write in stops the
// start: it says why, naming the folder, instead of running unguarded.
TEST(RunningCopy, AStartWhoseLockCannotBeKeptSafeDoesNotRun) {
  const struct {
    const char* name;
    mode_t mode;
    bool strangers;
  } cases[] = {
      {"another user's folder", 0700, true},
      {"a folder others may write in", 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_EQ(chmod(folder.Path().c_str(), c.mode), 0);
    if (c.strangers && chown(folder.Path().c_str(), kStranger, kStranger) != 0) {
      GTEST_SKIP() << "cannot give a folder to another user";
    }
    const std::string file = folder.Path() + "/defaults.json";
    RunningCopy copy(file, Kind::kHeadless, folder.Path());
    testing::internal::CaptureStderr();
    const std::optional<int> status = TakeSettingsFile(copy, file);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_NE(said.find(folder.Path() + " "), std::string::npos) << said;
    EXPECT_NE(said.find("not starting"), std::string::npos) << said;
    EXPECT_EQ(copy.ListenerFd(), -1);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));

    // The desktop program says it in an alert, with the same reason.
    RunningCopy desktop(file, Kind::kDesktop, folder.Path());
    StartAlert refusal;
    EXPECT_EQ(TakeSettingsFile(desktop, file, &refusal), std::optional<int>(1));
    EXPECT_EQ(refusal.message, "TaviSource Cannot Start");
    EXPECT_NE(refusal.informative.find("settings file " + file + " ("), std::string::npos) << refusal.informative;
    EXPECT_NE(refusal.informative.find(folder.Path() + " "), std::string::npos) << refusal.informative;
  }
}

// Each end of the socket talks only to a copy of its own user: a start does
// not ask a stranger's listener, and a copy does not answer (nor bring its
// window up for) a stranger's start. The peer's user is read from the
// socket; the seam names which user counts as one's own.
TEST(RunningCopy, OnlyTheUsersOwnCopiesAskAndAnswer) {
  const struct {
    const char* name;
    uid_t listener_trusts;
    uid_t caller_trusts;
    Claim expected;
    int brought_up;
  } cases[] = {
      {"both ends of one user", getuid(), getuid(), Claim::kOtherShowedWindow, 1},
      {"the running copy does not know the start's user", kStranger, getuid(), Claim::kOtherDidNotAnswer, 0},
      {"the start does not know the running copy's user", getuid(), kStranger, Claim::kOtherDidNotAnswer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string file = folder.Path() + "/defaults.json";
    RunningCopy running(file, Kind::kDesktop, folder.Path());
    running.SetPeerUser(c.listener_trusts);
    ASSERT_EQ(running.TryToRun(kAnswerLimit), Claim::kOurs);
    Answering answers(running);
    RunningCopy later(file, Kind::kDesktop, folder.Path());
    later.SetPeerUser(c.caller_trusts);
    EXPECT_EQ(later.TryToRun(c.expected == Claim::kOtherDidNotAnswer ? kSilenceLimit : kAnswerLimit), c.expected);
    EXPECT_EQ(later.ListenerFd(), -1);
    EXPECT_EQ(answers.brought_up, c.brought_up);
  }
}

}  // namespace
