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

// The folder is this user's and no one else may enter it (and it is no
// symbolic link that someone could point elsewhere).
bool IsPrivateFolder(const std::string& folder) {
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
         (info.st_mode & 0077) == 0;
}

bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// The longest socket path a folder must leave room for.
std::string LongestPathIn(const std::string& folder) {
  return folder + "/" + RunningCopy::NameFor("/") + ".socket";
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

bool SendAll(int fd, const char* text) {
  const size_t length = std::strlen(text);
  return send(fd, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

std::string RunningCopyFolder(std::string* why, const std::string& shared_root) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime) &&
      FitsSocketAddress(LongestPathIn(runtime))) {
    return runtime;
  }
  const std::string folder = shared_root + "/tavisource-" + std::to_string(getuid());
  mkdir(folder.c_str(), 0700);  // it may be there already; checked below
  // A folder of this user's own that was left open to others (made by hand,
  // or by an older umask) is closed rather than turning the guard off for
  // good; a link or someone else's folder is never touched.
  struct stat info {};
  if (lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
      (info.st_mode & 0077) != 0) {
    chmod(folder.c_str(), 0700);
  }
  if (!IsPrivateFolder(folder)) {
    if (why != nullptr) *why = folder + " is not a folder of this user alone";
    return {};
  }
  return folder;
}

RunningCopy::RunningCopy(const std::string& settings_path, Kind kind, std::string folder)
    : m_kind(kind), m_folder(std::move(folder)), m_name(NameFor(settings_path)) {}

RunningCopy::~RunningCopy() { GiveUp(); }

std::string RunningCopy::NameFor(const std::string& settings_path) {
  // The file may not exist yet: the folders above it are resolved, the rest
  // is taken as written.
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(settings_path, error);
  if (error) path = settings_path;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  const std::string text = (error ? path.lexically_normal() : real).string();
  u8 digest[20];
  ComputeSha1(digest, text.data(), static_cast<u32>(text.size()));
  return "tavisource-" + ToHexString(digest, 8);
}

RunningCopy::Claim RunningCopy::TryToRun(std::chrono::milliseconds limit, std::string* why) {
  std::string reason;
  if (m_folder.empty()) m_folder = RunningCopyFolder(&reason);
  if (m_folder.empty()) {
    if (why != nullptr) *why = reason;
    return Claim::kUnguarded;
  }
  m_lock_path = m_folder + "/" + m_name + ".lock";
  m_socket_path = m_folder + "/" + m_name + ".socket";
  if (!FitsSocketAddress(m_socket_path)) {
    if (why != nullptr) *why = "the path " + m_socket_path + " is too long for a local socket";
    return Claim::kUnguarded;
  }
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const int lock = open(m_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
      if (why != nullptr) *why = "cannot open " + m_lock_path + ": " + std::strerror(errno);
      return Claim::kUnguarded;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
      // A copy that stops removes its lock file: a lock on a file that is no
      // longer under the name guards nothing, so look again.
      struct stat held {}, named {};
      if (fstat(lock, &held) != 0 || stat(m_lock_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
          held.st_dev != named.st_dev) {
        close(lock);
        continue;
      }
      m_lock = lock;
      if (!Listen(why)) {
        GiveUp();
        return Claim::kUnguarded;
      }
      return Claim::kOurs;
    }
    const int lock_error = errno;
    close(lock);
    if (lock_error != EWOULDBLOCK) {
      if (why != nullptr) *why = "cannot lock " + m_lock_path + ": " + std::strerror(lock_error);
      return Claim::kUnguarded;
    }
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

RunningCopy::Answer RunningCopy::AskToShow(Clock::time_point deadline) const {
  sockaddr_un address{};
  if (!MakeAddress(m_socket_path, &address)) return Answer::kGone;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::kGone;
  Answer answer = Answer::kGone;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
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
  if (m_lock >= 0) {
    // The names go while the lock is still held, so that no later copy's
    // files are removed.
    unlink(m_socket_path.c_str());
    unlink(m_lock_path.c_str());
    close(m_lock);
    m_lock = -1;
  }
}
