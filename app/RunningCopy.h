// RunningCopy: one running copy of the program per settings file. The copy
// that runs holds a lock named from the settings file's real path and
// answers on a local socket beside it. A later start on the same file finds
// the lock held: a desktop start asks the running copy, through the socket,
// to bring its window up and then leaves; a headless start only learns that
// the file is taken. The lock is the kernel's (flock), so a copy that died
// holds nothing up: the next start takes the lock and replaces the dead
// copy's socket. Lock and socket live in a folder private to the user that
// depends on nothing but the user (and, failing that, the settings file),
// never on the start's environment, so that a start from cron or ssh meets
// a copy started in a desktop session and the other way round (only the
// variable that tests set to keep the program's lock in their own folder
// moves it). While the copy runs it holds that folder with a shared file
// lock, which cleaners of old files in /tmp respect. Nothing
// another user put there is trusted: not their files (which are removed),
// not a link, and not a copy of theirs at the socket's other end.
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
  // in which no one else may write; empty for RunningCopyFolder(). Wherever
  // they live, a copy whose lock is beside the settings file is met too.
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

  // Gives the socket and the lock up, if this copy held them, and removes
  // what it took over from a killed copy beside the settings file: a later
  // start may then run on the file. Once is enough; later calls do nothing.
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
  bool CopyRunsBeside(const std::string& beside);
  // Holds the folder of the lock with a shared file lock while this copy
  // runs, so that no cleaner of old files removes the lock from under it.
  void HoldFolder();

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
  int m_folder_lock = -1;
  // The lock beside the settings file, taken over from a killed copy and
  // held while this copy runs in its own folder; -1 when there was none.
  int m_beside_lock = -1;
  std::string m_beside_lock_path;
  std::string m_beside_socket_path;
};

// Names a folder that stands in for /tmp, so that the program started by a
// test keeps its lock and socket in the test's own folder.
inline constexpr const char* kTestLockRootVariable = "TAVI_TEST_LOCK_ROOT";

// /tmp, or the folder kTestLockRootVariable names (an absolute path).
std::string RunningCopySharedRoot();

// The folder of the locks and sockets of copies on settings_path:
// /tmp/tavisource-<uid>, made private to the user (or closed again when
// this user's own was left open to others). It depends on the user alone,
// so every start of the user finds it, whatever its environment. When that
// name is taken by another user (or by a link, or a file), the settings
// file's own folder (made private to the user when missing) serves instead
// if no one else may write in it, and *notice says why; "" (with *why) when
// neither will do. (shared_root stands in for /tmp.)
std::string RunningCopyFolder(const std::string& settings_path, std::string* why, std::string* notice,
                              const std::string& shared_root = RunningCopySharedRoot());
