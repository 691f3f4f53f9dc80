// A program a test starts and steers: stdout is read only when the test
// lets it, stderr as it comes, and every wait has a bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace varnholt::test {

class SteeredProcess {
 public:
  // stdoutCapacity: the pipe's size in bytes, 0 for the system's default.
  explicit SteeredProcess(const std::vector<std::string>& args, bool readStdout = true, int stdoutCapacity = 0)
      : m_readStdout(readStdout) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (stdoutCapacity > 0) fcntl(outPipe[1], F_SETPIPE_SZ, stdoutCapacity);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // A group of its own, so that a program that never ends is killed with its children.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(outPipe[1]);
    close(errPipe[1]);
    m_fds[0] = outPipe[0];
    m_fds[1] = errPipe[0];
    if (rc != 0) {
      m_pid = -1;
      throw std::runtime_error("cannot start " + args.front());
    }
  }

  ~SteeredProcess() {
    if (m_pid > 0 && !m_exit) {
      kill(-m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    for (const int fd : m_fds) {
      if (fd >= 0) close(fd);
    }
  }

  SteeredProcess(const SteeredProcess&) = delete;
  SteeredProcess& operator=(const SteeredProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  const std::string& Out() const { return m_out; }
  const std::string& Err() const { return m_err; }

  // Reads what comes until condition() holds; false when bound passed first.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ReadSome(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Reads stdout too from now on, to its end and stderr's, and returns the
  // exit status (128 + N for signal N); nothing when bound passed first.
  std::optional<int> WaitForExit(std::chrono::seconds bound = std::chrono::seconds(60)) {
    m_readStdout = true;
    if (!WaitUntil([this] { return m_fds[0] < 0 && m_fds[1] < 0; }, bound)) return std::nullopt;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
    }
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_exit;
  }

 private:
  void ReadSome(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{m_readStdout ? m_fds[0] : -1, POLLIN, 0}, {m_fds[1], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(m_fds[i]);
        m_fds[i] = -1;
        continue;
      }
      (i == 0 ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_fds[2] = {-1, -1};
  bool m_readStdout;
  std::optional<int> m_exit;
  std::string m_out;
  std::string m_err;
};

}  // namespace varnholt::test
