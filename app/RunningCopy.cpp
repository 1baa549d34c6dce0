#include "app/RunningCopy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/Utilities.h"
#include "platform/SettingsStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// The request and its two answers, one line each.
constexpr char kShowRequest[] = "show\n";
constexpr char kShownAnswer[] = "shown\n";
constexpr char kHeadlessAnswer[] = "headless\n";
// How long a copy waits for a request once a start has connected. A start
// sends its request as soon as it is connected, and the wait holds up the
// window's thread (or the headless loop), so it is short; a start whose
// request came too late hears nothing and asks again.
constexpr int kRequestWaitMs = 200;
// The pause before looking again at a copy that is starting or stopping.
constexpr int kRetryPauseMs = 20;

int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// The longest socket path a folder must leave room for.
std::string LongestPathIn(const std::string& folder) {
  return folder + "/" + RunningCopy::NameFor("/") + ".socket";
}

// Permission bits of group and others: no one else may enter a folder, or
// no one else may write in it.
constexpr mode_t kOthersEnter = 0077;
constexpr mode_t kOthersWrite = 0022;

// What keeps folder from holding the lock and the socket, or "" when
// nothing does: it must be a folder of this user (not a link to one) whose
// permissions keep the others out as far as others_may_not says, with room
// for a socket's path.
std::string FolderProblem(const std::string& folder, mode_t others_may_not) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::string("cannot be used: ") + std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return "is a link";
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != getuid()) return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & others_may_not) != 0) {
    return others_may_not == kOthersEnter ? "is open to other users" : "other users may write in it";
  }
  if (!FitsSocketAddress(LongestPathIn(folder))) return "is too long a path for a local socket";
  return {};
}

// The settings file's real path, every spelling of one file giving one. The
// file may not exist yet: the folders above it are resolved, the rest is
// taken as written.
std::filesystem::path RealPathOf(const std::string& settings_path) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(settings_path, error);
  if (error) path = settings_path;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : real;
}

// Whatever stands under path in the lock's folder must be this user's own
// and of the given type (S_IFREG, S_IFSOCK): anything else was put there by
// someone else while the folder was open to others (or is a link, or a
// folder) and is removed. False, with *why, when it cannot be.
bool RemoveStranger(const std::string& path, mode_t type, std::string* why) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    *why = "cannot look at " + path + ": " + std::strerror(errno);
    return false;
  }
  if (info.st_uid == getuid() && (info.st_mode & S_IFMT) == type) return true;
  std::error_code error;
  std::filesystem::remove_all(path, error);  // a link is removed, never followed
  if (error) {
    *why = path + " was not made by this user's copy and cannot be removed: " + error.message();
    return false;
  }
  return true;
}

// The other end of a connected local socket runs as user.
bool PeerIs(int fd, uid_t user) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer) && peer.uid == user;
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  if (!FitsSocketAddress(path)) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads one line (without its end) from a non-blocking socket until the
// deadline; false at end of file, on an error or when time runs out.
bool ReadLine(int fd, Clock::time_point deadline, std::string* line, bool* timed_out) {
  *timed_out = false;
  line->clear();
  while (line->size() < 64) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, MsUntil(deadline));
    if (ready == 0) {
      *timed_out = true;
      return false;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char c = 0;
    const ssize_t got = recv(fd, &c, 1, 0);
    if (got == 1) {
      if (c == '\n') return true;
      line->push_back(c);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  return false;
}

enum class Lock { kTaken, kHeld, kMissing, kFailed };

// Opens the lock file at path (made when make is true) and takes its lock:
// kTaken with the descriptor in *fd; kHeld when a running copy holds it;
// kMissing when no lock file is under the name (or a copy that stopped
// removed it meanwhile: a lock on a file no longer under the name guards
// nothing); kFailed, with *why, when it cannot be opened or locked, or is
// not a regular file of this user's. Links are never followed.
Lock TakeLock(const std::string& path, bool make, int* fd, std::string* why) {
  const int lock = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (make ? O_CREAT : 0), 0600);
  if (lock < 0) {
    if (!make && errno == ENOENT) return Lock::kMissing;
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return Lock::kFailed;
  }
  struct stat held {};
  if (fstat(lock, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != getuid()) {
    close(lock);
    *why = path + " is not a file of this user's";
    return Lock::kFailed;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(lock);
    if (error == EWOULDBLOCK) return Lock::kHeld;
    *why = "cannot lock " + path + ": " + std::strerror(error);
    return Lock::kFailed;
  }
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    close(lock);
    return Lock::kMissing;
  }
  *fd = lock;
  return Lock::kTaken;
}

bool IsSocketOfThisUser(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == getuid();
}

