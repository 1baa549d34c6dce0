/*
 * Runs the program as a child process with stdin on /dev/null and its stdout and stderr on two
 * pipes, which the test reads without threads. Start forks and execs with a merged environment.
 * ReadSome polls both pipes and appends what arrives to m_errors and m_output; WaitForLine and
 * WaitForExit loop over it against a steady-clock deadline. Only WaitForExit reaps the child, and
 * it records the status in m_status, which Signal and the destructor check.
 */
#include "tests/support/HeadlessProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, clamped to 0 once it has passed, so the result can go straight
// to poll and never becomes -1, which would wait forever.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

HeadlessProcess::~HeadlessProcess() {
  // Only a child not yet reaped is killed and waited for; once m_status is set, the pid may
  // already belong to another process.
  if (m_pid > 0 && !m_status) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_stderr >= 0) close(m_stderr);
  if (m_stdout >= 0) close(m_stdout);
}

bool HeadlessProcess::Start(const std::vector<std::string>& arguments,
                            const std::map<std::string, std::optional<std::string>>& env, std::string program) {
  // With no program given and TAVI_BIN_DIR unset, Start fails before it creates any pipe or
  // process.
  if (program.empty()) {
    const char* bin_dir = std::getenv("TAVI_BIN_DIR");
    if (bin_dir == nullptr) return false;
    program = std::string(bin_dir) + "/tavisource";
  }

  // The current environment comes first, then env on top: a value replaces, nullopt erases. For
  // example, env {"A": "1", "B": nullopt} sets A=1 and drops B.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const auto& [name, value] : env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  // env_texts and argument_texts own the strings that envp and argv point into, so they must
  // outlive execve; argv[0] is the program path itself.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argument_texts = {program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int error_pipe[2];
  int output_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the copies dup2 makes on descriptors 0,
  // 1 and 2, which lose that flag.
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(output_pipe, O_CLOEXEC) != 0) {
    close(error_pipe[0]);
    close(error_pipe[1]);
    return false;
  }
  // Taken before fork so the child can tell whether the test process is still its parent.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // If the parent died before PR_SET_PDEATHSIG took effect, no signal would ever come, so the
  // child checks getppid afterwards. It exits with 127, as it does when dup2 or execve fails.
  if (pid == 0) {
    // The child: only calls that are safe between fork and exec. It dies with
    // the test process, so a test that is killed leaves no program behind.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(output_pipe[1], STDOUT_FILENO) < 0 ||
        dup2(error_pipe[1], STDERR_FILENO) < 0) {
      _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends at once, so the read ends reach end of file when the child
  // closes its side; this is how ReadSome sees the program end.
  close(error_pipe[1]);
  close(output_pipe[1]);
  if (pid < 0) {
    close(error_pipe[0]);
    close(output_pipe[0]);
    m_pid = -1;
    return false;
  }
  m_pid = pid;
  m_stderr = error_pipe[0];
  m_stdout = output_pipe[0];
  return true;
}

bool HeadlessProcess::ReadSome(std::chrono::milliseconds limit) {
  // poll ignores a descriptor of -1, so a stream that has ended drops out while the other is still
  // read.
  pollfd entries[2] = {{m_stderr, POLLIN, 0}, {m_stdout, POLLIN, 0}};
  if (m_stderr < 0 && m_stdout < 0) return false;
  // A time-out or poll error returns true: the streams are still open, and nothing arrived.
  if (poll(entries, 2, static_cast<int>(limit.count())) <= 0) return true;
  int* const fds[2] = {&m_stderr, &m_stdout};
  std::string* const texts[2] = {&m_errors, &m_output};
  for (int i = 0; i < 2; ++i) {
    if (entries[i].revents == 0) continue;
    char buffer[4096];
    // Each ready stream gets one read of at most 4096 bytes per call. A hangup reads 0, and that
    // stream is closed and set to -1.
    const ssize_t got = read(*fds[i], buffer, sizeof(buffer));
    if (got <= 0) {
      close(*fds[i]);
      *fds[i] = -1;
    } else {
      texts[i]->append(buffer, static_cast<size_t>(got));
    }
  }
  return m_stderr >= 0 || m_stdout >= 0;
}

bool HeadlessProcess::WaitForLine(const std::string& text, std::chrono::milliseconds limit, size_t times) {
  // Counts occurrences of text anywhere in the stderr read so far, output from before this call
  // included. With times 2 and text already seen once, one more occurrence ends the wait.
  const auto found = [&] {
    size_t count = 0;
    for (size_t at = m_errors.find(text); at != std::string::npos && count < times; at = m_errors.find(text, at + 1)) {
      ++count;
    }
    return count >= times;
  };
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (found()) return true;
    const int left = RemainingMs(deadline);
    // After both streams end or time runs out, one last check decides, so text from the final read
    // still counts.
    if (left == 0 || !ReadSome(std::chrono::milliseconds(left))) return found();
  }
}

// After reaping, the pid may be reused, so no signal goes out once m_status is set.
bool HeadlessProcess::Signal(int signal) { return m_pid > 0 && !m_status && kill(m_pid, signal) == 0; }

void HeadlessProcess::CloseErrors() {
  // The program's next write to stderr then fails with EPIPE or raises SIGPIPE.
  if (m_stderr >= 0) close(m_stderr);
  m_stderr = -1;
}

std::optional<int> HeadlessProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (m_pid <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + limit;
  // The program's streams close when it ends; read them to the end first.
  while ((m_stderr >= 0 || m_stdout >= 0) && RemainingMs(deadline) > 0) {
    ReadSome(std::chrono::milliseconds(RemainingMs(deadline)));
  }
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; the loop retries every 10 ms at
    // most until the deadline.
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // The status is kept even after a death by signal, so Signal and the destructor leave the
      // reaped pid alone.
      m_status = status;
      if (!WIFEXITED(status)) return std::nullopt;
      return WEXITSTATUS(status);
    }
    if (RemainingMs(deadline) == 0) return std::nullopt;
    // stderr is closed but the process has not been reaped yet: a short
    // poll on nothing, bounded by the deadline.
    poll(nullptr, 0, std::min(RemainingMs(deadline), 10));
  }
}
