// RunningCopy: one running copy of the program per settings file. The copy
// that runs holds a lock named from the settings file's real path and
// answers on a local socket beside it. A later start on the same file finds
// the lock held: a desktop start asks the running copy, through the socket,
// to bring its window up and then leaves; a headless start only learns that
// the file is taken. The lock is the kernel's (flock), so a copy that died
// holds nothing up: the next start takes the lock and replaces the dead
// copy's socket. Lock and socket live in a folder private to the user, and
// nothing another user put there is trusted: not their files (which are
// removed), not a link, and not a copy of theirs at the socket's other end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

class RunningCopy {
 public:
  // What this copy is: the desktop program, whose window can be brought up,
  // or the engine alone.
  enum class Kind { kDesktop, kHeadless };

  enum class Claim {
    kOurs,               // this copy runs on the file: the lock is held, the socket answers
    kRefused,            // the lock cannot be kept where no other user can reach it; this copy must not run
    kOtherShowedWindow,  // a desktop copy runs on the file and brought its window up
    kOtherIsHeadless,    // a copy without a window runs on the file
    kOtherRuns,          // a copy runs on the file (a headless start asks it nothing)
    kOtherDidNotAnswer,  // a copy holds the file but gave no answer in time
  };

  // settings_path: the file the program is about to use (it need not exist
  // yet). folder: where the lock and the socket live, a folder of this user
  // in which no one else may write; empty for RunningCopyFolder().
  RunningCopy(const std::string& settings_path, Kind kind, std::string folder = {});
  // Gives the file up (GiveUp).
  ~RunningCopy();
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  // Tries to become the copy that runs on the file. A desktop start that
  // finds another copy asks it to bring its window up and waits at most
  // limit for the answer; a copy that is just starting or stopping is
  // waited for within the same limit. *why (when given) says what went
  // wrong on kRefused.
  Claim TryToRun(std::chrono::milliseconds limit, std::string* why = nullptr);
  // What the user should be told even though the guard holds (the shared
  // folder was passed over for the settings file's own); "" when nothing.
  const std::string& Notice() const { return m_notice; }

  // The user whose copies may ask this one and answer it: the user running
  // the program. Tests name another to see a stranger's copy turned away.
  void SetPeerUser(uid_t user) { m_peer_user = user; }

  // The listening socket, for the event loop to watch; -1 unless ours.
  int ListenerFd() const { return m_listener; }
  // Answers every request waiting on the socket. A desktop copy runs
  // bring_up for each request to bring its window up.
  void AnswerRequests(const std::function<void()>& bring_up);

  // Gives the socket and the lock up, if this copy held them: a later start
  // may then run on the file. Once is enough; later calls do nothing.
  void GiveUp();

  const std::string& SocketPath() const { return m_socket_path; }
  const std::string& LockPath() const { return m_lock_path; }

  // "tavisource-" and 16 hex digits of a digest of the settings file's real
  // path: every spelling of one file gives one name.
  static std::string NameFor(const std::string& settings_path);

 private:
  enum class Answer { kShown, kHeadless, kGone, kTimeOut };
  Answer AskToShow(std::chrono::steady_clock::time_point deadline) const;
  bool Listen(std::string* why);

  Kind m_kind;
  std::string m_settings_path;
  std::string m_folder;
  std::string m_notice;
  uid_t m_peer_user;
  std::string m_name;
  std::string m_lock_path;
  std::string m_socket_path;
  int m_lock = -1;
  int m_listener = -1;
};

// The folder of the locks and sockets of copies on settings_path:
// $XDG_RUNTIME_DIR when it is a folder of this user that no one else may
// enter, else /tmp/tavisource-<uid>, made so (or closed again when this
// user's own was left open to others). When that name is taken by another
// user (or by a link, or a file), the settings file's own folder (made
// private to the user when missing) serves instead if no one else may write
// in it, and *notice says why; "" (with
// *why) when neither will do. (shared_root stands in for /tmp in tests.)
std::string RunningCopyFolder(const std::string& settings_path, std::string* why, std::string* notice,
                              const std::string& shared_root = "/tmp");