bool SendAll(int fd, const char* text) {
  const size_t length = std::strlen(text);
  return send(fd, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

std::string RunningCopySharedRoot() {
  const char* root = std::getenv(kTestLockRootVariable);
  return root != nullptr && root[0] == '/' ? root : "/tmp";
}

std::string RunningCopyFolder(const std::string& settings_path, std::string* why, std::string* notice,
                              const std::string& shared_root) {
  // Not $XDG_RUNTIME_DIR, nor anything else of the environment: a start
  // from cron or ssh has none, a desktop session or a user service has one,
  // and both must find the same lock.
  const std::string shared = shared_root + "/tavisource-" + std::to_string(getuid());
  mkdir(shared.c_str(), 0700);  // it may be there already; checked below
  // A folder of this user's own that was left open to others (made by hand,
  // or by an older umask) is closed rather than passed over for good; what
  // others put in it meanwhile is dealt with where the lock is taken. A link
  // or someone else's folder is never touched.
  const int fd = open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_uid == getuid() && (info.st_mode & kOthersEnter) != 0) fchmod(fd, 0700);
    close(fd);
  }
  const std::string shared_problem = FolderProblem(shared, kOthersEnter);
  if (shared_problem.empty()) return shared;
  // Another user may take the shared name first (/tmp is everyone's): the
  // guard then lives beside the settings file, which that user cannot reach
  // unless the file is theirs to change anyway.
  const std::string beside = RealPathOf(settings_path).parent_path().string();
  // A first start may find no settings folder yet: the store would make it
  // when it writes the file.
  std::string unmade;  // what is wrong is found by the check below
  EnsureFolder(beside, &unmade);
  const std::string beside_problem = FolderProblem(beside, kOthersWrite);
  if (beside_problem.empty()) {
    if (notice != nullptr) {
      *notice = shared + " " + shared_problem + "; the lock is kept beside the settings file, in " + beside;
    }
    return beside;
  }
  if (why != nullptr) {
    *why = shared + " " + shared_problem + ", and the settings file's folder " + beside + " " + beside_problem;
  }
  return {};
}

RunningCopy::RunningCopy(const std::string& settings_path, Kind kind, std::string folder)
    : m_kind(kind),
      m_settings_path(settings_path),
      m_folder(std::move(folder)),
      m_peer_user(getuid()),
      m_name(NameFor(settings_path)) {}

RunningCopy::~RunningCopy() { GiveUp(); }

std::string RunningCopy::NameFor(const std::string& settings_path) {
  const std::string text = RealPathOf(settings_path).string();
  u8 digest[20];
  ComputeSha1(digest, text.data(), static_cast<u32>(text.size()));
  return "tavisource-" + ToHexString(digest, 8);
}

RunningCopy::Claim RunningCopy::TryToRun(std::chrono::milliseconds limit, std::string* why) {
  // Whatever keeps the lock from being kept safe stops this start: a copy
  // without the guard could write the settings file beside another.
  const auto refuse = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return Claim::kRefused;
  };
  std::string reason;
  if (m_folder.empty()) {
    m_folder = RunningCopyFolder(m_settings_path, &reason, &m_notice);
    if (m_folder.empty()) return refuse(reason);
  } else if (const std::string problem = FolderProblem(m_folder, kOthersWrite); !problem.empty()) {
    return refuse(m_folder + " " + problem);
  }
  // A copy that found the shared folder another user's keeps its lock
  // beside the settings file instead; later starts look there too.
  const std::string beside = RealPathOf(m_settings_path).parent_path().string();
  const bool look_beside = beside != m_folder && FolderProblem(beside, kOthersWrite).empty();
  const std::string lock_path = m_folder + "/" + m_name + ".lock";
  const std::string socket_path = m_folder + "/" + m_name + ".socket";
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    m_lock_path = lock_path;
    m_socket_path = socket_path;
    if (!RemoveStranger(m_lock_path, S_IFREG, &reason) || !RemoveStranger(m_socket_path, S_IFSOCK, &reason)) {
      return refuse(reason);
    }
    int lock = -1;
    switch (TakeLock(m_lock_path, true, &lock, &reason)) {
      case Lock::kFailed:
        return refuse(reason);
      case Lock::kMissing:
        continue;
      case Lock::kHeld:
        break;
      case Lock::kTaken:
        // Looked at only with this lock held: a copy that runs here holds
        // what it took over beside the settings file, so a lock found held
        // there now is a copy that runs there.
        if (look_beside && CopyRunsBeside(beside)) {
          // That copy holds the file: this start gives its own lock up and
          // meets that copy where it is.
          unlink(m_lock_path.c_str());
          close(lock);
          m_lock_path = beside + "/" + m_name + ".lock";
          m_socket_path = beside + "/" + m_name + ".socket";
          break;
        }
        m_lock = lock;
        if (!Listen(&reason)) {
          GiveUp();
          return refuse(reason);
        }
        HoldFolder();
        return Claim::kOurs;
    }
    // Another copy holds the file; its lock and socket are at m_lock_path
    // and m_socket_path.
    if (m_kind == Kind::kHeadless) return Claim::kOtherRuns;
    switch (AskToShow(deadline)) {
      case Answer::kShown:
        return Claim::kOtherShowedWindow;
      case Answer::kHeadless:
        return Claim::kOtherIsHeadless;
      case Answer::kTimeOut:
        return Claim::kOtherDidNotAnswer;
      case Answer::kGone:
        // The other copy is not listening yet, or is on its way out: once it
        // has gone the lock is free.
        break;
    }
    if (MsUntil(deadline) == 0) return Claim::kOtherDidNotAnswer;
    poll(nullptr, 0, std::min(kRetryPauseMs, MsUntil(deadline)));
  }
}

