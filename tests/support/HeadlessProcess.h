// HeadlessProcess: the real tavisource program started by a test, with its
// stderr read line by line (and its stdout kept apart), signalled and
// waited for - every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

class HeadlessProcess {
 public:
  HeadlessProcess() = default;
  ~HeadlessProcess();  // kills the program if it still runs
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // The program in $TAVI_BIN_DIR (or the one at program) with the
  // arguments, in this process's environment changed by env (a value of
  // nullopt removes the variable). The program is killed when the thread
  // that started it ends, so a test process that dies takes it along.
  bool Start(const std::vector<std::string>& arguments,
             const std::map<std::string, std::optional<std::string>>& env = {}, std::string program = {});
  // Reads stderr until a line holds text (until times lines do); false
  // when the program ended or the time ran out first.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds limit, size_t times = 1);
  bool Signal(int signal);
  // Stops reading the program's stderr and closes it, as a reader of its
  // log that went away (head -n 3).
  void CloseErrors();
  // Waits for the program to end: its exit status, or nullopt when it did
  // not end in time (or was ended by a signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Everything read from stderr so far.
  const std::string& Errors() const { return m_errors; }
  // Everything read from stdout so far.
  const std::string& Output() const { return m_output; }

 private:
  // Reads what is waiting on either stream, up to limit; false once both
  // have ended.
  bool ReadSome(std::chrono::milliseconds limit);

  pid_t m_pid = -1;
  int m_stderr = -1;
  int m_stdout = -1;
  std::string m_errors;
  std::string m_output;
  std::optional<int> m_status;
};