bool RunningCopy::CopyRunsBeside(const std::string& beside) {
  const std::string lock_path = beside + "/" + m_name + ".lock";
  const std::string socket_path = beside + "/" + m_name + ".socket";
  // Only a regular file of this user's under the lock's name, or this
  // user's socket under the socket's, is a copy's; anything else in the
  // settings folder is not the guard's and is left alone.
  int lock = -1;
  std::string ignored;
  Lock found = TakeLock(lock_path, false, &lock, &ignored);
  if (found == Lock::kMissing && IsSocketOfThisUser(socket_path)) {
    // A copy killed on its way out, between its two names, left its socket
    // alone: the lock is made again to take that socket over.
    found = TakeLock(lock_path, true, &lock, &ignored);
  }
  if (found == Lock::kHeld) return true;
  if (found == Lock::kTaken) {
    // A killed copy's: it is held while this copy runs, so that no start
    // goes on there meanwhile, and removed by GiveUp rather than left.
    m_beside_lock = lock;
    m_beside_lock_path = lock_path;
    m_beside_socket_path = socket_path;
  }
  return false;
}

RunningCopy::Answer RunningCopy::AskToShow(Clock::time_point deadline) const {
  sockaddr_un address{};
  if (!MakeAddress(m_socket_path, &address)) return Answer::kGone;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::kGone;
  Answer answer = Answer::kGone;
  // A socket whose listener is not this user's copy is no copy of ours: it
  // is not asked, and counts as none listening.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && PeerIs(fd, m_peer_user) &&
      SendAll(fd, kShowRequest)) {
    std::string line;
    bool timed_out = false;
    if (ReadLine(fd, deadline, &line, &timed_out)) {
      if (line + "\n" == kShownAnswer) answer = Answer::kShown;
      if (line + "\n" == kHeadlessAnswer) answer = Answer::kHeadless;
    } else if (timed_out) {
      answer = Answer::kTimeOut;
    }
  }
  close(fd);
  return answer;
}

void RunningCopy::HoldFolder() {
  // Cleaners of /tmp (systemd-tmpfiles, on many systems) remove what has not
  // changed for some days, and the lock and socket never change after they
  // are made: a copy that runs for long would lose them, and a later start
  // would run beside it. Such cleaners pass over a folder held with a file
  // lock; a shared one keeps no other copy out. Without it the copy still
  // runs, as it did before.
  m_folder_lock = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (m_folder_lock >= 0 && flock(m_folder_lock, LOCK_SH | LOCK_NB) != 0) {
    close(m_folder_lock);
    m_folder_lock = -1;
  }
}

bool RunningCopy::Listen(std::string* why) {
  sockaddr_un address{};
  MakeAddress(m_socket_path, &address);  // the length was checked before
  // With the lock held, a socket under the name is a dead copy's.
  unlink(m_socket_path.c_str());
  m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_listener, 8) != 0) {
    if (why != nullptr) *why = "cannot listen on " + m_socket_path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RunningCopy::AnswerRequests(const std::function<void()>& bring_up) {
  if (m_listener < 0) return;
  for (;;) {
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more waiting
    }
    // Only this user's own starts may ask.
    if (!PeerIs(fd, m_peer_user)) {
      close(fd);
      continue;
    }
    std::string line;
    bool timed_out = false;
    const bool asked = ReadLine(fd, Clock::now() + std::chrono::milliseconds(kRequestWaitMs), &line, &timed_out) &&
                       line + "\n" == kShowRequest;
    // The window comes up before the answer says so, so that a later start
    // that hears "shown" can rely on it.
    if (asked && m_kind == Kind::kDesktop && bring_up) bring_up();
    if (asked) SendAll(fd, m_kind == Kind::kDesktop ? kShownAnswer : kHeadlessAnswer);
    close(fd);
  }
}

void RunningCopy::GiveUp() {
  if (m_listener >= 0) {
    close(m_listener);
    m_listener = -1;
  }
  // Before this copy's own lock goes, so that a later start that takes that
  // lock finds nothing held beside the settings file.
  if (m_beside_lock >= 0) {
    unlink(m_beside_socket_path.c_str());
    unlink(m_beside_lock_path.c_str());
    close(m_beside_lock);
    m_beside_lock = -1;
  }
  if (m_lock >= 0) {
    // The names go while the lock is still held, so that no later copy's
    // files are removed.
    unlink(m_socket_path.c_str());
    unlink(m_lock_path.c_str());
    close(m_lock);
    m_lock = -1;
  }
  if (m_folder_lock >= 0) {
    close(m_folder_lock);
    m_folder_lock = -1;
  }
}
